#include "p2p/event_id.h"

#include <charconv>

namespace orv::p2p {
namespace {

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<EventIdPair> parse_event_id(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto a = parse_u64(text.substr(0, colon));
  auto b = parse_u64(text.substr(colon + 1));
  if (!a || !b) return std::nullopt;
  return EventIdPair{*a, *b};
}

std::string format_event_id(uint64_t packet, uint64_t index) {
  char buf[2 * 20 + 1];
  char* end = std::to_chars(buf, buf + 20, packet).ptr;
  *end++ = ':';
  end = std::to_chars(end, end + 20, index).ptr;
  return std::string(buf, size_t(end - buf));
}

bool event_id_after(std::string_view id, std::string_view from) {
  auto a = parse_event_id(id);
  auto b = parse_event_id(from);
  if (a && b) return *a > *b;
  return id > from;
}

}  // namespace orv::p2p
