// The revmark program: sets and releases markers on versions.
#pragma once

namespace vorn {

// The whole revmark program: parses argv and answers the exit status (1
// after a command-line error, else 0 once every working file is handled).
int revmark_main(int argc, char** argv);

}  // namespace vorn
