// Entry of the revstatus program.
#include "cmd/revstatus/revstatus.h"

int main(int argc, char** argv) { return vorn::revstatus_main(argc, argv); }
