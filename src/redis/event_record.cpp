#include "redis/event_record.h"

#include <charconv>

#include "common/base64.h"
#include "common/json.h"

namespace orv::redis {
namespace {

// The reader's nesting limit applies to the whole record, whose own object
// is one level.
constexpr uint32_t kRecordDepth = 128;

void append_decimal(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

bool stores_verbatim(std::string_view payload) {
  json::ParseOptions opts;
  opts.duplicates = json::DuplicateKeys::KeepAll;
  opts.max_depth = kRecordDepth - 1;
  auto v = json::parse(payload, opts);
  if (!v) return false;
  // parse() allows surrounding whitespace; the record cannot keep it.
  return v->span().begin == 0 && v->span().end == payload.size();
}

void append_event_record(std::string& out, std::string_view payload, uint64_t insertion_ts, uint16_t shard_id) {
  if (stores_verbatim(payload)) {
    out.reserve(out.size() + payload.size() + 32);
    out += "{\"r\":";
    out += payload;
  } else {
    out.reserve(out.size() + payload.size() / 3 * 4 + 40);
    out += "{\"b\":\"";
    out += base64::encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    out += '"';
  }
  out += ",\"t\":";
  append_decimal(out, insertion_ts);
  out += ",\"s\":";
  append_decimal(out, shard_id);
  out += '}';
}

std::optional<EventRecord> read_event_record(std::string_view d) {
  json::ParseOptions opts;
  opts.duplicates = json::DuplicateKeys::KeepAll;
  opts.max_depth = kRecordDepth;
  auto doc = json::parse(d, opts);
  if (!doc) return std::nullopt;
  const json::Object* obj = doc->as_object();
  if (obj == nullptr) return std::nullopt;

  const json::Value *r = nullptr, *b = nullptr, *t = nullptr, *s = nullptr;
  for (const auto& m : *obj) {
    const json::Value** slot = m.key == "r" ? &r : m.key == "b" ? &b : m.key == "t" ? &t : m.key == "s" ? &s : nullptr;
    if (slot == nullptr) continue;  // other members are someone else's
    if (*slot != nullptr) return std::nullopt;
    *slot = &m.value;
  }
  if (t == nullptr || s == nullptr) return std::nullopt;
  auto ts = t->as_u64();
  auto shard = s->as_u64();
  if (!t->is_unsigned() || !s->is_unsigned() || !ts || !shard || *shard > 0xffff) return std::nullopt;

  EventRecord out;
  out.insertion_ts = *ts;
  out.shard_id = static_cast<uint16_t>(*shard);
  if (r != nullptr) {
    std::string_view raw = json::source_of(d, *r);
    if (raw.empty()) return std::nullopt;
    out.payload = std::string(raw);
    return out;
  }
  if (b == nullptr || !b->is_string()) return std::nullopt;
  auto bytes = base64::decode(*b->as_string());
  if (!bytes) return std::nullopt;
  out.payload.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return out;
}

}  // namespace orv::redis
