/*
 * Compares the rendered Prometheus text with fully written-out expectations and checks how the map
 * hands out records. Tests fill records obtained by name and then render the map. The expected
 * text is built from a lag part and a helper that repeats the counter headers around sample lines
 * supplied by the test, so a change in wording, order or escaping fails the comparison.
 */
#include "redex/replication_metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::redex {
namespace {

// These lines are expected even with no channel or no lag value, since headers do not depend on
// rows.
constexpr std::string_view kLagHeader =
    "# HELP duzarirad_replication_lag_seconds Replica's tail_seq lag behind leader, per role.\n"
    "# TYPE duzarirad_replication_lag_seconds gauge\n";

// The seven counter families' header lines, each followed by `samples(name)`.
template <class F>
std::string counters(F samples) {
  // The order matters, as the result is compared as one string: it has to follow the order in
  // which the implementation lists its counters.
  const std::pair<std::string_view, std::string_view> families[] = {
      {"duzarirad_replication_sync_bytes_total", "Cumulative bytes shipped via SYNC_RESPONSE."},
      {"duzarirad_leader_changes_total", "Number of leader elections completed."},
      {"duzarirad_replication_under_capacity_total", "Times the channel hit UnderCapacity policy."},
      {"duzarirad_replication_skip_ahead_total", "Times a replica skipped instead of replaying a large gap."},
      {"duzarirad_replication_election_thrash_total",
       "Elections triggered within 30 s of the previous one (saturation indicator)."},
      {"duzarirad_replication_witness_withdrawals_total",
       "Times a peer replica issued a witness Zivo::withdraw_chain for a deposed leader's tag."},
      {"duzarirad_replication_announce_divergence_total",
       "Times a coordinator transitioned to Idle but its mesh-side withdraw_chain call failed; non-zero values "
       "mean the mesh may still advertise this node as a chain holder."},
  };
  std::string out;
  for (const auto& [name, help] : families) {
    out += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
    out += "# TYPE " + std::string(name) + " counter\n";
    out += samples(std::string(name));
  }
  return out;
}

TEST(ReplicationMetrics, NoChannelGivesHeadersOnly) {
  ReplicationMetricsMap map;
  EXPECT_EQ(map.prometheus_text(), std::string(kLagHeader) + counters([](const std::string&) { return ""; }));
}

TEST(ReplicationMetrics, LagFormatting) {
  // One microsecond is the smallest step that six decimals can show, and 0 has to come out as "0",
  // not as an empty string.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {1'500'000, "1.5"}, {0, "0"}, {2'000'000, "2"}, {1, "0.000001"}, {1'234'567'891, "1234.567891"},
  };
  for (const auto& [us, text] : cases) EXPECT_EQ(format_lag_seconds(double(us) / 1e6), text) << us;
}

TEST(ReplicationMetrics, RowsSortedEscapedAndCounted) {
  ReplicationMetricsMap map;
  auto b = map.record_for("b");
  auto ax = map.record_for("a/x");
  auto a = map.record_for("a");
  // Holds a quote, a line feed, a backslash and a carriage return; the expected label below has
  // each as a backslash pair, so no raw line break splits a sample.
  auto odd = map.record_for("q\"\n\\\r");
  // Compares pointers, so an equal but separate record would fail.
  EXPECT_EQ(map.record_for("a"), a) << "a second open shares the record";
  a->lag_leader_us = 1'500'000;
  // An explicit 0 produces a sample, while a lag field left alone, like both of a/x, produces no
  // line.
  a->lag_replica_us = 0;
  b->lag_replica_us = 1'234'567'891;
  ax->sync_bytes_total = 101;
  ReplicationMetrics::add(b->announce_divergence_total, 3);

  std::string expected(kLagHeader);
  expected +=
      "duzarirad_replication_lag_seconds{channel=\"a\",role=\"leader\"} 1.5\n"
      "duzarirad_replication_lag_seconds{channel=\"a\",role=\"replica\"} 0\n"
      "duzarirad_replication_lag_seconds{channel=\"b\",role=\"replica\"} 1234.567891\n";
  expected += counters([](const std::string& name) {
    auto value = [&](std::string_view channel) -> std::string {
      if (name == "duzarirad_replication_sync_bytes_total" && channel == "a/x") return "101";
      if (name == "duzarirad_replication_announce_divergence_total" && channel == "b") return "3";
      return "0";
    };
    // "a" sorts before "a/x" as its prefix, and both before "b". Every channel has a line in every
    // counter family, zeros included.
    return name + "{channel=\"a\"} " + value("a") + "\n" + name + "{channel=\"a/x\"} " + value("a/x") + "\n" + name +
           "{channel=\"b\"} " + value("b") + "\n" + name + "{channel=\"q\\\"\\n\\\\\\r\"} 0\n";
  });
  EXPECT_EQ(map.prometheus_text(), expected);
}

TEST(ReplicationMetrics, ChannelsPastTheLimitShareOverflow) {
  ReplicationMetricsMap map;
  // Fills the map to exactly its limit, so the next unknown name is the first to overflow.
  for (int i = 0; i < 1024; ++i) map.record_for("c" + std::to_string(i));
  auto over1 = map.record_for("late-1");
  auto over2 = map.record_for("late-2");
  EXPECT_EQ(over1, over2);
  // 1024 named records and the overflow record; the two late names leave no entry of their own.
  EXPECT_EQ(map.size(), 1025u);
  EXPECT_NE(map.record_for("c7"), over1) << "an existing name keeps its own record";
  const std::string text = map.prometheus_text();
  // The overflow record is rendered like any channel, under its own label, and the late names do
  // not appear in the text.
  EXPECT_NE(text.find("{channel=\"__overflow__\"} 0\n"), std::string::npos);
  EXPECT_EQ(text.find("late-1"), std::string::npos);
}

}  // namespace
}  // namespace orv::redex
