#pragma once

namespace vorn {

// The whole revget program: parses argv and answers the exit status.
int revget_main(int argc, char** argv);
// The same as the process's own main: the process exits right after, so
// the version list of the last working file is left to the exit instead of
// being freed node by node.
int revget_process_main(int argc, char** argv);

}  // namespace vorn
