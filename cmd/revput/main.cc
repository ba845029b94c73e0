// Entry of the revput program.
#include "cmd/revput/revput.h"

int main(int argc, char** argv) { return vorn::revput_main(argc, argv); }
