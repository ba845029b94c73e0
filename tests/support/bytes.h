// Byte strings for test fixtures: hex texts and repeatable pseudo-random
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::testing {

// The bytes of a text of two-digit hex numbers, one blank apart:
// "1B 0A 40" gives three bytes.
inline std::string hex(std::string_view digits) {
  std::string out;
  for (size_t i = 0; i + 2 <= digits.size(); i += 3)
    out.push_back(static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16)));
  return out;
}

// n pseudo-random bytes from the range first .. first + range - 1, the same
// for the same seed: neighbours differ, so a wrong offset cannot go unseen.
inline std::string pseudo_random(size_t n, uint32_t seed, int first = 0, int range = 256) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(first + static_cast<int>((seed >> 16) % static_cast<uint32_t>(range)));
  }
  return s;
}

}  // namespace vorn::testing
