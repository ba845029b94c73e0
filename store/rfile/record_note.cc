/*
 * Packs a check-in's author and message into tagged fields behind a record's name, and parses them
 * back out. On the write side, add_note checks the note with note_fault, gets the space left from
 * message_room, and only then copies in what note_bytes built. read_note goes the other way over
 * the raw bytes and checks each length against the record's end. The two sides share no state
 * beyond the byte layout, so a change to one needs the same change in the other.
 */
#include "store/rfile/record_note.h"

#include <algorithm>
#include <cstring>

#include "platform/ids.h"

namespace vorn {

namespace {

// A field's tag and length bytes.
constexpr int kFieldHead = 2;
constexpr int kUidBytes = 4;
constexpr size_t kFieldMax = 255;

int author_bytes(const Author& author) {
  switch (author.kind) {
    case Author::Kind::kNone:
      return 0;
    case Author::Kind::kUid:
      return kFieldHead + kUidBytes;
    case Author::Kind::kName:
      return kFieldHead + static_cast<int>(author.name.size());
  }
  return 0;
}

// n must be at most 255, as the length is stored in one byte while all n bytes are appended; a
// larger n would leave the two disagreeing.
void put_field(std::string* out, uint8_t tag, const void* bytes, size_t n) {
  out->push_back(static_cast<char>(tag));
  out->push_back(static_cast<char>(static_cast<uint8_t>(n)));
  out->append(static_cast<const char*>(bytes), n);
}

}  // namespace

std::string note_fault(const CheckinNote& note) {
  if (note.message.find('\0') != std::string::npos) return "the message holds a NUL byte";
  if (note.author.kind == Author::Kind::kName) {
    if (note.author.name.empty()) return "the author's name is empty";
    if (note.author.name.size() > kAuthorNameMax)
      return "the author's name is longer than " + std::to_string(kAuthorNameMax) + " bytes";
    if (note.author.name.find('\0') != std::string::npos) return "the author's name holds a NUL byte";
  }
  return "";
}

int message_room(size_t name_length, const Author& author) {
  // The name and its terminator, the author and the end byte; a message
  // adds its field head.  A name as long as revput allows (248) still
  // leaves the room for a uid author, though none for a message.
  const int64_t used = int64_t{kRecordFixed} + static_cast<int64_t>(name_length) + 1 + author_bytes(author) + 1;
  // Past the limit not even the author fits. At exactly the limit the author does, and the clamp
  // turns the negative remainder (0 - 2) into room 0.
  if (used > kRecordMax) return -1;
  return static_cast<int>(std::clamp<int64_t>(kRecordMax - used - kFieldHead, 0, kFieldMax));
}

std::string note_bytes(const CheckinNote& note) {
  std::string out;
  if (note.author.kind == Author::Kind::kUid) {
    uint8_t uid[kUidBytes];
    encode_i32(uid, note.author.uid);
    put_field(&out, kNoteAuthorUid, uid, sizeof uid);
  } else if (note.author.kind == Author::Kind::kName) {
    put_field(&out, kNoteAuthorName, note.author.name.data(), note.author.name.size());
  }
  if (!note.message.empty()) put_field(&out, kNoteMessage, note.message.data(), note.message.size());
  // The end byte is written only after a field, so an empty note adds nothing to the record.
  if (!out.empty()) out.push_back(static_cast<char>(kNoteEnd));
  return out;
}

int add_note(VersionRecord* record, const CheckinNote& note) {
  const int32_t length = record->length();
  const size_t name_length = std::strlen(record->name());
  // The length must end right at the name's terminator, so a record that already carries a note is
  // refused.
  if (!note_fault(note).empty() || length != kRecordMin + static_cast<int32_t>(name_length)) return -1;
  if (note.author.kind == Author::Kind::kNone && note.message.empty()) return length;
  const int room = message_room(name_length, note.author);
  if (room < 0 || note.message.size() > static_cast<size_t>(room)) return -1;
  const std::string bytes = note_bytes(note);
  std::memcpy(record->raw + length, bytes.data(), bytes.size());
  const int32_t grown = length + static_cast<int32_t>(bytes.size());
  record->set_length(grown);
  return grown;
}

CheckinNote read_note(const VersionRecord& record) {
  CheckinNote note;
  if (record.is(VR_ALIAS) || record.is(VR_MARKER)) return note;
  // The buffer holds a full-size record's last byte as 0, which ends the
  // name or the fields there.
  const size_t end = static_cast<size_t>(std::clamp(record.length(), kRecordMin, kRecordMax - 1));
  const uint8_t* b = record.raw;
  size_t at = kRecordFixed;
  while (at < end && b[at] != 0) ++at;
  // Without a terminator this leaves at beyond end, and the loop below does not run.
  ++at;  // past the name's terminator
  while (at + kFieldHead <= end && b[at] != kNoteEnd) {
    const uint8_t tag = b[at];
    const size_t n = b[at + 1];
    const size_t from = at + kFieldHead;
    // A cut-off field ends the parse, but fields already read are kept.
    if (from + n > end) break;
    const char* bytes = reinterpret_cast<const char*>(b + from);
    if (tag == kNoteAuthorUid && n == kUidBytes) {
      note.author = author_uid(decode_i32(b + from));
    } else if (tag == kNoteAuthorName && n > 0) {
      note.author = author_name(std::string(bytes, n));
    } else if (tag == kNoteMessage) {
      note.message.assign(bytes, n);
    }
    // Also steps over unknown tags and author fields of unusable length; a repeated field replaces
    // the earlier one.
    at = from + n;
  }
  return note;
}

// The kind alone decides, so a default author gives "" although its uid is 0.
std::string author_text(const Author& author) {
  switch (author.kind) {
    case Author::Kind::kNone:
      return "";
    case Author::Kind::kUid:
      return plat::fmtuid(author.uid);
    case Author::Kind::kName:
      return author.name;
  }
  return "";
}

}  // namespace vorn
