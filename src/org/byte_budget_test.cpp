/*
 * Exercises the byte budget through its public calls: limits at and just past their edges, usage
 * per key, single release of permits, and the shared reservation cell. Tests charge a fresh
 * budget, then check the totals and the number of map entries, which must come back to zero once
 * the permits are gone. The forgotten count tells explicit releases from dropped permits.
 */
#include "org/byte_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv::org {
namespace {

constexpr uint64_t kMiB = 1'048'576;
constexpr uint64_t kChunk = ByteLimits::kMaxChunk;

// Callers that differ in b get different keys, since all 32 bytes take that value.
CallerBytes caller_of(uint8_t b) {
  CallerBytes c;
  c.fill(b);
  return c;
}

struct Reserve {
  uint8_t caller;
  uint64_t call;
  Lane lane;
  uint64_t length;
};

// Fills the budget with `held` (each entry in 4 MiB chunks), then tries
// `next`: refused with `refusal`, or granted when none.
struct Case {
  const char* name;
  std::vector<Reserve> held;
  Reserve next;
  std::optional<BudgetRefusal> refusal;
};

// Call ids restart at 0 for each caller, so different callers share ids and only the caller part
// of the key separates them. For example calls_of(1, 8, 4, 16 MiB) gives 32 entries, 64 MiB per
// caller and 512 MiB in all.
std::vector<Reserve> calls_of(uint8_t first_caller, int callers, int calls_each, uint64_t bytes_each) {
  std::vector<Reserve> out;
  for (int c = 0; c < callers; ++c) {
    for (int k = 0; k < calls_each; ++k) {
      out.push_back({static_cast<uint8_t>(first_caller + c), static_cast<uint64_t>(k), Lane::Inbound, bytes_each});
    }
  }
  return out;
}

// 508 MiB held: seven full callers and one holding 60 MiB.
std::vector<Reserve> up_to_node_limit_less_a_chunk() {
  // The sum is 7 x 64 = 448 MiB, then 48 MiB in calls 0 to 2 of caller 8, then 12 MiB in its call
  // 3. That makes 508 MiB, so one more 4 MiB chunk lands exactly on the node limit.
  auto out = calls_of(1, 7, 4, 16 * kMiB);
  auto last = calls_of(8, 1, 3, 16 * kMiB);
  out.insert(out.end(), last.begin(), last.end());
  out.push_back({8, 3, Lane::Inbound, 12 * kMiB});
  return out;
}

// The cases depend on the order of the checks: call, then caller, then node. To reach the caller
// limit the next chunk uses an unused call id, and to reach the node limit it uses caller 20, who
// holds nothing, so the narrower limits have room.
TEST(ByteBudget, LimitsTable) {
  const std::vector<Case> cases = {
      {"a 4 MiB chunk fits an empty budget", {}, {1, 1, Lane::Inbound, kChunk}, std::nullopt},
      {"one byte over 4 MiB is refused even when empty", {}, {1, 1, Lane::Inbound, kChunk + 1},
       BudgetRefusal::ChunkTooLarge},
      {"16 MiB on lane 0 refuses the next byte there", {{1, 1, Lane::Inbound, 16 * kMiB}},
       {1, 1, Lane::Inbound, 1}, BudgetRefusal::CallOverLimit},
      {"while lane 1 of the same call still reserves", {{1, 1, Lane::Inbound, 16 * kMiB}},
       {1, 1, Lane::Outbound, kChunk}, std::nullopt},
      {"another call of the caller has its own 16 MiB", {{1, 1, Lane::Inbound, 16 * kMiB}},
       {1, 2, Lane::Inbound, kChunk}, std::nullopt},
      {"four full calls exhaust the caller's 64 MiB", calls_of(1, 1, 4, 16 * kMiB), {1, 9, Lane::Inbound, 1},
       BudgetRefusal::CallerOverLimit},
      {"another caller is unaffected", calls_of(1, 1, 4, 16 * kMiB), {2, 9, Lane::Inbound, kChunk}, std::nullopt},
      {"eight full callers exhaust the node's 512 MiB", calls_of(1, 8, 4, 16 * kMiB), {20, 1, Lane::Inbound, 1},
       BudgetRefusal::NodeOverLimit},
      {"a total equal to the node limit is accepted", up_to_node_limit_less_a_chunk(), {20, 1, Lane::Inbound, kChunk},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = ByteBudget::create();
    std::vector<BytePermit> permits;
    for (const Reserve& r : c.held) {
      // A single reservation may not exceed 4 MiB, so a larger entry is split: 16 MiB becomes four
      // permits on the same call and lane, and 12 MiB becomes three.
      for (uint64_t left = r.length; left > 0;) {
        const uint64_t n = std::min(left, kChunk);
        auto p = budget->try_acquire(caller_of(r.caller), r.call, 7, r.lane, n);
        ASSERT_TRUE(p) << budget_refusal_name(p.error());
        permits.push_back(std::move(*p));
        left -= n;
      }
    }
    // Taken after filling, so a refusal can be compared against the exact state it found, entry
    // counts included.
    const uint64_t node_before = budget->node_usage();
    const size_t calls_before = budget->call_entries();
    const size_t callers_before = budget->caller_entries();
    auto next = budget->try_acquire(caller_of(c.next.caller), c.next.call, 7, c.next.lane, c.next.length);
    if (c.refusal) {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), *c.refusal) << budget_refusal_name(next.error());
      // A refusal changes nothing and leaves no entry behind.
      EXPECT_EQ(budget->node_usage(), node_before);
      EXPECT_EQ(budget->call_entries(), calls_before);
      EXPECT_EQ(budget->caller_entries(), callers_before);
    } else {
      ASSERT_TRUE(next) << budget_refusal_name(next.error());
      EXPECT_EQ(budget->node_usage(), node_before + c.next.length);
      permits.push_back(std::move(*next));
    }
    // Released explicitly rather than by leaving scope; otherwise the forgotten count checked
    // below would equal the number of permits.
    for (auto& p : permits) p.release();
    EXPECT_EQ(budget->node_usage(), 0u);
    EXPECT_EQ(budget->call_entries(), 0u);
    EXPECT_EQ(budget->caller_entries(), 0u);
    EXPECT_EQ(budget->forgotten_permits(), 0u);
  }
}

TEST(ByteBudget, UsagePerCallLaneCallerAndNode) {
  auto budget = ByteBudget::create();
  auto a = budget->try_acquire(caller_of(1), 5, 9, Lane::Inbound, 100);
  auto b = budget->try_acquire(caller_of(1), 5, 9, Lane::Outbound, 30);
  auto c = budget->try_acquire(caller_of(1), 5, 10, Lane::Inbound, 7);  // another admission of the call id
  auto d = budget->try_acquire(caller_of(2), 5, 9, Lane::Inbound, 1);
  // All four permits stay live through the checks that follow. A refused one would make the
  // expected sums meaningless, so the test stops here.
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(budget->call_usage(caller_of(1), 5, 9, Lane::Inbound), 100u);
  EXPECT_EQ(budget->call_usage(caller_of(1), 5, 9, Lane::Outbound), 30u);
  EXPECT_EQ(budget->call_usage(caller_of(1), 5, 10, Lane::Inbound), 7u);
  // 100 + 30 + 7: both lanes and both admissions of call 5 add up under the one caller. Caller 2
  // adds 1, giving 138 for the node.
  EXPECT_EQ(budget->caller_usage(caller_of(1)), 137u);
  EXPECT_EQ(budget->caller_usage(caller_of(2)), 1u);
  EXPECT_EQ(budget->node_usage(), 138u);
  EXPECT_EQ(budget->call_entries(), 4u);
  a->release();
  EXPECT_EQ(budget->call_usage(caller_of(1), 5, 9, Lane::Inbound), 0u);
  EXPECT_EQ(budget->call_entries(), 3u);  // the emptied entry is gone
  // 137 - 100 leaves 37; the caller's entry stays because two other permits still hold bytes
  // against it.
  EXPECT_EQ(budget->caller_usage(caller_of(1)), 37u);
}

TEST(ByteBudget, PermitsReleaseOnceAndCountForgottenOnes) {
  auto budget = ByteBudget::create();
  const uint64_t notified = budget->notifications();
  {
    auto p = budget->try_acquire(caller_of(1), 1, 1, Lane::Inbound, 10);
    ASSERT_TRUE(p);
    p->release();
    p->release();  // the second release does nothing
    EXPECT_EQ(budget->node_usage(), 0u);
  }  // dropping a released permit is not forgetting it
  EXPECT_EQ(budget->forgotten_permits(), 0u);
  // One notification for two release() calls, because the second returns before it reaches the
  // budget.
  EXPECT_EQ(budget->notifications(), notified + 1);
  {
    auto p = budget->try_acquire(caller_of(1), 1, 1, Lane::Inbound, 10);
    ASSERT_TRUE(p);
    BytePermit moved = std::move(*p);  // the moved-from permit holds nothing
    EXPECT_FALSE(p->live());
    EXPECT_TRUE(moved.live());
  }
  // Both objects went out of scope, but only the one that received the bytes was live, so one
  // permit is counted and not two.
  EXPECT_EQ(budget->forgotten_permits(), 1u);
  EXPECT_EQ(budget->node_usage(), 0u);
  {
    auto p = budget->try_acquire(caller_of(1), 1, 1, Lane::Inbound, 10);
    auto q = budget->try_acquire(caller_of(1), 1, 1, Lane::Inbound, 20);
    ASSERT_TRUE(p && q);
    *p = std::move(*q);  // the permit written over is released, as forgotten
    // The 10 bytes p held went back during the assignment, and p now carries q's 20. Releasing p
    // below therefore empties the budget, and q, moved from, adds nothing to the forgotten count.
    EXPECT_EQ(budget->node_usage(), 20u);
    EXPECT_EQ(budget->forgotten_permits(), 2u);
    p->release();
  }
  EXPECT_EQ(budget->forgotten_permits(), 2u);
  EXPECT_EQ(budget->node_usage(), 0u);
  EXPECT_EQ(budget->call_entries(), 0u);
  EXPECT_EQ(budget->caller_entries(), 0u);
}

TEST(ByteBudget, ZeroLengthChunksHoldNothing) {
  auto budget = ByteBudget::create();
  auto p = budget->try_acquire(caller_of(1), 1, 1, Lane::Inbound, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(budget->call_entries(), 0u);
  EXPECT_EQ(budget->caller_entries(), 0u);
  // Must not look for usage entries, since none were made for a length of 0.
  p->release();
  EXPECT_EQ(budget->node_usage(), 0u);
}

// Refused callers cannot grow the usage maps: a caller kept at its limit
// trying fresh call ids leaves no entry per attempt.
TEST(ByteBudget, RefusalsLeaveNoEntries) {
  auto budget = ByteBudget::create();
  std::vector<BytePermit> held;
  // 16 chunks of 4 MiB on 16 separate calls fill the caller's 64 MiB while each call stays far
  // below its own 16 MiB, so the refusals below come from the caller limit.
  for (uint64_t call = 0; call < 16; ++call) {
    auto p = budget->try_acquire(caller_of(1), call, 1, Lane::Inbound, kChunk);
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  const size_t entries = budget->call_entries();
  for (uint64_t call = 100; call < 1100; ++call) {
    auto p = budget->try_acquire(caller_of(1), call, 1, Lane::Inbound, 1);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), BudgetRefusal::CallerOverLimit);
  }
  EXPECT_EQ(budget->call_entries(), entries);
  // Destroying the permits is enough to return the bytes; none was released by hand.
  held.clear();
  EXPECT_EQ(budget->call_entries(), 0u);
  EXPECT_EQ(budget->caller_entries(), 0u);
}

TEST(ByteBudget, ReservationCellIsTakenOnce) {
  auto budget = ByteBudget::create();
  auto p = budget->try_acquire(caller_of(3), 1, 1, Lane::Outbound, 64);
  ASSERT_TRUE(p);
  auto cell = ChunkReservation::create(std::move(*p));
  // A second pointer to the same cell, standing for the other holder. Its release empties the cell
  // for both, so the later release through the first pointer reports false.
  auto other_reference = cell;
  EXPECT_TRUE(cell->holds());
  EXPECT_TRUE(other_reference->release());
  EXPECT_FALSE(cell->holds());
  EXPECT_FALSE(cell->release());
  EXPECT_EQ(budget->node_usage(), 0u);
  EXPECT_EQ(budget->forgotten_permits(), 0u);
}

}  // namespace
}  // namespace orv::org
