/*
 * Decides whether a text can serve as a version name or a marker text, and makes names from dates.
 * The checks answer with a reason in words, and an empty string means acceptance. Names pass
 * length and reserved-word tests before the character test that marker texts share. Date names
 * come from one walk over the version list, which is only read.
 */
#include "store/history/version_name.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "platform/timefmt.h"

namespace vorn {

namespace {

constexpr size_t kDateNameLength = 8;  // "mm.dd.yy"

// Reads an integer as atoi does (leading white space, an optional sign,
// digits), saturating instead of overflowing.
int64_t read_number(const char* p) {
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // A value below this cap can take one more digit without overflow; from the cap on, further
  // digits are skipped. The result stays low enough for new_version_name to add 1.
  constexpr int64_t kCap = INT64_MAX / 10 - 1;
  int64_t value = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    if (value < kCap) value = value * 10 + (*p - '0');
    ++p;
  }
  return negative ? -value : value;
}

// Characters a version name must not hold (see valid_version_name).
constexpr char kNameSpecials[] = "/-+<[>";

}  // namespace

bool names_the_base(std::string_view name) { return name == "BASE" || name == "base"; }

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // NUL is not counted here; special_fault looks for it separately.
    if ((u >= 0x01 && u < 0x20) || u == 0x7f) return true;
  }
  return false;
}

std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // The backslash is escaped too, so one in the text cannot pass for an escape: it becomes \134,
    // a newline \012. Bytes from 0x80 up stay unchanged.
    if (u < 0x20 || u == 0x7f || c == '\\') {
      const char digits[] = {'\\', static_cast<char>('0' + (u >> 6)), static_cast<char>('0' + ((u >> 3) & 7)),
                             static_cast<char>('0' + (u & 7))};
      out.append(digits, sizeof digits);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool valid_version_name(const std::string& name) { return version_name_fault(name).empty(); }

namespace {

// What a selection makes of the first special character of text, or "".
std::string special_fault(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || has_control_character(text))
    return "it holds a control character";
  // The earliest special character decides the reason: a-b/c is reported for its '-'.
  const size_t at = text.find_first_of(kNameSpecials);
  if (at == std::string_view::npos) return "";
  switch (text[at]) {
    case '/':
      return "'/' separates alternatives in a selection";
    case '-':
      return at == 0 ? "a leading '-' reads as an offset in a selection" : "'-' begins an offset in a selection";
    case '+':
      return at == 0 ? "a leading '+' reads as an offset in a selection" : "'+' begins an offset in a selection";
    case '<':
      return "'<' opens a time window in a selection";
    case '[':
      return "'[' opens a time window in a selection";
    default:
      return "'>' separates an alias from its target";
  }
}

}  // namespace

std::string version_name_fault(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name.size() > kVersionNameMax)
    return "it is longer than " + std::to_string(kVersionNameMax) + " characters";
  if (name == kLatestName) return "LATEST names the alias of the newest version";
  if (names_the_base(name)) return "BASE and base select the base version";
  return special_fault(name);
}

std::string marker_text_fault(std::string_view text) {
  if (text.empty()) return "it is empty";
  return special_fault(text);
}

std::string new_version_name(const VersionNode* list, time_t t) {
  char date[32] = {};
  plat::tmform(date, sizeof date, "%x", t);
  std::string base(date, std::strlen(date));
  if (base.size() > kDateNameLength) base.resize(kDateNameLength);
  // Where %x gives 03/07/24, this makes 03.07.24; a '/' would fail version_name_fault. The size
  // tests guard against a shorter date.
  if (base.size() > 2) base[2] = '.';
  if (base.size() > 5) base[5] = '.';
  if (list == nullptr) return base;

  bool in_use = false;
  int64_t highest = 0;
  for (const VersionNode* node = list; node != nullptr; node = node->next) {
    const char* name = node->record.name();
    if (std::strncmp(name, base.c_str(), base.size()) != 0) continue;
    size_t name_length = std::strlen(name);
    if (name_length == base.size()) {
      // The bare date name holds number 0.
      in_use = true;
      continue;
    }
    // The character behind the date (normally ':') is not looked at.
    if (name_length <= base.size() + 1) continue;
    // Text after the digits is ignored. A suffix that gives no positive number, such as :0 or :x,
    // does not mark the date as in use.
    int64_t number = read_number(name + base.size() + 1);
    if (number > 0) {
      if (number > highest) highest = number;
      in_use = true;
    }
  }
  if (!in_use) return base;
  // With 03.07.24 and 03.07.24:4 in the list the result is 03.07.24:5; with the bare name alone it
  // is 03.07.24:1. Gaps are not refilled.
  return base + ":" + std::to_string(highest + 1);
}


}  // namespace vorn
