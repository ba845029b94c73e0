// Entry of the revlist program.
#include "cmd/revlist/revlist.h"

int main(int argc, char** argv) { return vorn::revlist_main(argc, argv); }
