#pragma once

namespace vorn {

// The whole revimport program: parses argv and answers the exit status.
int revimport_main(int argc, char** argv);

}  // namespace vorn
