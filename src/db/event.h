// The envelope that heads every event of the task, memory and workflow
// models, the byte helpers their events and snapshots are built with, the
// adapters' error type and the read-your-writes token.
//
// Envelope, 24 bytes little-endian: kind (1), flags (1), reserved (2),
// origin_hash (8), origin_seq (8), checksum (4); the body follows. Writers
// store the low 32 bits of XXH3-64 over the envelope image (reserved and
// checksum zeroed, flags as stored) followed by the body; readers also accept
// the older body-only checksum.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "common/error.h"
#include "redex/error.h"

namespace orv::db {

using codec::CodecError;
using codec::CodecResult;

inline constexpr size_t kEnvelopeLen = 24;
inline constexpr uint64_t kNone = ~uint64_t{0};

struct EventMeta {
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint64_t origin_hash = 0;
  uint64_t origin_seq = 0;
  uint32_t checksum = 0;

  // Reads the first 24 bytes (the caller checked the length).
  static EventMeta read(std::span<const uint8_t> payload) noexcept;
};

void put_varint(std::vector<uint8_t>& out, uint64_t value);
void put_str(std::vector<uint8_t>& out, std::string_view bytes);
void put_str_list(std::vector<uint8_t>& out, const std::vector<std::string>& list);

// The current-rule checksum of a whole payload (envelope and body).
uint32_t event_checksum(std::span<const uint8_t> payload) noexcept;
// The legacy rule: the body alone.
uint32_t legacy_checksum(std::span<const uint8_t> body) noexcept;

// A buffer holding the envelope of `kind` with a zero checksum; the body is
// appended to it, then seal() writes the checksum.
std::vector<uint8_t> begin_event(uint8_t kind, uint64_t origin_hash, uint64_t origin_seq, size_t reserve = 152);
void seal_event(std::vector<uint8_t>& payload) noexcept;

// The checks every fold makes before it reads a body: length, then either
// checksum rule. `model` names the fold in the texts ("tasks", ...). On
// success the envelope; otherwise the Decode error.
Result<EventMeta, redex::RedexError> check_event(std::string_view model, uint64_t seq,
                                                 std::span<const uint8_t> payload);

// A decoder failure as the fold reports it: Decode with the decoder's text.
redex::RedexError decode_error(const CodecError& e);

enum class DaduzoErrorKind : uint8_t { Redex, Closed, FoldStopped, FoldStoppedBefore, StartRequiresSnapshot };

struct DaduzoError {
  DaduzoErrorKind kind = DaduzoErrorKind::Closed;
  redex::RedexError redex;  // Redex
  uint64_t seq = 0;         // FoldStopped, FoldStoppedBefore
  uint64_t folded = kNone;  // FoldStoppedBefore: kNone for None
  std::string start;        // StartRequiresSnapshot

  static DaduzoError wrap(redex::RedexError e) { return {DaduzoErrorKind::Redex, std::move(e), 0, kNone, {}}; }
  static DaduzoError closed() { return {}; }
  static DaduzoError stopped_before(uint64_t seq, uint64_t folded) {
    return {DaduzoErrorKind::FoldStoppedBefore, {}, seq, folded, {}};
  }
  std::string to_string() const;
};

template <class T>
using DaduzoResult = Result<T, DaduzoError>;

struct WriteToken {
  uint64_t origin_hash = 0;
  uint64_t seq = 0;

  // "000000000000002a:7"
  std::string to_string() const;
  // Which text the parse takes: the core's reading has lower-case hex digits
  // and an optional '+' before the sequence; the Python face's takes hex
  // digits of either case and a sequence of digits alone.
  enum class TextRules : uint8_t { Core, PythonFace };
  // The parse failure's text ("origin must be 16 lowercase hex chars", ...).
  static Result<WriteToken, std::string> from_string(std::string_view text, TextRules rules = TextRules::Core);
  // SipHash-1-3 under the all-zero key over origin then seq, little-endian.
  uint64_t hash() const noexcept;
  bool operator==(const WriteToken&) const = default;
};

// Unreachable: the channel lacks an event between the applied run and the
// token (a record found corrupt when the channel was opened, or one no
// longer held), so the applied watermark can never reach the token.
enum class TokenWaitError : uint8_t { Timeout, WrongOrigin, Saturated, Stopped, Unreachable };

struct ReadYourWritesError {
  TokenWaitError kind = TokenWaitError::Timeout;
  uint64_t token_origin = 0, adapter_origin = 0;
  uint64_t applied = kNone;    // Stopped, Unreachable
  uint64_t token_seq = 0;      // Unreachable
  uint64_t missing = kNone;    // Unreachable: the first seq the channel lacks
  bool corrupt = false;        // Unreachable: that record was found corrupt
  std::string to_string() const;
};

// "Some(7)" or "None".
std::string option_text(uint64_t value_or_none);

}  // namespace orv::db
