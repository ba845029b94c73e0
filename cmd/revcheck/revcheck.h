#pragma once

namespace vorn {

// Exit status of a run whose only finding is a torn tail.
constexpr int kExitTorn = 2;

// The whole revcheck program: parses argv and answers the exit status.
int revcheck_main(int argc, char** argv);

}  // namespace vorn
