/*
 * Checks how a sync window is cut from a channel's file: where it starts, how many events the byte
 * budget admits and which requests are refused. Each test appends events from seq 0 on, then
 * compares the seqs of the returned window, or the error's kind and text. The sizes rest on one
 * rule: an event costs its payload plus 12 bytes.
 */
#include "redex/sync_window.h"

#include <gtest/gtest.h>

#include "redex/test_support.h"

namespace orv::redex {
namespace {

using namespace orv::redex::testing;

struct Window : ::testing::Test {
  // Members are destroyed in reverse order, so the manager goes before the runtime that its tasks
  // run on.
  Env env;
  std::unique_ptr<Redex> redex = env.manager(false);
  ChannelId id = derive_redex_channel_id("w");
  std::shared_ptr<RedexFile> f = ok(redex->open_file(name("w"), RedexFileConfig{}));

  SyncRequest req(uint64_t since, uint32_t max_bytes = 0, uint8_t cls = 0) {
    return SyncRequest{id, since, 77, max_bytes, cls, {}};
  }
  std::vector<uint64_t> window_seqs(const SyncWindow& w) {
    std::vector<uint64_t> out;
    for (const auto& [s, p] : w.events) out.push_back(s);
    return out;
  }
};

TEST_F(Window, EmptyWindowAtTheEnd) {
  // The one event has seq 0, so a request from 1 is caught up: that gives an empty window, not an
  // error.
  ASSERT_TRUE(f->append(b("a")));
  auto w = f->read_sync_window(req(1), id);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->events.empty());
  EXPECT_EQ(w->start_seq, 1u);
  EXPECT_EQ(w->request_id, 77u);
}

TEST_F(Window, TheBudgetCutsAfterTheFirstEvent) {
  // Two events cost 1224 of the 1300 bytes; a third would make 1836.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f->append(std::vector<uint8_t>(600, 1)));
  EXPECT_EQ(window_seqs(*f->read_sync_window(req(0, 1300), id)), range(0, 2));  // 612 + 612
  auto g = ok(redex->open_file(name("big"), RedexFileConfig{}));
  ASSERT_TRUE(g->append(std::vector<uint8_t>(10000, 1)));
  ASSERT_TRUE(g->append(b("small")));
  EXPECT_EQ(window_seqs(*g->read_sync_window(req(0, 1000), id)), range(0, 1));  // the first always goes
}

TEST_F(Window, BudgetsByClass) {
  // 4 MiB for class 1; the default (and ceiling) 64 MiB otherwise.
  std::vector<uint8_t> mib(1 << 20, 1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f->append(mib));
  // An event costs 1 MiB plus 12 bytes here, so four would overrun 4 MiB by 48 bytes and three
  // fit.
  EXPECT_EQ(window_seqs(*f->read_sync_window(req(0, 0, 1), id)), range(0, 3));
  EXPECT_EQ(window_seqs(*f->read_sync_window(req(0, 0, 0), id)), range(0, 5));
  EXPECT_EQ(window_seqs(*f->read_sync_window(req(0, 100000000, 0), id)), range(0, 5));
  EXPECT_EQ(window_seqs(*f->read_sync_window(req(0, 1000, 2), id)), range(0, 1));
}

TEST_F(Window, TheHardCeilingOfOneEvent) {
  auto g = ok(redex->open_file(name("ceiling"), RedexFileConfig{}));
  ASSERT_TRUE(g->append(std::vector<uint8_t>(64 * 1024 * 1024 - 12, 1)));  // cost exactly 64 MiB
  ASSERT_TRUE(g->append(std::vector<uint8_t>(64 * 1024 * 1024 - 11, 2)));  // one byte over
  // Seq 0 uses up the whole budget, so the window stops before the oversized event without an
  // error. That event fails the read only when it comes first, as in the request from 1.
  EXPECT_EQ(window_seqs(*g->read_sync_window(req(0), id)), range(0, 1));
  auto over = g->read_sync_window(req(1), id);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "event at seq 1 exceeds hard ceiling (67108865 bytes > 67108864)");
  EXPECT_EQ(over.error().kind, 2);
}

TEST_F(Window, StartsAtTheFirstRetainedEvent) {
  RedexFileConfig c;
  c.retention_max_events = 2;
  auto g = ok(redex->open_file(name("retained"), c));
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(g->append(b("x")));
  g->enforce_retention();
  // Retention left seqs 10 and 11, so a request from 4 is moved up to 10.
  auto w = g->read_sync_window(req(4), id);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->start_seq, 10u);
  EXPECT_EQ(w->first_retained_seq, 10u);

  RedexFileConfig none;
  none.retention_max_bytes = 1;
  auto h = ok(redex->open_file(name("nothing"), none));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(h->append(b("x")));
  h->enforce_retention();
  // With nothing retained there is no event to move up to, so the read fails.
  auto e = h->read_sync_window(req(5), id);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "since_seq 5 below first retained event");
  EXPECT_EQ(e.error().kind, 2);
  EXPECT_EQ(e.error().first_retained_seq, 0u);
}

TEST_F(Window, AnotherChannelsIdIsRefused) {
  ChannelId other{};
  auto e = f->read_sync_window(SyncRequest{other, 99, 1, 0, 0, {}}, id);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, 4);
  EXPECT_EQ(e.error().message.rfind("channel mismatch: request ChannelId([0, 0, ", 0), 0u);
  EXPECT_NE(e.error().message.find(" vs expected " + channel_id_debug(id)), std::string::npos);
}

}  // namespace
}  // namespace orv::redex
