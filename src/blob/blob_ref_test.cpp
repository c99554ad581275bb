/*
 * Pins the encoded bytes, the size and layout limits and the exact error texts of BlobRef, plus
 * the texts of several BlobError factories. Frames a constructor can build come from small_frame
 * or encode; manifest_frame and tree_frame write bodies field by field, so that broken ones can
 * reach BlobRef::decode through decode_failure. The constructor tests give similar bad values to
 * BlobRef::manifest and BlobRef::tree, so the limits are tested on both the decoding and the
 * building path. The tests share no mutable state.
 */
#include "blob/blob_ref.h"

#include <gtest/gtest.h>

#include "blob/test_support.h"

namespace orv::blob {
namespace {

using testing::hash_of_hex;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// BlobRef::small applies no size cap, so this can also produce a frame above the cap for the
// decoder to refuse.
std::vector<uint8_t> small_frame(uint64_t size, std::string_view uri, const Hash& h = Hash{}) {
  return BlobRef::small(std::string(uri), h, size).encode();
}

// A successful decode gives <ok>, even when the bytes are not a reference at all, so an unexpected
// pass shows up as a text mismatch rather than a read of a missing error.
std::string decode_failure(std::span<const uint8_t> p) {
  auto r = BlobRef::decode(p);
  return r ? std::string("<ok>") : r.error().message;
}

Hash h(uint8_t fill) { return testing::filled_hash(fill); }

// Hashes are filled with 1, 2, 3 and so on, so chunks of equal size still differ and a changed
// order fails a comparison.
std::vector<ChunkRef> chunks(std::initializer_list<uint32_t> sizes) {
  std::vector<ChunkRef> out;
  uint8_t i = 1;
  for (uint32_t s : sizes) out.push_back(ChunkRef{h(i++), s});
  return out;
}

// The length is 4 discriminator, 1 version, 32 hash, 8 size and 6 uri bytes, 51 in total. The uri
// carries no length prefix, since it runs to the end of the frame.
TEST(BlobRef, EmptySmallOfFileXIsFiftyOneBytes) {
  auto empty = hash::blake3({});
  auto encoded = BlobRef::small("file:x", empty, 0).encode();
  ASSERT_EQ(encoded.size(), 51u);
  std::vector<uint8_t> want = {0xB0, 0xB1, 0xB2, 0xB3, 0x01};
  auto b3 = hash_of_hex("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  want.insert(want.end(), b3.begin(), b3.end());
  want.insert(want.end(), 8, 0);
  for (char c : std::string("file:x")) want.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(encoded, want);
  EXPECT_EQ(empty, b3);
}

// Three inputs are shorter than the discriminator, one of them a true prefix of it, and the fourth
// differs in its last byte. decode must report success with nothing inside, because an inline
// payload is not an error.
TEST(BlobRef, NotAReference) {
  for (auto p : {bytes_of(""), bytes_of("abc"), std::vector<uint8_t>{0xB0, 0xB1, 0xB2},
                 std::vector<uint8_t>{0xB0, 0xB1, 0xB2, 0xB4, 1}, bytes_of("plain inline payload")}) {
    auto r = BlobRef::decode(p);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
}

TEST(BlobRef, DecodeRefusals) {
  struct Case {
    std::vector<uint8_t> payload;
    std::string message;
  };
  std::vector<uint8_t> magic = {0xB0, 0xB1, 0xB2, 0xB3};
  auto with = [&](std::vector<uint8_t> tail) {
    auto p = magic;
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  // An empty uri gives the shortest Small frame, 45 bytes. Cut to 44, it has 39 left after
  // discriminator and version, one less than hash and size take.
  auto small44 = small_frame(0, "");
  small44.pop_back();
  small44.resize(44);
  auto over = small_frame(17179869185ULL, "u");
  // 0xFF cannot occur in UTF-8. It follows two good bytes, so the reported index 2 counts from the
  // start of the uri, not of the frame.
  auto bad_utf8 = small_frame(1, "ab");
  bad_utf8.push_back(0xFF);
  // The last two rows fail inside the body: {2, 1} ends right after the body version, and {3, 1,
  // 0, 2} has an empty uri followed by encoding index 2, where the hand-written frames below use 0
  // and 1.
  const Case cases[] = {
      {magic, "blob ref decode failed: frame too short for version byte: 4 bytes"},
      {with({0}), "blob ref version 0 not supported"},
      {with({4}), "blob ref version 4 not supported"},
      {small44, "blob ref decode failed: small frame too short: 39 bytes after version, need at least 40"},
      {over, "blob ref decode failed: blob size 17179869185 exceeds cap 17179869184"},
      {bad_utf8, "blob ref decode failed: URI not UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {with({2, 1}), "blob ref decode failed: manifest body decode failed: Hit the end of buffer, expected more data"},
      {with({3, 1, 0, 2}), "blob ref decode failed: tree body decode failed: Deserialization failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_failure(c.payload), c.message);
}

// Tests the accepted extremes: an empty uri, and a size equal to the cap, which is inclusive. In r
// && *r the first part says decoding did not fail, the second that a reference was found.
TEST(BlobRef, SmallEdges) {
  auto exact = small_frame(0, "");
  ASSERT_EQ(exact.size(), 45u);
  auto r = BlobRef::decode(exact);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->uri(), "");
  auto cap = BlobRef::decode(small_frame(17179869184ULL, "x"));
  ASSERT_TRUE(cap && *cap);
  EXPECT_EQ((*cap)->size(), 17179869184ULL);
}

TEST(BlobRef, ManifestChecks) {
  auto one = BlobRef::manifest(chunks({1}), "m");
  ASSERT_TRUE(one);
  auto back = BlobRef::decode(one->encode());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, *one);

  struct Case {
    std::vector<ChunkRef> list;
    std::string message;
  };
  // A single chunk counts as the last one, so 4194305 gets the last-chunk message with index 0.
  // The 8193 entries are full-size chunks, which the layout rule accepts, so it is the count that
  // must be refused.
  const Case cases[] = {
      {{}, "blob ref decode failed: manifest must carry at least one chunk"},
      {chunks({4194303, 5}), "blob ref decode failed: manifest non-last chunk 0 has size 4194303 (expected 4194304)"},
      {chunks({4194304, 0}), "blob ref decode failed: manifest last chunk 1 has size 0 (expected 1..=4194304)"},
      {chunks({4194305}), "blob ref decode failed: manifest last chunk 0 has size 4194305 (expected 1..=4194304)"},
      {std::vector<ChunkRef>(8193, ChunkRef{h(1), 4194304}),
       "blob ref decode failed: manifest chunk count 8193 exceeds cap 8192"},
  };
  for (const auto& c : cases) {
    auto r = BlobRef::manifest(c.list, "m");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  // A StoredPiece is not wrapped in a one-chunk manifest but becomes a Small reference.
  auto piece = BlobRef::manifest(StoredPiece{h(7), 99}, "s");
  ASSERT_TRUE(piece && piece->as_small());
  EXPECT_EQ(piece->size(), 99u);
}

// A manifest body written by hand, for decoder cases no constructor builds.
std::vector<uint8_t> manifest_frame(uint8_t body_version, const std::vector<ChunkRef>& list, uint64_t total) {
  // The fifth byte is the frame version, which selects the form; body_version is a separate byte
  // that opens the body.
  std::vector<uint8_t> p = {0xB0, 0xB1, 0xB2, 0xB3, 2};
  codec::Writer w(p);
  w.u8(body_version);
  w.str("m");
  w.variant_index(0);
  w.seq(list, [](codec::Writer& wr, const ChunkRef& c) {
    wr.fixed(c.hash);
    wr.u32(c.size);
  });
  // The total is written as given, not summed from the list, so a caller can declare a wrong one.
  w.u64(total);
  return p;
}

std::vector<uint8_t> tree_frame(uint8_t body_version, uint64_t total, uint8_t depth, std::string uri = "t") {
  std::vector<uint8_t> p = {0xB0, 0xB1, 0xB2, 0xB3, 3};
  codec::Writer w(p);
  w.u8(body_version);
  w.str(uri);
  // Index 1 followed by 10 and 4 is read back as Encoding::rs(10, 4). Index 0 in manifest_frame
  // has no such bytes after it.
  w.variant_index(1);
  w.u8(10);
  w.u8(4);
  w.fixed(h(9));
  w.u64(total);
  w.u8(depth);
  return p;
}

TEST(BlobRef, DecoderBodyChecks) {
  EXPECT_EQ(decode_failure(manifest_frame(2, chunks({1}), 1)), "blob ref version 2 not supported");
  EXPECT_EQ(decode_failure(manifest_frame(1, chunks({4194304, 2}), 7)),
            "blob ref decode failed: manifest total_size mismatch: declared 7, iterated 4194306");
  std::vector<uint8_t> long_body = {0xB0, 0xB1, 0xB2, 0xB3, 2};
  // The body is one byte over the limit and holds zeros, not a valid manifest. Expecting the
  // length message means the length is checked before the body is parsed.
  long_body.resize(5 + 417825, 0);
  EXPECT_EQ(decode_failure(long_body),
            "blob ref decode failed: manifest body 417825 bytes exceeds legitimate upper bound 417824");

  EXPECT_EQ(decode_failure(tree_frame(2, 5, 1)), "blob ref version 2 not supported");
  EXPECT_EQ(decode_failure(tree_frame(1, 0, 1)),
            "blob ref decode failed: tree total_size must be > 0; empty payloads use BlobRef::Small");
  EXPECT_EQ(decode_failure(tree_frame(1, 144115188075855873ULL, 1)),
            "blob ref decode failed: tree total_size 144115188075855873 exceeds cap 144115188075855872");
  // A total of 5 is also too small for depth 5, so this text requires the range check to come
  // before the minimum-size check.
  EXPECT_EQ(decode_failure(tree_frame(1, 5, 5)), "blob ref decode failed: tree depth 5 out of range 1..=4");
  // Depth 2 needs at least 128^(2-1) = 128 bytes, so 127 is the largest refused total and 128
  // below is the smallest accepted.
  EXPECT_EQ(decode_failure(tree_frame(1, 127, 2)),
            "blob ref decode failed: tree depth 2 requires total_size >= 128 (TREE_FANOUT^(depth-1)); got 127");
  auto ok = BlobRef::decode(tree_frame(1, 128, 2));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->tree_depth(), 2);
  EXPECT_EQ(*(*ok)->encoding(), Encoding::rs(10, 4));
  std::vector<uint8_t> long_tree = {0xB0, 0xB1, 0xB2, 0xB3, 3};
  long_tree.resize(5 + 1025, 0);
  EXPECT_EQ(decode_failure(long_tree), "blob ref decode failed: tree body 1025 bytes exceeds cap 1024");
  // Bytes after the last field are not examined.
  auto trailing = tree_frame(1, 128, 2);
  trailing.push_back(0xEE);
  EXPECT_TRUE(BlobRef::decode(trailing));
}

// The constructor words the zero-total error differently from the decoder, so the two tests need
// separate strings.
TEST(BlobRef, TreeConstructorAppliesTheDecodersChecks) {
  struct Case {
    uint64_t total;
    uint8_t depth;
    std::string uri;
    std::string message;
  };
  // Depth 0 must fail the range check before depth-1 is used as an exponent. In the last row the
  // 1000-byte uri and 38 bytes of other fields make a body of 1038.
  const Case cases[] = {
      {0, 1, "t", "blob ref decode failed: tree total_size must be > 0; use BlobRef::Small for empty payloads"},
      {144115188075855873ULL, 1, "t",
       "blob ref decode failed: tree total_size 144115188075855873 exceeds cap 144115188075855872"},
      {5, 0, "t", "blob ref decode failed: tree depth 0 out of range 1..=4"},
      {127, 2, "t", "blob ref decode failed: tree depth 2 requires total_size >= 128 (TREE_FANOUT^(depth-1)); got 127"},
      {5, 1, std::string(1000, 'u'), "blob ref decode failed: tree body 1038 bytes exceeds cap 1024"},
  };
  for (const auto& c : cases) {
    auto r = BlobRef::tree(c.uri, Encoding::replicated(), h(1), c.total, c.depth);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  auto t = BlobRef::tree("t", Encoding::replicated(), h(1), 128, 2);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->is_tree() && t->is_chunked());
  EXPECT_EQ(t->version(), 3);
  // hash() is zero for a Tree even though a root hash is set; callers must use tree_root_hash()
  // for that.
  EXPECT_EQ(t->hash(), Hash{});
  EXPECT_EQ(t->tree_root_hash(), h(1));
  auto small = BlobRef::checked_small("s", h(1), 17179869185ULL);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message, "blob ref decode failed: blob size 17179869185 exceeds cap 17179869184");
}

TEST(BlobRef, RoundTripsEveryForm) {
  // The trees respect the minimum for their depth: 2^20 is above 128^2 = 16384, and a total of 1
  // is exactly 128^0. Dereferencing relies on these constructor calls succeeding.
  std::vector<BlobRef> refs = {
      BlobRef::small("mesh://x", h(3), 12345),
      *BlobRef::manifest(chunks({4194304, 4194304, 17}), "file:m"),
      *BlobRef::tree("mesh://t", Encoding::rs(4, 2), h(5), 1u << 20, 3),
      *BlobRef::tree("", Encoding::replicated(), h(6), 1, 1),
  };
  for (const auto& r : refs) {
    auto back = BlobRef::decode(r.encode());
    ASSERT_TRUE(back && *back) << r.uri();
    EXPECT_EQ(**back, r);
  }
}

TEST(BlobRef, AccessorsAndVerify) {
  auto data = bytes_of("hello");
  auto ref = BlobRef::small("u", hash::blake3(data), 5);
  EXPECT_EQ(ref.version(), 1);
  EXPECT_FALSE(ref.is_chunked());
  EXPECT_EQ(ref.tree_depth(), 0);
  EXPECT_FALSE(ref.encoding());
  EXPECT_TRUE(ref.verify(data));
  // One flipped bit keeps the length at 5, so the failure must come from the hash.
  data[0] ^= 1;
  auto bad = ref.verify(data);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, BlobErrorKind::HashMismatch);
  EXPECT_EQ(bad.error().message, "blob hash mismatch (expected " + hash_hex(ref.hash()) + ", got " +
                                     hash_hex(hash::blake3(data)) + ")");
  // Chunked forms have no whole-payload hash to compare, so verify returns an error for them
  // whatever the data is.
  auto m = *BlobRef::manifest(chunks({1}), "m");
  EXPECT_EQ(m.verify(data).error().message,
            "blob ref decode failed: verify is undefined on a Manifest variant; verify chunks individually");
  auto t = *BlobRef::tree("t", Encoding::replicated(), h(1), 1, 1);
  EXPECT_EQ(t.verify(data).error().message,
            "blob ref decode failed: verify is undefined on a Tree variant; verify chunks individually via tree walk");
}

TEST(BlobError, Texts) {
  EXPECT_EQ(adapter_not_registered("demo").message, "blob adapter \"demo\" not registered");
  EXPECT_EQ(cancelled().message, "blob fetch cancelled");
  EXPECT_EQ(adapter_not_configured().message,
            "blob adapter not configured: channel's RedexFileConfig has no blob_adapter_id");
  EXPECT_EQ(unauthorized("x").message, "blob op unauthorized: x");
  // The arguments after the hash are the start, the exclusive end and the number of bytes
  // returned.
  EXPECT_EQ(chunk_too_short(Hash{}, 1, 2, 0).message,
            "blob chunk " + std::string(64, '0') + " too short: requested bytes [1, 2); backend returned 0 bytes");
}

}  // namespace
}  // namespace orv::blob
