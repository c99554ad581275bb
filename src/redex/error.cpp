/*
 * Turns a RedexError into text in two ways: to_string gives the sentence shown to users, and debug
 * gives a structured form with the variant name and its labelled fields. Both switch on kind,
 * which alone decides what a, b, c and text mean, so a new kind needs a case in each switch here.
 * Free text reaches the debug form through debug_literal, which escapes it, while to_string
 * appends it raw.
 */
#include "redex/error.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "wire/utf8.h"

namespace orv::redex {
namespace {

const char* variant_name(RedexErrorKind k) {
  switch (k) {
    case RedexErrorKind::PayloadTooLarge:
      return "PayloadTooLarge";
    case RedexErrorKind::SegmentOffsetOverflow:
      return "SegmentOffsetOverflow";
    case RedexErrorKind::SeqOutOfRange:
      return "SeqOutOfRange";
    case RedexErrorKind::SeqMismatch:
      return "SeqMismatch";
    case RedexErrorKind::Channel:
      return "Channel";
    case RedexErrorKind::Encode:
      return "Encode";
    case RedexErrorKind::Decode:
      return "Decode";
    case RedexErrorKind::Unauthorized:
      return "Unauthorized";
    case RedexErrorKind::Io:
      return "Io";
    case RedexErrorKind::Closed:
      return "Closed";
    case RedexErrorKind::Lagged:
      return "Lagged";
  }
  // Reached only when k holds a value outside the enumerators, since each of them returns above.
  return "Closed";
}

// Tab, LF, CR and NUL also fall in the first range, but debug_literal gives them their short
// escapes before it asks here.
bool unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x200b && c <= 0x200f) || c == 0x2028 || c == 0x2029 ||
         c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb);
}

bool combining(char32_t c) {
  return (c >= 0x300 && c <= 0x36f) || (c >= 0x1ab0 && c <= 0x1aff) || (c >= 0x1dc0 && c <= 0x1dff) ||
         (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe20 && c <= 0xfe2f);
}

}  // namespace

std::string debug_literal(std::string_view s) {
  std::string out = "\"";
  // The loop has no step of its own: next has to move pos past the code point it returns, or the
  // loop would not end.
  for (size_t pos = 0; pos < s.size();) {
    char32_t c = wire::utf8::next(s, pos);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        // A combining mark is escaped wherever it stands, so that the text
        // shows every code point it holds.
        if (unprintable(c) || combining(c)) {
          // Even a full 32-bit value fits: three characters of prefix, eight hex digits, the brace
          // and the terminator make 13 bytes.
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          wire::utf8::append(out, c);
        }
    }
  }
  return out + "\"";
}

std::string RedexError::to_string() const {
  switch (kind) {
    case RedexErrorKind::PayloadTooLarge:
      return "payload too large: " + std::to_string(a) + " bytes (max " + std::to_string(b) + ")";
    case RedexErrorKind::SegmentOffsetOverflow:
      return "segment offset overflow: offset " + std::to_string(a) + " exceeds u32::MAX";
    case RedexErrorKind::SeqOutOfRange:
      return "sequence " + std::to_string(a) + " is outside the retained range [" + std::to_string(b) + ", " +
             std::to_string(c) + ")";
    case RedexErrorKind::SeqMismatch:
      return "seq guard failed: expected next_seq " + std::to_string(a) + ", found " + std::to_string(b);
    case RedexErrorKind::Channel:
      return "channel error: " + text;
    case RedexErrorKind::Encode:
      return "encode failed: " + text;
    case RedexErrorKind::Decode:
      return "decode failed: " + text;
    case RedexErrorKind::Unauthorized:
      return "unauthorized";
    // The system's error number in a is not printed, here or in debug. Two Io errors with equal
    // text but different numbers therefore read the same, yet operator== tells them apart.
    case RedexErrorKind::Io:
      return "io: " + text;
    case RedexErrorKind::Closed:
      return "file closed";
    case RedexErrorKind::Lagged:
      return "tail subscriber lagged; stream disconnected";
  }
  return {};
}

// Numeric kinds fill fields and are laid out by the loop at the end; kinds with text, and those
// with neither, return early from the switch.
std::string RedexError::debug(bool pretty) const {
  std::string name = variant_name(kind);
  std::vector<std::pair<const char*, uint64_t>> fields;
  switch (kind) {
    case RedexErrorKind::PayloadTooLarge:
      fields = {{"size", a}, {"max", b}};
      break;
    case RedexErrorKind::SegmentOffsetOverflow:
      fields = {{"offset", a}};
      break;
    case RedexErrorKind::SeqOutOfRange:
      fields = {{"seq", a}, {"lo", b}, {"hi", c}};
      break;
    case RedexErrorKind::SeqMismatch:
      fields = {{"expected", a}, {"actual", b}};
      break;
    case RedexErrorKind::Channel:
    case RedexErrorKind::Encode:
    case RedexErrorKind::Decode:
    case RedexErrorKind::Io:
      return pretty ? name + "(\n    " + debug_literal(text) + ",\n)" : name + "(" + debug_literal(text) + ")";
    // Kinds without data print as the bare name. A new kind that carries data would also land here
    // and lose its values without notice.
    default:
      return name;
  }
  std::string out = name + (pretty ? " {\n" : " { ");
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string field = std::string(fields[i].first) + ": " + std::to_string(fields[i].second);
    if (pretty) {
      out += "    " + field + ",\n";
    } else {
      // The last field gets a space instead of a comma, so {expected 7, actual 9} ends as "actual:
      // 9 }". The pretty form keeps a comma after the last field too.
      out += field + (i + 1 < fields.size() ? ", " : " ");
    }
  }
  return out + "}";
}

}  // namespace orv::redex
