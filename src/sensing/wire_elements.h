// Element readers and writers shared by the two sensing message codecs.
// Internal to the sensing area.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/codec.h"
#include "sensing/control_message.h"

namespace orv::sensing::wire {

template <class T>
using Read = Result<T, WireRefusal>;

// Reads one element into `dst`, or returns its refusal from the enclosing
// reader function.
#define ORV_SENSING_TAKE(dst, expr)   \
  do {                                \
    auto v_ = (expr);                 \
    if (!v_) return fail(v_.error()); \
    dst = std::move(*v_);             \
  } while (0)

// Maps the codec's errors to wire refusals. Kinds without a case of their own, whichever they are,
// come out as kBadVarint.
inline WireRefusal refusal_of(const codec::CodecError& e) {
  switch (e.kind) {
    case codec::CodecErrorKind::kEndOfInput:
      return WireRefusal::kTruncated;
    case codec::CodecErrorKind::kBadUtf8:
      return WireRefusal::kBadUtf8;
    case codec::CodecErrorKind::kBadOption:
      return WireRefusal::kBadOption;
    default:
      return WireRefusal::kBadVarint;
  }
}

inline Read<uint64_t> uint(codec::Reader& r) {
  auto v = r.u64();
  if (!v) return fail(refusal_of(v.error()));
  return *v;
}

inline Read<uint16_t> short_uint(codec::Reader& r) {
  auto v = r.u16();
  if (!v) return fail(refusal_of(v.error()));
  return *v;
}

// A variant index below `count`.
inline Read<uint32_t> variant(codec::Reader& r, uint32_t count) {
  auto v = r.u32();
  if (!v) return fail(refusal_of(v.error()));
  // `count` itself is already out of range: with a count of 3 the indexes 0, 1 and 2 pass.
  if (*v >= count) return fail(WireRefusal::kBadVariant);
  return *v;
}

// Text in place, valid while the input is.
inline Read<std::string_view> text(codec::Reader& r) {
  auto v = r.str_view();
  if (!v) return fail(refusal_of(v.error()));
  return *v;
}

// The span points into the reader's input, so it must not outlive that buffer.
inline Read<std::span<const uint8_t>> byte_string(codec::Reader& r) {
  auto v = r.bytes_view();
  if (!v) return fail(refusal_of(v.error()));
  return *v;
}

template <size_t N>
inline Read<std::array<uint8_t, N>> fixed_string(codec::Reader& r) {
  auto v = byte_string(r);
  if (!v) return fail(v.error());
  // The encoded length must be exactly N. Checking it first also keeps the copy below inside
  // `out`.
  if (v->size() != N) return fail(WireRefusal::kBadLength);
  std::array<uint8_t, N> out;
  std::copy(v->begin(), v->end(), out.begin());
  return out;
}

// Accepts nanoseconds of a second or more and carries them over: 1 s with 2,500,000,000 ns becomes
// 3 s with 500,000,000 ns. The result always has less than a second of nanoseconds.
inline Read<Duration> duration(codec::Reader& r) {
  auto secs = r.u64();
  if (!secs) return fail(refusal_of(secs.error()));
  auto nanos = r.u32();
  if (!nanos) return fail(refusal_of(nanos.error()));
  uint64_t carry = *nanos / kNanosPerSec;
  // Tested before adding, because the sum would wrap. The largest seconds value passes with a
  // carry of 0 and is refused with a carry of 1.
  if (*secs > UINT64_MAX - carry) return fail(WireRefusal::kBadDuration);
  return Duration{*secs + carry, static_cast<uint32_t>(*nanos % kNanosPerSec)};
}

// One tag byte, 0 for absent or 1 followed by the value. Another tag is refused, so each state has
// a single tag.
inline Read<std::optional<Duration>> optional_duration(codec::Reader& r) {
  auto tag = r.u8();
  if (!tag) return fail(WireRefusal::kTruncated);
  if (*tag == 0) return std::optional<Duration>();
  if (*tag != 1) return fail(WireRefusal::kBadOption);
  auto d = duration(r);
  if (!d) return fail(d.error());
  return std::optional<Duration>(*d);
}

inline Read<std::optional<uint64_t>> optional_uint(codec::Reader& r) {
  auto tag = r.u8();
  if (!tag) return fail(WireRefusal::kTruncated);
  // Absent is not the same as a present zero, which arrives as tag 1 and a value of 0.
  if (*tag == 0) return std::optional<uint64_t>();
  if (*tag != 1) return fail(WireRefusal::kBadOption);
  auto v = uint(r);
  if (!v) return fail(v.error());
  return std::optional<uint64_t>(*v);
}

// Seconds first, then nanoseconds, the order in which duration() reads them. The fields are
// written as they are, without a carry.
inline void write_duration(codec::Writer& w, const Duration& d) {
  w.u64(d.secs);
  w.u32(d.nanos);
}

inline void write_optional_duration(codec::Writer& w, const std::optional<Duration>& d) {
  if (!d) {
    // An absent value is this one byte, matching what optional_duration expects.
    w.u8(0);
    return;
  }
  w.u8(1);
  write_duration(w, *d);
}

}  // namespace orv::sensing::wire
