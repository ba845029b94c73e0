#include "store/history/version_text.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "delta/delta.h"
#include "platform/huge_alloc.h"
#include "platform/mapped_file.h"
#include "store/rfile/checksum.h"
#include "store/rfile/record_walk.h"
#include "store/history/select.h"

namespace vorn {

const char* rebuild_error_reason(int error_number) {
  switch (error_number) {
    case kErrBaseText: return "the base text cannot be read";
    case kErrDeltaRead: return "the version's delta cannot be read or its header is bad";
    case kErrTarget: return "no memory for the version's text";
    case kErrDecode: return "the version's delta does not decode";
    case kErrOutput: return "the text could not be written out";
    case kErrLength: return "length mismatch: the rebuilt text is not the recorded size";
    case kErrChecksum: return "checksum mismatch";
    default: return "the version cannot be rebuilt";
  }
}

namespace {

// Blocks from this size on are mapped rather than taken from the heap.
constexpr int64_t kMapFrom = int64_t{256} << 10;
// Blocks from this size on that will be filled whole go in huge pages: the
// memory lost to rounding up stays below the block's own size.
constexpr int64_t kHugeFrom = int64_t{1} << 20;

// No target size was expected: any the delta header gives is taken.
constexpr int64_t kAnySize = -1;

// True when [offset, offset + size) lies inside the stream's bytes.  Checked
// before a block of the claimed size is taken, so that a damaged header
// cannot make us reserve gigabytes for a small file.
bool inside_stream(int64_t total, int64_t offset, int64_t size) {
  return total >= 0 && offset >= 0 && size >= 0 && size <= total && offset <= total - size;
}

// Reads exactly n bytes from offset of s into buf.  A read of 64 KiB or
// more goes straight from the kernel into buf.
bool read_exact(plat::Stream* s, int64_t offset, uint8_t* buf, int64_t n) {
  if (plat::kqseek(s, offset, 0) != offset) return false;
  int64_t done = 0;
  while (done < n) {
    const ptrdiff_t r = plat::kqread(s, buf + done, static_cast<size_t>(n - done));
    if (r <= 0) return false;
    done += r;
  }
  return true;
}

// Where a rebuild takes the rfile's bytes from: the rfile's stream, total
// bytes long, and its mapping when it has one.
struct RfileBytes {
  plat::Stream* stream;
  int64_t total;
  const plat::MappedFile* map;
};

// The size bytes at offset of the rfile into *out: inside its mapping when
// that holds them, else read into block.  False when they do not lie inside
// the file or cannot be read or held.
bool bytes_at(const RfileBytes& in, int64_t offset, int64_t size, TextBlock* block, const uint8_t** out) {
  const plat::MappedFile* map = in.map;
  if (map != nullptr && map->covers(offset, size)) {
    *out = map->data() + offset;
    return true;
  }
  if (!inside_stream(in.total, offset, size)) return false;
  if (!block->allocate(size, true)) return false;
  if (!read_exact(in.stream, offset, block->data(), size)) return false;
  *out = block->data();
  return true;
}

// A descriptor over a whole sequence held in memory: the decoder reads and
// writes it directly, with no callbacks.
DeltaIo in_memory(const uint8_t* bytes, int64_t size) {
  DeltaIo io;
  io.size = static_cast<int32_t>(size);
  // The decoder only reads the source and the delta: they may lie in a
  // read-only mapping.
  io.data = const_cast<uint8_t*>(bytes);
  io.position = 0;
  return io;
}

int fail(int error_number) {
  store_errno = error_number;
  return -1;
}

// Reads the base text and, for a delta version, the record's delta (from
// the mapping where it holds them), and decodes the delta into text;
// errors 7 to 10.  With expected_size other than kAnySize, a delta whose
// target has another size fails (error 10) before anything is decoded.
// Neither the length nor the checksum is checked here.
int decode_version(const RfileBytes& in, const RfileHeader& header, const VersionRecord& record,
                   int64_t expected_size, VersionText* text) {
  const int64_t base_size = header.base_size();
  const uint8_t* base = nullptr;
  if (!bytes_at(in, header.base_offset(), base_size, &text->base, &base)) return fail(kErrBaseText);

  if (record.is(VR_BASE)) {
    text->bytes = base;
    text->size = base_size;
    return 0;
  }

  const int64_t delta_size = record.data_size();
  if (!bytes_at(in, record.data_offset(), delta_size, &text->delta, &text->delta_bytes))
    return fail(kErrDeltaRead);
  text->delta_size = delta_size;
  // The target size read as the decoder reads it.
  const int64_t target_size = delta_target_size(text->delta_bytes, delta_size);
  if (target_size < 0) return fail(kErrDeltaRead);
  if (expected_size != kAnySize && target_size != expected_size) return fail(kErrDecode);

  // The decoder writes the target straight into the block that is then
  // written out.  Its size comes from the delta header: its pages are taken
  // ahead only when it is in proportion to the bytes it is made from (text
  // versions are), so a damaged header claiming gigabytes costs nothing
  // until the decoder really produces them.
  const bool believable = target_size <= 8 * (base_size + delta_size) + (int64_t{1} << 20);
  if (!text->target.allocate(target_size, believable)) return fail(kErrTarget);

  DeltaIo source_io = in_memory(base, base_size);
  DeltaIo delta_io = in_memory(text->delta_bytes, delta_size);
  DeltaIo target_io = in_memory(text->target.data(), target_size);
  const int32_t produced = delta_decode(&source_io, &target_io, &delta_io);
  if (produced != target_size) return fail(kErrDecode);

  text->bytes = text->target.data();
  text->size = target_size;
  return 0;
}

// Damage that still decodes: the rebuilt text must have the size the record
// gives, and the checksum it carries.
int verify(const VersionRecord& record, const VersionText& text) {
  if (text.size != record.st_size()) return fail(kErrLength);
  const bool base = record.is(VR_BASE);
  if (!checksum_matches(record, text.bytes, static_cast<size_t>(text.size), base ? nullptr : text.delta_bytes,
                        base ? 0 : static_cast<size_t>(text.delta_size)))
    return fail(kErrChecksum);
  return 0;
}

// Runs work (decode_version, and whatever is checked on its result) over
// the rfile's mapping when there is one; when the mapping turns out damaged
// afterwards, what work made of it is thrown away and work runs again on
// bytes read from the file.
template <class Work>
int with_rfile_bytes(plat::Stream* stream, VersionText* text, Work work) {
  const int64_t total = plat::kqsize(stream);
  const RfileBytes mapped = {stream, total, rfile_mapping(stream, total)};
  if (mapped.map == nullptr) return work(mapped);
  const int saved_errno = store_errno;
  const int rc = work(mapped);
  if (!mapped.map->damaged()) return rc;
  store_errno = saved_errno;
  text->bytes = text->delta_bytes = nullptr;
  text->size = text->delta_size = 0;
  return work(RfileBytes{stream, plat::kqsize(stream), nullptr});
}

}  // namespace

TextBlock::~TextBlock() { release(); }

void TextBlock::release() {
  if (huge_)
    plat::huge_free(data_, static_cast<size_t>(size_));
  else if (mapped_ > 0)
    ::munmap(data_, mapped_);
  else
    std::free(data_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
  huge_ = false;
}

bool TextBlock::allocate(int64_t n, bool prefault) {
  release();
  if (n < 0 || static_cast<uint64_t>(n) > SIZE_MAX - 4096) return false;
  if (n < kMapFrom) {
    // Never zero-filled: every byte is written before it is read.
    data_ = static_cast<uint8_t*>(std::malloc(n > 0 ? static_cast<size_t>(n) : 1));
    if (data_ == nullptr) return false;
    size_ = n;
    return true;
  }
  if (prefault && n >= kHugeFrom && allocate_huge(n)) return true;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_POPULATE
  // The pages are taken at once instead of one fault at a time while the
  // block is filled.
  if (prefault) flags |= MAP_POPULATE;
#endif
  const size_t length = static_cast<size_t>(n);
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<uint8_t*>(p);
  size_ = n;
  mapped_ = length;
  return true;
}

// Each small page of a fresh mapping costs the kernel a fault's worth of
// work (charging, clearing, a page-table entry) even when taken in one go:
// about half a millisecond for 1.5 MB here.  A whole huge page is one such
// step.  So a large block is asked for in huge pages, taken at once; where
// the system gives none, it is filled with small pages as before.
bool TextBlock::allocate_huge(int64_t n) {
  void* block = plat::huge_alloc(static_cast<size_t>(n), 0, true);
  if (block == nullptr) return false;
  data_ = static_cast<uint8_t*>(block);
  size_ = n;
  huge_ = true;
  return true;
}

int rebuild_version(const RfileHandle& rfile, const VersionRecord& record, VersionText* text) {
  return with_rfile_bytes(rfile.rfile_stream, text, [&](RfileBytes in) {
    // The base version's text is the base text itself, which the caller
    // reads after the rebuild, beyond the look at the mapping's damage: it
    // is read into a block of its own.
    if (record.is(VR_BASE)) in.map = nullptr;
    if (decode_version(in, rfile.header, record, kAnySize, text) != 0) return -1;
    return verify(record, *text);
  });
}

bool holds_text(const VersionRecord& record) { return !record.is(VR_MARKER) && !record.is(VR_ALIAS); }

std::vector<const VersionRecord*> versions_carrying(const VersionNode* list, int64_t size, int64_t mtime) {
  std::vector<const VersionRecord*> out;
  for (const VersionNode* n = list; n != nullptr; n = n->next) {
    const VersionRecord& r = n->record;
    if (r.st_mtime() != mtime) continue;
    const VersionRecord* v = &r;
    // An alias counts as the version it stands for: a file that carries the
    // alias's own time may hold that version's text.
    if (r.is(VR_ALIAS) && !r.is(VR_MARKER))
      v = resolve_alias(list, r.name(), kSelectFollowAlias | kSelectSkipMarkers, 0);
    if (v == nullptr || !holds_text(*v) || v->st_size() != size) continue;
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

bool version_text_is(plat::Stream* rfile, const RfileHeader& header, const VersionRecord& record,
                     std::string_view text) {
  if (!holds_text(record) || text.size() > static_cast<size_t>(INT32_MAX)) return false;
  // A question, not a failure: the store's error number is left as it was.
  const int saved_errno = store_errno;
  VersionText got;
  const int same = with_rfile_bytes(rfile, &got, [&](const RfileBytes& in) {
    const bool rebuilt = decode_version(in, header, record, static_cast<int64_t>(text.size()), &got) == 0;
    return rebuilt && got.size == static_cast<int64_t>(text.size()) &&
                   (text.empty() || std::memcmp(got.bytes, text.data(), text.size()) == 0)
               ? 1
               : 0;
  });
  store_errno = saved_errno;
  return same == 1;
}

const VersionRecord* version_with_text(const std::vector<const VersionRecord*>& candidates,
                                       plat::Stream* rfile, const RfileHeader& header, std::string_view text,
                                       const VersionRecord* skip) {
  for (const VersionRecord* r : candidates)
    if (r != skip && version_text_is(rfile, header, *r, text)) return r;
  return nullptr;
}

}  // namespace vorn
