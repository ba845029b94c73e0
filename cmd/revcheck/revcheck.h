#pragma once

namespace vorn {

// The whole revcheck program: parses argv and answers the exit status.
int revcheck_main(int argc, char** argv);

}  // namespace vorn
