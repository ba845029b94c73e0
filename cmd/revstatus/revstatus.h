#pragma once

namespace vorn {

// The whole revstatus program: parses argv and answers the exit status.
int revstatus_main(int argc, char** argv);

}  // namespace vorn
