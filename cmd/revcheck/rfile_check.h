// Checking one open rfile whole: every version rebuilt, its length and
// checksum compared with its record, and the record areas read through to
// their ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/rfile/rfile.h"

namespace vorn {

// One damaged version or area.
struct Damage {
  std::string where;   // the version's name, or the area ("table area", ...)
  bool version = false;
  std::string what;    // what is wrong, in words
};

struct CheckReport {
  int versions = 0;           // version records (base and delta) looked at
  int damaged_versions = 0;
  int unsealed = 0;           // versions whose record carries no checksum
  int damaged_areas = 0;
  int records = 0;            // records read whole in the areas
  int records_unsealed = 0;   // of those, records without a record checksum
  int damaged_records = 0;    // records whose record checksum fails, LATEST aliases that lead nowhere
  int64_t torn_bytes = 0;     // the appended area's torn tail, 0 when there is none
  std::vector<Damage> damage; // in the order found: areas, records, then versions
  bool whole() const { return damage.empty(); }
};

// Checks the rfile behind handle (header already read):
// - the base text lies inside the file;
// - the table area holds whole records from table_offset exactly up to
//   table_end, and the appended area from append_offset exactly up to the
//   end of the file, every inline delta inside the file; a torn tail at the
//   end of the appended area (as store/rfile/record_write.h tells it from
//   damage) is no damage, and its size is given in torn_bytes;
// - every record that carries a record checksum passes it, and every
//   LATEST alias leads to a version;
// - when those read whole, that every byte of the file belongs to the
//   header, the base text, an area or a version's delta (a stretch that
//   belongs to nothing is reported as the "layout" area);
// - every version record that could be read (base and delta versions, not
//   aliases or markers) rebuilds, to the length its record gives and, when
//   it carries VR_CHECKSUM, to its checksum.
CheckReport check_rfile(const RfileHandle& handle);

}  // namespace vorn
