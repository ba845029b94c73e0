#pragma once

namespace vorn {

// The whole revget program: parses argv and answers the exit status.
int revget_main(int argc, char** argv);

}  // namespace vorn
