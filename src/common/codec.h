// The compact binary record encoding: every record stored on disk or carried
// between nodes is written with these rules.
//
// The bytes hold values only (no field names, type tags or struct field
// counts), so a reader must know the record type it expects. The writer has no
// choices to make: the same value gives the same bytes on every machine.
//
//   bool                 one byte, 0 or 1
//   u8 / i8              one byte as it is (two's complement)
//   u16 u32 u64 u128     LEB128 varint, shortest form, least significant group first
//   i16 i32 i64 i128     zig-zag (0,-1,1,-2 -> 0,1,2,3), then varint of the same width
//   length, count        u64 varint (also every machine-sized integer)
//   f32 / f64            IEEE-754 bits, little-endian
//   char                 its UTF-8 form written as a string
//   string / bytes       varint length, then the bytes
//   fixed array          the elements alone, no length
//   option               0x00, or 0x01 and the value
//   list, set            count, then the elements
//   map                  count, then key and value of each entry in container order
//   enum                 variant index as u32 varint, then the variant's fields
//   struct / tuple       the fields in declaration order, nothing between them
//
// A record type provides `void encode(Writer&) const` and
// `static CodecResult<T> decode(Reader&)`; codec::encode/codec::decode below
// run them over a buffer.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/socket_addr.h"

namespace orv::codec {

enum class CodecErrorKind : uint8_t {
  kEndOfInput,
  kBadVarint,
  kBadBool,
  kBadChar,
  kBadUtf8,
  kBadOption,
  kBufferFull,
  kSequenceLengthUnknown,
  kCustomWrite,
  kCustomRead,
  kUnsupported,
};

inline constexpr std::string_view kEndOfInputText = "Hit the end of buffer, expected more data";
inline constexpr std::string_view kBadVarintText = "Found a varint that didn't terminate within its type's limit";
inline constexpr std::string_view kBadBoolText = "Found a bool that wasn't 0 or 1";
inline constexpr std::string_view kBadCharText = "Found an invalid unicode char";
inline constexpr std::string_view kBadUtf8Text = "Tried to parse invalid utf-8";
inline constexpr std::string_view kBadOptionText = "Found an Option discriminant that wasn't 0 or 1";
inline constexpr std::string_view kBufferFullText = "The serialize buffer is full";
inline constexpr std::string_view kSequenceLengthUnknownText = "The length of a sequence must be known";
inline constexpr std::string_view kCustomWriteText = "Serialization failed";
inline constexpr std::string_view kCustomReadText = "Deserialization failed";
inline constexpr std::string_view kUnsupportedText = "This encoding does not support the request";

using CodecError = AreaError<CodecErrorKind>;
template <class T>
using CodecResult = Result<T, CodecError>;

// The error of `kind` with its fixed text.
CodecError make_error(CodecErrorKind kind);
std::string_view error_text(CodecErrorKind kind) noexcept;

// A span of time as whole seconds and the nanoseconds within the last second.
// Written as u64 seconds then u32 nanoseconds; the writer carries nanoseconds
// of a second or more into the seconds so equal spans give equal bytes.
struct TimeSpan {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  friend bool operator==(const TimeSpan&, const TimeSpan&) = default;
};

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool valid_utf8(std::span<const uint8_t> bytes) noexcept;
inline bool valid_utf8(std::string_view s) noexcept {
  return valid_utf8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Appends values to a caller's buffer, starting where the buffer ends, so a
// caller may write its own prefix first.
//
// Writes never throw. The first failure sticks: later writes do nothing, the
// buffer is cut back to the size it had when the Writer was made (the caller's
// prefix stays, no partial record), and status() reports the failure.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) noexcept : out_(&out), start_(out.size()) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void boolean(bool v) { u8(v ? 1 : 0); }
  void u8(uint8_t v) { append_byte(v); }
  void i8(int8_t v) { u8(static_cast<uint8_t>(v)); }
  void u16(uint16_t v) { varint(v); }
  void u32(uint32_t v) { varint(v); }
  void u64(uint64_t v) { varint(v); }
  void u128(unsigned __int128 v) { varint(v); }
  void i16(int16_t v) { varint(zigzag<uint16_t>(v)); }
  void i32(int32_t v) { varint(zigzag<uint32_t>(v)); }
  void i64(int64_t v) { varint(zigzag<uint64_t>(v)); }
  void i128(__int128 v) { varint(zigzag<unsigned __int128>(v)); }
  void length(uint64_t n) { u64(n); }
  void f32(float v);
  void f64(double v);

  // A Unicode scalar value; surrogates and values above U+10FFFF fail with
  // kBadChar since no reader could accept them.
  void character(char32_t c);
  // Text must be valid UTF-8 (else kBadUtf8, for the same reason).
  void str(std::string_view s);
  void bytes(std::span<const uint8_t> b);
  // A fixed-length array of bytes: the bytes alone, no length.
  void fixed(std::span<const uint8_t> b) { append(b.data(), b.size()); }
  void variant_index(uint32_t index) { u32(index); }
  void time_span(const TimeSpan& t);
  // IPv4 as variant 0 (4 bytes), IPv6 as variant 1 (16 bytes), then the port
  // as u16 varint. The scope id is not part of the encoding.
  void socket_addr(const SocketAddr& a);

  template <class T, class F>
  void option(const std::optional<T>& v, F&& write_value) {
    if (!v) {
      u8(0);
      return;
    }
    u8(1);
    std::forward<F>(write_value)(*this, *v);
  }

  // Lists and sets: the count, then each element through write_one(Writer&, elem).
  template <std::ranges::sized_range R, class F>
  void seq(const R& items, F&& write_one) {
    length(static_cast<uint64_t>(std::ranges::size(items)));
    for (const auto& item : items) {
      if (!ok()) return;
      write_one(*this, item);
    }
  }

  // Maps: the count, then key and value of each entry in container order.
  template <class M, class FK, class FV>
  void map(const M& m, FK&& write_key, FV&& write_value) {
    length(static_cast<uint64_t>(std::ranges::size(m)));
    for (const auto& [k, v] : m) {
      if (!ok()) return;
      write_key(*this, k);
      write_value(*this, v);
    }
  }

  // Lets a record type report its own failure (a custom write error, a list
  // whose length it cannot know, an unsupported request). Keeps the first.
  void fail(CodecErrorKind kind);

  bool ok() const noexcept { return !failed_; }
  Result<void, CodecError> status() const;

 private:
  // Strict ISO mode gives no std::make_unsigned for __int128, hence the
  // explicit result type.
  template <class UU, class S>
  static constexpr UU zigzag(S v) noexcept {
    // The arithmetic shift spreads the sign bit over the whole word.
    return static_cast<UU>(static_cast<UU>(v) << 1) ^ static_cast<UU>(v >> (sizeof(S) * 8 - 1));
  }

  template <class U>
  void varint(U v) {
    if (v < 0x80) {
      append_byte(static_cast<uint8_t>(v));
      return;
    }
    uint8_t buf[(sizeof(U) * 8 + 6) / 7];
    size_t n = 0;
    while (v >= 0x80) {
      buf[n++] = static_cast<uint8_t>(v) | 0x80;
      v >>= 7;
    }
    buf[n++] = static_cast<uint8_t>(v);
    append(buf, n);
  }

  void append(const uint8_t* p, size_t n) {
    // Growing the buffer and writes after a failure take the slow path.
    if (!failed_ && out_->capacity() - out_->size() >= n) [[likely]] {
      out_->insert(out_->end(), p, p + n);
      return;
    }
    append_slow(p, n);
  }
  void append_byte(uint8_t b) {
    if (!failed_ && out_->size() < out_->capacity()) [[likely]] {
      out_->push_back(b);
      return;
    }
    append_slow(&b, 1);
  }
  void append_slow(const uint8_t* p, size_t n);

  std::vector<uint8_t>* out_;
  size_t start_;
  bool failed_ = false;
  CodecErrorKind kind_{};
};

// Reads values from the front of a byte range. Bytes after the last value
// read are never examined; a caller that must reject them checks remaining().
//
// A failed read returns the error, produces no value and leaves the position
// where it was before that read.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) noexcept : in_(in) {}
  // The reader keeps only a view; a temporary buffer would dangle.
  explicit Reader(std::vector<uint8_t>&&) = delete;

  size_t position() const noexcept { return pos_; }
  size_t remaining() const noexcept { return in_.size() - pos_; }
  std::span<const uint8_t> rest() const noexcept { return in_.subspan(pos_); }

  CodecResult<bool> boolean();
  CodecResult<uint8_t> u8();
  CodecResult<int8_t> i8();
  CodecResult<uint16_t> u16() { return varint<uint16_t, 3, 0x03>(); }
  CodecResult<uint32_t> u32() { return varint<uint32_t, 5, 0x0F>(); }
  CodecResult<uint64_t> u64() { return varint<uint64_t, 10, 0x01>(); }
  CodecResult<unsigned __int128> u128() { return varint<unsigned __int128, 19, 0x03>(); }
  CodecResult<int16_t> i16() { return unzigzag<int16_t>(u16()); }
  CodecResult<int32_t> i32() { return unzigzag<int32_t>(u32()); }
  CodecResult<int64_t> i64() { return unzigzag<int64_t>(u64()); }
  CodecResult<__int128> i128() { return unzigzag<__int128>(u128()); }
  CodecResult<uint64_t> length() { return u64(); }
  CodecResult<float> f32();
  CodecResult<double> f64();

  // Exactly one valid character in its UTF-8 form (else kBadChar).
  CodecResult<char32_t> character();
  CodecResult<std::string> str();
  // The text in place, valid while the input is.
  CodecResult<std::string_view> str_view();
  CodecResult<std::vector<uint8_t>> bytes();
  CodecResult<std::span<const uint8_t>> bytes_view();
  // Fills `out` from a fixed-length array (no length on the wire).
  Result<void, CodecError> fixed(std::span<uint8_t> out);
  template <size_t N>
  CodecResult<std::array<uint8_t, N>> array() {
    std::array<uint8_t, N> a;
    if (auto r = fixed(a); !r) return orv::fail(r.error());
    return a;
  }

  // The variant index alone; the record type judges it.
  CodecResult<uint32_t> variant_index() { return u32(); }
  // A variant index below `count`; any other is a custom read error.
  CodecResult<uint32_t> variant_index(uint32_t count);
  // Carries nanoseconds of a second or more into the seconds; a carry that
  // overflows the seconds is a custom read error.
  CodecResult<TimeSpan> time_span();
  // Variant 0 (IPv4) or 1 (IPv6); another index is a custom read error.
  CodecResult<SocketAddr> socket_addr();

  // read_value: CodecResult<T>(Reader&).
  template <class F>
  auto option(F&& read_value) -> CodecResult<std::optional<typename std::invoke_result_t<F, Reader&>::value_type>> {
    using T = typename std::invoke_result_t<F, Reader&>::value_type;
    size_t start = pos_;
    auto tag = u8();
    if (!tag) return orv::fail(tag.error());
    if (*tag == 0) return std::optional<T>();
    if (*tag != 1) {
      pos_ = start;
      return orv::fail(make_error(CodecErrorKind::kBadOption));
    }
    auto v = std::forward<F>(read_value)(*this);
    if (!v) {
      pos_ = start;
      return orv::fail(v.error());
    }
    return std::optional<T>(std::move(*v));
  }

  // A list into a std::vector; read_one: CodecResult<T>(Reader&).
  template <class F>
  auto seq(F&& read_one) -> CodecResult<std::vector<typename std::invoke_result_t<F, Reader&>::value_type>> {
    using T = typename std::invoke_result_t<F, Reader&>::value_type;
    return collect<std::vector<T>>(std::forward<F>(read_one));
  }

  // A list or set into any container C with reserve()/push_back() or
  // insert().
  template <class C, class F>
  CodecResult<C> collect(F&& read_one) {
    size_t start = pos_;
    auto n = counted(start);
    if (!n) return orv::fail(n.error());
    C out;
    if constexpr (requires { out.reserve(size_t{}); }) {
      out.reserve(reserve_hint(*n, sizeof(typename C::value_type)));
    }
    for (uint64_t i = 0; i < *n; ++i) {
      auto v = read_one(*this);
      if (!v) {
        pos_ = start;
        return orv::fail(v.error());
      }
      if constexpr (requires { out.push_back(std::move(*v)); }) {
        out.push_back(std::move(*v));
      } else {
        out.insert(std::move(*v));
      }
    }
    return out;
  }

  // A map into M; a key that occurs twice keeps the later value.
  template <class M, class FK, class FV>
  CodecResult<M> map(FK&& read_key, FV&& read_value) {
    size_t start = pos_;
    auto n = counted(start);
    if (!n) return orv::fail(n.error());
    M out;
    if constexpr (requires { out.reserve(size_t{}); }) {
      out.reserve(reserve_hint(*n, sizeof(typename M::value_type)));
    }
    for (uint64_t i = 0; i < *n; ++i) {
      auto k = read_key(*this);
      if (!k) {
        pos_ = start;
        return orv::fail(k.error());
      }
      auto v = read_value(*this);
      if (!v) {
        pos_ = start;
        return orv::fail(v.error());
      }
      out.insert_or_assign(std::move(*k), std::move(*v));
    }
    return out;
  }

 private:
  template <class U, int MaxBytes, uint8_t LastMax>
  CodecResult<U> varint() {
    U v = 0;
    size_t p = pos_;
    for (int i = 0; i < MaxBytes; ++i) {
      if (p >= in_.size()) return orv::fail(make_error(CodecErrorKind::kEndOfInput));
      uint8_t b = in_[p++];
      // LastMax < 0x80, so this also refuses a continuation bit on the last byte.
      if (i == MaxBytes - 1 && b > LastMax) return orv::fail(make_error(CodecErrorKind::kBadVarint));
      v |= static_cast<U>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        pos_ = p;
        return v;
      }
    }
    return orv::fail(make_error(CodecErrorKind::kBadVarint));  // not reached
  }

  template <class S, class R>
  static CodecResult<S> unzigzag(R r) {
    if (!r) return orv::fail(r.error());
    auto u = *r;
    using U = decltype(u);
    return static_cast<S>(static_cast<U>(u >> 1) ^ static_cast<U>(U{0} - (u & 1)));
  }

  // The element count of a list or map. A count above the bytes left fails
  // with end of input before anything is allocated: every element of a record
  // list takes at least one byte, so such a list cannot be in the input, and a
  // forged count of 2^60 must neither allocate nor spin. (A list of unit
  // values longer than the bytes after it is refused by the same rule.)
  CodecResult<uint64_t> counted(size_t start) {
    auto n = length();
    if (n && *n > remaining()) {
      pos_ = start;
      return orv::fail(make_error(CodecErrorKind::kEndOfInput));
    }
    return n;
  }

  // Room for the whole list, but at most a megabyte up front so that a long
  // honest input of wide elements grows as it is read instead.
  static size_t reserve_hint(uint64_t count, size_t elem_size) noexcept {
    uint64_t cap = (size_t{1} << 20) / std::max<size_t>(elem_size, 1);
    return static_cast<size_t>(std::min<uint64_t>(count, std::max<uint64_t>(cap, 1)));
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// Appends the record's bytes to `out` (T::encode(Writer&) const). On failure
// `out` is back to its size before the call.
template <class T>
Result<void, CodecError> encode(const T& value, std::vector<uint8_t>& out) {
  Writer w(out);
  value.encode(w);
  return w.status();
}

// Reads one T from the front of `in` (T::decode(Reader&)); trailing bytes are
// ignored.
template <class T>
CodecResult<T> decode(std::span<const uint8_t> in) {
  Reader r(in);
  return T::decode(r);
}

}  // namespace orv::codec
