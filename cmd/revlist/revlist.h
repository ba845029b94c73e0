#pragma once

namespace vorn {

// The whole revlist program: parses argv and answers the exit status.
int revlist_main(int argc, char** argv);

}  // namespace vorn
