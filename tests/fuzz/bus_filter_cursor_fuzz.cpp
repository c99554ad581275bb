// Consumers hand the bus filters, payloads and cursors of their own making:
// each either parses or is refused, matching never crashes, and a cursor
// that decodes encodes to one that decodes to the same positions.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bus/cursor.h"
#include "bus/filter.h"
#include "fuzz_target.h"

ORV_FUZZ_TARGET(bus_filter_cursor_fuzz, data, size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);

  // Filter text, then a NUL, then the payload to match against.
  const size_t cut = all.find('\0');
  const std::string_view filter_text = all.substr(0, cut);
  const std::string_view payload = cut == std::string_view::npos ? std::string_view{} : all.substr(cut + 1);
  if (auto f = orv::bus::Filter::parse(filter_text)) {
    auto compiled = f->compile();
    (void)compiled.matches_payload(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    (void)compiled.matches_payload(std::span(reinterpret_cast<const uint8_t*>(filter_text.data()), filter_text.size()));
  }

  if (auto positions = orv::bus::CompositeCursor::decode(all)) {
    auto text = orv::bus::CompositeCursor::encode(*positions);
    if (!text) __builtin_trap();
    auto again = orv::bus::CompositeCursor::decode(*text);
    if (!again || again->size() != positions->size()) __builtin_trap();
    for (const auto& [shard, pos] : *positions) {
      auto it = again->find(shard);
      if (it == again->end() || *it->second != *pos) __builtin_trap();
    }
  }
  return 0;
}
