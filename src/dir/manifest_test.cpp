/*
 * Pins the manifest format to byte strings written out by hand and checks them in both directions,
 * so a format change fails here even when encoder and decoder still agree with each other.
 * Malformed input goes through decode_supported, where the error kind and the full message are
 * compared. The remaining tests fix the path order, the JSON text and the messages of the error
 * helpers, some of which the path checks and the staging code use too.
 */
#include "dir/manifest.h"

#include <gtest/gtest.h>

#include "blob/blob_ref.h"
#include "common/hash.h"

namespace orv::dir {
namespace {

using Bytes = std::vector<uint8_t>;

// Mode 0 takes a single 0x00 byte, so an entry for "d" ends in 0x01 0x00: the Dir index, then its
// mode.
DirManifestEntry dir_entry(std::string path) { return {std::move(path), DirEntry{0}}; }

// As the vectors show, the version and the entry count come first, then for an entry the path
// length, the path, the variant index and that variant's fields. A mode is a varint with seven
// bits to a byte, low group first: 300 is 2 * 128 + 44, giving 0xAC (44 plus the continuation bit)
// and 0x02. The 0x02 after that is the blob length.
TEST(DirManifest, EncodesTheKnownVectors) {
  struct Case {
    const char* name;
    DirManifest manifest;
    Bytes bytes;
  } cases[] = {
      {"empty root", DirManifest{}, {0x01, 0x00}},
      {"one empty dir", DirManifest{1, {dir_entry("d")}}, {0x01, 0x01, 0x01, 0x64, 0x01, 0x00}},
      {"symlink", DirManifest{1, {{"l", SymlinkEntry{"../x"}}}},
       {0x01, 0x01, 0x01, 'l', 0x02, 0x04, '.', '.', '/', 'x'}},
      {"file mode needs two bytes", DirManifest{1, {{"f", FileEntry{300, {0xB0, 0x01}}}}},
       {0x01, 0x01, 0x01, 'f', 0x00, 0xAC, 0x02, 0x02, 0xB0, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.manifest.encode(), c.bytes);
    auto back = DirManifest::decode_supported(c.bytes);
    // Must be an ASSERT, as *back below needs a value. The message is streamed only on failure, so
    // error() is not called on a good result.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.manifest);
  }
}

// 'Z' is 0x5A and 'a' 0x61, while 0xC3 sorts last only if bytes compare as unsigned. A parent is a
// prefix of its children's paths and so precedes them, but need not be next to them: "a.txt" falls
// between "a" and "a/b" because '.' is 0x2E and '/' is 0x2F.
TEST(DirManifest, SortsByteWiseSoADirectoryPrecedesItsChildren) {
  std::vector<DirManifestEntry> entries = {dir_entry("a/b"), dir_entry("a.txt"), dir_entry("a"), dir_entry("\xc3\xa9"),
                                           dir_entry("Z")};
  sort_entries(entries);
  std::vector<std::string> got;
  for (const auto& e : entries) got.push_back(e.path);
  EXPECT_EQ(got, (std::vector<std::string>{"Z", "a", "a.txt", "a/b", "\xc3\xa9"}));
}

// The huge count is 2^32 - 1 with no entry behind it, and has to end as a plain short buffer. In
// the mode case the fifth byte stands for bits 28 to 34, of which 32 bits hold only four, so 0x7F
// is refused although its continuation bit is clear. The version 2 input has a well-formed body,
// so nothing but the version check can refuse it.
TEST(DirManifest, RefusesBadBytesWithTheDecoderText) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"empty input", {}, "dir transfer: bad manifest: decode: Hit the end of buffer, expected more data"},
      {"count without entries", {0x01, 0x05}, "dir transfer: bad manifest: decode: Hit the end of buffer, expected more data"},
      {"huge count", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       "dir transfer: bad manifest: decode: Hit the end of buffer, expected more data"},
      {"variant 3", {0x01, 0x01, 0x01, 'd', 0x03, 0x00}, "dir transfer: bad manifest: decode: Deserialization failed"},
      {"path not utf-8", {0x01, 0x01, 0x01, 0xFF, 0x01, 0x00}, "dir transfer: bad manifest: decode: Tried to parse invalid utf-8"},
      {"mode above 32 bits", {0x01, 0x01, 0x01, 'd', 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       "dir transfer: bad manifest: decode: Found a varint that didn't terminate within its type's limit"},
      {"blob cut short", {0x01, 0x01, 0x01, 'f', 0x00, 0x00, 0x05, 0xB0},
       "dir transfer: bad manifest: decode: Hit the end of buffer, expected more data"},
      {"version 2", {0x02, 0x01, 0x01, 0x64, 0x01, 0x00}, "dir transfer: bad manifest: unsupported manifest version 2"},
      {"version 0", {0x00, 0x00}, "dir transfer: bad manifest: unsupported manifest version 0"},
      // The system would write "f" and make a link to "..".
      {"NUL in a path", {0x01, 0x01, 0x05, 'f', 0x00, 'o', 'n', 'e', 0x01, 0x00},
       "dir transfer: bad manifest: decode: NUL byte in entry path \"f\\x00one\""},
      {"NUL in a link target", {0x01, 0x01, 0x01, 'l', 0x02, 0x07, '.', '.', 0x00, '/', 'a', '/', 'b'},
       "dir transfer: bad manifest: decode: NUL byte in link target \"..\\x00/a/b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DirManifest::decode_supported(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DirErrorKind::BadManifest);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The plain decoder hands back any version for a caller that shows it.
  auto v2 = DirManifest::decode(Bytes{0x02, 0x00});
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->version, 2);
}

TEST(DirManifest, JsonShowsBlobAsIntegerArraysAndEscapesTexts) {
  auto empty = hash::blake3({});
  auto ref = blob::BlobRef::small("mesh://x", empty, 0).encode();
  // The blob includes both ends of the byte range, 0x00 and 0xFF, which must print as 0 and 255.
  // The quote in the path and the backslash in the target each gain one backslash in the JSON.
  DirManifest m{1, {{"a\"b", FileEntry{0, {0xB0, 0x00, 0xFF}}}, dir_entry("d"), {"l", SymlinkEntry{"t\\u"}}}};
  EXPECT_EQ(m.to_json(),
            R"({"version":1,"entries":[{"path":"a\"b","kind":{"File":{"mode":0,"blob":[176,0,255]}}},)"
            R"({"path":"d","kind":{"Dir":{"mode":0}}},{"path":"l","kind":{"Symlink":{"target":"t\\u"}}}]})");
  EXPECT_EQ(DirManifest{}.to_json(), R"({"version":1,"entries":[]})");
  DirManifest real{1, {{"f", FileEntry{0, ref}}}};
  auto back = DirManifest::decode_supported(real.encode());
  ASSERT_TRUE(back);
  auto decoded_ref = blob::BlobRef::decode(std::get<FileEntry>(back->entries[0].kind).blob);
  // Two layers to test: whether decoding succeeded, and whether the value inside is set. The hash
  // is read through both.
  ASSERT_TRUE(decoded_ref && *decoded_ref);
  EXPECT_EQ((*decoded_ref)->hash(), empty);
}

TEST(DirTransferError, DisplayTextsCarryTheirPrefixes) {
  EXPECT_EQ(blob_error(blob::backend("dir store: semaphore closed")).message,
            "dir transfer blob: blob backend error: dir store: semaphore closed");
  EXPECT_EQ(io_errno(ENOENT).message, "dir transfer io: No such file or directory (os error 2)");
  EXPECT_EQ(bad_manifest("x").message, "dir transfer: bad manifest: x");
  // Quotes and backslashes get a backslash, control bytes become \x and two hex digits (newline is
  // \x0a, not \n), and 0x7f counts as a control byte. Valid UTF-8 beyond ASCII passes unchanged.
  // The literal with 0x01 is split because "\x01b" would read the b as another hex digit.
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"../x", R"(dir transfer: unsafe manifest path "../x")"},
      {"", R"(dir transfer: unsafe manifest path "")"},
      {"a\"b", R"(dir transfer: unsafe manifest path "a\"b")"},
      {"a\\b", R"(dir transfer: unsafe manifest path "a\\b")"},
      {"a\nb", R"(dir transfer: unsafe manifest path "a\x0ab")"},
      {std::string("a\x01" "b"), R"(dir transfer: unsafe manifest path "a\x01b")"},
      {"a\x7f", R"(dir transfer: unsafe manifest path "a\x7f")"},
      {"\xc3\xa9", "dir transfer: unsafe manifest path \"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    auto e = unsafe_path(c.path);
    EXPECT_EQ(e.kind, DirErrorKind::UnsafePath);
    // The payload keeps the raw path; only the message is escaped.
    EXPECT_EQ(e.payload, c.path);
    EXPECT_EQ(e.message, c.message);
  }
}

}  // namespace
}  // namespace orv::dir
