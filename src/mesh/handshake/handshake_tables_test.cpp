// The handshakes' plain tables: the pacing budget, driven by a manual
// clock, and the pending handshakes' inboxes.
#include <gtest/gtest.h>

#include "mesh/handshake/handshake_budget.h"
#include "mesh/handshake/pending_handshakes.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

PeerEndpoint pending_ep(uint16_t port) { return PeerEndpoint::direct(SocketAddr::v4({127, 0, 0, 1}, port)); }

TEST(HandshakeBudget, OneSenderFortyDatagrams) {
  auto clock = std::make_shared<ManualClock>();
  HandshakePacingBudget b(clock);
  const auto src = *SocketAddr::parse("127.0.0.2:4000");
  int ordinary = 0, burst = 0, refused = 0;
  for (int i = 0; i < 40; ++i) {
    switch (b.admit(src)) {
      case Admission::Ordinary: ++ordinary; break;
      case Admission::Burst: ++burst; break;
      case Admission::Refused: ++refused; break;
    }
    clock->advance_ns(20'000'000);  // 40 in 0.8 s
  }
  EXPECT_EQ(ordinary, 5);
  EXPECT_EQ(burst, 32);
  EXPECT_EQ(refused, 3);
}

TEST(HandshakeBudget, ThreeHundredSendersFillEachWindow) {
  auto clock = std::make_shared<ManualClock>();
  HandshakePacingBudget b(clock);
  auto src = [](int i) { return SocketAddr::v4({127, 0, uint8_t(1 + i / 250), uint8_t(i % 250)}, 9000); };
  int admitted = 0;
  for (int i = 0; i < 300; ++i) admitted += b.allow(src(i));
  EXPECT_EQ(admitted, 256);
  // A source the table does not know finds the window's 256 taken too.
  EXPECT_FALSE(b.allow(*SocketAddr::parse("127.0.0.99:1")));
  // Next window: the same 300 keep flooding and take all 256 again.
  clock->advance_ns(1'100'000'000);
  admitted = 0;
  for (int round = 0; round < 20; ++round)
    for (int i = 0; i < 300; ++i) admitted += b.allow(src(i));
  EXPECT_EQ(admitted, 256);
  EXPECT_FALSE(b.allow(*SocketAddr::parse("127.0.0.99:1")));
  // A window later the count starts over.
  clock->advance_ns(1'100'000'000);
  EXPECT_TRUE(b.allow(src(0)));
}

TEST(HandshakeBudget, SweepsForgetIdleSourcesAndEmptyAFullTable) {
  auto clock = std::make_shared<ManualClock>();
  HandshakePacingBudget b(clock);
  const auto a = *SocketAddr::parse("127.0.0.2:1");
  const auto c = *SocketAddr::parse("127.0.0.3:1");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.admit(a), Admission::Ordinary);
  EXPECT_EQ(b.admit(c), Admission::Ordinary);
  // Idle for 1.5 s: `a` keeps its entry with its count reset, so five
  // ordinary admissions again; `c`, idle for 2.5 s at the next sweep, is
  // forgotten.
  clock->advance_ns(1'500'000'000);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.admit(a), Admission::Ordinary);
  EXPECT_EQ(b.admit(a), Admission::Burst);
  EXPECT_EQ(b.tracked(), 2u);
  clock->advance_ns(1'000'000'000);
  (void)b.admit(a);
  EXPECT_EQ(b.tracked(), 1u);
  // 4096 sources in one window fill the table; the next question sweeps,
  // every entry is younger than two windows, and the table is emptied.
  clock->advance_ns(1'100'000'000);
  for (int i = 0; i < 4096; ++i) (void)b.admit(SocketAddr::v4({127, 1, uint8_t(i / 250), uint8_t(i % 250)}, 9000));
  EXPECT_EQ(b.tracked(), 4096u);
  (void)b.admit(c);
  EXPECT_EQ(b.tracked(), 1u);
}

TEST(PendingHandshakes, EightNewestDisplacementAndRelease) {
  PendingHandshakes table;
  auto a = table.register_inbox(pending_ep(1));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(table.deliver(pending_ep(1), wire::SharedBytes::copy_of(std::to_string(i))));
  std::vector<std::string> seen;
  bool closed = false;
  while (auto m = a->try_take(closed)) seen.emplace_back(reinterpret_cast<const char*>(m->data()), m->size());
  EXPECT_EQ(seen, (std::vector<std::string>{"2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_FALSE(table.deliver(pending_ep(2), wire::SharedBytes::copy_of("x")));
  // A second registration displaces the first; the first's release leaves it.
  auto b = table.register_inbox(pending_ep(1));
  EXPECT_TRUE(a->closed());
  table.release(pending_ep(1), a);
  EXPECT_TRUE(table.deliver(pending_ep(1), wire::SharedBytes::copy_of("y")));
  table.release(pending_ep(1), b);
  EXPECT_FALSE(table.deliver(pending_ep(1), wire::SharedBytes::copy_of("z")));
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace orv::mesh
