// Entry of the revimport program.
#include "cmd/revimport/revimport.h"

int main(int argc, char** argv) { return vorn::revimport_main(argc, argv); }
