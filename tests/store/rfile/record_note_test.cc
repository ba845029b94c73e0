// Check-in notes: the author and message behind a version record's name,
// written by the record builder and read back from records as stored.
#include "store/rfile/record_note.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/rfile/checksum.h"
#include "store/rfile/rfile_write.h"
#include "store/history/version_list.h"
#include "tests/support/rfile_writer.h"

namespace vorn {
namespace {

using testing::RecordFields;

bool same_author(const Author& a, const Author& b) {
  return a.kind == b.kind && a.uid == b.uid && a.name == b.name;
}

VersionRecord built(const std::string& name, const CheckinNote& note, int* length) {
  VersionRecord r;
  StatBlock st;
  st.set(stat_off::st_uid, 4321);  // the file's owner, no part of the note
  *length = build_version_record(&r, st, name.c_str(), 7, 1, VR_INLINE, note);
  return r;
}

// What goes in comes out, and the record grows by the note's bytes alone.
TEST(RecordNote, WhatIsBuiltIsReadBack) {
  struct Case {
    const char* what;
    std::string name;
    CheckinNote note;
    int extra;  // bytes behind the name's terminator
  };
  const std::string longest_beside_short_name(246 - 2, 'x');  // name "v1", uid author
  const std::vector<Case> cases = {
      {"no note", "v1", {}, 0},
      {"author alone", "v1", {author_uid(1001), ""}, 6 + 1},
      {"root as author", "v1", {author_uid(0), ""}, 6 + 1},
      {"a uid with every byte set", "v1", {author_uid(-2), ""}, 6 + 1},
      {"message alone", "v1", {{}, "why"}, 2 + 3 + 1},
      {"author and message", "01.04.27", {author_uid(1001), "fix the\nparser"}, 6 + 16 + 1},
      {"imported author's name", "v1", {author_name("ann@elsewhere"), "imported"}, 2 + 13 + 2 + 8 + 1},
      {"message that fills the record", "v1", {author_uid(7), longest_beside_short_name}, 6 + 2 + 244 + 1},
      {"the most a record holds", "", {{}, std::string(252, 'm')}, 2 + 252 + 1},
      {"the longest name revput gives still has its author", std::string(248, 'n'), {author_uid(7), ""}, 6 + 1},
  };
  for (const Case& c : cases) {
    int length = 0;
    const VersionRecord r = built(c.name, c.note, &length);
    ASSERT_EQ(length, kRecordMin + static_cast<int>(c.name.size()) + c.extra) << c.what;
    EXPECT_LE(length, kRecordMax) << c.what;
    EXPECT_EQ(r.length(), length) << c.what;
    EXPECT_STREQ(r.name(), c.name.c_str()) << c.what;
    EXPECT_EQ(r.st_uid(), 4321) << c.what;
    const CheckinNote back = read_note(r);
    EXPECT_TRUE(same_author(back.author, c.note.author)) << c.what;
    EXPECT_EQ(back.message, c.note.message) << c.what;
  }
}

// A note that does not fit, or cannot be stored, is refused whole: the
// builder never cuts a message.
TEST(RecordNote, RefusedRatherThanCut) {
  struct Case {
    const char* what;
    std::string name;
    CheckinNote note;
  };
  const std::vector<Case> cases = {
      {"one byte past the room", "v1", {author_uid(7), std::string(245, 'x')}},
      {"253 bytes without author or name", "", {{}, std::string(253, 'x')}},
      {"a long name leaves no room", std::string(240, 'n'), {author_uid(7), "0123456789"}},
      {"a name of 249 leaves none for the author", std::string(249, 'n'), {author_uid(7), ""}},
      {"a name of 247 leaves none for a message", std::string(247, 'n'), {author_uid(7), "m"}},
      {"a NUL in the message", "v1", {author_uid(7), std::string("a\0b", 3)}},
      {"an empty author name", "v1", {author_name(""), "m"}},
      {"an author name too long", "v1", {author_name(std::string(kAuthorNameMax + 1, 'a')), ""}},
  };
  for (const Case& c : cases) {
    int length = 0;
    const VersionRecord r = built(c.name, c.note, &length);
    EXPECT_EQ(length, -1) << c.what;
    EXPECT_EQ(r.length(), 0) << c.what << ": the buffer is left zero-filled";
  }
  EXPECT_EQ(message_room(2, author_uid(7)), 244);
  EXPECT_EQ(message_room(0, Author{}), 252);
  EXPECT_EQ(message_room(246, author_uid(7)), 0);
  EXPECT_EQ(message_room(248, author_uid(7)), 0);
  EXPECT_EQ(message_room(249, author_uid(7)), -1);
}

// Notes as stored by another writer: unknown fields passed over, a field
// that runs past the record's length dropped, no note read from an alias
// (its target lies there) or a marker.
TEST(RecordNote, ReadFromStoredBytes) {
  struct Case {
    const char* what;
    uint32_t flags;
    std::string behind;
    Author author;
    std::string message;
  };
  const std::string uid = std::string("u\x04", 2) + std::string("\x2a\0\0\0", 4);
  const std::vector<Case> cases = {
      {"nothing behind the name", VR_INLINE, "", {}, ""},
      {"an unknown field first", VR_INLINE, std::string("z\x03zzz", 5) + "m\x02hi" + std::string(1, '\0'),
       {}, "hi"},
      {"fields after the end byte are not read", VR_INLINE, std::string("m\x02hi\0m\x02no", 9), {}, "hi"},
      {"a message cut by the record's end", VR_INLINE, uid + "m\x09short", author_uid(42), ""},
      {"a uid field of the wrong size", VR_INLINE, std::string("u\x02\x01\x02", 4) + "m\x01x", {}, "x"},
      {"an alias's target", VR_ALIAS, std::string("m\x02hi", 4), {}, ""},
      {"a marker", VR_MARKER | VR_INLINE, uid, {}, ""},
  };
  for (const Case& c : cases) {
    RecordFields f;
    f.name = "v1";
    f.flags = c.flags;
    f.behind_name = c.behind;
    const VersionRecord r = testing::make_record(f);
    const CheckinNote note = read_note(r);
    EXPECT_TRUE(same_author(note.author, c.author)) << c.what;
    EXPECT_EQ(note.message, c.message) << c.what;
  }
}

// A full-size record: its last byte, which readers hold as 0, is the end
// byte, and the note reads the same from a buffer that zeroed it.
TEST(RecordNote, FullSizeRecordEndsWithItsEndByte) {
  int length = 0;
  const CheckinNote note{author_uid(9), std::string(244, 'q')};
  VersionRecord r = built("v1", note, &length);
  ASSERT_EQ(length, kRecordMax);
  EXPECT_EQ(r.raw[kRecordMax - 1], 0);
  EXPECT_EQ(read_note(r).message, note.message);
}

// The record checksum covers the note: a changed message byte or author
// byte fails it.
TEST(RecordNote, CoveredByTheRecordChecksum) {
  int length = 0;
  const VersionRecord r = built("v1", {author_uid(1001), "the reason"}, &length);
  ASSERT_GT(length, 0);
  const VersionRecord sealed = sealed_record(r);
  ASSERT_TRUE(record_checksum_ok(sealed.raw, sealed.length()));
  for (const int at : {kRecordFixed + 3 + 2, kRecordFixed + 3 + 6 + 2 + 4, length - 1}) {
    VersionRecord changed = sealed;
    changed.raw[at] ^= 0x01;
    EXPECT_FALSE(record_checksum_ok(changed.raw, changed.length())) << "byte " << at;
  }
}

// The version list keeps a record's note in its node, and a note changes
// nothing of the order or the choice between records of a name.
TEST(RecordNote, KeptByTheVersionListAndNoPartOfTheOrder) {
  auto note_of = [](int uid, const char* message) {
    return note_bytes({author_uid(uid), message});
  };
  std::vector<RecordFields> plain = {
      {.name = "b", .ctime = 20, .domain = 1},
      {.name = "a", .ctime = 10, .domain = 1},
      {.name = "a", .ctime = 30, .domain = 1},
      {.name = "a", .ctime = 30, .domain = 2},
  };
  std::vector<RecordFields> noted = plain;
  for (size_t i = 0; i < noted.size(); ++i)
    noted[i].behind_name = note_of(static_cast<int>(100 + i), ("m" + std::to_string(i)).c_str());
  const VersionList a = testing::list_of(plain);
  const VersionList b = testing::list_of(noted);
  std::vector<std::string> order_a, order_b;
  for (const VersionNode* n = a.get(); n != nullptr; n = n->next)
    order_a.push_back(std::string(n->record.name()) + "/" + std::to_string(n->record.domain()) + "@" +
                      std::to_string(n->record.st_ctime()));
  for (const VersionNode* n = b.get(); n != nullptr; n = n->next)
    order_b.push_back(std::string(n->record.name()) + "/" + std::to_string(n->record.domain()) + "@" +
                      std::to_string(n->record.st_ctime()));
  EXPECT_EQ(order_a, order_b);
  const VersionNode* first = b.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(read_note(first->record).message, "m2");  // a/1 checked in at 30 won
  EXPECT_EQ(read_note(first->record).author.uid, 102);
}

}  // namespace
}  // namespace vorn
