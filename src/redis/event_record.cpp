#include "redis/event_record.h"

#include <algorithm>
#include <charconv>
#include <utility>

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

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

namespace detail {

bool certainly_one_json_value(std::string_view s, uint32_t max_depth) noexcept {
  // Containers open at the moment: '{' or '['.
  char stack[256];
  uint32_t depth = 0;
  if (max_depth >= sizeof stack) return false;
  size_t i = 0;
  const size_t n = s.size();
  auto skip_ws = [&] {
    while (i < n && is_ws(s[i])) ++i;
  };
  // Reads one string starting at its quote.
  auto string = [&]() -> bool {
    ++i;
    while (i < n) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') {
        ++i;
        continue;
      }
      if (i + 1 >= n) return false;
      const char e = s[i + 1];
      if (e == 'u') {
        if (i + 5 >= n || !is_hex(s[i + 2]) || !is_hex(s[i + 3]) || !is_hex(s[i + 4]) || !is_hex(s[i + 5]))
          return false;
        // Surrogates must pair up; leave them to the reader.
        const char h = static_cast<char>(s[i + 2] | 0x20), h2 = static_cast<char>(s[i + 3] | 0x20);
        if (h == 'd' && (h2 == '8' || h2 == '9' || h2 == 'a' || h2 == 'b' || h2 == 'c' || h2 == 'd' || h2 == 'e' ||
                         h2 == 'f'))
          return false;
        i += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        i += 2;
      } else {
        return false;
      }
    }
    return false;
  };
  // Plain numbers only: no exponent, an integer part a double holds exactly.
  auto number = [&]() -> bool {
    if (s[i] == '-') ++i;
    if (i >= n || !is_digit(s[i])) return false;
    const size_t int_start = i;
    if (s[i] == '0') {
      ++i;
    } else {
      while (i < n && is_digit(s[i])) ++i;
    }
    if (i - int_start > 18) return false;
    if (i < n && s[i] == '.') {
      ++i;
      if (i >= n || !is_digit(s[i])) return false;
      while (i < n && is_digit(s[i])) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) return false;
    return true;
  };
  auto literal = [&](std::string_view word) -> bool {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };

  if (n == 0 || is_ws(s[0]) || is_ws(s[n - 1])) return false;
  for (;;) {
    // A value.
    skip_ws();
    if (i >= n) return false;
    const char c = s[i];
    if (c == '{' || c == '[') {
      if (depth >= max_depth) return false;
      stack[depth++] = c;
      ++i;
      skip_ws();
      if (i < n && s[i] == (c == '{' ? '}' : ']')) {
        --depth;
        ++i;
      } else if (c == '{') {
        if (i >= n || s[i] != '"' || !string()) return false;
        skip_ws();
        if (i >= n || s[i] != ':') return false;
        ++i;
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      if (!string()) return false;
    } else if (c == '-' || is_digit(c)) {
      if (!number()) return false;
    } else if (!(literal("true") || literal("false") || literal("null"))) {
      return false;
    }
    // After a value: close containers or move to the next element.
    for (;;) {
      skip_ws();
      if (depth == 0) return i == n;
      if (i >= n) return false;
      const char open = stack[depth - 1];
      if (s[i] == (open == '{' ? '}' : ']')) {
        --depth;
        ++i;
        continue;
      }
      if (s[i] != ',') return false;
      ++i;
      if (open == '{') {
        skip_ws();
        if (i >= n || s[i] != '"' || !string()) return false;
        skip_ws();
        if (i >= n || s[i] != ':') return false;
        ++i;
      }
      break;
    }
  }
}

}  // namespace detail

bool stores_verbatim(std::string_view payload) {
  if (detail::certainly_one_json_value(payload, kRecordDepth - 1)) return true;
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

namespace {

// The digits of an unsigned JSON integer that ends just before `end`, and
// where they start; nothing unless there is one, without a leading zero
// (which JSON forbids) and within 64 bits.
std::optional<std::pair<uint64_t, size_t>> number_before(std::string_view d, size_t end) {
  size_t start = end;
  while (start > 0 && is_digit(d[start - 1])) --start;
  if (start == end || (end - start > 1 && d[start] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(d.data() + start, d.data() + end, v);
  if (ec != std::errc() || ptr != d.data() + end) return std::nullopt;
  return std::pair{v, start};
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '+' || c == '/' || c == '=';
}

// A record laid out exactly as append_event_record writes it, read without
// building a tree of the payload: a page of a stream is thousands of these.
// Nothing means "not known": the full reader decides, so what this accepts
// must read the same there.
std::optional<EventRecord> read_own_layout(std::string_view d) {
  constexpr std::string_view kShard = ",\"s\":", kTs = ",\"t\":", kR = "{\"r\":", kB = "{\"b\":\"";
  if (d.size() < 2 || d.back() != '}') return std::nullopt;
  const auto shard = number_before(d, d.size() - 1);
  if (!shard || shard->first > 0xffff || shard->second < kShard.size() ||
      d.substr(shard->second - kShard.size(), kShard.size()) != kShard)
    return std::nullopt;
  const auto ts = number_before(d, shard->second - kShard.size());
  if (!ts || ts->second < kTs.size() || d.substr(ts->second - kTs.size(), kTs.size()) != kTs) return std::nullopt;
  const size_t value_end = ts->second - kTs.size();
  EventRecord out;
  out.insertion_ts = ts->first;
  out.shard_id = static_cast<uint16_t>(shard->first);
  if (d.starts_with(kR) && value_end > kR.size()) {
    // One whole value between the head and the tail makes the text exactly
    // this one object of three members.
    const std::string_view value = d.substr(kR.size(), value_end - kR.size());
    if (!detail::certainly_one_json_value(value, kRecordDepth - 1)) return std::nullopt;
    out.payload = std::string(value);
    return out;
  }
  if (d.starts_with(kB) && value_end > kB.size() && d[value_end - 1] == '"') {
    const std::string_view text = d.substr(kB.size(), value_end - 1 - kB.size());
    if (!std::all_of(text.begin(), text.end(), is_base64_char)) return std::nullopt;
    auto bytes = base64::decode(text);
    if (!bytes) return std::nullopt;
    out.payload.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<EventRecord> read_event_record(std::string_view d) {
  if (auto own = read_own_layout(d)) return own;
  return detail::read_event_record_parsed(d);
}

std::optional<EventRecord> detail::read_event_record_parsed(std::string_view d) {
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
