// Entry of the revmark program.
#include "cmd/revmark/revmark.h"

int main(int argc, char** argv) { return vorn::revmark_main(argc, argv); }
