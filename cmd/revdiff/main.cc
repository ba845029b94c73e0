// Entry of the revdiff program.
#include "cmd/revdiff/revdiff.h"

int main(int argc, char** argv) { return vorn::revdiff_main(argc, argv); }
