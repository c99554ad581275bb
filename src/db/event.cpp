/*
 * Builds, seals and checks the binary events that the folds read, and turns errors and write
 * tokens into text and back. A writer takes a buffer from begin_event, appends the body with the
 * put_ helpers and calls seal_event last, because the checksum covers the body. On the reading
 * side check_event comes first, and its success means the 24 envelope bytes exist and one checksum
 * rule held. Integers are copied in host byte order, so the little-endian layout holds on a
 * little-endian host.
 */
#include "db/event.h"

#define XXH_STATIC_LINKING_ONLY  // the streaming state on the stack
#include <xxhash.h>

#include <cstdio>
#include <cstring>

#include "common/hash.h"
#include "common/le.h"

namespace orv::db {

// Bytes 2 and 3 are reserved and skipped. The fields sit at offsets with no alignment guarantee,
// so they are copied out with memcpy rather than read through a cast pointer.
EventMeta EventMeta::read(std::span<const uint8_t> p) noexcept {
  EventMeta m;
  m.kind = p[0];
  m.flags = p[1];
  std::memcpy(&m.origin_hash, p.data() + 4, 8);
  std::memcpy(&m.origin_seq, p.data() + 12, 8);
  std::memcpy(&m.checksum, p.data() + 20, 4);
  return m;
}

// Seven bits per byte, lowest group first, with the top bit set on every byte but the last. 300
// (0x12c) gives 0xac, then 0x02; zero gives a single 0x00, and the largest value takes ten bytes.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void put_str(std::vector<uint8_t>& out, std::string_view bytes) {
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_str_list(std::vector<uint8_t>& out, const std::vector<std::string>& list) {
  put_varint(out, list.size());
  for (const auto& s : list) put_str(out, s);
}

// Needs at least kEnvelopeLen bytes, or the copy overruns and the size subtraction wraps. The
// zeroing is done on a copy, so the payload stays untouched and the body is hashed without being
// copied.
uint32_t event_checksum(std::span<const uint8_t> payload) noexcept {
  uint8_t image[kEnvelopeLen];
  std::memcpy(image, payload.data(), kEnvelopeLen);
  image[2] = image[3] = 0;
  // The sum cannot cover itself: with its own field zeroed, sealing and checking hash the same
  // bytes.
  std::memset(image + 20, 0, 4);
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  XXH3_64bits_update(&state, image, kEnvelopeLen);
  XXH3_64bits_update(&state, payload.data() + kEnvelopeLen, payload.size() - kEnvelopeLen);
  return static_cast<uint32_t>(XXH3_64bits_digest(&state));
}

uint32_t legacy_checksum(std::span<const uint8_t> body) noexcept {
  return static_cast<uint32_t>(XXH3_64bits(body.data(), body.size()));
}

std::vector<uint8_t> begin_event(uint8_t kind, uint64_t origin_hash, uint64_t origin_seq, size_t reserve) {
  std::vector<uint8_t> out;
  out.reserve(reserve);
  // The zero fill also sets flags, the reserved bytes and the checksum, so only the nonzero fields
  // are written below.
  out.resize(kEnvelopeLen, 0);
  out[0] = kind;
  std::memcpy(out.data() + 4, &origin_hash, 8);
  std::memcpy(out.data() + 12, &origin_seq, 8);
  return out;
}

// Changing flags or body after this call makes the stored sum stale. Sealing again is harmless, as
// the old sum is not part of the hash.
void seal_event(std::vector<uint8_t>& payload) noexcept {
  uint32_t sum = event_checksum(payload);
  std::memcpy(payload.data() + 20, &sum, 4);
}

Result<EventMeta, redex::RedexError> check_event(std::string_view model, uint64_t seq,
                                                 std::span<const uint8_t> payload) {
  // Must precede everything else, since read and event_checksum both touch the first 24 bytes
  // unconditionally.
  if (payload.size() < kEnvelopeLen) {
    return fail(redex::RedexError::decode(std::string(model) + " payload too short: " +
                                          std::to_string(payload.size()) + " bytes (need >= 24)"));
  }
  EventMeta meta = EventMeta::read(payload);
  uint32_t v2 = event_checksum(payload);
  // The body-only hash is computed just when the current rule fails, so events sealed here cost
  // one hash.
  if (meta.checksum == v2 || meta.checksum == legacy_checksum(payload.subspan(kEnvelopeLen))) return meta;
  // The fixed text with a 20-digit seq and two 8-digit sums is about 103 characters; the model
  // name is joined outside the buffer and cannot truncate it.
  char text[160];
  std::snprintf(text, sizeof text, " fold: EventMeta checksum mismatch at seq %llu (got 0x%08x, v2 expected 0x%08x)",
                static_cast<unsigned long long>(seq), meta.checksum, v2);
  return fail(redex::RedexError::decode(std::string(model) + text));
}

redex::RedexError decode_error(const CodecError& e) { return redex::RedexError::decode(e.message); }

std::string option_text(uint64_t v) { return v == kNone ? "None" : "Some(" + std::to_string(v) + ")"; }

std::string DaduzoError::to_string() const {
  switch (kind) {
    case DaduzoErrorKind::Redex:
      return "redex: " + redex.to_string();
    case DaduzoErrorKind::Closed:
      return "adapter closed";
    case DaduzoErrorKind::FoldStopped:
      return "fold stopped at seq " + std::to_string(seq);
    case DaduzoErrorKind::FoldStoppedBefore:
      return "fold stopped before seq " + std::to_string(seq) + "; folded through " + option_text(folded);
    case DaduzoErrorKind::StartRequiresSnapshot:
      return "StartPosition::" + start + " requires open_from_snapshot, not open";
  }
  return {};
}

std::string WriteToken::to_string() const {
  char text[48];
  std::snprintf(text, sizeof text, "%016llx:%llu", static_cast<unsigned long long>(origin_hash),
                static_cast<unsigned long long>(seq));
  return text;
}

Result<WriteToken, std::string> WriteToken::from_string(std::string_view text, TextRules rules) {
  // Splitting at the first colon leaves a second one in the sequence part, where the digit loop
  // rejects it.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return fail(std::string("expected `<origin_hex>:<seq>`"));
  std::string_view origin = text.substr(0, colon), seq = text.substr(colon + 1);
  WriteToken t;
  if (origin.size() != 16) return fail(std::string("origin must be 16 lowercase hex chars"));
  for (char c : origin) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (rules == TextRules::PythonFace && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return fail(std::string("origin must be 16 lowercase hex chars"));
    }
    // Sixteen digits of four bits fill the 64 bits exactly, so no overflow test is needed. A tail
    // of "2a" gives 2, then 2 * 16 + 10 = 42.
    t.origin_hash = (t.origin_hash << 4) | static_cast<uint64_t>(d);
  }
  // Removes one sign at most: "+" alone then fails as empty, and "++7" fails on the second '+'.
  if (rules == TextRules::Core && !seq.empty() && seq.front() == '+') seq.remove_prefix(1);
  if (seq.empty()) return fail(std::string("seq must be a decimal u64"));
  for (char c : seq) {
    if (c < '0' || c > '9') return fail(std::string("seq must be a decimal u64"));
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so t.seq * 10 + d never wraps. With t.seq at 1844674407370955161,
    // a 5 is accepted and yields the u64 maximum, while a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (t.seq > (kNone - d) / 10) return fail(std::string("seq must be a decimal u64"));
    t.seq = t.seq * 10 + d;
  }
  return t;
}

uint64_t WriteToken::hash() const noexcept {
  uint8_t bytes[16];
  std::memcpy(bytes, &origin_hash, 8);
  std::memcpy(bytes + 8, &seq, 8);
  return hash::siphash13(0, 0, hash::Bytes(bytes, 16));
}

std::string ReadYourWritesError::to_string() const {
  switch (kind) {
    case TokenWaitError::Timeout:
      return "read-your-writes wait timed out";
    case TokenWaitError::WrongOrigin: {
      char text[80];
      std::snprintf(text, sizeof text, "token origin %016llx != adapter origin %016llx",
                    static_cast<unsigned long long>(token_origin), static_cast<unsigned long long>(adapter_origin));
      return text;
    }
    case TokenWaitError::Saturated:
      return "read-your-writes wait-queue saturated; retry later";
    case TokenWaitError::Stopped:
      if (applied == kNone) return "fold task stopped before applying any event";
      return "fold task stopped before reaching token seq (applied through " + std::to_string(applied) + ")";
    case TokenWaitError::Unreachable: {
      std::string through = applied == kNone ? "nothing applied" : "applied through " + std::to_string(applied);
      std::string why = corrupt ? "the channel's record at seq " + std::to_string(missing) +
                                      " is corrupt and was left out when the channel was opened"
                                : "seq " + std::to_string(missing) + " is not in the channel";
      return "token seq " + std::to_string(token_seq) + " can never be applied: " + why + " (" + through + ")";
    }
  }
  return {};
}

}  // namespace orv::db
