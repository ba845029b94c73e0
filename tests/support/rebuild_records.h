// Records for rebuild fixtures: a base record and a delta record, each
// giving the size of its text (a rebuilt text of another length is a
// failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "store/rfile/rfile.h"
#include "tests/support/rfile_writer.h"

namespace vorn::testing {

inline RecordFields base_record(const std::string& name = "1.1", size_t size = 0) {
  RecordFields s;
  s.name = name;
  s.size = static_cast<int32_t>(size);
  s.flags = VR_BASE;
  s.mtime = 1000;
  return s;
}

inline RecordFields delta_record(const std::string& name, std::string data, bool inline_data = true,
                               size_t size = 0) {
  RecordFields s;
  s.name = name;
  s.size = static_cast<int32_t>(size);
  s.flags = inline_data ? VR_INLINE : 0;
  s.data_elsewhere = !inline_data;
  s.data = std::move(data);
  s.mtime = 2000;
  return s;
}

}  // namespace vorn::testing
