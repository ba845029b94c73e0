// Entry of the revget program.
#include "cmd/revget/revget.h"

int main(int argc, char** argv) { return vorn::revget_main(argc, argv); }
