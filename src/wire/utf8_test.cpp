#include "wire/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::wire {
namespace {

TEST(Utf8Cut, NeverSplitsACharacterAndStopsOnTextThatIsNotUtf8) {
  const std::string euro = "\xE2\x82\xAC";     // three bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcd", 2, "ab"},
      {"a" + euro, 1, "a"},
      {"a" + euro, 2, "a"},
      {"a" + euro, 3, "a"},
      {"a" + euro, 4, "a" + euro},
      {clef + "x", 3, ""},
      {clef + "x", 4, clef},
      // Continuation bytes only: no character start within three steps, so
      // the cut falls at the limit.
      {std::string(8, '\x80'), 5, std::string(5, '\x80')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8::cut_on_char_boundary(c.text, c.limit), c.want) << c.text.size() << " " << c.limit;
}

}  // namespace
}  // namespace orv::wire
