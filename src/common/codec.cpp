/*
 * Turns values into the record bytes and back, with the UTF-8 rules both directions share. Writer
 * methods funnel into append, which falls back to append_slow when the buffer must grow or a
 * failure is already recorded; fail() then cuts the buffer back and status() builds the error on
 * request. Reader methods check the bytes left before touching them and move pos_ once the value
 * is accepted. Those built from several smaller reads remember the starting position and put it
 * back when a later step fails, so a caller sees either a whole value or an unmoved reader.
 */
#include "common/codec.h"

#include "common/le.h"

#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

namespace orv::codec {
namespace {

constexpr uint32_t kNanosPerSec = 1'000'000'000;

// Number of bytes of the UTF-8 sequence starting at p[0..n), or 0 when the
// bytes there do not start a well-formed sequence.
size_t utf8_sequence(const uint8_t* p, size_t n) noexcept {
  // Reads p[0] without looking at n, so n must be at least 1. Both callers ensure that.
  uint8_t b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 are left out because two-byte forms starting with them could hold just values below
  // 0x80, which one byte already covers.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 2) return 0;
    uint8_t b1 = p[1];
    // E0 needs A0..BF (no overlong), ED needs 80..9F (no surrogates).
    if (b0 == 0xE0 && b1 < 0xA0) return 0;
    if (b0 == 0xED && b1 > 0x9F) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 2) return 0;
    uint8_t b1 = p[1];
    // F0 needs 90..BF (no overlong), F4 needs 80..8F (nothing above U+10FFFF).
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  // Reached by a stray continuation byte (80..BF), by C0 and C1, and by F5..FF.
  return 0;
}

// Needs room for four bytes at out, and a c that is already known to be a scalar value. U+20AC
// gives E2 82 AC: 0x20AC >> 12 is 2, the middle six bits are 2 and the low six are 0x2C.
size_t encode_utf8(char32_t c, uint8_t* out) noexcept {
  if (c < 0x80) {
    out[0] = static_cast<uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
  return 4;
}

// Does no checking: len must be what utf8_sequence returned for p. E2 82 AC becomes 2 << 12 | 2 <<
// 6 | 0x2C, which is 0x20AC.
char32_t decode_utf8(const uint8_t* p, size_t len) noexcept {
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
  }
}

}  // namespace

std::string_view error_text(CodecErrorKind kind) noexcept {
  switch (kind) {
    case CodecErrorKind::kEndOfInput:
      return kEndOfInputText;
    case CodecErrorKind::kBadVarint:
      return kBadVarintText;
    case CodecErrorKind::kBadBool:
      return kBadBoolText;
    case CodecErrorKind::kBadChar:
      return kBadCharText;
    case CodecErrorKind::kBadUtf8:
      return kBadUtf8Text;
    case CodecErrorKind::kBadOption:
      return kBadOptionText;
    case CodecErrorKind::kBufferFull:
      return kBufferFullText;
    case CodecErrorKind::kSequenceLengthUnknown:
      return kSequenceLengthUnknownText;
    case CodecErrorKind::kCustomWrite:
      return kCustomWriteText;
    case CodecErrorKind::kCustomRead:
      return kCustomReadText;
    case CodecErrorKind::kUnsupported:
      return kUnsupportedText;
  }
  // A value outside the enumerators lands here and gets the custom read text.
  return kCustomReadText;
}

CodecError make_error(CodecErrorKind kind) { return CodecError(kind, std::string(error_text(kind))); }

bool valid_utf8(std::span<const uint8_t> bytes) noexcept {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Text is mostly ASCII: skip eight bytes at a time while no high bit is set.
    while (i + 8 <= n) {
      // memcpy makes the load valid at any alignment. Byte order does not matter, since the mask
      // tests the top bit of all eight bytes alike.
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The skip above can end exactly at n, and p[i] would then be past the end.
    if (i >= n) break;
    // Handles ASCII in a tail shorter than eight bytes, or ahead of a non-ASCII byte in the same
    // word.
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = utf8_sequence(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// ---- Writer ----

void Writer::append_slow(const uint8_t* p, size_t n) {
  // Both append paths also come here after a failure, and this is where such writes are dropped.
  if (failed_) return;
  // Written as a subtraction because size() + n could wrap around.
  if (n > out_->max_size() - out_->size()) {
    fail(CodecErrorKind::kBufferFull);
    return;
  }
  // Turning allocation exceptions into a sticky failure is what lets the write methods keep their
  // promise not to throw.
  try {
    out_->insert(out_->end(), p, p + n);
  } catch (const std::bad_alloc&) {
    fail(CodecErrorKind::kBufferFull);
  } catch (const std::length_error&) {
    fail(CodecErrorKind::kBufferFull);
  }
}

// Relies on the caller not shortening the buffer below start_ while the Writer is in use; resize
// would otherwise add zero bytes.
void Writer::fail(CodecErrorKind kind) {
  if (failed_) return;
  failed_ = true;
  kind_ = kind;
  // Shrinking never allocates, so this cannot throw.
  out_->resize(start_);
}

Result<void, CodecError> Writer::status() const {
  // The orv:: prefix is needed: inside Writer a plain fail names the member function.
  if (failed_) return orv::fail(make_error(kind_));
  return {};
}

void Writer::f32(float v) {
  uint8_t b[4];
  le::store(b, std::bit_cast<uint32_t>(v));
  append(b, 4);
}

void Writer::f64(double v) {
  uint8_t b[8];
  le::store(b, std::bit_cast<uint64_t>(v));
  append(b, 8);
}

void Writer::character(char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    fail(CodecErrorKind::kBadChar);
    return;
  }
  // One length byte and at most four bytes of UTF-8.
  uint8_t b[5];
  size_t n = encode_utf8(c, b + 1);
  b[0] = static_cast<uint8_t>(n);  // the length varint, always one byte here
  append(b, n + 1);
}

void Writer::str(std::string_view s) {
  if (!valid_utf8(s)) {
    fail(CodecErrorKind::kBadUtf8);
    return;
  }
  // The length counts bytes, not characters: "h" followed by U+00E9 is written as 03 68 C3 A9.
  length(s.size());
  append(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void Writer::bytes(std::span<const uint8_t> b) {
  length(b.size());
  append(b.data(), b.size());
}

void Writer::time_span(const TimeSpan& t) {
  uint64_t carry = t.nanos / kNanosPerSec;
  // carry is at most 4, since a uint32_t holds fewer than five billion nanoseconds. Testing before
  // adding keeps the sum from wrapping.
  if (t.secs > UINT64_MAX - carry) {
    fail(CodecErrorKind::kCustomWrite);
    return;
  }
  u64(t.secs + carry);
  u32(t.nanos % kNanosPerSec);
}

void Writer::socket_addr(const SocketAddr& a) {
  variant_index(a.is_v4() ? 0 : 1);
  // No length goes out with the address bytes; the variant index before them tells the reader
  // whether to take 4 or 16.
  fixed(a.ip_bytes());
  u16(a.port());
}

// ---- Reader ----

CodecResult<uint8_t> Reader::u8() {
  if (pos_ >= in_.size()) return orv::fail(make_error(CodecErrorKind::kEndOfInput));
  return in_[pos_++];
}

CodecResult<int8_t> Reader::i8() {
  auto b = u8();
  if (!b) return orv::fail(b.error());
  return static_cast<int8_t>(*b);
}

CodecResult<bool> Reader::boolean() {
  if (pos_ >= in_.size()) return orv::fail(make_error(CodecErrorKind::kEndOfInput));
  // Looks at the byte without consuming it, so a bad value leaves the position alone.
  uint8_t b = in_[pos_];
  if (b > 1) return orv::fail(make_error(CodecErrorKind::kBadBool));
  ++pos_;
  return b == 1;
}

CodecResult<float> Reader::f32() {
  if (remaining() < 4) return orv::fail(make_error(CodecErrorKind::kEndOfInput));
  float v = std::bit_cast<float>(le::load<uint32_t>(in_.data() + pos_));
  pos_ += 4;
  return v;
}

CodecResult<double> Reader::f64() {
  if (remaining() < 8) return orv::fail(make_error(CodecErrorKind::kEndOfInput));
  double v = std::bit_cast<double>(le::load<uint64_t>(in_.data() + pos_));
  pos_ += 8;
  return v;
}

CodecResult<std::span<const uint8_t>> Reader::bytes_view() {
  size_t start = pos_;
  auto n = length();
  if (!n) return orv::fail(n.error());
  // Compared as 64 bits before the cast to size_t, so a huge length cannot be shortened into one
  // that fits.
  if (*n > remaining()) {
    pos_ = start;
    return orv::fail(make_error(CodecErrorKind::kEndOfInput));
  }
  auto out = in_.subspan(pos_, static_cast<size_t>(*n));
  pos_ += out.size();
  return out;
}

CodecResult<std::vector<uint8_t>> Reader::bytes() {
  auto v = bytes_view();
  if (!v) return orv::fail(v.error());
  // The copy is sized by a length already checked against the input, so a forged length cannot
  // cause a large allocation.
  return std::vector<uint8_t>(v->begin(), v->end());
}

CodecResult<std::string_view> Reader::str_view() {
  size_t start = pos_;
  auto v = bytes_view();
  if (!v) return orv::fail(v.error());
  if (!valid_utf8(*v)) {
    // bytes_view has already moved past the text, so the rewind goes back to before the length.
    pos_ = start;
    return orv::fail(make_error(CodecErrorKind::kBadUtf8));
  }
  return std::string_view(reinterpret_cast<const char*>(v->data()), v->size());
}

CodecResult<std::string> Reader::str() {
  auto v = str_view();
  if (!v) return orv::fail(v.error());
  return std::string(*v);
}

CodecResult<char32_t> Reader::character() {
  size_t start = pos_;
  auto n = length();
  if (!n) return orv::fail(n.error());
  // Read as the string it was written as: a text the input does not hold
  // is cut off, whatever its length; one that is there but longer than four
  // bytes is not one char.
  if (*n > remaining()) {
    pos_ = start;
    return orv::fail(make_error(CodecErrorKind::kEndOfInput));
  }
  if (*n == 0 || *n > 4) {
    pos_ = start;
    return orv::fail(make_error(CodecErrorKind::kBadChar));
  }
  const uint8_t* p = in_.data() + pos_;
  size_t len = static_cast<size_t>(*n);
  // The one sequence must fill the whole string. For 61 62 the result is 1 while len is 2, and a
  // malformed start gives 0; both are refused.
  if (utf8_sequence(p, len) != len) {
    pos_ = start;
    return orv::fail(make_error(CodecErrorKind::kBadChar));
  }
  pos_ += len;
  return decode_utf8(p, len);
}

Result<void, CodecError> Reader::fixed(std::span<uint8_t> out) {
  if (out.size() > remaining()) return orv::fail(make_error(CodecErrorKind::kEndOfInput));
  // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
  if (!out.empty()) std::memcpy(out.data(), in_.data() + pos_, out.size());
  pos_ += out.size();
  return {};
}

CodecResult<uint32_t> Reader::variant_index(uint32_t count) {
  size_t start = pos_;
  auto i = u32();
  if (!i) return i;
  if (*i >= count) {
    pos_ = start;
    return orv::fail(make_error(CodecErrorKind::kCustomRead));
  }
  return i;
}

CodecResult<TimeSpan> Reader::time_span() {
  size_t start = pos_;
  auto secs = u64();
  // No rewind here, because a failed u64 has not moved the position. Once the seconds are
  // consumed, the later failures have to restore it.
  if (!secs) return orv::fail(secs.error());
  auto nanos = u32();
  if (!nanos) {
    pos_ = start;
    return orv::fail(nanos.error());
  }
  uint64_t carry = *nanos / kNanosPerSec;
  if (*secs > UINT64_MAX - carry) {
    pos_ = start;
    return orv::fail(make_error(CodecErrorKind::kCustomRead));
  }
  return TimeSpan{*secs + carry, *nanos % kNanosPerSec};
}

CodecResult<SocketAddr> Reader::socket_addr() {
  size_t start = pos_;
  auto v = variant_index(2);
  if (!v) return orv::fail(v.error());
  // Goes back to before the variant index, which has been consumed by the time an address or port
  // can fail.
  auto restore = [&](CodecError e) {
    pos_ = start;
    return orv::fail(std::move(e));
  };
  if (*v == 0) {
    auto ip = array<4>();
    if (!ip) return restore(ip.error());
    auto port = u16();
    if (!port) return restore(port.error());
    return SocketAddr::v4(*ip, *port);
  }
  auto ip = array<16>();
  if (!ip) return restore(ip.error());
  auto port = u16();
  if (!port) return restore(port.error());
  return SocketAddr::v6(*ip, *port);
}

}  // namespace orv::codec
