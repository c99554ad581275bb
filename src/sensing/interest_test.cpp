/*
 * Pins the encoded bytes and digests of sensing interests and constraint lists to fixed vectors,
 * then checks which values count as equal and which encoded lists parse refuses. The digest tests
 * fill interests through the selector and target-count factories and compare hex strings. The
 * parse test assembles its input by hand instead of calling canonical_bytes, so an encoder and
 * parser that are wrong in the same way cannot hide each other. The tests share no state.
 */
#include "sensing/interest.h"

#include <gtest/gtest.h>

#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::filled;
using testing::hex_of;
using testing::unhex;

// The expected digests were computed apart from this code: the canonical
// bytes written out by hand and hashed with `b3sum --derive-key`.
TEST(SensingInterestDigest, MatchesIndependentVectors) {
  SensingInterest a;
  a.name = "t";
  a.constraints.entries = {{"room", "kitchen"}};
  a.interval = Duration{2, 0};
  // Node 5 is repeated and out of order; the digest must treat the list as the set {1, 5}.
  a.selector = TargetSelector::node_set({5, 1, 5});
  a.target_count = TargetCount::prefer(3);
  a.owner_root = filled(0x11);

  SensingInterest b;  // everything empty or absent, owner all zero

  SensingInterest c;
  c.name = "temp";
  // The keys stand in the order that parse refuses, so this vector covers hashing a list nobody
  // has sorted.
  c.constraints.entries = {{"ab", "2"}, {"a", "1"}};
  // An interval of zero that is present, which must not hash like the absent one in b.
  c.interval = Duration{0, 0};
  c.extent = Duration{1, 500'000'000};
  c.selector = TargetSelector::with_attributes({{"b", "1"}, {"a", "2"}, {"a", "2"}});
  // 300 is 0x012C and needs two bytes, so a count cut to one byte or written in the wrong byte
  // order changes the digest.
  c.target_count = TargetCount::require(300);
  // Every byte differs, which exposes a reordered root; the filled() roots cannot.
  for (int i = 0; i < 32; ++i) c.owner_root[i] = static_cast<uint8_t>(i);

  SensingInterest d;
  d.name = "g";
  d.interval = Duration{10, 0};
  d.selector = TargetSelector::of_group(filled(0x44));
  d.target_count = TargetCount::all();
  d.owner_root = filled(0x55);

  struct Case {
    const SensingInterest* interest;
    std::string_view digest;
  } cases[] = {
      {&a, "9edee608a5444d95b61c2712bdaab79d534fda0bc08d008c6604afabb0c73a59"},
      {&b, "08e6481b6969f88b9f072b70464ff67d2a74a8d0e6701c15eed6ebe84bcb60b5"},
      {&c, "5f47e9595c4dc417e3003d1fcee439f13e95f77a0836e3f507f14841eceed2c1"},
      {&d, "fbd56656f4b6cb8a8913a39ffcc3f95ed44fa167466a9f52392175c45f6566d0"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(hex_of(tc.interest->digest()), tc.digest) << tc.interest->name;
  }
}

TEST(SensingConstraints, CanonicalBytesAndDigest) {
  SensingConstraints c;
  c.entries = {{"room", "kitchen"}};
  // Reads as count 1 (01000000), key length 4, "room", value length 7, "kitchen": 23 bytes, with
  // each number in four bytes, low byte first.
  EXPECT_EQ(hex_of(c.canonical_bytes()), "0100000004000000726f6f6d070000006b69746368656e");
  EXPECT_EQ(hex_of(c.digest()), "4666bd521f4f68bbf890dfd2ca7be5c7c3c92d3c805b4d9c6c60f93caca95fa6");
  SensingConstraints empty;
  // An empty list still writes its four-byte count instead of encoding to nothing.
  EXPECT_EQ(hex_of(empty.canonical_bytes()), "00000000");
  EXPECT_EQ(hex_of(empty.digest()), "41c4b0ef82b6a2878a6e094ef541e888124343c0c76b890a4875fcbc6d60dd47");
}

TEST(SensingInterestDigest, SetsAreCanonicalAndFormsDiffer) {
  EXPECT_TRUE(TargetSelector::same_canonical(TargetSelector::node_set({5, 1, 5}), TargetSelector::node_set({1, 5})));
  // The form is part of the identity even when both name one node. verify_delivery compares
  // against single(target) and depends on this.
  EXPECT_FALSE(TargetSelector::same_canonical(TargetSelector::single(5), TargetSelector::node_set({5})));
  EXPECT_TRUE(TargetSelector::same_canonical(TargetSelector::with_attributes({{"b", "1"}, {"a", "2"}, {"a", "2"}}),
                                             TargetSelector::with_attributes({{"a", "2"}, {"b", "1"}})));
  // The stored list stays as given.
  EXPECT_EQ(TargetSelector::node_set({5, 1, 5}).nodes, (std::vector<uint64_t>{5, 1, 5}));

  SensingInterest base;
  base.name = "x";
  // Works on a fresh copy of base each time, so changes never pile up.
  auto with = [&](auto&& change) {
    SensingInterest i = base;
    change(i);
    return i.digest();
  };
  auto nodes_a = with([](SensingInterest& i) { i.selector = TargetSelector::node_set({5, 1, 5}); });
  auto nodes_b = with([](SensingInterest& i) { i.selector = TargetSelector::node_set({1, 5}); });
  auto node5 = with([](SensingInterest& i) { i.selector = TargetSelector::single(5); });
  EXPECT_EQ(nodes_a, nodes_b);
  EXPECT_NE(nodes_a, node5);
  EXPECT_NE(base.digest(), with([](SensingInterest& i) { i.interval = Duration{}; }));
  EXPECT_NE(base.digest(), with([](SensingInterest& i) { i.target_count = TargetCount::prefer(0); }));
  // Touching only the last byte shows that the root is hashed to its end.
  EXPECT_NE(base.digest(), with([](SensingInterest& i) { i.owner_root[31] = 1; }));
  // The same duration in two different fields must not collide, so the digest has to tell which
  // field holds it.
  EXPECT_NE(with([](SensingInterest& i) { i.interval = Duration{1, 0}; }),
            with([](SensingInterest& i) { i.extent = Duration{1, 0}; }));
}

TEST(SensingConstraints, ParseRefusals) {
  // Encodes one pair with length prefixes: ("a", "1") becomes 01 00 00 00 61 01 00 00 00 31.
  auto entry = [](std::string_view k, std::string_view v) {
    std::vector<uint8_t> out;
    auto put = [&](std::string_view s) {
      uint32_t n = static_cast<uint32_t>(s.size());
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
      out.insert(out.end(), s.begin(), s.end());
    };
    put(k);
    put(v);
    return out;
  };
  // Fills only the low byte, so it is right for counts below 256.
  auto count = [](uint32_t n) { return std::vector<uint8_t>{static_cast<uint8_t>(n), 0, 0, 0}; };
  using testing::cat;
  // A count of 2 with one entry runs out of bytes (1), while a count of 1 with a byte left over is
  // trailing data (2). A repeated key has its own code (4) even when the values differ, apart from
  // wrong order (3).
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    int code;  // -1: accepted
  } cases[] = {
      {"a then ab", cat({count(2), entry("a", "1"), entry("ab", "2")}), -1},
      {"ab then a", cat({count(2), entry("ab", "1"), entry("a", "2")}), 3},
      {"a then a", cat({count(2), entry("a", "1"), entry("a", "2")}), 4},
      {"three bytes", {0, 0, 0}, 1},
      {"ends in entry", cat({count(1), {1, 0, 0, 0}}), 1},
      {"count beyond bytes", cat({count(2), entry("a", "1")}), 1},
      {"trailing", cat({count(1), entry("a", "1"), {0}}), 2},
      {"bad utf8 key", cat({count(1), entry("\xff", "1")}), 5},
      {"bad utf8 value", cat({count(1), entry("k", "\xc0\x80")}), 5},
  };
  for (const auto& tc : cases) {
    auto r = SensingConstraints::parse(tc.bytes);
    if (tc.code < 0) {
      EXPECT_TRUE(r.has_value()) << tc.name;
    } else {
      // Must stop here on success, because error() may not be read from a result that holds a
      // value.
      ASSERT_FALSE(r.has_value()) << tc.name;
      EXPECT_EQ(r.error().code, tc.code) << tc.name;
    }
  }
}

}  // namespace
}  // namespace orv::sensing
