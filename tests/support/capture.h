// What a piece of code prints on standard output, for tests of messages.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vorn::testing {

template <typename F>
std::string printed(F f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace vorn::testing
