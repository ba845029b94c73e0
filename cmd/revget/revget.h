#pragma once

namespace vorn {

// The whole revget program: parses argv and answers the exit status.
// process_ends says the process exits right after: the version list of the
// last working file is then left to the exit instead of being freed node by
// node.
int revget_main(int argc, char** argv, bool process_ends = false);

}  // namespace vorn
