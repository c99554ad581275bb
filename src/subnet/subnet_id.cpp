/*
 * Builds subnet ids from levels or text, walks them towards the root and prints them. parse splits
 * the text into at most four numbers, which from_levels packs into one 32-bit value. depth finds
 * the last set level; parent and contains turn it into a mask with prefix_mask, and to_string
 * prints that many levels.
 */
#include "subnet/subnet_id.h"

namespace orv::subnet {
namespace {

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

SubnetIdError parse_failed(std::string_view input, std::string reason) {
  return SubnetIdError{ParseFailed{std::string(input), std::move(reason)}};
}

}  // namespace

std::string SubnetIdError::debug() const {
  struct Visitor {
    std::string operator()(const LevelOutOfRange& e) const {
      return "LevelOutOfRange { got: " + std::to_string(e.got) + " }";
    }
    std::string operator()(const LevelValueReserved&) const { return "LevelValueReserved"; }
    std::string operator()(const TooManyLevels& e) const {
      return "TooManyLevels { got: " + std::to_string(e.got) + ", max: " + std::to_string(e.max) + " }";
    }
    std::string operator()(const ParseFailed& e) const {
      return "ParseFailed { input: " + quote_text(e.input) + ", reason: " + quote_text(e.reason) + " }";
    }
  };
  return std::visit(Visitor{}, v);
}

Result<SubnetId, SubnetIdError> SubnetId::from_levels(std::span<const uint8_t> levels) {
  if (levels.size() > kMaxLevels) return fail(SubnetIdError{TooManyLevels{levels.size(), kMaxLevels}});
  uint32_t v = 0;
  // The shifts are 24, 16, 8 and 0, so levels 10 and 20 give 0x0A140000 and levels not given stay
  // 0.
  for (size_t i = 0; i < levels.size(); ++i) v |= static_cast<uint32_t>(levels[i]) << (24 - 8 * i);
  return SubnetId(v);
}

Result<SubnetId, SubnetIdError> SubnetId::parse(std::string_view text) {
  if (text == "global") return SubnetId::global();
  if (text.empty()) return fail(parse_failed(text, "empty subnet id"));
  std::array<uint8_t, kMaxLevels> levels{};
  size_t count = 0;
  size_t pos = 0;
  while (true) {
    size_t dot = text.find('.', pos);
    std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // Checked before the level is stored, since a fifth one would fall outside the array.
    if (count == kMaxLevels) return fail(parse_failed(text, "more than 4 levels"));
    if (part.empty()) return fail(parse_failed(text, "empty level"));
    // Three digits keep v at 999 or less. Leading zeros count towards the length: "007" is 7,
    // "0007" is refused.
    if (part.size() > 3) return fail(parse_failed(text, "level out of range 0..=255"));
    unsigned v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return fail(parse_failed(text, "level is not a decimal number"));
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return fail(parse_failed(text, "level out of range 0..=255"));
    levels[count++] = static_cast<uint8_t>(v);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return from_levels(std::span<const uint8_t>(levels.data(), count));
}

// Scans from the last level upwards, so unset levels in between count: 1.0.3 has depth 3.
unsigned SubnetId::depth() const {
  for (unsigned d = kMaxLevels; d > 0; --d) {
    if (level(d - 1) != 0) return d;
  }
  return 0;
}

// Can rise by more than one level: 1.0.3 masked to two levels is 1.
std::optional<SubnetId> SubnetId::parent() const {
  unsigned d = depth();
  if (d == 0) return std::nullopt;
  return SubnetId(value_ & prefix_mask(d - 1));
}

bool SubnetId::contains(SubnetId other) const {
  if (is_global()) return true;
  // XOR leaves the differing bits: 1.2 and 1.2.7 differ by 0x00000700, which the depth 2 mask
  // 0xFFFF0000 drops, so 1.2 contains 1.2.7.
  return ((value_ ^ other.value_) & prefix_mask(depth())) == 0;
}

std::string SubnetId::to_string() const {
  unsigned d = depth();
  if (d == 0) return "global";
  std::string out;
  for (unsigned i = 0; i < d; ++i) {
    if (i) out += '.';
    out += std::to_string(level(i));
  }
  return out;
}

std::string SubnetId::debug() const { return "SubnetId(" + std::to_string(value_) + ")"; }

uint32_t prefix_mask(unsigned depth) {
  if (depth == 0) return 0;
  // Depth 4 would shift by 32 bits, which is undefined for a 32-bit value. Depth 1 gives
  // ~0x00FFFFFF, that is 0xFF000000.
  if (depth >= kMaxLevels) return 0xFFFFFFFFu;
  return ~(0xFFFFFFFFu >> (8 * depth));
}

}  // namespace orv::subnet
