/*
 * Checks the rendered text line by line, by index, so adding, removing or moving a block shifts
 * the expected positions.
 */
#include "blob/metrics.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orv::blob {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(BlobMetrics, SixteenBlocksForAFreshRecord) {
  BlobMetrics m;
  auto text = prometheus_text("demo", m, 0);
  auto l = lines(text);
  // Fifteen blocks have three lines each; the rejection block has two header lines and six
  // samples, giving 53 in all.
  ASSERT_EQ(l.size(), 15u * 3 + 8);
  EXPECT_EQ(l[0], "# HELP duzarirad_blobs_stored_total Successful blob stores.");
  EXPECT_EQ(l[1], "# TYPE duzarirad_blobs_stored_total counter");
  EXPECT_EQ(l[2], "duzarirad_blobs_stored_total{adapter=\"demo\"} 0");
  EXPECT_EQ(l[35], "duzarirad_blob_overflow_rejected_total{adapter=\"demo\",reason=\"no_storage_cap\"} 0");
  EXPECT_EQ(l[40], "duzarirad_blob_overflow_rejected_total{adapter=\"demo\",reason=\"insufficient_disk\"} 0");
  EXPECT_EQ(l.back(), "duzarirad_blob_overflow_disk_ratio{adapter=\"demo\"} 0.000");
  EXPECT_EQ(text.back(), '\n');
}

TEST(BlobMetrics, ValuesAndEscapes) {
  BlobMetrics m;
  m.set(BlobMetrics::kBlobsStored, 3);
  m.set(BlobMetrics::kOverflowActive, 7);
  for (auto [cell, shown] : {std::pair{875ULL, "0.875"}, std::pair{1000ULL, "1.000"}, std::pair{1234ULL, "1.234"}}) {
    m.set(BlobMetrics::kDiskRatioMilli, cell);
    EXPECT_EQ(lines(prometheus_text("a", m, 0)).back(), std::string("duzarirad_blob_overflow_disk_ratio{adapter=\"a\"} ") + shown);
  }
  // The id holds a quote, a backslash followed by the letter n, and a real newline. All three must
  // be escaped while ü passes unchanged; a raw newline would also break the count of 53.
  auto l = lines(prometheus_text("q\"b\\n\nü", m, 4));
  ASSERT_EQ(l.size(), 53u);
  EXPECT_EQ(l[2], "duzarirad_blobs_stored_total{adapter=\"q\\\"b\\\\n\\nü\"} 3");
  EXPECT_EQ(l[14], "duzarirad_blob_gc_pending{adapter=\"q\\\"b\\\\n\\nü\"} 4");
  EXPECT_EQ(l[49], "duzarirad_blob_overflow_active{adapter=\"q\\\"b\\\\n\\nü\"} 1");
}

}  // namespace
}  // namespace orv::blob
