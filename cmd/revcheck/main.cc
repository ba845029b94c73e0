// Entry of the revcheck program.
#include "cmd/revcheck/revcheck.h"

int main(int argc, char** argv) { return vorn::revcheck_main(argc, argv); }
