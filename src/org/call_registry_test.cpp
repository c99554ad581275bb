#include "org/call_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <thread>

#include "org/authority_install.h"
#include "org/test_support.h"
#include "rpc/rpc_error.h"
#include "support/temp_dir.h"

namespace orv::org {
namespace {

using R = OrgAdmissionRefusal;
constexpr uint64_t kCallSec = 1'000'000'000ULL;
constexpr uint64_t kT0 = 1'700'000'000 * kCallSec;

std::atomic<uint64_t> g_node_keys{0xC0000};

template <class Id>
Id id_of(uint32_t i, uint8_t tag) {
  std::array<uint8_t, 32> a{};
  a[0] = tag;
  subnet::store_le(a.data() + 1, i);
  return Id(a);
}
EntityId caller_id(uint32_t i) { return id_of<EntityId>(i, 0xCA); }
OrgId org_id(uint32_t i) { return id_of<OrgId>(i, 0x06); }

class CallRegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    owner = load(dir);
    ASSERT_TRUE(owner);
    ASSERT_TRUE(install_org_authority(slots, *registry, owner));
    session.fill(1);
  }

  std::shared_ptr<const OrgOwnerState> load(const std::filesystem::path& at) {
    testing::provision_authority(at, provider_org, provider.id());
    auto loaded = OrgOwnerState::load(at.string(), provider.id());
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? *loaded : nullptr;
  }

  // Reserves and commits one call, the member being the caller itself.
  Result<CallRegistration, R> admit(const EntityId& who, uint64_t call_id, const OrgId& org, uint32_t epoch = 1,
                                    uint64_t reserve_at = kT0, std::optional<uint64_t> commit_at = std::nullopt) {
    auto reserved = registry->reserve(session, true, who, call_id, reserve_at);
    if (!reserved) return fail(reserved.error());
    auto committed = registry->commit(*reserved, org, who, epoch, commit_at.value_or(reserve_at));
    if (!committed) return fail(committed.error());
    return std::move(*reserved);
  }

  AttachedCall attach(CallRegistration& slot, std::shared_ptr<CallEndCell> end = CallEndCell::create(),
                      std::shared_ptr<rpc::CallState> hook = nullptr) {
    auto a = registry->attach_session(slot, std::move(end), std::move(hook));
    EXPECT_TRUE(a);
    return a ? std::move(*a) : AttachedCall();
  }

  void raise_floor(const OrgId& org, const EntityId& member, uint32_t floor) {
    std::vector<FloorRaise> raise{{org, member, floor}};
    ASSERT_TRUE(owner->revocation->raise_floors(raise));
  }

  void expect_empty() {
    EXPECT_EQ(registry->active_calls(), 0u);
    EXPECT_EQ(registry->records(), 0u);
    auto budget = registry->budget();
    EXPECT_EQ(budget->node_usage(), 0u);
    EXPECT_EQ(budget->call_entries(), 0u);
    EXPECT_EQ(budget->caller_entries(), 0u);
  }

  orv::testing::TempDir tmp;
  std::filesystem::path dir = tmp / "authority";
  testing::TestOrg provider_org;
  testing::TestMember provider;
  std::shared_ptr<const OrgOwnerState> owner;
  OrgAuthoritySlots slots;
  std::shared_ptr<CallRegistry> registry = call_registry_for_node(g_node_keys++);
  SessionKey session{};
};

// Calls are filled in order: caller i / 64, org i / 512, so the first 64
// belong to one caller and the first 512 to one org.
struct LimitCase {
  const char* name;
  uint32_t filled;
  uint32_t next_caller;
  uint32_t next_org;
  bool refused_at_commit;
};

TEST_F(CallRegistryFixture, ActiveCallLimits) {
  const std::vector<LimitCase> cases = {
      {"the 65th call of one caller", 64, 0, 0, false},
      {"the 513th call of one org", 512, 8, 0, true},
      {"the 4,097th call of the node", 4096, 64, 8, false},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CallRegistration> calls;
    for (uint32_t i = 0; i < c.filled; ++i) {
      auto call = admit(caller_id(i / 64), i, org_id(i / 512));
      ASSERT_TRUE(call) << refusal_name(call.error());
      calls.push_back(std::move(*call));
    }
    EXPECT_EQ(registry->active_calls(), c.filled);
    const EntityId next = caller_id(c.next_caller);
    auto reserved = registry->reserve(session, true, next, 100'000, kT0);
    if (c.refused_at_commit) {
      ASSERT_TRUE(reserved);
      auto committed = registry->commit(*reserved, org_id(c.next_org), next, 1, kT0);
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error(), R::ActiveStreamCapacity);
      EXPECT_FALSE(reserved->held());  // the refused call is released at once
    } else {
      ASSERT_FALSE(reserved);
      EXPECT_EQ(reserved.error(), R::ActiveStreamCapacity);
    }
    EXPECT_EQ(registry->active_calls(), c.filled);
    EXPECT_EQ(registry->active_calls_of(org_id(0)), std::min<uint64_t>(c.filled, 512));
    // One call of the first caller and org ends: the next is admitted.
    calls.front().release();
    auto admitted = admit(next, 100'001, org_id(c.next_org));
    ASSERT_TRUE(admitted) << refusal_name(admitted.error());
    admitted->release();
    calls.clear();
    expect_empty();
    EXPECT_EQ(registry->active_calls_of(org_id(0)), 0u);
    EXPECT_EQ(registry->active_calls_of(caller_id(0)), 0u);
  }
}

TEST_F(CallRegistryFixture, DuplicateKeyIsRefusedUntilReleased) {
  auto first = admit(caller_id(1), 5, org_id(1));
  ASSERT_TRUE(first);
  auto again = registry->reserve(session, true, caller_id(1), 5, kT0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), R::ActiveCallOwned);
  EXPECT_TRUE(admit(caller_id(2), 5, org_id(1)));  // the same call id of another caller
  first->release();
  EXPECT_TRUE(admit(caller_id(1), 5, org_id(1)));
}

TEST_F(CallRegistryFixture, RetiredSessionsAreRefusedAndTheNewest1024Remembered) {
  auto key = [](uint32_t i) {
    SessionKey k{};
    subnet::store_le(k.data(), i);
    k[47] = 0x5E;
    return k;
  };
  registry->retire_session(key(0));
  registry->retire_session(key(0));  // once only
  EXPECT_EQ(registry->retired_sessions(), 1u);
  auto refused = registry->reserve(key(0), true, caller_id(1), 1, kT0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R::AuthorityChanged);
  for (uint32_t i = 1; i <= CallRegistry::kRetiredKept; ++i) registry->retire_session(key(i));
  EXPECT_EQ(registry->retired_sessions(), CallRegistry::kRetiredKept);
  // The oldest is forgotten, the newest still refused.
  EXPECT_TRUE(registry->reserve(key(0), true, caller_id(1), 2, kT0));
  EXPECT_FALSE(registry->reserve(key(1), true, caller_id(1), 3, kT0));
  EXPECT_FALSE(registry->reserve(key(CallRegistry::kRetiredKept), true, caller_id(1), 4, kT0));
}

// A call as the tests run it: its end cell, its state and its attachment.
struct RunningCall {
  std::shared_ptr<CallEndCell> end = CallEndCell::create();
  std::shared_ptr<rpc::CallState> state = rpc::CallState::create();
  AttachedCall call;
};

// A session displaced by a newer one of the same peer takes the calls
// admitted over it along: each running or admitted call bound to it ends
// once (its state cancelled, its end posted), calls of other sessions run
// on, and retiring it again ends nothing twice.
TEST_F(CallRegistryFixture, RetiringASessionEndsTheCallsAdmittedOverIt) {
  SessionKey other{};
  other.fill(2);
  std::vector<RunningCall> running(3);
  for (size_t i = 0; i < running.size(); ++i) {
    if (i == 2) session = other;
    auto slot = admit(caller_id(1), 10 + i, org_id(1));
    ASSERT_TRUE(slot);
    running[i].call = attach(*slot, running[i].end, running[i].state);
  }
  session.fill(1);
  auto pending = admit(caller_id(2), 20, org_id(1));  // admitted, not attached yet
  ASSERT_TRUE(pending);
  EXPECT_TRUE(running[1].call.fail(CallEnd::OverBudget));

  registry->retire_session(session);
  EXPECT_EQ(running[0].end->get(), CallEnd::SessionReplaced);
  EXPECT_TRUE(running[0].state->is_cancelled());
  EXPECT_EQ(registry->end_of(pending->key(), pending->serial()), CallEnd::SessionReplaced);
  EXPECT_EQ(running[1].end->get(), CallEnd::OverBudget);  // the first end stays
  EXPECT_FALSE(running[2].end->get());
  EXPECT_FALSE(running[2].state->is_cancelled());
  EXPECT_EQ(call_end_name(CallEnd::SessionReplaced), "SessionReplaced");
  EXPECT_FALSE(refusal_class_of(CallEnd::SessionReplaced));

  registry->retire_session(session);
  EXPECT_EQ(registry->retired_sessions(), 1u);
  EXPECT_FALSE(running[2].end->get());
  registry->retire_session(other);
  EXPECT_EQ(running[2].end->get(), CallEnd::SessionReplaced);

  for (auto& r : running) r.call.release();
  pending->release();
  expect_empty();
}

TEST_F(CallRegistryFixture, PendingWindow) {
  struct Window {
    const char* name;
    uint64_t commit_after_ns;
    std::optional<R> refusal;
  };
  const std::vector<Window> cases = {
      {"at once", 0, std::nullopt},
      {"at the end of the 30 s window", 30 * kCallSec, std::nullopt},
      {"one nanosecond after it", 30 * kCallSec + 1, R::ProviderAuthorityUnavailable},
  };
  for (const Window& w : cases) {
    SCOPED_TRACE(w.name);
    auto call = admit(caller_id(1), 9, org_id(1), 1, kT0, kT0 + w.commit_after_ns);
    if (w.refusal) {
      ASSERT_FALSE(call);
      EXPECT_EQ(call.error(), *w.refusal);
      EXPECT_EQ(static_cast<int>(call.error()), 28);
    } else {
      ASSERT_TRUE(call) << refusal_name(call.error());
      call->release();
    }
    expect_empty();
  }
}

// With no authority installed a commit is refused for that first, whatever
// became of the reserved call meanwhile (the removal ended it).
TEST_F(CallRegistryFixture, ACommitWithNoAuthorityIsRefusedForThatFirst) {
  auto pending = registry->reserve(session, true, caller_id(2), 1, kT0);
  ASSERT_TRUE(pending);
  registry->install_authority(nullptr, nullptr);
  auto committed = registry->commit(*pending, org_id(1), caller_id(2), 1, kT0);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), R::ProviderAuthorityUnavailable);
  expect_empty();
}

TEST_F(CallRegistryFixture, AttachMovesTheReleaseToTheSession) {
  // A pending call cannot be attached; the slot stays responsible.
  auto pending = registry->reserve(session, true, caller_id(1), 1, kT0);
  ASSERT_TRUE(pending);
  auto refused = registry->attach_session(*pending, CallEndCell::create(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(static_cast<int>(refused.error()), 29);
  EXPECT_TRUE(pending->held());
  pending->release();
  expect_empty();

  // Neither can an ended one.
  auto ended = admit(caller_id(1), 2, org_id(1));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(registry->fail_call(ended->key(), ended->serial(), CallEnd::Cancelled));
  EXPECT_FALSE(registry->attach_session(*ended, CallEndCell::create(), nullptr));
  EXPECT_EQ(registry->active_calls(), 1u);  // ended calls keep their counts until released
  ended->release();
  expect_empty();

  // After an attach only the session releases.
  auto slot = admit(caller_id(1), 3, org_id(1));
  ASSERT_TRUE(slot);
  const auto key = slot->key();
  const uint64_t serial = slot->serial();
  AttachedCall call = attach(*slot);
  EXPECT_FALSE(slot->held());
  slot->release();
  EXPECT_EQ(registry->active_calls(), 1u);
  EXPECT_FALSE(registry->attach_session(*slot, CallEndCell::create(), nullptr));  // an empty slot
  {
    AttachedCall moved = std::move(call);
    EXPECT_FALSE(call.held());
    call.release();
    EXPECT_EQ(registry->active_calls(), 1u);
  }
  expect_empty();
  EXPECT_FALSE(registry->fail_call(key, serial, CallEnd::Cancelled));  // gone
}

TEST_F(CallRegistryFixture, FailCallFirstEndStaysAndWakesTheSession) {
  auto slot = admit(caller_id(1), 1, org_id(1));
  ASSERT_TRUE(slot);
  auto end = CallEndCell::create();
  auto state = rpc::CallState::create();
  AttachedCall call = attach(*slot, end, state);
  EXPECT_TRUE(call.fail(CallEnd::OverBudget));
  EXPECT_FALSE(call.fail(CallEnd::GrantRevoked));
  EXPECT_EQ(end->get(), CallEnd::OverBudget);
  EXPECT_EQ(end->wait_for(std::chrono::milliseconds(0)), CallEnd::OverBudget);
  EXPECT_TRUE(state->is_cancelled());
  EXPECT_EQ(registry->end_of(call.key(), call.serial()), CallEnd::OverBudget);
  EXPECT_EQ(call.revalidate().kind, RevalidationKind::Ended);
  EXPECT_EQ(call.revalidate().end, CallEnd::OverBudget);
  EXPECT_EQ(refusal_class_of(CallEnd::OverBudget), 2);
  EXPECT_EQ(refusal_class_of(CallEnd::GrantRevoked), 0);
  EXPECT_EQ(refusal_class_of(CallEnd::AdmissionInvalid), 0);
  EXPECT_FALSE(refusal_class_of(CallEnd::Cancelled));
  call.release();
  expect_empty();
}

// The node's shutdown ends every call not ended yet, once, with its own
// outcome; a call already ended keeps its end, and the serving code answers
// a shutdown end itself (no admission refusal).
TEST_F(CallRegistryFixture, EndAllEndsEveryRunningCallOnceWithTheShutdownOutcome) {
  std::vector<RunningCall> running(3);
  for (size_t i = 0; i < running.size(); ++i) {
    auto slot = admit(caller_id(1), 10 + i, org_id(1));
    ASSERT_TRUE(slot);
    running[i].call = attach(*slot, running[i].end, running[i].state);
  }
  EXPECT_TRUE(running[0].call.fail(CallEnd::OverBudget));
  // Admitted, not attached to a session yet.
  auto pending = admit(caller_id(2), 20, org_id(1));
  ASSERT_TRUE(pending);

  registry->end_all(CallEnd::NodeShutdown);
  EXPECT_EQ(running[0].end->get(), CallEnd::OverBudget);
  for (size_t i = 1; i < running.size(); ++i) {
    EXPECT_EQ(running[i].end->get(), CallEnd::NodeShutdown);
    EXPECT_TRUE(running[i].state->is_cancelled());
    EXPECT_EQ(registry->end_of(running[i].call.key(), running[i].call.serial()), CallEnd::NodeShutdown);
  }
  EXPECT_EQ(registry->end_of(pending->key(), pending->serial()), CallEnd::NodeShutdown);
  // Ended once: a second pass and a later end change nothing.
  registry->end_all(CallEnd::Cancelled);
  EXPECT_FALSE(running[1].call.fail(CallEnd::GrantRevoked));
  EXPECT_EQ(running[1].end->get(), CallEnd::NodeShutdown);
  EXPECT_EQ(call_end_name(CallEnd::NodeShutdown), "NodeShutdown");
  EXPECT_FALSE(refusal_class_of(CallEnd::NodeShutdown));

  for (auto& r : running) r.call.release();
  pending->release();
  expect_empty();
}

TEST_F(CallRegistryFixture, RevalidationFollowsTheAuthority) {
  const EntityId member = caller_id(1);
  const OrgId org = org_id(1);
  auto slot = admit(member, 1, org, /*epoch=*/3);
  ASSERT_TRUE(slot);
  auto end = CallEndCell::create();
  auto state = rpc::CallState::create();
  AttachedCall call = attach(*slot, end, state);
  EXPECT_EQ(call.revalidate().kind, RevalidationKind::Unchanged);

  // Floors move, but not above the grant's epoch: the call goes on.
  raise_floor(org, caller_id(2), 9);
  EXPECT_EQ(call.revalidate().kind, RevalidationKind::Refreshed);
  EXPECT_EQ(call.revalidate().kind, RevalidationKind::Unchanged);
  raise_floor(org, member, 3);
  EXPECT_EQ(call.revalidate().kind, RevalidationKind::Refreshed);
  EXPECT_FALSE(state->is_cancelled());

  // A floor above it ends the call.
  raise_floor(org, member, 4);
  Revalidation revoked = call.revalidate();
  EXPECT_EQ(revoked.kind, RevalidationKind::Ended);
  EXPECT_EQ(revoked.end, CallEnd::GrantRevoked);
  EXPECT_EQ(end->get(), CallEnd::GrantRevoked);
  EXPECT_TRUE(state->is_cancelled());
  EXPECT_EQ(registry->active_calls(), 1u);
  call.release();
  expect_empty();
  EXPECT_EQ(registry->revalidate(call.key(), call.serial()).kind, RevalidationKind::Gone);
}

TEST_F(CallRegistryFixture, AnotherAuthorityEndsRunningCalls) {
  auto slot = admit(caller_id(1), 1, org_id(1));
  auto pending = registry->reserve(session, true, caller_id(2), 1, kT0);
  ASSERT_TRUE(slot && pending);
  auto end = CallEndCell::create();
  AttachedCall call = attach(*slot, end);
  auto other = load(tmp / "other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(install_org_authority(slots, *registry, other));
  EXPECT_EQ(end->get(), CallEnd::AdmissionInvalid);
  EXPECT_EQ(call.revalidate().end, CallEnd::AdmissionInvalid);
  // A call still being verified under the old authority is refused at commit.
  auto committed = registry->commit(*pending, org_id(1), caller_id(2), 1, kT0);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), R::AuthorityChanged);
  call.release();
  expect_empty();
}

// The same authority loaded anew (same owner org, member and revocation
// store) keeps running calls; its floors still decide at the next check.
TEST_F(CallRegistryFixture, TheSameAuthorityLoadedAnewKeepsRunningCalls) {
  auto kept = admit(caller_id(1), 1, org_id(1));
  auto revoked = admit(caller_id(2), 1, org_id(1));
  ASSERT_TRUE(kept && revoked);
  auto kept_end = CallEndCell::create();
  AttachedCall a = attach(*kept, kept_end);
  AttachedCall b = attach(*revoked);
  auto reloaded = OrgOwnerState::load(dir.string(), provider.id());
  ASSERT_TRUE(reloaded) << reloaded.error().message;
  ASSERT_TRUE(install_org_authority(slots, *registry, *reloaded));
  EXPECT_FALSE(kept_end->get());
  EXPECT_EQ(a.revalidate().kind, RevalidationKind::Refreshed);
  EXPECT_EQ(a.revalidate().kind, RevalidationKind::Unchanged);
  // A floor above the second caller's epoch, raised in the reloaded store.
  std::vector<FloorRaise> raise{{org_id(1), caller_id(2), 2}};
  ASSERT_TRUE((*reloaded)->revocation->raise_floors(raise));
  EXPECT_EQ(b.revalidate().end, CallEnd::GrantRevoked);
  EXPECT_EQ(a.revalidate().kind, RevalidationKind::Refreshed);
  a.release();
  b.release();
  expect_empty();
}

TEST_F(CallRegistryFixture, NoAuthorityEndsTheCallOnItsNextCheck) {
  auto slot = admit(caller_id(1), 1, org_id(1));
  ASSERT_TRUE(slot);
  AttachedCall call = attach(*slot);
  registry->install_authority(nullptr, nullptr);
  Revalidation r = call.revalidate();
  EXPECT_EQ(r.kind, RevalidationKind::Ended);
  EXPECT_EQ(r.end, CallEnd::AdmissionInvalid);
  EXPECT_FALSE(call.enqueue_chunk(Lane::Inbound, 1, [](auto) { return true; }));
  call.release();
  expect_empty();
}

// A consumer of one call's chunks: the queue the delivery fills.
struct ChunkQueue {
  std::deque<std::shared_ptr<ChunkReservation>> items;
  size_t capacity = 1024;
  ChunkDelivery delivery() {
    return [this](std::shared_ptr<ChunkReservation> r) {
      if (items.size() >= capacity) return false;
      items.push_back(std::move(r));
      return true;
    };
  }
  bool consume() {
    if (items.empty()) return false;
    auto r = std::move(items.front());
    items.pop_front();
    return r->release();
  }
};

TEST_F(CallRegistryFixture, ChunksAreChargedUntilConsumedOrTheCallEnds) {
  auto slot = admit(caller_id(1), 1, org_id(1));
  ASSERT_TRUE(slot);
  AttachedCall call = attach(*slot);
  auto budget = registry->budget();
  const CallerBytes caller = caller_id(1).bytes;
  ChunkQueue queue;
  ASSERT_TRUE(call.enqueue_chunk(Lane::Inbound, 1000, queue.delivery()));
  ASSERT_TRUE(call.enqueue_chunk(Lane::Inbound, 24, queue.delivery()));
  EXPECT_EQ(budget->call_usage(caller, 1, call.serial(), Lane::Inbound), 1024u);
  EXPECT_TRUE(queue.consume());
  EXPECT_EQ(budget->node_usage(), 24u);

  // Refusals leave nothing reserved or queued.
  EXPECT_FALSE(call.enqueue_chunk(Lane::Inbound, ByteLimits::kMaxChunk + 1, queue.delivery()));
  queue.capacity = queue.items.size();
  EXPECT_FALSE(call.enqueue_chunk(Lane::Inbound, 10, queue.delivery()));
  EXPECT_EQ(budget->node_usage(), 24u);
  EXPECT_EQ(queue.items.size(), 1u);
  EXPECT_FALSE(registry->end_of(call.key(), call.serial()));  // the caller decides the end

  // 16 MiB in flight on lane 0 refuses the next byte there; lane 1 still reserves.
  queue.capacity = 1024;
  ASSERT_TRUE(queue.consume());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(call.enqueue_chunk(Lane::Inbound, ByteLimits::kMaxChunk, queue.delivery()));
  EXPECT_FALSE(call.enqueue_chunk(Lane::Inbound, 1, queue.delivery()));
  ChunkQueue responses;
  EXPECT_TRUE(call.enqueue_chunk(Lane::Outbound, 1, responses.delivery()));
  EXPECT_TRUE(call.fail(CallEnd::OverBudget));

  // The end gave back every queued chunk's bytes; the consumers find the cells empty.
  EXPECT_EQ(budget->node_usage(), 0u);
  EXPECT_FALSE(queue.consume());
  EXPECT_FALSE(responses.consume());
  EXPECT_FALSE(call.enqueue_chunk(Lane::Inbound, 1, queue.delivery()));
  call.release();
  expect_empty();
  EXPECT_EQ(budget->forgotten_permits(), 0u);
}

TEST_F(CallRegistryFixture, ReleaseBeforeConsumptionGivesTheBytesBack) {
  auto slot = admit(caller_id(1), 1, org_id(1));
  ASSERT_TRUE(slot);
  AttachedCall call = attach(*slot);
  ChunkQueue queue;
  ASSERT_TRUE(call.enqueue_chunk(Lane::Inbound, 500, queue.delivery()));
  const uint64_t notified = registry->budget()->notifications();
  call.release();
  expect_empty();
  EXPECT_GT(registry->budget()->notifications(), notified);
  EXPECT_FALSE(queue.consume());  // the release took the permit
}

TEST_F(CallRegistryFixture, ChunksOfAPendingCallAreReleasedByItsSlot) {
  auto reserved = registry->reserve(session, true, caller_id(1), 1, kT0);
  ASSERT_TRUE(reserved);
  ChunkQueue queue;
  EXPECT_TRUE(registry->enqueue_chunk(reserved->key(), reserved->serial(), Lane::Inbound, 77, queue.delivery()));
  reserved->release();
  expect_empty();
}

// A long call consuming its chunks as they come does not keep a cell per
// chunk: the budget sees each chunk's bytes go back, and the call ends with
// nothing held.
TEST_F(CallRegistryFixture, LongCallsDoNotAccumulateConsumedCells) {
  auto slot = admit(caller_id(1), 1, org_id(1));
  ASSERT_TRUE(slot);
  AttachedCall call = attach(*slot);
  ChunkQueue queue;
  for (int i = 0; i < 20'000; ++i) {
    ASSERT_TRUE(call.enqueue_chunk(Lane::Inbound, 4096, queue.delivery()));
    if (i % 7 == 0 && queue.items.size() > 1) {
      // Now and then one is taken out of order.
      auto r = std::move(queue.items.back());
      queue.items.pop_back();
      ASSERT_TRUE(r->release());
    } else if (i % 3 != 0 || queue.items.size() > 100) {
      ASSERT_TRUE(queue.consume());
    }
    ASSERT_LE(queue.items.size(), 101u);
    ASSERT_LE(registry->queued_chunks(call.key(), call.serial()), 256u);
  }
  EXPECT_EQ(registry->budget()->node_usage(), 4096 * queue.items.size());
  call.release();
  expect_empty();
}

// Random starts, ends, cancels and refusals from many threads: every count
// returns to zero and no permit or count is given back twice (a second
// release stops the process).
TEST_F(CallRegistryFixture, ConcurrentCallsLeaveNothingBehind) {
  constexpr int kThreads = 8;
  constexpr int kOpsPerThread = 1250;  // 10^4 operations
  constexpr uint32_t kCallers = 6;
  constexpr uint32_t kOrgs = 3;
  struct Live {
    std::optional<CallRegistration> slot;
    AttachedCall attached;
    ChunkQueue queue;
    std::array<uint8_t, 40> key{};
    uint64_t serial = 0;
  };
  // Calls any thread may cancel.
  std::mutex shared_mu;
  std::vector<std::pair<std::array<uint8_t, 40>, uint64_t>> cancellable;
  std::atomic<uint64_t> admitted{0}, refused{0}, cancelled{0};
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(0x5eed + t);
      std::vector<std::unique_ptr<Live>> live;
      uint64_t next_call = static_cast<uint64_t>(t) << 32;
      while (go.load() == 0) std::this_thread::yield();
      for (int op = 0; op < kOpsPerThread; ++op) {
        const int what = static_cast<int>(rng() % 10);
        const uint32_t who = static_cast<uint32_t>(rng() % kCallers);
        if (what < 4) {  // start, sometimes reusing a live call id (refused)
          uint64_t call_id = next_call++;
          if (!live.empty() && rng() % 8 == 0) call_id = subnet::load_le<uint64_t>(live.back()->key.data() + 32);
          auto reserved = registry->reserve(session, true, caller_id(who), call_id, kT0);
          if (!reserved) {
            ++refused;
            continue;
          }
          auto committed = registry->commit(*reserved, org_id(who % kOrgs), caller_id(who), 1, kT0);
          if (!committed) {
            ++refused;
            continue;
          }
          ++admitted;
          auto l = std::make_unique<Live>();
          l->key = reserved->key();
          l->serial = reserved->serial();
          if (rng() % 2 == 0) {
            auto a = registry->attach_session(*reserved, CallEndCell::create(), rpc::CallState::create());
            if (a) l->attached = std::move(*a);
          }
          if (reserved->held()) l->slot = std::move(*reserved);
          {
            std::lock_guard lock(shared_mu);
            cancellable.emplace_back(l->key, l->serial);
          }
          live.push_back(std::move(l));
        } else if (what < 7 && !live.empty()) {  // a chunk queued, sometimes consumed
          Live& l = *live[rng() % live.size()];
          const uint64_t len = rng() % 3 == 0 ? ByteLimits::kMaxChunk : rng() % 100'000;
          if (!registry->enqueue_chunk(l.key, l.serial, static_cast<Lane>(rng() % 2), len, l.queue.delivery())) {
            registry->fail_call(l.key, l.serial, CallEnd::OverBudget);
          }
          if (rng() % 2 == 0) l.queue.consume();
        } else if (what < 8) {  // a cancel, possibly of another thread's call
          std::pair<std::array<uint8_t, 40>, uint64_t> victim;
          {
            std::lock_guard lock(shared_mu);
            if (cancellable.empty()) continue;
            victim = cancellable[rng() % cancellable.size()];
          }
          if (registry->fail_call(victim.first, victim.second, CallEnd::Cancelled)) ++cancelled;
        } else if (!live.empty()) {  // an end
          const size_t i = rng() % live.size();
          if (rng() % 2 == 0) live[i]->queue.consume();
          live[i]->attached.release();
          live[i]->slot.reset();
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      live.clear();
    });
  }
  go = 1;
  for (auto& t : threads) t.join();
  EXPECT_GT(admitted.load(), 0u);
  EXPECT_GT(refused.load(), 0u);
  EXPECT_GT(cancelled.load(), 0u);
  for (uint32_t i = 0; i < kCallers; ++i) EXPECT_EQ(registry->active_calls_of(caller_id(i)), 0u);
  for (uint32_t i = 0; i < kOrgs; ++i) EXPECT_EQ(registry->active_calls_of(org_id(i)), 0u);
  expect_empty();
  EXPECT_EQ(registry->budget()->forgotten_permits(), 0u);
}

TEST(CallRegistryTable, ForgettingANodeDropsItsEntry) {
  const size_t before = call_registry_count();
  const uint64_t key = g_node_keys++;
  auto registry = call_registry_for_node(key);
  EXPECT_EQ(call_registry_count(), before + 1);
  forget_call_registry(key);
  EXPECT_EQ(call_registry_count(), before);
  // The registry lives on for its holders; a new lookup makes a new one.
  auto fresh = call_registry_for_node(key);
  EXPECT_NE(fresh, registry);
  registry.reset();  // the old registry's end leaves the new entry alone
  EXPECT_EQ(call_registry_count(), before + 1);
  EXPECT_EQ(call_registry_for_node(key), fresh);
  fresh.reset();
  EXPECT_EQ(call_registry_count(), before);
}

}  // namespace
}  // namespace orv::org
