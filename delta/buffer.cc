#include "delta/buffer.h"

#include <algorithm>
#include <cstdlib>

namespace vorn {

int64_t delta_buffer_cap = INT64_MAX;

namespace {
// First step of a buffer; later steps double it.
constexpr int32_t kFirstStep = 1 << 20;
}  // namespace

GrowBuffer::~GrowBuffer() { std::free(data); }

bool GrowBuffer::start(int32_t max) {
  if (max <= 0 || max > delta_buffer_cap) return false;
  int32_t first = std::min(max, kFirstStep);
  // No zero-filling: the decoders read only bytes they have stored.
  auto* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(first)));
  if (!p) return false;
  std::free(data);
  data = p;
  room = first;
  limit = max;
  return true;
}

bool GrowBuffer::reserve(int64_t need) {
  if (need <= room) return true;
  if (!data || need > limit) return false;
  int64_t grown = std::max<int64_t>(need, std::min<int64_t>(int64_t{room} * 2, limit));
  auto* p = static_cast<uint8_t*>(std::realloc(data, static_cast<size_t>(grown)));
  if (!p) return false;
  data = p;
  room = static_cast<int32_t>(grown);
  return true;
}

}  // namespace vorn
