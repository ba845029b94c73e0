// The revput program: checks working files in to their rfiles.
#pragma once

namespace vorn {

// The whole revput program: parses argv and answers the exit status (1
// after a command-line error, else 0 once every working file is handled).
int revput_main(int argc, char** argv);

}  // namespace vorn
