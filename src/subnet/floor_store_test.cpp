/*
 * Checks the store's file format from both sides: exact header bytes and sizes when encoding, and
 * refusal of damaged files when decoding. The digest is compared with the output of the b3sum
 * tool, run through Python, so that tool must be installed. Damaged bodies are mostly given a
 * fresh digest, since otherwise the digest check would refuse them before the check under test.
 */
#include "subnet/floor_store.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "identity/test_python.h"
#include "subnet/bytes.h"

namespace orv::subnet {
namespace {

std::vector<uint8_t> with_digest(std::vector<uint8_t> body) {
  auto d = derive_key(kFloorStoreDigestContext, body);
  body.insert(body.end(), d.begin(), d.end());
  return body;
}

// Strips the 32-byte digest; the file must be at least that long.
std::vector<uint8_t> body_of(const std::vector<uint8_t>& file) { return {file.begin(), file.end() - 32}; }

TEST(SubnetFloorStoreFile, EmptyStoreIs42Bytes) {
  auto empty = encode_floor_store({});
  ASSERT_EQ(empty.size(), 42u);
  EXPECT_EQ(hex::encode(std::span(empty).first(10)), "4f4d53460100" "00000000");
  auto facts = decode_floor_store(empty);
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->empty());
}

TEST(SubnetFloorStoreFile, DigestIsBlake3DeriveKeyOverEverythingBefore) {
  // The second fact has the greatest length allowed, so the round trip covers the upper limit.
  std::vector<std::vector<uint8_t>> facts{{4, 1, 2}, std::vector<uint8_t>(191, 0xAB)};
  auto file = encode_floor_store(facts);
  ASSERT_EQ(file.size(), 42u + 2 + 3 + 2 + 191);
  auto body = body_of(file);
  std::string want = identity::testing::run_python(
      "import subprocess, sys\n"
      "r = subprocess.run(['b3sum', '--derive-key', '" + std::string(kFloorStoreDigestContext) +
      "', '--no-names'], input=bytes.fromhex('" + hex::encode(body) + "'), capture_output=True, check=True)\n"
      "sys.stdout.write(r.stdout.decode().split()[0])\n");
  EXPECT_EQ(hex::encode(std::span(file).last(32)), want);
  auto back = decode_floor_store(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, facts);
}

TEST(SubnetFloorStoreFile, EveryCorruptionIsRefused) {
  auto good = encode_floor_store(std::vector<std::vector<uint8_t>>{{4, 1}});
  // Both setters take the body by value, so a case never alters the body that later cases start
  // from.
  auto set_u32 = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
    store_le(&b[at], v);
    return b;
  };
  auto set_u16 = [](std::vector<uint8_t> b, size_t at, uint16_t v) {
    store_le(&b[at], v);
    return b;
  };
  auto flipped = good;
  flipped.back() ^= 1;
  auto body = body_of(good);
  auto trailing = body;
  trailing.push_back(0);
  // Builds a complete 192-byte entry with count 1, so nothing but the length limit can refuse it.
  auto len192 = body;
  len192.resize(10);
  store_le<uint16_t>(&len192[6], 1);
  len192.push_back(192);
  len192.push_back(0);
  len192.insert(len192.end(), 192, 7);
  // The good body is 14 bytes: a 10-byte header, a length of 2, then the fact 4, 1. Count 2
  // therefore runs out of bytes at 14, and length 3 reaches one byte past the end.
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  } cases[] = {
      {"empty file", {}},
      {"31 bytes", std::vector<uint8_t>(31, 0)},
      {"last byte flipped", flipped},
      {"bad magic", with_digest(set_u16(body, 0, 0x4d4e))},
      {"version 2", with_digest(set_u16(body, 4, 2))},
      {"count 65537", with_digest(set_u32(body, 6, 65537))},
      {"count beyond entries", with_digest(set_u32(body, 6, 2))},
      {"entry length 0", with_digest(set_u16(body, 10, 0))},
      {"entry length past end", with_digest(set_u16(body, 10, 3))},
      {"entry length 192", with_digest(len192)},
      {"trailing byte", with_digest(trailing)},
      {"digest only", with_digest({})},
      {"short header", with_digest({'O', 'M', 'S', 'F', 1, 0, 0})},
  };
  for (const auto& c : cases) {
    auto r = decode_floor_store(c.file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "subnet floor store is corrupt") << c.name;
  }
}

}  // namespace
}  // namespace orv::subnet
