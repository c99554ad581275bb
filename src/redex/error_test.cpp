/*
 * Pins the exact display and debug strings of RedexError, building each error through its factory
 * functions, so a change to any wording, spacing or escape checked here fails a test.
 */
#include "redex/error.h"

#include <gtest/gtest.h>

namespace orv::redex {
namespace {

TEST(RedexError, DisplayTexts) {
  struct Case {
    RedexError e;
    const char* text;
  } cases[] = {
      {RedexError::payload_too_large(5, 0), "payload too large: 5 bytes (max 0)"},
      {RedexError::segment_offset_overflow(4294967296ull), "segment offset overflow: offset 4294967296 exceeds u32::MAX"},
      {RedexError::seq_out_of_range(9, 10, 20), "sequence 9 is outside the retained range [10, 20)"},
      {RedexError::seq_mismatch(7, 9), "seq guard failed: expected next_seq 7, found 9"},
      {RedexError::channel("x"), "channel error: x"},
      {RedexError::encode("x"), "encode failed: x"},
      {RedexError::decode("x"), "decode failed: x"},
      {RedexError::unauthorized(), "unauthorized"},
      {RedexError::from_io(fio::IoError::os(28)), "io: No space left on device (os error 28)"},
      {RedexError::io(kLiveGenAtMaxText),
       "io: compact_to: live_gen at u32::MAX; refusing further compactions (re-create the channel to reset)"},
      {RedexError::closed(), "file closed"},
      {RedexError::lagged(), "tail subscriber lagged; stream disconnected"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every text that differs.
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(RedexError, DebugForms) {
  EXPECT_EQ(RedexError::seq_out_of_range(9, 10, 20).debug(), "SeqOutOfRange { seq: 9, lo: 10, hi: 20 }");
  EXPECT_EQ(RedexError::seq_out_of_range(9, 10, 20).debug(true),
            "SeqOutOfRange {\n    seq: 9,\n    lo: 10,\n    hi: 20,\n}");
  EXPECT_EQ(RedexError::closed().debug(), "Closed");
  // The length 9 is given because the literal holds a NUL, where construction from a bare pointer
  // would stop. The last byte, 1, shows that hex escapes are not zero-padded.
  EXPECT_EQ(RedexError::io(std::string("a\"b\\c\t\n\0\x01", 9)).debug(), "Io(\"a\\\"b\\\\c\\t\\n\\0\\u{1}\")");
  // The bytes CC 81 are U+0301 in UTF-8; it is escaped both at the start and after the x it would
  // otherwise combine with.
  EXPECT_EQ(RedexError::channel("\xCC\x81x\xCC\x81").debug(), "Channel(\"\\u{301}x\\u{301}\")");
  EXPECT_EQ(RedexError::decode("d").debug(true), "Decode(\n    \"d\",\n)");
}

}  // namespace
}  // namespace orv::redex
