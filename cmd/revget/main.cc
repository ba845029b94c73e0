// Entry of the revget program.
#include "cmd/revget/revget.h"

int main(int argc, char** argv) { return vorn::revget_process_main(argc, argv); }
