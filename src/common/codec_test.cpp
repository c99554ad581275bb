/*
 * Pins the encoding down byte by byte: values are written and compared with hex literals, then
 * read back from those bytes. The failure tests check the error kind and, in most cases, that the
 * reader's position has not moved. B() parses the hex, written() runs a Writer over an empty
 * buffer, and the width helpers let one table serve four integer sizes. A counting allocator shows
 * what a forged or very long count costs in heap requests. The last group puts the pieces together
 * in a Record whose encode and decode are called through the codec templates. Inputs are kept in
 * named variables because Reader holds just a view of them.
 */
#include "common/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <variant>

namespace orv::codec {
namespace {

using Bytes = std::vector<uint8_t>;
using K = CodecErrorKind;
using u128 = unsigned __int128;
using i128 = __int128;

// "80 01" -> {0x80, 0x01}. Independent of the hex module on purpose.
Bytes B(std::string_view text) {
  Bytes out;
  // Holds the first digit of a pair while the second is awaited, or -1 when none is pending.
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    // Other characters were skipped above, so spacing is free and "20010DB8" reads like "20 01 0D
    // B8". An odd digit left at the end is dropped.
    if (hi < 0) {
      hi = v;
    } else {
      // The shift binds tighter than the or: for "AC" this is 10 << 4 | 12, or 0xAC.
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Builds long varints: repeat(0xFF, 9, B("01")) is the ten-byte form of UINT64_MAX.
Bytes repeat(uint8_t b, size_t n, Bytes tail = {}) {
  Bytes out(n, b);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

template <class F>
Bytes written(F&& f) {
  Bytes out;
  Writer w(out);
  f(w);
  // EXPECT rather than ASSERT, because an ASSERT can return only from a void function. After a
  // failed write the result is empty, so the caller's comparison fails too.
  EXPECT_TRUE(w.ok());
  return out;
}

constexpr u128 kU128Max = ~u128{0};

// ---- unsigned varints ----

enum class Width { k16, k32, k64, k128 };

// The value is held in 128 bits whatever the width, so one table can mix all four sizes.
struct VarintCase {
  Width width;
  u128 value;
  Bytes bytes;
};

// Narrows v to the chosen width, so a table value must fit that width to survive the round trip.
void write_width(Writer& w, Width width, u128 v) {
  switch (width) {
    case Width::k16: w.u16(static_cast<uint16_t>(v)); break;
    case Width::k32: w.u32(static_cast<uint32_t>(v)); break;
    case Width::k64: w.u64(static_cast<uint64_t>(v)); break;
    case Width::k128: w.u128(v); break;
  }
}

CodecResult<u128> read_width(Reader& r, Width width) {
  // Converts a result of any width to the 128-bit type and passes an error through unchanged.
  auto widen = [](auto res) -> CodecResult<u128> {
    if (!res) return orv::fail(res.error());
    return static_cast<u128>(*res);
  };
  switch (width) {
    case Width::k16: return widen(r.u16());
    case Width::k32: return widen(r.u32());
    case Width::k64: return widen(r.u64());
    case Width::k128: return widen(r.u128());
  }
  // Reached only when width is not one of the four enumerators.
  return orv::fail(make_error(K::kCustomRead));
}

// Each byte carries seven bits, lowest group first, with the top bit set while more follow. 300 is
// 2 * 128 + 44, so it becomes 0x2C | 0x80 = AC and then 02. The largest 16-bit value splits into 7
// + 7 + 2 bits, hence FF FF 03.
TEST(CodecVarint, ShortestFormsAndRoundTrip) {
  const std::vector<VarintCase> cases = {
      {Width::k64, 0, B("00")},
      {Width::k64, 127, B("7F")},
      {Width::k64, 128, B("80 01")},
      {Width::k64, 300, B("AC 02")},
      {Width::k64, 16384, B("80 80 01")},
      {Width::k16, 0xFFFF, B("FF FF 03")},
      {Width::k32, 0xFFFFFFFF, B("FF FF FF FF 0F")},
      {Width::k64, UINT64_MAX, repeat(0xFF, 9, B("01"))},
      {Width::k128, kU128Max, repeat(0xFF, 18, B("03"))},
      {Width::k128, u128{1} << 64, B("80 80 80 80 80 80 80 80 80 02")},
      {Width::k32, 300, B("AC 02")},
      {Width::k16, 128, B("80 01")},
  };
  for (const auto& c : cases) {
    // Converted to double because standard streams cannot print a 128-bit integer. Precision may
    // be lost, but just in the trace label.
    SCOPED_TRACE(static_cast<double>(c.value));
    EXPECT_EQ(written([&](Writer& w) { write_width(w, c.width, c.value); }), c.bytes);
    Reader r(c.bytes);
    auto v = read_width(r, c.width);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_TRUE(*v == c.value);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

// The reader takes zero padding up to the width's byte limit: 3, 5, 10 or 19 bytes. Different
// inputs can therefore give the same value, so decoding and encoding again need not return the
// original bytes. The writer does not produce these forms, which is why this test only reads.
TEST(CodecVarint, LongerFormsAcceptedWithinLimit) {
  const std::vector<VarintCase> cases = {
      {Width::k32, 0, B("80 00")},
      {Width::k16, 0, B("80 80 00")},
      {Width::k16, 1, B("81 80 00")},
      {Width::k32, 0, B("80 80 80 80 00")},
      {Width::k64, 5, B("85 80 80 80 80 80 80 80 80 00")},
      {Width::k128, 0, repeat(0x80, 18, B("00"))},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto v = read_width(r, c.width);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_TRUE(*v == c.value);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

// An input that must be refused at the given width, with the error kind expected.
struct VarintFailure {
  Width width;
  Bytes bytes;
  K kind;
};

// The last permitted byte has few usable bits. For 32 bits the fifth byte holds bits 28 to 31, so
// 0F is its maximum and 10 would set bit 32. The limits for the other widths are 03 for 16 bits,
// 01 for 64 and 03 for 128. Input that stops before the last permitted byte, with the continuation
// bit still set, is end of input instead.
TEST(CodecVarint, Failures) {
  const std::vector<VarintFailure> cases = {
      {Width::k32, B("FF FF FF FF 10"), K::kBadVarint},
      {Width::k32, B("80 80 80 80 80"), K::kBadVarint},  // continuation on the last permitted byte
      {Width::k16, B("FF FF 04"), K::kBadVarint},
      {Width::k16, B("80 80 80 00"), K::kBadVarint},
      {Width::k64, repeat(0xFF, 9, B("02")), K::kBadVarint},
      {Width::k128, repeat(0xFF, 18, B("04")), K::kBadVarint},
      {Width::k64, B("80"), K::kEndOfInput},
      {Width::k32, B(""), K::kEndOfInput},
      {Width::k16, B("FF FF"), K::kEndOfInput},
      {Width::k128, repeat(0xFF, 18), K::kEndOfInput},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto v = read_width(r, c.width);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, c.kind);
    EXPECT_EQ(v.error().message, error_text(c.kind));
    // The varint loop works on a copy of the position, so bytes looked at before the failure do
    // not count as read.
    EXPECT_EQ(r.position(), 0u);
  }
  Bytes lone_in = B("80");
  Reader lone(lone_in);
  EXPECT_EQ(lone.u32().error().message, "Hit the end of buffer, expected more data");
}

// ---- signed, raw bytes, floats ----

TEST(CodecSigned, ZigZagBytes) {
  // Zig-zag maps -64 to 127, which fits one byte, and 64 to 128, which needs two. INT64_MIN maps
  // to UINT64_MAX and INT64_MAX to one less, hence the FE at the start of its bytes.
  struct Case {
    int64_t v;
    Bytes bytes;
  };
  for (const auto& c : std::vector<Case>{{0, B("00")},
                                         {-1, B("01")},
                                         {1, B("02")},
                                         {-2, B("03")},
                                         {-64, B("7F")},
                                         {64, B("80 01")},
                                         {INT64_MIN, repeat(0xFF, 9, B("01"))},
                                         {INT64_MAX, B("FE FF FF FF FF FF FF FF FF 01")}}) {
    EXPECT_EQ(written([&](Writer& w) { w.i64(c.v); }), c.bytes) << c.v;
    Reader r(c.bytes);
    EXPECT_EQ(r.i64().value(), c.v);
  }
  EXPECT_EQ(written([](Writer& w) { w.i16(INT16_MIN); }), B("FF FF 03"));
  EXPECT_EQ(written([](Writer& w) { w.i16(INT16_MAX); }), B("FE FF 03"));
  EXPECT_EQ(written([](Writer& w) { w.i32(INT32_MIN); }), B("FF FF FF FF 0F"));
  // The one-byte types skip both zig-zag and varint: -1 is FF, and 0x80 stays a single byte where
  // a u16 of 128 would take two.
  EXPECT_EQ(written([](Writer& w) { w.i8(-1); }), B("FF"));
  EXPECT_EQ(written([](Writer& w) { w.u8(0x80); }), B("80"));
}

TEST(CodecSigned, ExtremesRoundTrip) {
  // Converting 2^127 to the signed type gives its minimum, since signed integers are two's
  // complement. Shifting the unsigned maximum right by one gives the signed maximum.
  const i128 i128_min = static_cast<i128>(u128{1} << 127);
  const i128 i128_max = static_cast<i128>(kU128Max >> 1);
  Bytes out = written([&](Writer& w) {
    w.i8(INT8_MIN);
    w.i16(INT16_MIN);
    w.i16(INT16_MAX);
    w.i32(INT32_MIN);
    w.i32(INT32_MAX);
    w.i64(INT64_MIN);
    w.i64(INT64_MAX);
    w.i128(i128_min);
    w.i128(i128_max);
    w.i128(-1);
  });
  // The bytes carry no type tags, so the reads must follow the same order and types as the writes
  // above.
  Reader r(out);
  EXPECT_EQ(r.i8().value(), INT8_MIN);
  EXPECT_EQ(r.i16().value(), INT16_MIN);
  EXPECT_EQ(r.i16().value(), INT16_MAX);
  EXPECT_EQ(r.i32().value(), INT32_MIN);
  EXPECT_EQ(r.i32().value(), INT32_MAX);
  EXPECT_EQ(r.i64().value(), INT64_MIN);
  EXPECT_EQ(r.i64().value(), INT64_MAX);
  EXPECT_TRUE(r.i128().value() == i128_min);
  EXPECT_TRUE(r.i128().value() == i128_max);
  EXPECT_TRUE(r.i128().value() == -1);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(CodecFloat, LittleEndianIeeeBits) {
  // 1.0f has the bits 3F800000, written low byte first. Negative zero below differs from zero just
  // in its sign bit, the top bit of the last byte.
  EXPECT_EQ(written([](Writer& w) { w.f32(1.0f); }), B("00 00 80 3F"));
  EXPECT_EQ(written([](Writer& w) { w.f32(-2.5f); }), B("00 00 20 C0"));
  EXPECT_EQ(written([](Writer& w) { w.f64(1.0); }), B("00 00 00 00 00 00 F0 3F"));
  EXPECT_EQ(written([](Writer& w) { w.f64(-0.0); }), B("00 00 00 00 00 00 00 80"));

  // The exact bit pattern survives, NaN payloads included.
  Bytes nan_bits = B("01 00 00 00 00 00 F8 7F");
  Reader r(nan_bits);
  double d = r.f64().value();
  EXPECT_TRUE(std::isnan(d));
  // Compared as bytes because a NaN is not equal to itself.
  EXPECT_EQ(written([&](Writer& w) { w.f64(d); }), nan_bits);

  // One byte short of a float: the read must fail whole instead of consuming the three bytes
  // present.
  Bytes short_f32_in = B("00 00 80");

  Reader short_f32(short_f32_in);
  EXPECT_EQ(short_f32.f32().error().kind, K::kEndOfInput);
  EXPECT_EQ(short_f32.position(), 0u);
}

// ---- bool and option ----

TEST(CodecBool, OnlyZeroOrOne) {
  Bytes r_in = B("00 01 02");
  Reader r(r_in);
  EXPECT_EQ(r.boolean().value(), false);
  EXPECT_EQ(r.boolean().value(), true);
  auto bad = r.boolean();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, K::kBadBool);
  EXPECT_EQ(bad.error().message, "Found a bool that wasn't 0 or 1");
  // Two good values were consumed; the 02 is still unread.
  EXPECT_EQ(r.position(), 2u);
}

TEST(CodecOption, Discriminant) {
  auto read = [](Reader& r) { return r.option([](Reader& x) { return x.u32(); }); };
  EXPECT_EQ(written([](Writer& w) { w.option(std::optional<uint32_t>(), [](Writer& x, uint32_t v) { x.u32(v); }); }),
            B("00"));
  // A present zero takes two bytes and stays distinct from an absent value, which is the single
  // byte 00.
  EXPECT_EQ(written([](Writer& w) { w.option(std::optional<uint32_t>(0), [](Writer& x, uint32_t v) { x.u32(v); }); }),
            B("01 00"));

  Bytes none_in = B("00");

  Reader none(none_in);
  EXPECT_EQ(read(none).value(), std::nullopt);
  Bytes some_in = B("01 AC 02");
  Reader some(some_in);
  EXPECT_EQ(read(some).value(), std::optional<uint32_t>(300));

  Bytes bad_in = B("02 00");

  Reader bad(bad_in);
  auto e = read(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, K::kBadOption);
  EXPECT_EQ(e.error().message, "Found an Option discriminant that wasn't 0 or 1");

  // A present value that fails to read leaves the position at the tag.
  Bytes truncated_in = B("01 80");
  Reader truncated(truncated_in);
  EXPECT_EQ(read(truncated).error().kind, K::kEndOfInput);
  // The tag had been consumed before the inner read failed, so option() itself has to rewind over
  // it.
  EXPECT_EQ(truncated.position(), 0u);
}

// ---- strings, chars, bytes ----

TEST(CodecString, EncodingAndEmpty) {
  EXPECT_EQ(written([](Writer& w) { w.str(""); }), B("00"));
  EXPECT_EQ(written([](Writer& w) { w.bytes({}); }), B("00"));
  // U+00E9 is two bytes in UTF-8, so the length is 3 for two characters.
  EXPECT_EQ(written([](Writer& w) { w.str("h\xC3\xA9"); }), B("03 68 C3 A9"));
  // The final 00 is a second, empty string, read by the second call below.
  Bytes r_in = B("05 68 65 6C 6C 6F 00");
  Reader r(r_in);
  EXPECT_EQ(r.str().value(), "hello");
  EXPECT_EQ(r.str().value(), "");
}

TEST(CodecString, InvalidUtf8Refused) {
  const std::vector<Bytes> bad = {
      B("02 C3 28"),        // bad continuation
      B("01 FF"),           // never valid
      B("02 C0 80"),        // overlong NUL
      B("03 E0 80 80"),     // overlong three-byte
      B("03 ED A0 80"),     // surrogate U+D800
      B("04 F4 90 80 80"),  // above U+10FFFF
      B("02 E2 82"),        // truncated sequence
      B("09 61 62 63 64 65 66 67 68 80"),  // stray continuation after an ASCII run
  };
  // The length is present and correct in all of these, so the refusal comes from the text check.
  // In the last one, eight ASCII bytes fill the word that the fast scan skips, and the stray 80
  // must still be found after it.
  for (const auto& b : bad) {
    Reader r(b);
    auto s = r.str();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, K::kBadUtf8);
    EXPECT_EQ(s.error().message, "Tried to parse invalid utf-8");
    EXPECT_EQ(r.position(), 0u);
  }
  // Values close to the refused ranges: U+10FFFF is the highest code point, U+FFFF the last
  // three-byte one and U+D7FF the last before the surrogates. U+1F600 is an ordinary four-byte
  // character.
  const std::vector<Bytes> good = {B("04 F4 8F BF BF"), B("03 EF BF BF"), B("04 F0 9F 98 80"), B("03 ED 9F BF")};
  for (const auto& b : good) {
    Reader r(b);
    EXPECT_TRUE(r.str().has_value());
  }
}

TEST(CodecString, WriterRefusesInvalidUtf8AndKeepsPrefix) {
  Bytes out = {0xAA, 0xBB};
  Writer w(out);
  w.u32(300);
  w.str("ok\xFF");
  w.u8(7);  // ignored after the failure
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.status().error().kind, K::kBadUtf8);
  // The 300 had been written without error, yet it goes as well: the buffer returns to its size
  // when the Writer was made.
  EXPECT_EQ(out, B("AA BB"));
}

TEST(CodecString, LengthBeyondInputIsEndOfInput) {
  Bytes r_in = B("05 61 62 63");
  Reader r(r_in);
  // Length 5 with three bytes behind it. The failed read puts the position back, so str() meets
  // the same length again.
  EXPECT_EQ(r.bytes().error().kind, K::kEndOfInput);
  EXPECT_EQ(r.str().error().kind, K::kEndOfInput);
  EXPECT_EQ(r.position(), 0u);
}

TEST(CodecChar, OneCharAsString) {
  EXPECT_EQ(written([](Writer& w) { w.character(U'a'); }), B("01 61"));
  EXPECT_EQ(written([](Writer& w) { w.character(U'\u00E9'); }), B("02 C3 A9"));
  EXPECT_EQ(written([](Writer& w) { w.character(U'\u20AC'); }), B("03 E2 82 AC"));
  EXPECT_EQ(written([](Writer& w) { w.character(U'\U0001F600'); }), B("04 F0 9F 98 80"));
  Bytes r_in = B("01 61 03 E2 82 AC 04 F0 9F 98 80");
  Reader r(r_in);
  EXPECT_EQ(r.character().value(), U'a');
  EXPECT_EQ(r.character().value(), U'\u20AC');
  EXPECT_EQ(r.character().value(), U'\U0001F600');

  struct Case {
    Bytes bytes;
    K kind;
  };
  // Completeness is judged before size: five declared bytes that are all there are not one
  // character, while five declared with two present is end of input. The last case declares 2^63 -
  // 1 bytes in a well-formed length.
  for (const auto& c : std::vector<Case>{{B("00"), K::kBadChar},
                                         {B("02 61 62"), K::kBadChar},  // two chars
                                         {B("02 C3 28"), K::kBadChar},
                                         {B("03 ED A0 80"), K::kBadChar},
                                         {B("05 61 61 61 61 61"), K::kBadChar},
                                         {B("02 61"), K::kEndOfInput},
                                         // Cut off before its bytes: the text is incomplete, whatever its length.
                                         {B("05 61 61"), K::kEndOfInput},
                                         {B("FF FF FF FF FF FF FF FF 7F"), K::kEndOfInput}}) {
    Reader bad(c.bytes);
    auto e = bad.character();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, c.kind);
    EXPECT_EQ(bad.position(), 0u);
  }
  EXPECT_EQ(make_error(K::kBadChar).message, "Found an invalid unicode char");

  Bytes out;
  Writer w(out);
  w.character(0xD800);
  EXPECT_EQ(w.status().error().kind, K::kBadChar);
  // The surrogate is caught before any byte is appended.
  EXPECT_TRUE(out.empty());
}

TEST(CodecBytes, DeclaredByteStringVersusFixedArray) {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  Bytes as_bytes = written([&](Writer& w) { w.bytes(key); });
  Bytes as_array = written([&](Writer& w) { w.fixed(key); });
  // 32 bytes plus one for the length, 0x20. The fixed form leaves the length out, so its reader
  // must know the size, as array<32>() does below.
  ASSERT_EQ(as_bytes.size(), 33u);
  EXPECT_EQ(as_bytes[0], 0x20);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), as_bytes.begin() + 1));
  EXPECT_EQ(as_array, Bytes(key.begin(), key.end()));

  Reader r(as_array);
  EXPECT_EQ(r.array<32>().value(), key);
  Bytes short_in_in = B("01 02");
  Reader short_in(short_in_in);
  EXPECT_EQ(short_in.array<4>().error().kind, K::kEndOfInput);
  EXPECT_EQ(short_in.position(), 0u);
}

// ---- sequences and maps ----

// Counts what a container asks of the heap, to prove a forged count does not
// turn into an allocation.
struct AllocStats {
  // Requests since the last reset. Tests assign {} to g_alloc before measuring.
  size_t calls = 0;
  // Size in bytes of the first request after a reset, which for a vector is the up-front reserve.
  size_t first_bytes = 0;
};
// Global rather than kept in the allocator, because containers copy and rebind their allocators
// and the counts must reach one place. Being thread_local, it needs no locking.
thread_local AllocStats g_alloc;

// A minimal allocator that records each request and passes it on to std::allocator.
template <class T>
struct CountingAlloc {
  using value_type = T;
  CountingAlloc() = default;
  // Needed for rebinding: unordered_map allocates nodes and buckets, not value_type, and builds
  // those allocators from this one.
  template <class U>
  CountingAlloc(const CountingAlloc<U>&) {}
  T* allocate(size_t n) {
    // The post-increment makes the test true for the first call alone.
    if (g_alloc.calls++ == 0) g_alloc.first_bytes = n * sizeof(T);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const CountingAlloc<U>&) const {
    // It has no state, so memory taken through one instance may be released through another.
    return true;
  }
};

TEST(CodecSeq, EmptyAndStrings) {
  std::vector<std::string> none;
  EXPECT_EQ(written([&](Writer& w) { w.seq(none, [](Writer& x, const std::string& s) { x.str(s); }); }), B("00"));
  std::vector<std::string> two = {"a", "bc"};
  Bytes out = written([&](Writer& w) { w.seq(two, [](Writer& x, const std::string& s) { x.str(s); }); });
  // Count 2, then 01 61 for "a" and 02 62 63 for "bc".
  EXPECT_EQ(out, B("02 01 61 02 62 63"));
  Reader r(out);
  EXPECT_EQ(r.seq([](Reader& x) { return x.str(); }).value(), two);
}

TEST(CodecSeq, ForgedCountAllocatesNothing) {
  // 2^60 as a varint, then three bytes of input.
  Bytes in = written([](Writer& w) { w.length(uint64_t{1} << 60); });
  // 2^60 has 56 zero bits below its last group, which makes eight bytes of 80; 2^60 >> 56 is 16,
  // the final 10.
  ASSERT_EQ(in, B("80 80 80 80 80 80 80 80 10"));
  in.insert(in.end(), {0x00, 0x00, 0x00});

  g_alloc = {};
  Reader r(in);
  // The count is compared with the three bytes left before the container is even constructed, so
  // the allocator is not called.
  auto v = r.collect<std::vector<uint32_t, CountingAlloc<uint32_t>>>([](Reader& x) { return x.u32(); });
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, K::kEndOfInput);
  EXPECT_EQ(g_alloc.calls, 0u);
  EXPECT_EQ(r.position(), 0u);

  using Map = std::unordered_map<uint8_t, uint8_t, std::hash<uint8_t>, std::equal_to<uint8_t>,
                                 CountingAlloc<std::pair<const uint8_t, uint8_t>>>;
  auto m = r.map<Map>([](Reader& x) { return x.u8(); }, [](Reader& x) { return x.u8(); });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, K::kEndOfInput);
  // The counter was not reset after the vector attempt, so zero here covers both containers.
  EXPECT_EQ(g_alloc.calls, 0u);

  // The same bytes also read as the length of a byte string or text, which is refused by comparing
  // it with what is left.
  EXPECT_EQ(r.bytes().error().kind, K::kEndOfInput);
  EXPECT_EQ(r.str().error().kind, K::kEndOfInput);
  EXPECT_EQ(r.position(), 0u);
}

TEST(CodecSeq, ReserveIsBoundedForWideElements) {
  // An honest count of one-byte-encoded wide elements: the up-front reserve
  // stays near a megabyte however many elements the input holds.
  struct Wide {
    // With its padding one element takes 4096 bytes in memory but a single byte in the input.
    uint8_t b;
    char pad[4095];
  };
  const size_t count = 2000;
  Bytes in = written([&](Writer& w) { w.length(count); });
  // One byte for each element, so the count of 2000 equals the bytes left and passes the count
  // check.
  in.resize(in.size() + count, 0x07);
  g_alloc = {};
  Reader r(in);
  auto v = r.collect<std::vector<Wide, CountingAlloc<Wide>>>([](Reader& x) -> CodecResult<Wide> {
    auto b = x.u8();
    if (!b) return orv::fail(b.error());
    Wide w{};
    w.b = *b;
    return w;
  });
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), count);
  EXPECT_EQ(r.remaining(), 0u);
  // 2^20 / 4096 is 256, so room for 256 elements is reserved rather than for 2000.
  EXPECT_LE(g_alloc.first_bytes, size_t{1} << 20);
  // Growth past the first megabyte is driven by elements actually read.
  EXPECT_GT(g_alloc.calls, 1u);
}

TEST(CodecSeq, ElementFailureRestoresPosition) {
  Bytes r_in = B("03 01 00 02");
  Reader r(r_in);
  auto v = r.seq([](Reader& x) { return x.boolean(); });
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, K::kBadBool);
  // Two elements had been read before the 02 failed. The position goes back to before the count,
  // not to the bad element.
  EXPECT_EQ(r.position(), 0u);
}

TEST(CodecSeq, SetsAndMaps) {
  std::set<uint16_t> s = {3, 1, 300};
  Bytes sb = written([&](Writer& w) { w.seq(s, [](Writer& x, uint16_t v) { x.u16(v); }); });
  // std::set iterates in ascending order, so the bytes come out as 1, 3, 300 whatever the order in
  // the initializer.
  EXPECT_EQ(sb, B("03 01 03 AC 02"));
  Reader sr(sb);
  // A std::set has neither reserve nor push_back, so this goes through the insert branch of
  // collect().
  EXPECT_EQ((sr.collect<std::set<uint16_t>>([](Reader& x) { return x.u16(); }).value()), s);

  std::map<std::string, uint64_t> m = {{"b", 2}, {"a", 1}};
  Bytes mb = written([&](Writer& w) {
    w.map(m, [](Writer& x, const std::string& k) { x.str(k); }, [](Writer& x, uint64_t v) { x.u64(v); });
  });
  // "a" comes first although "b" was listed first: std::map iterates by key.
  EXPECT_EQ(mb, B("02 01 61 01 01 62 02"));
  Reader mr(mb);
  auto back = mr.map<std::map<std::string, uint64_t>>([](Reader& x) { return x.str(); },
                                                      [](Reader& x) { return x.u64(); });
  EXPECT_EQ(back.value(), m);

  // A repeated key keeps the later value.
  Bytes dup_in = B("02 01 61 01 01 61 09");
  Reader dup(dup_in);
  auto d = dup.map<std::map<std::string, uint64_t>>([](Reader& x) { return x.str(); },
                                                    [](Reader& x) { return x.u64(); });
  // The count of 2 covers entries read, not distinct keys, so the map ends up smaller than the
  // count.
  EXPECT_EQ(d.value(), (std::map<std::string, uint64_t>{{"a", 9}}));
}

// ---- enums, time spans, socket addresses ----

TEST(CodecEnum, VariantIndex) {
  EXPECT_EQ(written([](Writer& w) { w.variant_index(0); }), B("00"));
  EXPECT_EQ(written([](Writer& w) { w.variant_index(200); }), B("C8 01"));
  Bytes r_in = B("02 03");
  Reader r(r_in);
  EXPECT_EQ(r.variant_index(3).value(), 2u);
  // The count is an exclusive bound: with three variants the highest index is 2, so 3 is refused
  // and stays unread.
  auto e = r.variant_index(3);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, K::kCustomRead);
  EXPECT_EQ(e.error().message, "Deserialization failed");
  EXPECT_EQ(r.position(), 1u);
}

TEST(CodecTimeSpan, CarryAndOverflow) {
  // 1 s and 1,500,000,000 ns reads as 2.5 s.
  Bytes in = B("01 80 DE A0 CB 05");
  Reader r(in);
  EXPECT_EQ(r.time_span().value(), (TimeSpan{2, 500'000'000}));
  // Both spell the same 2.5 s, and the carry in the writer makes their bytes equal.
  EXPECT_EQ(written([](Writer& w) { w.time_span({1, 1'500'000'000}); }),
            written([](Writer& w) { w.time_span({2, 500'000'000}); }));
  EXPECT_EQ(written([](Writer& w) { w.time_span({2, 500'000'000}); }), B("02 80 CA B5 EE 01"));

  // Written field by field because Writer::time_span would refuse this span. The carry is 1, and
  // UINT64_MAX + 1 would wrap to zero seconds.
  Bytes overflow = written([](Writer& w) {
    w.u64(UINT64_MAX);
    w.u32(1'000'000'000);
  });
  Reader o(overflow);
  auto e = o.time_span();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, K::kCustomRead);
  EXPECT_EQ(o.position(), 0u);

  // The largest span that fits still reads.
  Bytes top = written([](Writer& w) {
    w.u64(UINT64_MAX - 1);
    w.u32(1'999'999'999);
  });
  Reader t(top);
  // The carry of 1 brings UINT64_MAX - 1 exactly to the maximum, which does not overflow.
  EXPECT_EQ(t.time_span().value(), (TimeSpan{UINT64_MAX, 999'999'999}));

  Bytes out;
  Writer w(out);
  w.time_span({UINT64_MAX, 1'000'000'000});
  // The writer reports the same overflow under its own kind, where the reader uses kCustomRead.
  EXPECT_EQ(w.status().error().kind, K::kCustomWrite);
  EXPECT_EQ(w.status().error().message, "Serialization failed");
}

TEST(CodecSocketAddr, Variants) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  // The port is a varint, not two fixed bytes: 443 is 3 * 128 + 59, giving BB 03, port 0 takes one
  // byte and 65535 takes three.
  for (const auto& c : std::vector<Case>{
           {"1.2.3.4:5", B("00 01 02 03 04 05")},
           {"255.255.255.255:65535", B("00 FF FF FF FF FF FF 03")},
           {"[::1]:443", B("01 00000000000000000000000000000001 BB 03")},
           {"[2001:db8::ff]:0", B("01 20010DB80000000000000000000000FF 00")},
       }) {
    SocketAddr a = SocketAddr::parse(c.text).value();
    EXPECT_EQ(written([&](Writer& w) { w.socket_addr(a); }), c.bytes) << c.text;
    Reader r(c.bytes);
    EXPECT_EQ(r.socket_addr().value(), a);
  }
  // Scope ids are not part of the encoding.
  Bytes scoped = written([](Writer& w) { w.socket_addr(SocketAddr::parse("[fe80::1%3]:9").value()); });
  Reader sr(scoped);
  // What comes back equals the address parsed without its scope id, so the id does not survive a
  // round trip.
  EXPECT_EQ(sr.socket_addr().value(), SocketAddr::parse("[fe80::1]:9").value());

  Bytes bad_variant_in = B("02 01 02 03 04 05");

  Reader bad_variant(bad_variant_in);
  // The index 2 is refused before any address byte is looked at.
  EXPECT_EQ(bad_variant.socket_addr().error().kind, K::kCustomRead);
  Bytes truncated_in = B("01 00 00 00");
  Reader truncated(truncated_in);
  EXPECT_EQ(truncated.socket_addr().error().kind, K::kEndOfInput);
  // The index had been consumed and three of sixteen address bytes were present; the rewind covers
  // the index too.
  EXPECT_EQ(truncated.position(), 0u);
}

// ---- errors, prefixes, trailing bytes ----

TEST(CodecErrors, FixedTexts) {
  // The texts are spelled out instead of taken from the header's constants, so a change to a
  // constant fails here.
  const std::vector<std::pair<K, std::string>> texts = {
      {K::kEndOfInput, "Hit the end of buffer, expected more data"},
      {K::kBadBool, "Found a bool that wasn't 0 or 1"},
      {K::kBadChar, "Found an invalid unicode char"},
      {K::kBadUtf8, "Tried to parse invalid utf-8"},
      {K::kBadOption, "Found an Option discriminant that wasn't 0 or 1"},
      {K::kBufferFull, "The serialize buffer is full"},
      {K::kSequenceLengthUnknown, "The length of a sequence must be known"},
      {K::kBadVarint, "Found a varint that didn't terminate within its type's limit"},
      {K::kCustomWrite, "Serialization failed"},
      {K::kCustomRead, "Deserialization failed"},
      {K::kUnsupported, "This encoding does not support the request"},
  };
  for (const auto& [kind, text] : texts) {
    EXPECT_EQ(make_error(kind).kind, kind);
    EXPECT_EQ(make_error(kind).what(), text);
  }
}

TEST(CodecWriter, AppendsAfterCallerPrefixAndKeepsFirstFailure) {
  Bytes out = {0x01, 0x02};
  Writer w(out);
  w.u64(300);
  EXPECT_EQ(out, B("01 02 AC 02"));
  w.fail(K::kSequenceLengthUnknown);
  w.fail(K::kUnsupported);
  // The first fail() already cuts off the 300. The second changes nothing, and its kind is not
  // recorded.
  EXPECT_EQ(out, B("01 02"));
  EXPECT_EQ(w.status().error().kind, K::kSequenceLengthUnknown);
  EXPECT_EQ(w.status().error().message, "The length of a sequence must be known");
}

// ---- a nested record ----

struct Circle {
  double radius = 0;
  bool operator==(const Circle&) const = default;
};
struct Rect {
  uint32_t w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};
// Has no fields, so after its variant index nothing is written. As the first alternative of Shape
// it is also what a default Record holds.
struct Empty {
  bool operator==(const Empty&) const = default;
};
using Shape = std::variant<Empty, Circle, Rect>;

// A record touching most parts of the encoding. codec::encode calls its encode() and codec::decode
// its static decode(). Both must go through the fields in the same order, since nothing in the
// bytes names them.
struct Record {
  uint32_t id = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> counts;
  Shape shape;
  std::optional<TimeSpan> ttl;
  std::optional<SocketAddr> peer;
  std::array<uint8_t, 4> magic{};
  bool operator==(const Record&) const = default;

  void encode(Writer& w) const {
    w.u32(id);
    w.option(note, [](Writer& x, const std::string& s) { x.str(s); });
    w.seq(tags, [](Writer& x, const std::string& s) { x.str(s); });
    w.map(counts, [](Writer& x, const std::string& k) { x.str(k); }, [](Writer& x, int64_t v) { x.i64(v); });
    // index() is the position of the alternative in Shape: Empty 0, Circle 1, Rect 2. Reordering
    // that list would change the bytes.
    w.variant_index(static_cast<uint32_t>(shape.index()));
    if (auto* c = std::get_if<Circle>(&shape)) w.f64(c->radius);
    if (auto* r = std::get_if<Rect>(&shape)) {
      w.u32(r->w);
      w.u32(r->h);
    }
    w.option(ttl, [](Writer& x, const TimeSpan& t) { x.time_span(t); });
    w.option(peer, [](Writer& x, const SocketAddr& a) { x.socket_addr(a); });
    w.fixed(magic);
  }

  // Reads the index first and then the fields of that alternative, mirroring what encode() writes
  // for shape.
  static CodecResult<Shape> decode_shape(Reader& r) {
    auto idx = r.variant_index(3);
    if (!idx) return orv::fail(idx.error());
    switch (*idx) {
      case 0:
        return Shape(Empty{});
      case 1: {
        auto rad = r.f64();
        if (!rad) return orv::fail(rad.error());
        return Shape(Circle{*rad});
      }
      // The bound of 3 above leaves just index 2 for this branch.
      default: {
        auto w = r.u32();
        if (!w) return orv::fail(w.error());
        auto h = r.u32();
        if (!h) return orv::fail(h.error());
        return Shape(Rect{*w, *h});
      }
    }
  }

  static CodecResult<Record> decode(Reader& r) {
    Record out;
// Returns from decode() with the error, or moves the value into dst. The do/while (0) makes the
// expansion a single statement, so the semicolon after each use fits.
#define TRY(dst, expr)                                \
  do {                                                \
    auto v_ = (expr);                                 \
    if (!v_) return orv::fail(std::move(v_.error())); \
    dst = std::move(*v_);                             \
  } while (0)
    TRY(out.id, r.u32());
    TRY(out.note, r.option([](Reader& x) { return x.str(); }));
    TRY(out.tags, r.seq([](Reader& x) { return x.str(); }));
    // The extra parentheses are required: the preprocessor would take the comma between the map's
    // template arguments as the end of a macro argument.
    TRY(out.counts, (r.map<std::map<std::string, int64_t>>([](Reader& x) { return x.str(); },
                                                           [](Reader& x) { return x.i64(); })));
    TRY(out.shape, decode_shape(r));
    TRY(out.ttl, r.option([](Reader& x) { return x.time_span(); }));
    TRY(out.peer, r.option([](Reader& x) { return x.socket_addr(); }));
    TRY(out.magic, r.array<4>());
#undef TRY
    return out;
  }
};

// Fills all the optionals and containers, so the tests built on it reach the inner value writers.
// Several numbers need two-byte varints: 300, the 128 in Rect, the port, and 64 once zig-zag has
// doubled it.
Record sample_record() {
  Record rec;
  rec.id = 300;
  rec.note = "n\xC3\xA9";
  rec.tags = {"x", ""};
  rec.counts = {{"a", -1}, {"b", 64}};
  rec.shape = Rect{2, 128};
  rec.ttl = TimeSpan{1, 5};
  rec.peer = SocketAddr::parse("10.0.0.1:8080").value();
  rec.magic = {0xDE, 0xAD, 0xBE, 0xEF};
  return rec;
}

TEST(CodecRecord, ExactBytes) {
  Bytes out;
  ASSERT_TRUE(encode(sample_record(), out).has_value());
  // Adjacent literals join into one string. Each holds whole bytes, so the missing space at the
  // joins does not matter.
  EXPECT_EQ(out, B("AC 02"              // id 300
                   "01 03 6E C3 A9"     // note
                   "02 01 78 00"        // tags
                   "02 01 61 01 01 62 80 01"  // counts a:-1 b:64
                   "02 02 80 01"        // Rect{2, 128}
                   "01 01 05"           // ttl 1 s 5 ns
                   "01 00 0A 00 00 01 90 3F"  // peer 10.0.0.1:8080
                   "DE AD BE EF"));
}

TEST(CodecRecord, RoundTripsAndIgnoresTrailingBytes) {
  std::vector<Record> records = {Record{}, sample_record()};
  Record circle = sample_record();
  circle.shape = Circle{-1.25};
  circle.note.reset();
  circle.peer = SocketAddr::parse("[2001:db8::1]:65535").value();
  records.push_back(circle);

  for (const auto& rec : records) {
    Bytes out = {0x07};  // a caller's own prefix
    // encode() appends, so the record starts after the 0x07 and that byte has to stay as it was.
    ASSERT_TRUE(encode(rec, out).has_value());
    EXPECT_EQ(out[0], 0x07);
    out.insert(out.end(), {0x11, 0x22});
    // Skips the prefix but keeps the two trailing bytes in view, so decode() has something to
    // ignore.
    auto body = std::span<const uint8_t>(out).subspan(1);
    auto back = decode<Record>(body);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, rec);

    Reader r(body);
    ASSERT_TRUE(Record::decode(r).has_value());
    // Reading through a Reader shows where the record ended: exactly the two added bytes are left.
    EXPECT_EQ(r.remaining(), 2u);
  }
  Bytes empty_rec;
  ASSERT_TRUE(encode(Record{}, empty_rec).has_value());
  // One zero for each of the seven fields before magic, then its four raw bytes.
  EXPECT_EQ(empty_rec, B("00 00 00 00 00 00 00 00 00 00 00"));
}

TEST(CodecRecord, EveryTruncationFailsCleanly) {
  Bytes out;
  ASSERT_TRUE(encode(sample_record(), out).has_value());
  // Starts with no input at all and stops one byte short of the whole record.
  for (size_t n = 0; n < out.size(); ++n) {
    auto back = decode<Record>(std::span<const uint8_t>(out.data(), n));
    ASSERT_FALSE(back.has_value()) << n;
    // A cut inside a string or list is still end of input, because lengths and counts are checked
    // against the bytes left before the contents are looked at.
    EXPECT_EQ(back.error().kind, K::kEndOfInput) << n;
  }
}

TEST(CodecRecord, OnlyFieldlessVariantIsOneByte) {
  // Has encode() alone, which is enough: codec::encode does not ask for a decode().
  struct Flag {
    Shape s;
    void encode(Writer& w) const { w.variant_index(static_cast<uint32_t>(s.index())); }
  };
  Bytes out;
  ASSERT_TRUE(encode(Flag{Empty{}}, out).has_value());
  EXPECT_EQ(out, B("00"));
}

}  // namespace
}  // namespace orv::codec
