#include "store/version_text.h"

#include <cstring>
#include <memory>
#include <new>

#include "delta/delta.h"

namespace vorn {

namespace {

// Reads size bytes at offset of the rfile into a new block; null when they
// do not lie inside the file or cannot be read.  Checked against the file's
// size first, so a damaged record cannot make us take a huge block.
std::unique_ptr<uint8_t[]> read_block(plat::Stream* s, int64_t offset, int64_t size) {
  const int64_t total = plat::kqsize(s);
  if (total < 0 || offset < 0 || size < 0 || size > total || offset > total - size) return nullptr;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size > 0 ? static_cast<size_t>(size) : 1]);
  if (!block || plat::kqseek(s, offset, 0) != offset) return nullptr;
  for (int64_t done = 0; done < size;) {
    const ptrdiff_t n = plat::kqread(s, block.get() + done, static_cast<size_t>(size - done));
    if (n <= 0) return nullptr;
    done += n;
  }
  return block;
}

}  // namespace

bool holds_text(const VersionRecord& record) { return !record.is(VR_MARKER) && !record.is(VR_ALIAS); }

std::vector<const VersionRecord*> versions_carrying(const VersionNode* list, int64_t size, int64_t mtime) {
  std::vector<const VersionRecord*> out;
  for (const VersionNode* n = list; n != nullptr; n = n->next) {
    const VersionRecord& r = n->record;
    if (holds_text(r) && r.st_mtime() == mtime && r.st_size() == size) out.push_back(&r);
  }
  return out;
}

bool version_text_is(plat::Stream* rfile, const RfileHeader& header, const VersionRecord& record,
                     std::string_view text) {
  if (!holds_text(record) || text.size() > static_cast<size_t>(INT32_MAX)) return false;
  const int64_t base_size = header.base_size();
  std::unique_ptr<uint8_t[]> base = read_block(rfile, header.base_offset(), base_size);
  if (!base) return false;
  if (record.is(VR_BASE))
    return static_cast<size_t>(base_size) == text.size() && std::memcmp(base.get(), text.data(), text.size()) == 0;

  std::unique_ptr<uint8_t[]> delta = read_block(rfile, record.data_offset(), record.data_size());
  if (!delta) return false;
  // Room for exactly the text: a delta whose target is longer is refused by
  // the decoder, one whose target is shorter produces too few bytes.
  std::unique_ptr<uint8_t[]> target(new (std::nothrow) uint8_t[text.empty() ? 1 : text.size()]);
  if (!target) return false;
  DeltaIo source_io, target_io, delta_io;
  source_io.size = static_cast<int32_t>(base_size);
  source_io.data = base.get();
  target_io.size = static_cast<int32_t>(text.size());
  target_io.data = target.get();
  delta_io.size = record.data_size();
  delta_io.data = delta.get();
  const int32_t produced = delta_decode(&source_io, &target_io, &delta_io);
  return produced >= 0 && static_cast<size_t>(produced) == text.size() &&
         std::memcmp(target.get(), text.data(), text.size()) == 0;
}

const VersionRecord* version_with_text(const std::vector<const VersionRecord*>& candidates,
                                       plat::Stream* rfile, const RfileHeader& header, std::string_view text,
                                       const VersionRecord* skip) {
  for (const VersionRecord* r : candidates)
    if (r != skip && version_text_is(rfile, header, *r, text)) return r;
  return nullptr;
}

}  // namespace vorn
