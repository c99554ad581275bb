// The event record stored in the "d" field of each stream entry.
//
// A payload that is exactly one JSON value (no surrounding whitespace, valid
// UTF-8, nesting that the reader accepts inside the record) is stored
// verbatim under "r", so other readers of the streams see it as JSON:
//   {"r":<payload>,"t":<insertion_ts>,"s":<shard_id>}
// Any other payload (binary, empty, several values, padded with whitespace,
// nested too deeply) would not read back as the same bytes that way, so it is
// stored in standard padded base64 under "b" instead:
//   {"b":"<base64>","t":<insertion_ts>,"s":<shard_id>}
// Readers that only know "r" skip such entries rather than misread them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orv::redis {

inline constexpr const char* kRecordField = "d";
inline constexpr const char* kDedupIdField = "dedup_id";

struct EventRecord {
  std::string payload;
  uint64_t insertion_ts = 0;
  uint16_t shard_id = 0;
  bool operator==(const EventRecord&) const = default;
};

// Whether `payload` is stored verbatim under "r".
bool stores_verbatim(std::string_view payload);

// Appends the record to `out`.
void append_event_record(std::string& out, std::string_view payload, uint64_t insertion_ts, uint16_t shard_id);

// The record read back; nothing when it is damaged or not a record: not one
// JSON object, "t" or "s" missing, of the wrong type or out of range, a field
// given twice, nesting beyond the reader's limit, neither "r" nor a valid "b".
std::optional<EventRecord> read_event_record(std::string_view d);

namespace detail {
// A fast check that only answers true for text that is certainly one JSON
// value the reader accepts verbatim within `max_depth` levels (plain numbers,
// ASCII strings, no surrogate escapes); false means "not known" and the
// full reader decides.
bool certainly_one_json_value(std::string_view text, uint32_t max_depth) noexcept;
// read_event_record through the full JSON reader alone, which decides
// whatever the quick reading of this writer's own layout leaves open.
std::optional<EventRecord> read_event_record_parsed(std::string_view d);
}  // namespace detail

}  // namespace orv::redis
