/*
 * Runs OrgRouteTable against a scripted resolver and checks what it publishes, what it leaves
 * pending and when it signals. A test fills the resolver's expiry map, attaches an epoch and calls
 * apply; a key in that map resolves to one member, any other key to nobody. Races are staged on a
 * single thread by a hook that runs while a batch is being prepared, except in the last test,
 * which uses real reader threads.
 */
#include "mesh/org/org_route_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orv::mesh {
namespace {

using org::ApplyOutcome;
using org::RouteUpdate;

// Puts n in bytes 1 and 2, high byte first, so rows sort by n and more than 256 of them stay
// distinct: row(300) has 1 and 44 there. The capability is the first byte of the hash that
// keys_with_capability compares.
OrgAudienceRow row(uint16_t n, uint8_t capability = 0) {
  OrgAudienceRow r{};
  r[0] = 1;
  r[1] = uint8_t(n >> 8);
  r[2] = uint8_t(n);
  r[65] = capability;
  return r;
}

class FakeCommitter final : public OrgRouteCommitter {
 public:
  explicit FakeCommitter(bool ok) : ok_(ok) {}
  // Skips the store on failure, so a failed commit leaves the slots as apply's first phase made
  // them.
  bool run(const std::function<void()>& store) override {
    if (ok_) store();
    return ok_;
  }

 private:
  bool ok_;
};

class FakeResolver final : public OrgRouteResolver {
 public:
  Batch prepare(const std::vector<std::pair<OrgAudienceRow, uint64_t>>& work) override {
    batches.push_back({});
    Batch b;
    for (const auto& [key, version] : work) {
      batches.back().push_back(key);
      PreparedRoute p{key, version, nullptr, nullptr};
      if (auto it = expiry.find(key); it != expiry.end()) {
        auto r = std::make_shared<OrgRoute>();
        r->key = key;
        r->members.push_back(org::MemberRecord{});
        r->expires_at = it->second;
        p.record = r;
      }
      b.routes.push_back(p);
    }
    // The hook is taken out before it runs, so a nested apply inside it does not run it again. By
    // now the batch carries the old versions, and the table's mutex is free, so the hook may call
    // back into the table.
    if (during_prepare) std::exchange(during_prepare, nullptr)();
    return b;
  }
  std::unique_ptr<OrgRouteCommitter> commit(const std::vector<std::pair<OrgAudienceRow, uint64_t>>&,
                                            const Batch&) override {
    // No committer at all is a refusal; commit_ok set to false hands one out whose run fails,
    // which takes the other error path in apply.
    if (refuse) return nullptr;
    return std::make_unique<FakeCommitter>(commit_ok);
  }
  uint8_t refusal() override { return verdict; }

  std::map<OrgAudienceRow, uint64_t, org::OrgAudienceRowLess> expiry;
  std::vector<std::vector<OrgAudienceRow>> batches;
  bool refuse = false;
  bool commit_ok = true;
  uint8_t verdict = kRefusalRequeueWake;
  std::function<void()> during_prepare;
};

class OrgRouteTableTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<org::WakeHub> hub = std::make_shared<org::WakeHub>();
  std::shared_ptr<org::ChangeSignal> changed = std::make_shared<org::ChangeSignal>(hub);
  std::shared_ptr<OrgRouteStats> stats = std::make_shared<OrgRouteStats>();
  OrgRouteTable table{resolver, changed, stats};

  org::OrgRouteKeySet rows(uint16_t n) {
    org::OrgRouteKeySet out;
    for (uint16_t i = 0; i < n; ++i) {
      out.insert(row(i));
      // Makes the row resolvable as well, so row(5) expires at 1005.
      resolver->expiry[row(i)] = 1000 + i;
    }
    return out;
  }
};

TEST_F(OrgRouteTableTest, BatchesOf64ResumeAfterTheCursorAndWrap) {
  table.attach(1);
  // The first call takes 64 of 150 and leaves 86, the second leaves 22, and the third empties
  // pending.
  EXPECT_EQ(table.apply(1, RouteUpdate{RouteUpdate::Kind::Changed, rows(150), false}), ApplyOutcome::Pending);
  EXPECT_EQ(table.apply(1, RouteUpdate{RouteUpdate::Kind::None, {}, true}), ApplyOutcome::Pending);
  EXPECT_EQ(table.apply(1, RouteUpdate{RouteUpdate::Kind::None, {}, true}), ApplyOutcome::Applied);
  ASSERT_EQ(resolver->batches.size(), 3u);
  EXPECT_EQ(resolver->batches[0].size(), 64u);
  EXPECT_EQ(resolver->batches[1].size(), 64u);
  EXPECT_EQ(resolver->batches[2].size(), 22u);
  EXPECT_EQ(resolver->batches[0].front(), row(0));
  EXPECT_EQ(resolver->batches[1].front(), row(64));
  EXPECT_EQ(resolver->batches[2].back(), row(149));
  EXPECT_EQ(stats->published.load(), 150u);
  // The next batch wraps round to the smallest key.
  EXPECT_EQ(table.apply(1, RouteUpdate{RouteUpdate::Kind::Changed, {row(3), row(149)}, false}),
            ApplyOutcome::Applied);
  EXPECT_EQ(resolver->batches[3], (std::vector<OrgAudienceRow>{row(3), row(149)}));
  ASSERT_NE(table.route(row(5)), nullptr);
  EXPECT_EQ(table.route(row(5))->expires_at, 1005u);
}

TEST_F(OrgRouteTableTest, AnOldEpochIsStaleAfterANewerAttach) {
  table.attach(1);
  table.attach(2);
  // Uses up any earlier signal, so the one seen below comes from the stale apply.
  changed->take();
  EXPECT_EQ(table.apply(1, RouteUpdate{RouteUpdate::Kind::Changed, rows(2), false}), ApplyOutcome::Failed);
  EXPECT_EQ(stats->stale_calls.load(), 1u);
  EXPECT_TRUE(changed->take());
  table.detach(1);
  EXPECT_EQ(table.current_epoch(), 2u);
  table.detach(2);
  EXPECT_EQ(table.current_epoch(), std::nullopt);
}

TEST_F(OrgRouteTableTest, AnEpochThatChangesWhileResolvingIsStale) {
  table.attach(1);
  // The epoch is still right when apply begins and wrong when it comes to store, so the second
  // check has to catch it.
  resolver->during_prepare = [&] { table.attach(2); };
  EXPECT_EQ(table.apply(1, RouteUpdate{RouteUpdate::Kind::Changed, rows(2), false}), ApplyOutcome::Failed);
  EXPECT_EQ(stats->stale_calls.load(), 1u);
  EXPECT_EQ(table.route(row(0)), nullptr);
}

TEST_F(OrgRouteTableTest, ExpiryAtOrBeforeNowAndNextExpiryIgnoresTheMaximum) {
  table.attach(1);
  resolver->expiry = {{row(0), 100}, {row(1), 101}, {row(2), UINT64_MAX}};
  table.apply(1, RouteUpdate{RouteUpdate::Kind::Changed, {row(0), row(1), row(2)}, false});
  EXPECT_EQ(table.next_expiry(), 100u);
  EXPECT_EQ(table.expire(99), 0u);
  EXPECT_EQ(table.expire(100), 1u);
  EXPECT_EQ(table.route(row(0)), nullptr);
  EXPECT_NE(table.route(row(1)), nullptr);
  EXPECT_EQ(table.next_expiry(), 101u);
  EXPECT_EQ(table.pending_count(), 1u);
  // The first apply emptied slots that held nothing, so just the expired route counts.
  EXPECT_EQ(stats->slots_invalidated.load(), 1u);
  table.expire(101);
  EXPECT_EQ(table.next_expiry(), std::nullopt);  // only the 2^64-1 route is left
}

TEST_F(OrgRouteTableTest, RefusedBatchesFollowTheVerdict) {
  struct Case {
    uint8_t verdict;
    size_t pending_after;
    bool woken;
  };
  for (const Case c : {Case{kRefusalRequeueWake, 3, true}, Case{kRefusalRequeueQuiet, 3, false},
                       Case{kRefusalDrop, 0, false}}) {
    // A signal and a table of its own for each case; attaching to an empty table raises nothing,
    // so take shows the verdict's effect alone.
    auto r = std::make_shared<FakeResolver>();
    auto signal = std::make_shared<org::ChangeSignal>(hub);
    OrgRouteTable t(r, signal, std::make_shared<OrgRouteStats>());
    t.attach(1);
    r->refuse = true;
    r->verdict = c.verdict;
    EXPECT_EQ(t.apply(1, RouteUpdate{RouteUpdate::Kind::Changed, {row(0), row(1), row(2)}, false}),
              ApplyOutcome::Failed);
    EXPECT_EQ(t.pending_count(), c.pending_after) << int(c.verdict);
    EXPECT_EQ(signal->take(), c.woken) << int(c.verdict);
  }
}

TEST_F(OrgRouteTableTest, AFailedCommitRequeuesAndCounts) {
  table.attach(1);
  resolver->commit_ok = false;
  EXPECT_EQ(table.apply(1, RouteUpdate{RouteUpdate::Kind::Changed, rows(3), false}), ApplyOutcome::Failed);
  EXPECT_EQ(stats->failed_commits.load(), 1u);
  // All three keys had left pending with the batch and are back because their versions did not
  // change.
  EXPECT_EQ(table.pending_count(), 3u);
  EXPECT_EQ(table.route(row(0)), nullptr);
  resolver->commit_ok = true;
  EXPECT_EQ(table.apply(1, RouteUpdate{RouteUpdate::Kind::None, {}, true}), ApplyOutcome::Applied);
  EXPECT_NE(table.route(row(0)), nullptr);
}

TEST_F(OrgRouteTableTest, AKeyChangedWhileInFlightIsHandedOutAgain) {
  table.attach(1);
  resolver->expiry[row(0)] = 500;
  // A second update of the same key lands while the first is resolving.
  resolver->during_prepare = [&] {
    EXPECT_EQ(table.apply(1, RouteUpdate{RouteUpdate::Kind::Changed, {row(0)}, false}), ApplyOutcome::Applied);
  };
  // The entry is at version 2 when the outer call hands it out. The nested call raises it to 3 and
  // publishes, so the outer result no longer matches, is dropped and leaves the key pending.
  EXPECT_EQ(table.apply(1, RouteUpdate{RouteUpdate::Kind::Changed, {row(0)}, false}), ApplyOutcome::Pending);
  EXPECT_EQ(table.pending_count(), 1u);
  EXPECT_NE(table.route(row(0)), nullptr);  // the newer resolution stands
  EXPECT_EQ(stats->published.load(), 1u);
}

TEST_F(OrgRouteTableTest, EntriesThatNoLongerResolveAreRemoved) {
  table.attach(1);
  table.apply(1, RouteUpdate{RouteUpdate::Kind::Changed, rows(4), false});
  EXPECT_EQ(table.entry_count(), 4u);
  resolver->expiry.erase(row(1));
  resolver->expiry.erase(row(2));
  table.apply(1, RouteUpdate{RouteUpdate::Kind::Changed, {row(1), row(2), row(3)}, false});
  // row(1) and row(2) no longer resolve and go; row(3) is resolved again, and row(0) was not in
  // the update and stays.
  EXPECT_EQ(table.entry_count(), 2u);
  EXPECT_EQ(table.keys(), (std::vector<OrgAudienceRow>{row(0), row(3)}));
  EXPECT_EQ(stats->entries_removed.load(), 2u);
}

TEST_F(OrgRouteTableTest, AttachInvalidatesEveryRouteAndTheFirstFullPassPrimes) {
  table.attach(1);
  table.apply(1, RouteUpdate{RouteUpdate::Kind::Changed, rows(3), false});
  changed->take();
  table.attach(2);
  EXPECT_TRUE(changed->take());
  // Three records were held at the second attach; the first apply had found its slots empty.
  EXPECT_EQ(stats->slots_invalidated.load(), 3u);
  EXPECT_EQ(table.route(row(0)), nullptr);
  // Row 7 is new and resolves to nobody: its entry goes again.
  EXPECT_EQ(table.apply(2, RouteUpdate{RouteUpdate::Kind::Full, {row(0), row(1), row(2), row(7)}, false}),
            ApplyOutcome::Applied);
  EXPECT_NE(table.route(row(0)), nullptr);
  EXPECT_EQ(table.entry_count(), 3u);
  // Once primed, a full pass does not invalidate again.
  EXPECT_EQ(table.apply(2, RouteUpdate{RouteUpdate::Kind::Full, {}, false}), ApplyOutcome::Applied);
  EXPECT_NE(table.route(row(0)), nullptr);
}

TEST_F(OrgRouteTableTest, KeysForACapability) {
  table.attach(1);
  resolver->expiry = {{row(1, 9), 10}, {row(2, 9), 10}, {row(3, 8), 10}};
  table.apply(1, RouteUpdate{RouteUpdate::Kind::Changed, {row(1, 9), row(2, 9), row(3, 8)}, false});
  // The whole 32-byte hash is compared, so the bytes after the first must be zero as they are in
  // row.
  org::Digest32 nine{};
  nine[0] = 9;
  EXPECT_EQ(table.keys_with_capability(nine), (std::vector<OrgAudienceRow>{row(1, 9), row(2, 9)}));
}

// The published entries are replaced on every new key; readers listing them
// meanwhile must keep the snapshot they list alive.
TEST_F(OrgRouteTableTest, ReadersListKeysWhileNewKeysArePublished) {
  table.attach(1);
  org::Digest32 nine{};
  nine[0] = 9;
  for (uint16_t i = 0; i < 2000; ++i) resolver->expiry[row(i, 9)] = 1000;  // every key resolves and stays
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      size_t seen = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // Counted before all the keys are: in the other order, a key published between the two
        // calls could make capable larger than all.
        const size_t capable = table.keys_with_capability(nine).size();
        const size_t all = table.keys().size();
        EXPECT_GE(all, capable);
        EXPECT_GE(capable, seen) << "keys are only added";
        seen = capable;
      }
    });
  }
  // One new key for each call, so each call publishes a new copy of the map under the readers.
  for (uint16_t i = 0; i < 2000; ++i) {
    table.apply(1, RouteUpdate{RouteUpdate::Kind::Changed, {row(i, 9)}, false});
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(table.keys_with_capability(nine).size(), 2000u);
}

}  // namespace
}  // namespace orv::mesh
