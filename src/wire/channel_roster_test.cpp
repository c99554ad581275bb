/*
 * Exercises the roster through its public calls, first one behaviour at a time on a single thread,
 * then with several threads at once. The single-threaded cases fix the fan-out order, the moves
 * between places, the clean-up of empty entries and the rebuild from saved memberships. The
 * threaded ones check what must hold under any interleaving: no peer twice in one place or in two,
 * and no join lost.
 */
#include "wire/channel_roster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace orv::wire {
namespace {

// Dereferences the parse result unchecked, so pass only valid channel names.
ChannelName ch(std::string_view s) { return *ChannelName::parse(s); }

// Direct members come out of an unordered set, so comparisons need a fixed order first.
std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Where a peer sits on a channel: 0 nowhere, 1 direct, 2+ number of groups holding it + 1.
int places(const ChannelMembers& m, uint64_t peer) {
  // Adds up the peer's occurrences in the direct list and in every group list: one membership of
  // either kind gives 1, and more than 1 means it sits in two places.
  int n = 0;
  auto d = m.direct_members();
  n += int(std::count(d.begin(), d.end(), peer));
  for (auto& [g, list] : m.groups_snapshot()) n += int(std::count(list.begin(), list.end(), peer));
  return n;
}

TEST(WireChannelRoster, FanOutDirectThenOnePickPerGroup) {
  ChannelRoster r;
  auto c = ch("news");
  r.add(c, 1, std::nullopt);
  r.add(c, 2, std::nullopt);
  r.add(c, 3, "g");
  r.add(c, 4, "g");
  std::vector<uint64_t> picks;
  for (int i = 0; i < 3; ++i) {
    auto s = r.subscribers_of(c);
    ASSERT_EQ(s.size(), 3u);
    // The direct members fill the first two slots in no fixed order; the group's pick is always
    // behind them.
    EXPECT_EQ(sorted({s[0], s[1]}), (std::vector<uint64_t>{1, 2}));
    picks.push_back(s[2]);
  }
  // The group's counter runs 0, 1, 2 over the list {3, 4}, so the third publish wraps round to 3.
  EXPECT_EQ(picks, (std::vector<uint64_t>{3, 4, 3}));
  EXPECT_TRUE(r.subscribers_of(ch("nothing")).empty());
}

TEST(WireChannelRoster, MovingBetweenGroupsAndDirect) {
  ChannelRoster r;
  auto c = ch("c");
  r.add(c, 1, "g");
  r.add(c, 1, "h");  // moves; g disappears with its last member
  // The same handle is used for the rest of the test, which works because moves change the members
  // object in place rather than replace it.
  auto m = r.get(c);
  ASSERT_TRUE(m);
  auto groups = m->groups_snapshot();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].first, "h");
  EXPECT_EQ(places(*m, 1), 1);
  r.add(c, 1, std::nullopt);  // group to direct
  EXPECT_EQ(m->direct_members(), std::vector<uint64_t>{1});
  EXPECT_TRUE(m->groups_snapshot().empty());
  r.add(c, 1, "g");  // direct to group
  EXPECT_TRUE(m->direct_members().empty());
  EXPECT_EQ(places(*m, 1), 1);
  // The early return for a peer already in the wanted group is what keeps the list at one entry.
  r.add(c, 1, "g");  // again: unchanged
  EXPECT_EQ(m->groups_snapshot()[0].second, std::vector<uint64_t>{1});
}

TEST(WireChannelRoster, RemovingFromAGroupMovesTheLastMemberIn) {
  ChannelRoster r;
  auto c = ch("c");
  for (uint64_t p : {3, 4, 5}) r.add(c, p, "g");
  r.remove(c, 3);
  // Starting from {3, 4, 5}, the last member 5 takes the slot of 3, so the order is 5, 4 and not
  // 4, 5. The exact order matters here, hence no sorting.
  EXPECT_EQ(r.get(c)->groups_snapshot()[0].second, (std::vector<uint64_t>{5, 4}));
}

TEST(WireChannelRoster, EmptyEntriesDisappear) {
  ChannelRoster r;
  auto a = ch("a"), b = ch("b");
  r.add(a, 1, std::nullopt);
  r.add(b, 1, "g");
  r.add(a, 2, std::nullopt);
  ASSERT_TRUE(r.channels_of(1));
  EXPECT_EQ(r.channels_of(1)->size(), 2u);
  r.remove(a, 1);
  // Peer 2 is still on the channel, so the entry has to survive the first leave.
  EXPECT_TRUE(r.get(a));
  r.remove(a, 2);
  EXPECT_FALSE(r.get(a));
  // Channel a was peer 2's only one, so its channel set goes together with the channel.
  EXPECT_FALSE(r.channels_of(2));
  r.remove(b, 1);
  EXPECT_FALSE(r.get(b));
  EXPECT_FALSE(r.channels_of(1));
  EXPECT_EQ(r.channel_count(), 0u);
  EXPECT_EQ(r.peer_count(), 0u);
  // Neither the peer nor the channel has an entry by now; a leave looks both up without creating
  // them.
  r.remove(b, 77);  // never there: nothing happens
}

TEST(WireChannelRoster, RemovePeerLeavesEveryChannel) {
  ChannelRoster r;
  r.add(ch("a"), 1, std::nullopt);
  r.add(ch("b"), 1, "g");
  r.add(ch("b"), 2, std::nullopt);
  auto gone = r.remove_peer(1);
  std::set<std::string> names;
  for (auto& n : gone) names.insert(std::string(n.str()));
  EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
  // Peer 1 was the only member of a, so a disappears, while b stays for peer 2.
  EXPECT_FALSE(r.get(ch("a")));
  EXPECT_EQ(r.subscribers_of(ch("b")), std::vector<uint64_t>{2});
  // The first call took the peer's set away, so there is nothing left to report.
  EXPECT_TRUE(r.remove_peer(1).empty());
}

// What a peer is on, direct or in which group, read before it is taken off
// everywhere, puts the same roster back when added again.
TEST(WireChannelRoster, MembershipsOfAPeerPutTheSameRosterBack) {
  ChannelRoster r;
  r.add(ch("a"), 1, std::nullopt);
  r.add(ch("b"), 1, "g");
  r.add(ch("b"), 2, "g");
  r.add(ch("c"), 2, std::nullopt);
  auto kept = r.memberships_of(1);
  // The channels come from an unordered set, so they are sorted by name before being checked by
  // index.
  std::sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.first.str() < y.first.str(); });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].first.str(), "a");
  EXPECT_EQ(kept[0].second, std::nullopt);
  EXPECT_EQ(kept[1].first.str(), "b");
  EXPECT_EQ(kept[1].second, std::optional<std::string>("g"));
  EXPECT_TRUE(r.memberships_of(3).empty());
  r.remove_peer(1);
  // `kept` holds copies, which is why it can still be replayed after the peer has been taken off
  // everywhere.
  for (auto& [c, g] : kept) r.add(c, 1, g);
  EXPECT_EQ(r.subscribers_of(ch("a")), std::vector<uint64_t>{1});
  auto groups = r.get(ch("b"))->groups_snapshot();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].first, "g");
  // Peer 1 comes back at the end of the list, behind peer 2, so membership is compared without
  // regard to order.
  EXPECT_EQ(sorted(groups[0].second), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(r.get(ch("b"))->direct_members().empty());
}

TEST(WireChannelRoster, LargeFanOutStaysDuplicateFree) {
  ChannelRoster r;
  auto c = ch("big");
  // 40 direct members are already more than 31, so the first group pick is checked by scanning and
  // the other 19 through the hash set. Both ways of finding duplicates run in this test.
  for (uint64_t p = 0; p < 40; ++p) r.add(c, p, std::nullopt);
  // One member per group, with ids 100 to 119 that do not overlap 0 to 39, so all 60 must be
  // listed.
  for (uint64_t g = 0; g < 20; ++g) r.add(c, 100 + g, "g" + std::to_string(g));
  auto s = r.subscribers_of(c);
  EXPECT_EQ(s.size(), 60u);
  EXPECT_EQ(std::set<uint64_t>(s.begin(), s.end()).size(), 60u);
}

TEST(WireChannelRoster, ParallelStressKeepsInvariants) {
  ChannelRoster r;
  std::vector<ChannelName> chans = {ch("s0"), ch("s1"), ch("s2")};
  const std::vector<std::optional<std::string>> groups = {std::nullopt, "g", "h", "k"};
  std::vector<std::thread> threads;
  // Atomic because any of the threads may set it; it is turned into a test result after they have
  // joined.
  std::atomic<bool> bad{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread starts from its own fixed seed, so the operations repeat from run to run and
      // only the interleaving varies.
      uint64_t x = uint64_t(t) * 7919 + 1;
      for (int i = 0; i < 4000; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // Works on shifted values because the low bits of a generator modulo 2^64 repeat after
        // short periods. Twelve peers on three channels make the threads collide often.
        uint64_t peer = (x >> 33) % 12;
        auto& c = chans[(x >> 20) % chans.size()];
        // Two of the five cases join, so channels keep filling up against the leaves.
        switch ((x >> 40) % 5) {
          case 0:
          case 1:
            r.add(c, peer, groups[(x >> 45) % groups.size()]);
            break;
          case 2:
            r.remove(c, peer);
            break;
          case 3:
            // Only one in eight of these draws removes a peer everywhere, otherwise the roster
            // would be nearly empty much of the time.
            if ((x >> 50) % 8 == 0) r.remove_peer(peer);
            break;
          case 4: {
            auto s = r.subscribers_of(c);
            // The set is smaller than the list exactly when some peer was listed twice.
            if (std::set<uint64_t>(s.begin(), s.end()).size() != s.size()) bad = true;
            break;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad.load());
  for (auto& c : chans) {
    auto m = r.get(c);
    // A channel whose last member left has no entry, which is a valid end state.
    if (!m) continue;
    for (uint64_t p = 0; p < 12; ++p) {
      EXPECT_LE(places(*m, p), 1);
      for (auto& [g, list] : m->groups_snapshot()) EXPECT_LE(std::count(list.begin(), list.end(), p), 1);
    }
  }
}

// One thread keeps joining and leaving channel a while another joins b and
// checks that the peer's channel set shows b: a join must never land in a
// peer set that a concurrent leave is dropping from by_peer.
TEST(WireChannelRoster, JoinIsNeverLostToAConcurrentLastLeave) {
  ChannelRoster r;
  const auto a = ch("a"), b = ch("b");
  constexpr uint64_t kPeer = 7;
  std::atomic<bool> stop{false};
  // Each round makes a the peer's last channel or not, depending on timing, so the peer's set is
  // dropped and recreated over and over.
  std::thread churn([&] {
    while (!stop.load()) {
      r.add(a, kPeer, std::nullopt);
      r.remove(a, kPeer);
    }
  });
  int lost = 0;
  // Ends at the first lost join; 20000 rounds give the two threads many chances to meet at the
  // critical moment.
  for (int i = 0; i < 20000 && lost == 0; ++i) {
    r.add(b, kPeer, std::nullopt);
    auto set = r.channels_of(kPeer);
    // Only this thread touches b, so right after its own join b must be there whatever the other
    // thread does.
    if (!set || !set->contains(b)) ++lost;
    r.remove(b, kPeer);
  }
  // Must come before the join, as the other thread loops until it sees the flag.
  stop = true;
  churn.join();
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace orv::wire
