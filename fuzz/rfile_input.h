// The input layout of the fuzz targets that read an rfile: what a user
// types (a domain, an expression, option bits) and the rfile's bytes.
//
//   byte 0     domain, as a signed byte (0: any; -128 and 127 stand for
//              the ends of the int range)
//   byte 1     selection bits: 0x01 follow aliases, 0x02 pass over
//              markers, 0x04 no expression at all
//   bytes 2-3  listing flags (kList* bits), little-endian
//   bytes 4-5  n, the expression's length, little-endian (cut to what is left)
//   n bytes    the expression (a NUL in it ends it early, as on a command line)
//   the rest   the rfile
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/stream.h"
#include "store/rfile/rfile.h"
#include "store/history/select.h"
#include "store/history/version_list.h"

namespace vorn::fuzzing {

constexpr uint8_t kInFollowAlias = 0x01;
constexpr uint8_t kInSkipMarkers = 0x02;
constexpr uint8_t kInNoExpression = 0x04;

struct RfileInput {
  int domain = 0;
  uint8_t select_bits = 0;
  uint32_t list_flags = 0;
  std::string expr;
  std::string rfile;

  bool has_expr() const { return !(select_bits & kInNoExpression); }
  const char* expr_or_null() const { return has_expr() ? expr.c_str() : nullptr; }
  int select_flags() const {
    return ((select_bits & kInFollowAlias) ? kSelectFollowAlias : 0) |
           ((select_bits & kInSkipMarkers) ? kSelectSkipMarkers : 0);
  }
};

// False when the input is shorter than its fixed part.
inline bool split_rfile_input(const uint8_t* data, size_t size, RfileInput* in) {
  constexpr size_t kFixed = 6;
  if (size < kFixed) return false;
  const int8_t domain = static_cast<int8_t>(data[0]);
  in->domain = domain == INT8_MIN ? INT_MIN : domain == INT8_MAX ? INT_MAX : domain;
  in->select_bits = data[1];
  in->list_flags = static_cast<uint32_t>(data[2] | data[3] << 8);
  size_t n = static_cast<size_t>(data[4] | data[5] << 8);
  if (n > size - kFixed) n = size - kFixed;
  in->expr.assign(reinterpret_cast<const char*>(data) + kFixed, n);
  in->expr.resize(in->expr.find('\0') == std::string::npos ? n : in->expr.find('\0'));
  in->rfile.assign(reinterpret_cast<const char*>(data) + kFixed + n, size - kFixed - n);
  return true;
}

// The input bytes of in (its expression whole).
inline std::string join_rfile_input(const RfileInput& in) {
  std::string out;
  const int domain = in.domain <= INT8_MIN ? INT8_MIN : in.domain >= INT8_MAX ? INT8_MAX : in.domain;
  out.push_back(static_cast<char>(static_cast<int8_t>(domain)));
  out.push_back(static_cast<char>(in.select_bits));
  out.push_back(static_cast<char>(in.list_flags & 0xFF));
  out.push_back(static_cast<char>(in.list_flags >> 8 & 0xFF));
  out.push_back(static_cast<char>(in.expr.size() & 0xFF));
  out.push_back(static_cast<char>(in.expr.size() >> 8 & 0xFF));
  return out + in.expr + in.rfile;
}

// The input's rfile as a memory stream over in->rfile, its header read into
// header; null when the bytes do not start as an rfile's.
inline plat::StreamPtr open_input_rfile(RfileInput* in, RfileHeader* header) {
  plat::StreamPtr s(plat::kqnew(in->rfile.data(), in->rfile.size(), plat::KQ_MEM_READ));
  if (!s || read_header(s.get(), header) != 0) return nullptr;
  return s;
}

// Whether r is the record of one of the list's nodes.
inline bool in_list(const VersionNode* list, const VersionRecord* r) {
  for (; list; list = list->next)
    if (&list->record == r) return true;
  return false;
}

// Whether two version lists hold the same records (every byte of the
// record buffer) with the same alias targets, in the same order.
inline bool same_version_list(const VersionNode* a, const VersionNode* b) {
  for (; a && b; a = a->next, b = b->next) {
    const VersionRecord ra = copy_record(a->record), rb = copy_record(b->record);
    if (std::memcmp(ra.raw, rb.raw, sizeof ra.raw) != 0) return false;
    if (a->alias != b->alias) return false;
  }
  return a == nullptr && b == nullptr;
}

// Sends standard output to /dev/null: the code under test prints its
// messages and listing lines there.
inline void quiet_stdout() {
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

}  // namespace vorn::fuzzing
