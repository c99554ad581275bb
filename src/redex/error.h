// The one error type of the event log. Its display texts are part of the
// interface: the faces and the layers above show them unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/file_io.h"

namespace orv::redex {

enum class RedexErrorKind : uint8_t {
  PayloadTooLarge,
  SegmentOffsetOverflow,
  SeqOutOfRange,
  SeqMismatch,
  Channel,
  Encode,
  Decode,
  Unauthorized,
  Io,
  Closed,
  Lagged,
};

// Texts of the errors the log itself raises.
inline constexpr const char* kPoisonedText =
    "redex segment is poisoned (partial-write rollback could not restore on-disk state to match in-memory); close "
    "and re-open the channel to recover";
inline constexpr const char* kPoisonedCompactText = "redex segment is poisoned; refusing compact_to";
inline constexpr const char* kLiveGenAtMaxText =
    "compact_to: live_gen at u32::MAX; refusing further compactions (re-create the channel to reset)";

struct RedexError {
  RedexErrorKind kind = RedexErrorKind::Closed;
  // Numeric fields by kind: PayloadTooLarge {size, max}; SegmentOffsetOverflow
  // {offset}; SeqOutOfRange {seq, lo, hi}; SeqMismatch {expected, actual};
  // Io {the system's error number that caused it, or 0}.
  uint64_t a = 0, b = 0, c = 0;
  // Channel, Encode, Decode, Io.
  std::string text;

  static RedexError payload_too_large(uint64_t size, uint64_t max) {
    return {RedexErrorKind::PayloadTooLarge, size, max, 0, {}};
  }
  static RedexError segment_offset_overflow(uint64_t offset) {
    return {RedexErrorKind::SegmentOffsetOverflow, offset, 0, 0, {}};
  }
  static RedexError seq_out_of_range(uint64_t seq, uint64_t lo, uint64_t hi) {
    return {RedexErrorKind::SeqOutOfRange, seq, lo, hi, {}};
  }
  static RedexError seq_mismatch(uint64_t expected, uint64_t actual) {
    return {RedexErrorKind::SeqMismatch, expected, actual, 0, {}};
  }
  static RedexError channel(std::string t) { return {RedexErrorKind::Channel, 0, 0, 0, std::move(t)}; }
  static RedexError encode(std::string t) { return {RedexErrorKind::Encode, 0, 0, 0, std::move(t)}; }
  static RedexError decode(std::string t) { return {RedexErrorKind::Decode, 0, 0, 0, std::move(t)}; }
  static RedexError unauthorized() { return {RedexErrorKind::Unauthorized, 0, 0, 0, {}}; }
  static RedexError io(std::string t, int os_error = 0) {
    return {RedexErrorKind::Io, static_cast<uint64_t>(os_error), 0, 0, std::move(t)};
  }
  // The largest seq, 2^64-1, stands for "none" above the log and would make
  // the next seq wrap to 0, so no event is given it.
  static RedexError seq_exhausted(uint64_t next_seq, uint64_t count) {
    return channel("sequence numbers exhausted: next_seq " + std::to_string(next_seq) + " leaves no room for " +
                   std::to_string(count) + (count == 1 ? " more event" : " more events"));
  }
  static RedexError closed() { return {RedexErrorKind::Closed, 0, 0, 0, {}}; }
  static RedexError lagged() { return {RedexErrorKind::Lagged, 0, 0, 0, {}}; }
  // Io carrying the system's text: "No space left on device (os error 28)".
  static RedexError from_io(const fio::IoError& e) { return io(e.to_string(), e.code); }
  // The system's error number behind an Io error; 0 for any other error,
  // and for one the log found in its own files.
  int os_error() const { return kind == RedexErrorKind::Io ? static_cast<int>(a) : 0; }

  // The display text, e.g. "io: No space left on device (os error 28)".
  std::string to_string() const;
  // The debug form: `SeqOutOfRange { seq: 9, lo: 10, hi: 20 }`, `Io("...")`,
  // `Closed`; `pretty` puts each field on its own line.
  std::string debug(bool pretty = false) const;

  bool operator==(const RedexError&) const = default;
};

// `text` as a double-quoted literal: backslash and quote escaped, tab, CR,
// LF and NUL as \t \r \n \0, other control or unprintable characters (and a
// leading combining mark) as \u{hex}.
std::string debug_literal(std::string_view text);

}  // namespace orv::redex
