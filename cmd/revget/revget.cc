#include "cmd/revget/revget.h"

#include <cstdio>

namespace vorn {

int revget_main(int, char**) {
  std::printf("Usage: revget\n");
  return 1;
}

}  // namespace vorn
