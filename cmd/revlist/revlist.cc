#include "cmd/revlist/revlist.h"

#include <cstdio>

namespace vorn {

int revlist_main(int, char**) {
  std::printf("Usage: revlist\n");
  return 1;
}

}  // namespace vorn
