/*
 * Checks the functions of orv::hash against fixed digests produced by other tools, and XXH3 also
 * against the library's own entry points. Small helpers build repeatable byte inputs and turn
 * digests into lower-case hex, so a mismatch prints as readable text. BLAKE3 and BLAKE2s inputs go
 * through both the one-shot calls and the incremental hashers, which must arrive at the same
 * expected string. Further tests interleave keys, copy hashers midway and run several threads,
 * since state left over from an earlier call would show up as a wrong digest.
 */
#include "common/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orv::hash {
namespace {

// Each byte gives two digits, high half first: 0xaf becomes "af", and a 32-byte digest becomes 64
// characters.
std::string to_hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// The input pattern of the official BLAKE3 test vectors, reused elsewhere.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The period of 251 is out of step with 64-byte blocks and 1024-byte chunks: byte 0 is 0, but
  // byte 1024 is 1024 % 251 = 20. Neighbouring chunks therefore differ, and mixing up their order
  // changes the digest.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

// The values wrap to 0 after 255. Used for keys, where each position holds a value of its own, so
// a shifted or truncated key gives another digest.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// ---- XXH3-64: expected values from `xxhsum -H3` ----

TEST(HashXxh3, KnownVectors) {
  EXPECT_EQ(xxh3_64(as_bytes("")), 0x2d06800538d394c2ULL);
  EXPECT_EQ(xxh3_64(as_bytes("hello")), 0x9555e8555c62dcfdULL);
}

// Long inputs take the vector entries: bytes (31 i + 7) mod 256.
TEST(HashXxh3, LongInputsGiveTheKnownValues) {
  // 241 is the shortest length that XXH3 hashes with its long-input loop; inputs of up to 240
  // bytes take separate short paths.
  const std::pair<size_t, uint64_t> cases[] = {
      {241, 0x0b3b630948ce4a00ULL}, {4096, 0xa3c19f8174cde0bbULL}, {1000000, 0x3c0370a865259d40ULL}};
  for (auto [len, want] : cases) {
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    EXPECT_EQ(xxh3_64(v), want) << len;
  }
}

// Whichever entry hashes an input, seeded or not, the value is the one the
// library's default entry gives.
TEST(HashXxh3, EveryLengthMatchesTheLibrarysDefaultEntry) {
  std::vector<uint8_t> v(70000);
  // The i >> 8 term shifts each run of 256 bytes by one. Without it the data would repeat: i = 256
  // would give 0 again like i = 0, but here it gives 1.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  // Each length up to 2100 is tried, which covers the short paths and their edges; after that
  // steps of 997 (2100, 3097, ...) keep the run short while still ending at uneven lengths.
  for (size_t len = 0; len <= v.size(); len += len < 2100 ? 1 : 997) {
    // Offset 3 makes the input start at an address that is not aligned for wide loads.
    for (size_t at : {size_t(0), size_t(3)}) {
      if (at + len > v.size()) continue;
      const uint8_t* p = v.data() + at;
      // ASSERT ends the test at the first mismatch, so one broken path does not print thousands of
      // failures.
      ASSERT_EQ(xxh3_64({p, len}), XXH3_64bits(p, len)) << len << " at " << at;
      ASSERT_EQ(xxh3_64({p, len}, 77), XXH3_64bits_withSeed(p, len, 77)) << len << " at " << at;
    }
  }
}

// Passing seed 0 must equal the unseeded value. The two inequalities catch a seed that is dropped
// or reduced to a mere on/off flag.
TEST(HashXxh3, SeedZeroIsDefaultAndSeedChangesResult) {
  EXPECT_EQ(xxh3_64(as_bytes("hello"), 0), 0x9555e8555c62dcfdULL);
  EXPECT_NE(xxh3_64(as_bytes("hello"), 1), 0x9555e8555c62dcfdULL);
  EXPECT_NE(xxh3_64(as_bytes("hello"), 1), xxh3_64(as_bytes("hello"), 2));
}

// ---- BLAKE3: expected values from `b3sum` 1.2.0 over files of i % 251 ----
// (keyed: `b3sum --keyed` with the key "whats the Elvish word for friend";
// XOF: `b3sum -l 131`). They equal the official BLAKE3 test vectors.

struct Blake3Case {
  // Number of pattern() bytes hashed.
  size_t len;
  const char* hash;
  // Digest of the same input under blake3_test_key().
  const char* keyed;
};

// The lengths are the edges of the chunk tree: nothing, one byte, exactly one chunk, one byte into
// a second chunk, and 100 full chunks. CopiedHasherContinuesIndependently picks entries 2 and 3 by
// index, so new rows belong at the end.
const Blake3Case kBlake3Cases[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
     "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7"},
};

Digest32 blake3_test_key() {
  Digest32 k;
  std::string_view s = "whats the Elvish word for friend";
  // std::copy does not check the destination, so the text must fit the key: its 32 characters fill
  // it exactly.
  std::copy(s.begin(), s.end(), k.begin());
  return k;
}

TEST(HashBlake3, OneShotAndKeyedMatchB3sum) {
  for (const auto& c : kBlake3Cases) {
    auto in = pattern(c.len);
    EXPECT_EQ(to_hex(blake3(in)), c.hash) << c.len;
    EXPECT_EQ(to_hex(blake3_keyed(blake3_test_key(), in)), c.keyed) << c.len;
  }
}

// The plain and the keyed hasher take the same pieces in turn, so state shared between them would
// spoil both digests. For length 0 the loop does not run, and finalize without any update must
// give the digest of empty input.
TEST(HashBlake3, IncrementalInOddPiecesMatchesB3sum) {
  for (const auto& c : kBlake3Cases) {
    auto in = pattern(c.len);
    Blake3Hasher plain;
    Blake3Hasher keyed(blake3_test_key());
    // 7-byte pieces cross every chunk and block boundary unevenly.
    for (size_t off = 0; off < in.size(); off += 7) {
      // The last piece is cut to what is left: with 1025 bytes it starts at 1022 and holds 3.
      Bytes piece(in.data() + off, std::min<size_t>(7, in.size() - off));
      plain.update(piece);
      keyed.update(piece);
    }
    EXPECT_EQ(to_hex(plain.finalize()), c.hash) << c.len;
    EXPECT_EQ(to_hex(keyed.finalize()), c.keyed) << c.len;
  }
}

TEST(HashBlake3, CopiedHasherContinuesIndependently) {
  auto in = pattern(1025);
  Blake3Hasher a;
  // Stops exactly at the end of the first chunk, so the copy and the original part ways where the
  // next byte starts a new one.
  a.update(Bytes(in.data(), 1024));
  Blake3Hasher b(a);
  b.update(Bytes(in.data() + 1024, 1));
  EXPECT_EQ(to_hex(b.finalize()), kBlake3Cases[3].hash);
  // Finalized after b has moved on: if the two shared state, this would give the 1025-byte digest.
  EXPECT_EQ(to_hex(a.finalize()), kBlake3Cases[2].hash);
  // Starts keyed so that the assignment has a key to replace; if the key survived, the digest
  // below would not be the unkeyed one.
  Blake3Hasher c(blake3_test_key());
  c = a;  // assignment replaces the key and the state
  EXPECT_EQ(to_hex(c.finalize()), kBlake3Cases[2].hash);
  // finalize does not consume: more input may follow.
  a.update(Bytes(in.data() + 1024, 1));
  EXPECT_EQ(to_hex(a.finalize()), kBlake3Cases[3].hash);
}

TEST(HashBlake3, XofMatchesB3sum) {
  struct {
    size_t len;
    // 262 hex digits for 131 bytes; the first 64 digits are the ordinary digest of the same input.
    const char* out;
  } cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc"
          "869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9ffdbda7001c22e159b402631f277ca96f2"
          "defdf1078282314e763699a31c5363165421cce14d"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d1a5ffb86342d9c0b64aca3"
          "bce1d31f60adfa137b358ad4d79f97b47c3d5e79f179df87a3b9776ef8325f8329886ba42f07fb138bb502f4081cbcec3195c5871e6c23"
          "e2cc97d3c69a613eba131e5f1351f3f1da786545e5"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8505b95d8fcec83a98a6a96ea51"
             "09d2c179c47a387ffbb404756f6eeae7883b446b70ebb144527c2075ab8ab204c0086bb22b7c93d465efc57f8d917f0b385c6df265"
             "e77003b85102967486ed57db5c5ca170ba441427ed9afa684e"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085e01c59dab908c04c3342b816941a26d69c2605"
               "ebee5ec5291cc55e15b76146e6745f0601156c3596cb75065a9c57f35585a52e1ac70f69131c23d611ce11ee4ab1ec2c009012d2"
               "36648e77be9295dd0426f29b764d65de58eb7d01dd42248204f45f8e"},
  };
  for (const auto& c : cases) {
    // 131 bytes are two 64-byte output blocks and 3 bytes more, so the output has to continue past
    // a block and stop inside one.
    std::vector<uint8_t> out(131);
    blake3_xof(pattern(c.len), out);
    EXPECT_EQ(to_hex(out), c.out) << c.len;
  }
}

// Pieces hashed apart and joined give the one-pass digest, for every shape
// of the tree's split: lengths on and around chunk and subtree edges, right
// pieces of one chunk or a single byte, depths past what a length can split.
TEST(HashBlake3, PiecesJoinIntoTheOnePassDigest) {
  // BLAKE3 gives the left subtree the largest power of two of chunks that still leaves input for
  // the right. 2049 bytes split into 2048 and 1, while 3073 split into 2048 and 1025.
  const size_t lengths[] = {1025, 2048, 2049, 3072, 3073, 4097, 65536, 65537, (1u << 20) + 1,
                            (5u << 20) + 333, 16u << 20, (16u << 20) - 1};
  for (size_t len : lengths) {
    auto in = pattern(len);
    const Digest32 whole = blake3(in);
    for (unsigned depth : {1u, 2u, 3u, 6u}) {
      const auto pieces = blake3_pieces(len, depth);
      // Fatal, because the swap below needs a front and a back that are different elements.
      ASSERT_GE(pieces.size(), 2u) << len;
      // Each level of depth can at most double the pieces. The bound need not be reached: 1025
      // bytes hold two chunks, so depth 6 cannot give more than two pieces.
      ASSERT_LE(pieces.size(), size_t{1} << depth) << len;
      size_t at = 0;
      std::vector<Digest32> cvs;
      for (const auto& p : pieces) {
        // Pieces must come in input order without gaps or overlap; with the check of the total
        // after the loop, they cover the input exactly once.
        EXPECT_EQ(p.offset, at) << len << " " << depth;
        // The counter is the index of the piece's first chunk in the whole input, so a piece at
        // offset 2048 has counter 2.
        EXPECT_EQ(p.chunk_counter, p.offset / 1024) << len << " " << depth;
        at += p.size;
        // Takes the whole input, not a slice, because the piece carries its own offset. The values
        // are collected in piece order, which is the order the join expects.
        cvs.push_back(blake3_piece_cv(in, p));
      }
      EXPECT_EQ(at, len);
      // The join is given only the length and depth, not the pieces, so both must be the values
      // the pieces were cut with.
      EXPECT_EQ(to_hex(blake3_join(len, depth, cvs)), to_hex(whole)) << len << " " << depth;
      // A piece's place in the tree is part of its value.
      std::swap(cvs.front(), cvs.back());
      EXPECT_NE(blake3_join(len, depth, cvs), whole) << len << " " << depth;
    }
  }
}

// An empty list means there is nothing to split. 1024 bytes are still one chunk; the test above
// shows that 1025 are split.
TEST(HashBlake3, OneChunkOrNoDepthIsNotSplit) {
  for (size_t len : {size_t{0}, size_t{1}, size_t{1024}}) EXPECT_TRUE(blake3_pieces(len, 2).empty()) << len;
  EXPECT_TRUE(blake3_pieces(1u << 20, 0).empty());
}

// ---- BLAKE2s: expected values from Python's hashlib.blake2s / hmac ----

TEST(HashBlake2s, PlainMatchesHashlib) {
  // 64 and 65 bytes lie on either side of the BLAKE2s block size: a full block that is also the
  // last, and a block followed by a single byte.
  struct {
    std::vector<uint8_t> in;
    const char* want;
  } cases[] = {
      {{}, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
      {{'a', 'b', 'c'}, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {pattern(64), "56f34e8b96557e90c1f24b52d0c89d51086acf1b00f634cf1dde9233b8eaaa3e"},
      {pattern(65), "1b53ee94aaf34e4b159d48de352c7f0661d0a40edff95a0b1639b4090e974472"},
      {pattern(1000), "1c067a5e746fb0f6734efac9a8cdb0e11061f0077f255184365c690115392501"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(blake2s(c.in)), c.want) << c.in.size();
    Blake2sHasher h;
    // Pieces of 13 do not divide the 64-byte block: the fifth one starts at 52 and can reach one
    // byte into the second block.
    for (size_t off = 0; off < c.in.size(); off += 13) h.update(Bytes(c.in.data() + off, std::min<size_t>(13, c.in.size() - off)));
    EXPECT_EQ(to_hex(h.finalize()), c.want) << c.in.size();
  }
}

TEST(HashBlake2s, KeyedMatchesHashlib) {
  struct {
    // Keys of 32, 16, 1 and 0 bytes. BLAKE2s mixes the key length into its starting state, so a
    // short key is not the same as that key padded with zeros.
    std::vector<uint8_t> key;
    std::vector<uint8_t> in;
    const char* want;
  } cases[] = {
      {counting(32), {}, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {counting(32), {'a', 'b', 'c'}, "a281f725754969a702f6fe36fc591b7def866e4b70173ece402fc01c064d6b65"},
      {counting(32), pattern(1000), "d5c42863172fb2424de520ff25866bf2ac9201ce81b6a8b703f67ea4c6735767"},
      {{0x01}, {'a', 'b', 'c'}, "cf4ef70bd09e3929fbe666696b3db1827a4f13370ac1c4ffc128e17aeaf23843"},
      {counting(16), pattern(64), "02ba5ce93a26f31312dd2226e48e522df956817d30e797fc3dd232f6bfb5d6a2"},
      // An empty key is plain BLAKE2s.
      {{}, {'a', 'b', 'c'}, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(blake2s_keyed(c.key, c.in)), c.want) << c.key.size() << "/" << c.in.size();
    Blake2sHasher h(c.key);
    for (size_t off = 0; off < c.in.size(); off += 13) h.update(Bytes(c.in.data() + off, std::min<size_t>(13, c.in.size() - off)));
    EXPECT_EQ(to_hex(h.finalize()), c.want) << c.key.size() << "/" << c.in.size();
  }
}

TEST(HashBlake2s, HmacMatchesPythonHmac) {
  struct {
    std::vector<uint8_t> key;
    std::vector<uint8_t> in;
    const char* want;
  } cases[] = {
      {{'k', 'e', 'y'}, {}, "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0"},
      {counting(32), pattern(1000), "675c8f2171023f3de48da7d5c41e7902a17454058c95c882eb3c7f1d62cb96cc"},
      // Longer than the 64-byte block: the key is hashed first.
      {counting(100), {'a', 'b', 'c'}, "c1b751501db12b753069a918627b623179be55c8cc7ca5c4e14bdf32274ac656"},
      {{}, {}, "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
  };
  // Fills in the message of the first case, whose expected value belongs to this 43-byte sentence
  // and not to the empty input in the table.
  std::string fox = "The quick brown fox jumps over the lazy dog";
  cases[0].in.assign(fox.begin(), fox.end());
  // Twice round, so a context reused across calls must not keep the old key.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) EXPECT_EQ(to_hex(hmac_blake2s(c.key, c.in)), c.want) << c.key.size();
  }
}

TEST(HashBlake2s, KeyedCallsDoNotLeakKeysIntoEachOther) {
  // One-shot calls reuse a per-thread context: interleave keys and check
  // each result against its own hashlib value.
  auto k32 = counting(32);
  // A one-byte key used right after a 32-byte one would expose key bytes left behind by the longer
  // key.
  std::vector<uint8_t> k1 = {0x01};
  std::vector<uint8_t> abc = {'a', 'b', 'c'};
  // From the second round on, the 32-byte key also follows an unkeyed call, an order that a single
  // round would not cover.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(to_hex(blake2s_keyed(k32, abc)), "a281f725754969a702f6fe36fc591b7def866e4b70173ece402fc01c064d6b65");
    EXPECT_EQ(to_hex(blake2s_keyed(k1, abc)), "cf4ef70bd09e3929fbe666696b3db1827a4f13370ac1c4ffc128e17aeaf23843");
    EXPECT_EQ(to_hex(blake2s(abc)), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  }
}

// Unlike Blake3Hasher, whose finalize leaves the input in place, Blake2sHasher starts over after
// finalize and keeps its key.
TEST(HashBlake2s, HasherRestartsAfterFinalizeAndCopiesIndependently) {
  auto key = counting(32);
  std::vector<uint8_t> abc = {'a', 'b', 'c'};
  Blake2sHasher keyed(key);
  keyed.update(Bytes(abc.data(), 1));
  // Copied after "a" only, so the copy has to carry both the key and the partly filled block.
  Blake2sHasher copy(keyed);
  keyed.update(Bytes(abc.data() + 1, 2));
  EXPECT_EQ(to_hex(keyed.finalize()), "a281f725754969a702f6fe36fc591b7def866e4b70173ece402fc01c064d6b65");
  // Afresh with the same key after finalize.
  keyed.update(abc);
  EXPECT_EQ(to_hex(keyed.finalize()), "a281f725754969a702f6fe36fc591b7def866e4b70173ece402fc01c064d6b65");
  // The original has been finalized twice by now; the copy must still hold just its "a".
  copy.update(Bytes(abc.data() + 1, 2));
  EXPECT_EQ(to_hex(copy.finalize()), "a281f725754969a702f6fe36fc591b7def866e4b70173ece402fc01c064d6b65");

  Blake2sHasher plain;
  plain.update(abc);
  Blake2sHasher assigned(key);
  assigned = plain;  // becomes unkeyed
  EXPECT_EQ(to_hex(assigned.finalize()), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(to_hex(plain.finalize()), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The finalize above has reset the hasher, so this is the digest of empty input.
  EXPECT_EQ(to_hex(plain.finalize()), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
}

// EXPECT_DEATH runs the call in a child process and matches the message against its stderr. 33 is
// the first length that is refused. GoogleTest runs suites named *DeathTest first, ahead of the
// test below that starts threads.
TEST(HashBlake2sDeathTest, KeyLongerThan32BytesIsACallerBug) {
  auto key = counting(33);
  EXPECT_DEATH(blake2s_keyed(key, {}), "BUG: BLAKE2s key longer than 32 bytes");
}

// ---- SipHash-1-3 ----
// Expected values from a pure-Python SipHash-c-d (the generator checked its
// 2-4 form against the paper's vector a129ca6149be45e5 first). The empty
// input value also matches the published SipHash-1-3 vector table.

TEST(HashSiphash, Siphash13MatchesReference) {
  // The words are the key bytes read as little-endian, which is why byte 00 ends up in the lowest
  // place of k0.
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;  // key bytes 00..0f
  // SipHash reads 8-byte words and packs the remaining bytes with the length modulo 256 into the
  // last one. The lengths lie around word edges, and 1000 makes that length byte wrap to 232.
  struct {
    size_t len;
    uint64_t want;
  } cases[] = {
      {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
      {8, 0x369095118d299a8eULL},  {9, 0x25a48eb36c063de4ULL},  {15, 0xd320d86d2a519956ULL},
      {16, 0xcc4fdd1a7d908b66ULL}, {63, 0x9d199062b7bbb3a8ULL}, {64, 0xf17997ec4b4a6065ULL},
      {1000, 0xd77fd9228db4050aULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(k0, k1, pattern(c.len)), c.want) << c.len;
  EXPECT_EQ(siphash13(0x0123456789abcdefULL, 0xfedcba9876543210ULL, as_bytes("hello world")), 0xf878851c0eaf6aa2ULL);
  // The previous key must not linger in the reused context.
  EXPECT_EQ(siphash13(k0, k1, {}), 0xabac0158050fc4dcULL);
}

// ---- SHA-2: FIPS 180 "abc" examples ----

TEST(HashSha2, KnownVectors) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha512(as_bytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2"
            "a9ac94fa54ca49f");
}

TEST(HashThreads, PerThreadContextsGiveCorrectResults) {
  std::vector<std::thread> ts;
  // One slot per thread, allocated before any thread starts, so the threads write to separate ints
  // and need no lock.
  std::vector<int> bad(4, 0);
  auto key = counting(32);
  std::vector<uint8_t> abc = {'a', 'b', 'c'};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run; the other captures
    // outlive the threads, which are joined below.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Adds 1 for each wrong digest. Alternating three algorithms makes every thread go back
        // and forth between them, with the keyed hash following other work each time.
        bad[t] += to_hex(blake2s_keyed(key, abc)) != "a281f725754969a702f6fe36fc591b7def866e4b70173ece402fc01c064d6b65";
        bad[t] += to_hex(sha256(as_bytes("abc"))) != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
        bad[t] += siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, {}) != 0xabac0158050fc4dcULL;
      }
    });
  }
  // The counts may be read only after the joins, and destroying a thread that is still joinable
  // would terminate the program.
  for (auto& t : ts) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0) << t;
}

}  // namespace
}  // namespace orv::hash
