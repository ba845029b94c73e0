// What a version record says beyond its name: who checked the version in
// and why.  The note lies behind the terminator of the record's name,
// inside the record's length, where readers that know only the name pass
// over it (they find a record's end by its length word alone).
//
// Layout: fields one after another, each a tag byte, a length byte and
// that many bytes; a tag byte 0 ends the fields, and a record with a note
// ends with that byte.  Readers pass over a field whose tag they do not
// know, so later fields can be added.
//   'u'  the author as a user id: 4 bytes, little-endian
//   'n'  the author as a name (1 to kAuthorNameMax bytes, no NUL), for an
//        author who is no local user (a history imported from elsewhere)
//   'm'  the message (1 to 255 bytes, no NUL)
// The whole record still fits the 360-byte record buffer, so the room for
// the message is what the name and the author leave (message_room).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "store/rfile/rfile.h"

namespace vorn {

constexpr uint8_t kNoteEnd = 0;
constexpr uint8_t kNoteAuthorUid = 'u';
constexpr uint8_t kNoteAuthorName = 'n';
constexpr uint8_t kNoteMessage = 'm';
constexpr size_t kAuthorNameMax = 32;

// Who checked a version in: nobody recorded (records older than notes),
// a user id, or a name.
struct Author {
  enum class Kind { kNone, kUid, kName };
  Kind kind = Kind::kNone;
  int32_t uid = 0;
  std::string name;
};

inline Author author_uid(int32_t uid) { return {Author::Kind::kUid, uid, {}}; }
inline Author author_name(std::string name) { return {Author::Kind::kName, 0, std::move(name)}; }

struct CheckinNote {
  Author author;
  std::string message;  // empty: none
};

// Why note cannot be written at all, whatever the name ("" when it can):
// a message or author name with a NUL byte, an author name empty or
// longer than kAuthorNameMax.
std::string note_fault(const CheckinNote& note);

// The longest message, in bytes, that a record whose name has name_length
// characters can carry beside author (0 when the author fits but no
// message does); -1 when not even the author fits.
int message_room(size_t name_length, const Author& author);

// The bytes of note's fields as they follow the name's terminator, the end
// byte included; empty for a note without author and message.
std::string note_bytes(const CheckinNote& note);

// Writes note behind the name of record (built by build_record, so its
// length is 105 + the name's length) and sets the length to cover it.
// Answers the new length, or -1 (record unchanged) when the note is at
// fault or does not fit the record buffer.
int add_note(VersionRecord* record, const CheckinNote& note);

// The note of a record as stored: the fields behind the name's terminator
// up to the record's length (for a full-size record its last byte, which
// readers hold as 0, ends them).  Aliases and markers carry none: an
// alias's target lies there.  Fields cut off by the record's end are
// dropped.
CheckinNote read_note(const VersionRecord& record);

// The text of an author for people: the user's name (or number), the
// name as stored, or "" when none was recorded.
std::string author_text(const Author& author);

}  // namespace vorn
