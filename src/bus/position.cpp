/*
 * Parses position texts and derives kind, replacement and order from what parsed. The parsers
 * report failure as an empty optional, so a malformed or oversized number falls through to the
 * next kind and ends as plain text. No state or lock is kept here: the map belongs to the caller.
 */
#include "bus/position.h"

#include <optional>

namespace orv::bus {
namespace {

using u128 = unsigned __int128;

// Digits after at most one leading '+', with a value below 2^bits.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  const T max = ~T{0};
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    T d = static_cast<T>(c - '0');
    // Tested before the multiplication, which would wrap silently. For 64 bits and v =
    // 1844674407370955161, d = 5 passes and gives the maximum; d = 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

struct StreamId {
  uint64_t ms, seq;
};

std::optional<StreamId> parse_stream_id(std::string_view s) noexcept {
  auto dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = parse_unsigned<uint64_t>(s.substr(0, dash));
  // The split is at the first dash, so "1-2-3" leaves "2-3" here, whose own dash fails the digit
  // test.
  auto b = parse_unsigned<uint64_t>(s.substr(dash + 1));
  if (!a || !b) return std::nullopt;
  return StreamId{*a, *b};
}

}  // namespace

PositionKind classify_position(std::string_view text) noexcept {
  if (parse_stream_id(text)) return PositionKind::StreamId;
  if (parse_unsigned<u128>(text)) return PositionKind::Decimal;
  return PositionKind::Opaque;
}

bool advance_position(PositionMap& map, uint16_t shard, std::string_view text) {
  auto it = map.find(shard);
  if (it == map.end()) {
    map.emplace(shard, std::make_shared<const std::string>(text));
    return true;
  }
  if (classify_position(*it->second) != classify_position(text)) return false;
  // The pointer is swapped and the old string left untouched, so copies of the map keep the
  // position they had.
  if (*it->second != text) it->second = std::make_shared<const std::string>(text);
  return true;
}

std::strong_ordering compare_positions(std::string_view a, std::string_view b) noexcept {
  auto sa = parse_stream_id(a);
  auto sb = parse_stream_id(b);
  if (sa && sb) {
    if (auto c = sa->ms <=> sb->ms; c != 0) return c;
    return sa->seq <=> sb->seq;
  }
  auto da = parse_unsigned<u128>(a);
  auto db = parse_unsigned<u128>(b);
  if (da && db) {
    if (*da < *db) return std::strong_ordering::less;
    if (*da > *db) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace orv::bus
