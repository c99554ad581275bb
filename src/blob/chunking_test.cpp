/*
 * Checks the chunk cutting code against three kinds of expectation: literal values, the output of
 * a Python reference script, and its own whole-buffer cuts. cut_all applies cut_point repeatedly
 * to one buffer, and its lengths are compared with the literals and with reference_cuts. They then
 * become the expected result for cut_streaming, which feeds the same bytes to a cutter in pieces.
 */
#include "blob/chunking.h"

#include <gtest/gtest.h>

#include <sstream>

#include "blob/test_support.h"

namespace orv::blob {
namespace {

// Relies on cut_point returning 1 to data.size() for non-empty data: zero would loop forever, and
// more would make subspan undefined.
std::vector<size_t> cut_all(const CdcParams& p, std::span<const uint8_t> data) {
  std::vector<size_t> out;
  while (!data.empty()) {
    size_t n = p.cut_point(data);
    out.push_back(n);
    data = data.subspan(n);
  }
  return out;
}

// Chunk lengths from a cutter fed the given piece sizes in turn (cycled).
std::vector<size_t> cut_streaming(Cutter& cutter, std::span<const uint8_t> data, const std::vector<size_t>& pieces) {
  std::vector<size_t> out;
  size_t i = 0;
  while (!data.empty()) {
    // Sizes may be 0, which hands the cutter an empty piece, but a list of only zeros would never
    // finish.
    size_t n = std::min(pieces[i++ % pieces.size()], data.size());
    std::span<const uint8_t> piece = data.first(n);
    // The data moves on before the cutter runs, so next() is called until it returns nothing: one
    // piece can complete several chunks, and stopping early would lose the rest of it.
    data = data.subspan(n);
    while (auto c = cutter.next(piece)) out.push_back(c->size());
  }
  while (auto c = cutter.flush()) out.push_back(c->size());
  return out;
}

std::vector<size_t> reference_cuts(uint32_t mn, uint32_t avg, uint32_t mx, std::span<const uint8_t> data) {
  orv::testing::TempDir dir;
  testing::write_file(dir / "data", data);
  std::string out = testing::run("/usr/bin/python3 " ORV_BLOB_TESTDATA "/fastcdc_reference.py " + std::to_string(mn) +
                                 " " + std::to_string(avg) + " " + std::to_string(mx) + " '" +
                                 (dir / "data").string() + "'");
  std::vector<size_t> cuts;
  std::istringstream in(out);
  // Reads whitespace-separated lengths and stops at the first token that is not a number, so a
  // script that prints none yields an empty list.
  for (size_t n; in >> n;) cuts.push_back(n);
  return cuts;
}

TEST(FastCdc, GearComesFromMd5) {
  const auto& g = fastcdc_gear();
  EXPECT_EQ(g[0], 0x3b5d3c7d207e37dcULL);
  EXPECT_EQ(g[1], 0x784d68ba91123086ULL);
  EXPECT_EQ(g[2], 0xcd52880f882e7298ULL);
  EXPECT_EQ(g[3], 0xeacf8e4e19fdcca7ULL);
}

TEST(FastCdc, ProductionMasks) {
  auto p = CdcParams::create(1048576, 4194304, 16777216);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mask_s(), 0x0000d93777577000ULL);
  EXPECT_EQ(p->mask_l(), 0x0000d91747537000ULL);
  // The average is 2^22, and level 2 normalisation puts two bits more in one mask and two fewer in
  // the other: 24 and 20.
  EXPECT_EQ(__builtin_popcountll(p->mask_s()), 24);
  EXPECT_EQ(__builtin_popcountll(p->mask_l()), 20);
}

TEST(FastCdc, Validation) {
  struct Case {
    uint32_t mn, avg, mx;
    const char* message;
  };
  // A null message marks accepted parameters. The row 64, 64, 1024 breaks the ordering too, but
  // expects the avg range message because ranges are checked first.
  const Case cases[] = {
      {64, 256, 1024, nullptr},
      {1048576, 4194304, 16777216, nullptr},
      {63, 256, 1024, "blob backend error: CDC params: min 63 outside [64, 1048576]"},
      {64, 255, 1024, "blob backend error: CDC params: avg 255 outside [256, 4194304]"},
      {64, 256, 16777217, "blob backend error: CDC params: max 16777217 outside [1024, 16777216]"},
      {64, 64, 1024, "blob backend error: CDC params: avg 64 outside [256, 4194304]"},
      {512, 256, 1024, "blob backend error: CDC params: must hold min < avg < max; got min=512 avg=256 max=1024"},
  };
  for (const auto& c : cases) {
    auto r = CdcParams::create(c.mn, c.avg, c.mx);
    if (c.message == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // In range but out of order.
  EXPECT_EQ(CdcParams::create(300, 300, 1024).error().message,
            "blob backend error: CDC params: must hold min < avg < max; got min=300 avg=300 max=1024");
}

TEST(FastCdc, SmallParameterVector) {
  auto data = testing::sha256_counter_data(16384);
  auto cuts = cut_all(*CdcParams::create(64, 256, 1024), data);
  // Taking 11 is within bounds: with chunks of at most 1024 bytes, 16384 bytes give at least 16.
  std::vector<size_t> head(cuts.begin(), cuts.begin() + 11);
  EXPECT_EQ(head, (std::vector<size_t>{325, 269, 229, 321, 275, 273, 64, 281, 339, 385, 126}));
  EXPECT_EQ(cuts, reference_cuts(64, 256, 1024, data));
}

TEST(FastCdc, ProductionVector) {
  auto data = testing::sha256_counter_data(32 << 20);
  auto cuts = cut_all(*CdcParams::create(1048576, 4194304, 16777216), data);
  // The seven lengths add up to 33554432, the whole 32 MiB.
  EXPECT_EQ(cuts, (std::vector<size_t>{4487425, 4626871, 4489118, 4880376, 6256383, 4584359, 4229900}));
}

TEST(FastCdc, AgreesWithTheReferenceOnOtherParameters) {
  auto data = testing::random_bytes(300000, 11);
  for (auto [mn, avg, mx] : {std::tuple{64u, 256u, 1024u}, std::tuple{2048u, 8192u, 65536u},
                             std::tuple{1000u, 3000u, 9000u}}) {
    EXPECT_EQ(cut_all(*CdcParams::create(mn, avg, mx), data), reference_cuts(mn, avg, mx, data)) << avg;
  }
}

TEST(FastCdc, EdgeCases) {
  auto p = *CdcParams::create(64, 256, 1024);
  auto data = testing::random_bytes(60, 3);
  // Input shorter than min, here 60 against 64, comes back as one chunk.
  EXPECT_EQ(p.cut_point(data), 60u);
  // All-zero data never matches a mask: every chunk but the last is max.
  std::vector<uint8_t> zeros(5000, 0);
  auto cuts = cut_all(p, zeros);
  EXPECT_EQ(cuts, (std::vector<size_t>{1024, 1024, 1024, 1024, 904}));
}

TEST(Cutters, PieceBoundariesDoNotMoveChunks) {
  auto data = testing::random_bytes(3 << 20, 5);
  const std::vector<std::vector<size_t>> feeds = {{data.size()}, {1}, {0, 7, 0, 4096, 1, 65536, 0, 333333}, {70000}};
  auto p = *CdcParams::create(4096, 16384, 65536);
  std::vector<size_t> want = cut_all(p, data);
  for (const auto& feed : feeds) {
    if (feed == std::vector<size_t>{1} && data.size() > (1 << 20)) {
      // Byte by byte over a shorter prefix keeps the test quick.
      std::span<const uint8_t> prefix(data.data(), 200000);
      // The expected cuts are recomputed for the prefix, since its last chunk ends where the
      // prefix does.
      CdcChunker c1(p);
      EXPECT_EQ(cut_streaming(c1, prefix, feed), cut_all(p, prefix));
      continue;
    }
    // Each feed gets a new chunker, because a cutter keeps buffered bytes between calls.
    CdcChunker c(p);
    EXPECT_EQ(cut_streaming(c, data, feed), want);
  }
  FixedCutter f(1000);
  // The pieces 0, 3 and 999 bring 1002 bytes, so the first chunk is released with 2 left over;
  // flush gives the final 500.
  auto fixed = cut_streaming(f, std::span<const uint8_t>(data).first(2500), {0, 3, 999, 7});
  EXPECT_EQ(fixed, (std::vector<size_t>{1000, 1000, 500}));
}

}  // namespace
}  // namespace orv::blob
