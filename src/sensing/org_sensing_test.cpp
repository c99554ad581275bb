/*
 * Runs org sensing handles against a real route table and withdrawal object, with the host and the
 * route hooks replaced by scripted fakes. Tests set fields on the fakes to choose the verdict, the
 * authority, the grant holders or a decline, then read the outcome from the counters, the table
 * and the calls the fakes recorded. Some go through adopt_capability, others call take_lease
 * directly to reach a single refusal or limit. The fixture owns all the pieces and must outlive
 * the handles opened from it.
 */
#include "sensing/org_sensing.h"

#include <gtest/gtest.h>

#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::filled;

// Spreads the node number over the first eight bytes, low byte first, so different numbers give
// different entities. The fixed last byte keeps entity(0) from being all zeros.
identity::EntityId entity(uint64_t n) {
  std::array<uint8_t, 32> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  b[31] = 0xE0;
  return identity::EntityId(b);
}

// Answers a route request with the decline a test has set, or else with one announcement for the
// target. It records the kind of row change it was asked about, which shows how the table saw a
// joining lease.
struct OrgRouteHooks : RouteHooks {
  std::optional<RouteDecline> decline;
  AttestationRef attest_result;
  std::vector<RouteRowChange::Kind> routed;
  int fanouts = 0;
  RouteAnswer route(bool, uint64_t target, const RouteRowChange& change, const AttestationRef&, bool) override {
    routed.push_back(change.kind);
    if (decline) return *decline;
    return std::vector<RouteAnnouncement>{{target, {1}}};
  }
  std::optional<std::vector<RouteAnnouncement>> local_delivery(const SensingRouteKey&,
                                                               const std::shared_ptr<const SensingInterest>&, Duration,
                                                               const AttestationRef&, bool) override {
    return std::nullopt;
  }
  void fanout(std::vector<RouteAnnouncement>, const AttestationRef&) override { ++fanouts; }
  // Empty unless a test sets it, so a withdrawal that needs a fresh attestation fails by default.
  AttestationRef attest(const Digest32&) override { return attest_result; }
};

// The defaults describe a node that has an authority, needs no attestation, accepts refreshes and
// knows no peers or grant holders.
struct Host : OrgSensingHost {
  identity::OrgId org{filled(0x0A)};
  DeliveryVerdict::Kind verdict = DeliveryVerdict::Kind::kNotApplicable;
  bool authority = true;
  int fingerprint_moves = 0;  // answers that differ from the view's
  uint64_t counter = 1;
  std::vector<identity::EntityId> holders;
  std::vector<std::pair<uint64_t, identity::EntityId>> peers;
  bool accept_refresh = true;
  uint8_t queue_answer = 1;
  std::vector<std::pair<uint64_t, uint64_t>> released;  // target, creator
  std::vector<uint64_t> requeued;

  // Only the counter varies, so raising it is enough to make two fingerprints differ.
  org::AuthorityFingerprint fp() const {
    org::AuthorityFingerprint f;
    f.state = 1;
    f.change_counter = counter;
    return f;
  }
  DeliveryVerdict verify_delivery(const Digest32&, const SensingInterest&, uint64_t) override {
    DeliveryVerdict v;
    v.kind = verdict;
    if (verdict == DeliveryVerdict::Kind::kAttested) v.attestation = std::make_shared<OrgAudienceAttestation>();
    return v;
  }
  std::expected<AuthorityView, ViewUnavailable> load_authority_view() override {
    if (!authority) return std::unexpected(ViewUnavailable::kNoMembership);
    AuthorityView v;
    v.fingerprint = fp();
    v.org = org;
    return v;
  }
  std::optional<org::AuthorityFingerprint> current_fingerprint() override {
    // The move happens before the answer, so it lands between loading the view and checking it.
    // From counter 1, two moves give view 1 against 2, then view 2 against 3, and neither attempt
    // settles. One move gives 1 against 2, then 2 against 2, which settles.
    if (fingerprint_moves > 0) {
      --fingerprint_moves;
      ++counter;
    }
    return fp();
  }
  std::vector<identity::EntityId> grant_holders(const Digest32&, uint64_t) override { return holders; }
  std::vector<std::pair<uint64_t, identity::EntityId>> peer_identities() override { return peers; }
  // Lies outside the peer numbers the tests connect, so the node becomes a target only when a test
  // lists entity(1000) as a holder.
  uint64_t own_node_id() override { return 1000; }
  identity::EntityId own_entity_id() override { return entity(1000); }
  uint64_t wall_clock_secs() override { return 1; }
  bool install_sensing_interest(const AudienceLease&, uint64_t, Duration, bool) override { return accept_refresh; }
  void release_interest_refresh(const SensingRouteKey& key, uint64_t creator) override {
    released.emplace_back(key.target, creator);
  }
  uint8_t requeue_withdrawal(const RouteRegistration&, uint64_t, uint64_t target, bool flag) override {
    // withdraw_lease passes false here, and this holds it to that.
    EXPECT_FALSE(flag);
    requeued.push_back(target);
    return queue_answer;
  }

  // `n` connected grant holders with node ids 100, 101, ... listed backwards.
  void connect_holders(uint64_t n) {
    // Counts down, so three holders are listed as 102, 101, 100. Ascending targets in a record
    // then prove that adoption sorted them. The last holder pushed is always 100.
    for (uint64_t i = n; i-- > 0;) {
      peers.emplace_back(100 + i, entity(100 + i));
      holders.push_back(entity(100 + i));
    }
    peers.emplace_back(99, entity(99));  // connected, holds no grant
  }
};

// The link stores plain pointers to the members above it, so the fixture must stay in place while
// a handle exists. Tests declare it before their handles, and so the handles are destroyed first.
struct Fixture {
  SensingRouteTable table{1};
  OrgRouteHooks hooks;
  Host host;
  OrgSensingCounters counters;
  RouteWithdrawals withdrawals{table, hooks};
  // Not const here, so a test can change the lease length under a handle that is already open.
  std::shared_ptr<OrgSensingNodeLink> link = std::make_shared<OrgSensingNodeLink>(
      OrgSensingNodeLink{&table, &withdrawals, &hooks, &host, &counters, Duration::from_secs(30)});
  std::shared_ptr<OrgSensingFamily> family = std::make_shared<OrgSensingFamily>();
  Digest32 commitment() const { return org_audience_root(host.org); }
  // Dereferences the result unchecked, so it may be used only while the family still has member
  // ids.
  std::shared_ptr<OrgSensing> open() { return *OrgSensing::open(family, link); }
  // Builds the interest the way adopt_capability does for a single target, with the tag fixed.
  SensingInterest interest(uint64_t target) const {
    SensingInterest i;
    i.name = "orvrpc:svc";
    i.interval = Duration::from_secs(2);
    i.selector = TargetSelector::single(target);
    i.owner_root = commitment();
    return i;
  }
};

// Each handle is a temporary that closes at the end of its statement, yet the second one gets id
// 2: ids are not reused. Once the counter is exhausted, each refusal is counted and the counter
// stays where it is.
TEST(OrgSensingFamily, MemberIdsAndExhaustion) {
  Fixture f;
  EXPECT_EQ(f.open()->member_id(), 1u);
  EXPECT_EQ(f.open()->member_id(), 2u);
  f.family->member_counter = OrgSensingFamily::kExhausted;
  for (int i = 0; i < 2; ++i) {
    auto refused = OrgSensing::open(f.family, f.link);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), OrgSensingError::kFamilyUnavailable);
    EXPECT_EQ(to_string(refused.error()), "FamilyUnavailable");
  }
  EXPECT_EQ(f.family->open_refusals.load(), 2u);
  EXPECT_EQ(f.family->member_counter, OrgSensingFamily::kExhausted);
}

TEST(OrgSensingFamily, LeaseTimings) {
  struct Case {
    Duration lease, interval, period;
  };
  for (const auto& c : {Case{Duration::from_secs(10), Duration::from_secs(2), Duration::from_secs(5)},
                        Case{Duration::from_millis(500), Duration::from_millis(500), Duration::from_millis(250)},
                        Case{Duration{0, 1'500'000}, Duration{0, 1'500'000}, Duration::from_millis(1)},
                        Case{Duration{0, 2'000'000}, Duration{0, 2'000'000}, Duration::from_millis(1)}}) {
    EXPECT_EQ(OrgSensing::requested_interval(c.lease), c.interval);
    EXPECT_EQ(OrgSensing::refresh_period(c.lease), c.period);
  }
}

// The holders are nodes 100 to 139, listed from the top down, so ending at 131 needs the sort
// before the cut. Node 99 has a lower number but holds no grant and must not appear.
TEST(OrgSensingAdoption, TakesThe32LowestOf40Holders) {
  Fixture f;
  f.host.connect_holders(40);
  auto h = f.open();
  auto record = h->adopt_capability("orvrpc:svc");
  ASSERT_TRUE(record);
  ASSERT_EQ((*record)->targets->size(), 32u);
  EXPECT_EQ((*record)->targets->front(), 100u);
  EXPECT_EQ((*record)->targets->back(), 131u);
  EXPECT_EQ((*record)->leases.size(), 32u);
  EXPECT_EQ(f.counters.targets_truncated.load(), 1u);
  EXPECT_EQ(f.counters.leases_started.load(), 32u);
  EXPECT_EQ(f.table.size(), 32u);
  EXPECT_EQ((*record)->commitment, f.commitment());
  for (const auto& lease : (*record)->leases) EXPECT_TRUE(lease_current(f.table, lease));
  // Compares pointers: the lookup returns the very record that the adoption returned.
  EXPECT_EQ(h->record(OrgSensing::capability_id_of("orvrpc:svc")), *record);
}

TEST(OrgSensingAdoption, OwnGrantMakesItselfATarget) {
  Fixture f;
  f.host.holders = {entity(1000)};
  // The handle is a temporary, so its lease is withdrawn when this statement ends. The record
  // outlives it and still lists the target and the lease, because records do not change.
  auto record = f.open()->adopt_capability("orvrpc:svc");
  ASSERT_TRUE(record);
  EXPECT_EQ(*(*record)->targets, std::vector<uint64_t>{1000});
  EXPECT_EQ((*record)->leases.size(), 1u);
}

TEST(OrgSensingAdoption, AgainKeepsEveryLeaseAndDropsStaleOnes) {
  Fixture f;
  f.host.connect_holders(3);
  auto h = f.open();
  auto first = *h->adopt_capability("orvrpc:svc");
  auto second = *h->adopt_capability("orvrpc:svc");
  // A new record is published even when nothing changed. The three leases move over to it, so none
  // is started or released.
  EXPECT_NE(first->generation, second->generation);
  EXPECT_EQ(f.counters.leases_started.load(), 3u);
  EXPECT_TRUE(f.host.released.empty());
  ASSERT_EQ(second->leases.size(), 3u);

  // The node's interest task let one lease go.
  f.table.remove_registrant(second->leases[1].registration);
  auto third = *h->adopt_capability("orvrpc:svc");
  EXPECT_EQ(f.counters.leases_stale.load(), 1u);
  EXPECT_EQ(f.counters.leases_started.load(), 4u);  // taken again
  ASSERT_EQ(third->leases.size(), 3u);
  EXPECT_EQ(third->leases[2].target, 101u);  // new leases come after the kept ones

  // Holders gone: every current lease is withdrawn after the record is published.
  f.host.holders.clear();
  auto fourth = *h->adopt_capability("orvrpc:svc");
  EXPECT_TRUE(fourth->targets->empty());
  EXPECT_TRUE(fourth->leases.empty());
  // Three and not four: the stale lease was dropped earlier without a withdrawal.
  EXPECT_EQ(f.counters.leases_withdrawn.load(), 3u);
  EXPECT_EQ(f.table.size(), 0u);
}

// Both failures answer kNoAuthority, but only an authority that keeps changing counts as
// unsettled. The record from the first adoption must survive both.
TEST(OrgSensingAdoption, NoAuthorityAndUnsettledAuthority) {
  Fixture f;
  f.host.connect_holders(2);
  auto h = f.open();
  auto first = *h->adopt_capability("orvrpc:svc");
  f.host.authority = false;
  auto none = h->adopt_capability("orvrpc:svc");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), OrgSensingError::kNoAuthority);
  EXPECT_EQ(f.counters.adoptions_unsettled.load(), 0u);
  f.host.authority = true;
  f.host.fingerprint_moves = 2;  // an install lands during both attempts
  auto moving = h->adopt_capability("orvrpc:svc");
  ASSERT_FALSE(moving);
  EXPECT_EQ(moving.error(), OrgSensingError::kNoAuthority);
  EXPECT_EQ(f.counters.adoptions_unsettled.load(), 1u);
  EXPECT_EQ(h->record(OrgSensing::capability_id_of("orvrpc:svc")), first);  // unchanged
  f.host.fingerprint_moves = 1;  // only during the first: the second settles
  EXPECT_TRUE(h->adopt_capability("orvrpc:svc"));
}

// No holders are connected, so the records are empty, and they still use up the limit. The 65th
// tag is refused, while adopting s7 again passes because it replaces a record instead of adding
// one.
TEST(OrgSensingAdoption, SixtyFourCapabilitiesAtMost) {
  Fixture f;
  auto h = f.open();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(h->adopt_capability("orvrpc:s" + std::to_string(i)));
  auto full = h->adopt_capability("orvrpc:s64");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), OrgSensingError::kFamilyAtCapacity);
  EXPECT_EQ(f.counters.capacity_refusals.load(), 1u);
  EXPECT_TRUE(h->adopt_capability("orvrpc:s7"));
  EXPECT_EQ(h->record_count(), 64u);
}

TEST(OrgSensingHandle, CloseWithdrawsEveryLeaseInOrder) {
  Fixture f;
  f.host.connect_holders(2);
  {
    auto h = f.open();
    ASSERT_TRUE(h->adopt_capability("orvrpc:a"));
    // The holders were pushed as 101 and then 100, so this removes 100 and leaves its peer
    // connected.
    f.host.holders.pop_back();  // only node 101 holds the second capability
    ASSERT_TRUE(h->adopt_capability("orvrpc:b"));
    EXPECT_EQ(f.table.size(), 3u);
  }
  ASSERT_EQ(f.host.released.size(), 3u);
  EXPECT_EQ(f.counters.leases_withdrawn.load(), 3u);
  EXPECT_EQ(f.table.size(), 0u);
  std::vector<uint64_t> expected;
  // Records are withdrawn in the order of their capability ids, which are hashes, so the order of
  // the two tags is worked out here instead of assumed. Within the first capability the leases
  // follow the ascending targets, 100 before 101.
  const bool a_first = OrgSensing::capability_id_of("orvrpc:a") < OrgSensing::capability_id_of("orvrpc:b");
  expected = a_first ? std::vector<uint64_t>{100, 101, 101} : std::vector<uint64_t>{101, 100, 101};
  std::vector<uint64_t> got;
  for (auto [target, creator] : f.host.released) got.push_back(target);
  EXPECT_EQ(got, expected);

  // A handle that adopted nothing has nothing to withdraw when it closes.
  Fixture empty;
  { auto h = empty.open(); }
  EXPECT_TRUE(empty.host.released.empty());
  EXPECT_EQ(empty.counters.leases_withdrawn.load(), 0u);
}

TEST(OrgSensingLease, RowFullAndTableFull) {
  Fixture f;
  auto h = f.open();
  // take_lease does not look for earlier leases, so repeated calls for the same target add
  // registrants to one row. The row takes 64 and refuses the 65th, which is counted as capacity.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(h->take_lease(f.interest(7), 7, f.commitment()));
  EXPECT_FALSE(h->take_lease(f.interest(7), 7, f.commitment()));
  EXPECT_EQ(f.table.row_full_refusals(), 1u);
  EXPECT_EQ(f.counters.capacity_refusals.load(), 1u);

  Fixture g;
  auto h2 = g.open();
  // Different targets make different rows, and targets 0 to 255 fill the table. Only a new row is
  // refused after that, as the last check shows by joining the row of target 5.
  for (uint64_t t = 0; t < 256; ++t) ASSERT_TRUE(h2->take_lease(g.interest(t), t, g.commitment()));
  EXPECT_FALSE(h2->take_lease(g.interest(300), 300, g.commitment()));
  EXPECT_EQ(g.table.table_full_refusals(), 1u);
  EXPECT_EQ(g.counters.capacity_refusals.load(), 1u);
  EXPECT_TRUE(h2->take_lease(g.interest(5), 5, g.commitment()));  // an existing row still joins
}

TEST(OrgSensingLease, JoiningCreatorAndIntervals) {
  Fixture f;
  auto h = f.open();
  const auto key = SensingRouteKey::org_scoped(7, f.commitment(), f.interest(7).digest());
  auto handle = std::make_shared<const SensingInterest>(f.interest(7));
  auto prepared = f.table.prepare(key, Duration::from_secs(1), handle);
  ASSERT_TRUE(prepared);
  // Creates the row outside the handle with a 1 s interval, so that the lease taken next has to
  // join it and report this creator as its own.
  const uint64_t creator = f.table.insert(key, prepared->registrant, Duration::from_secs(1), handle, false);
  auto lease = h->take_lease(f.interest(7), 7, f.commitment());
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->creator, creator);
  EXPECT_EQ(f.hooks.routed.back(), RouteRowChange::Kind::kUnchanged);  // 2 s joins a 1 s row

  // With this lease the handle asks for 500 ms instead of 2 s. That is shorter than the row's 1 s,
  // so joining now pulls the row's interval down.
  f.link->sensing_lease = Duration::from_millis(500);
  ASSERT_TRUE(h->take_lease(f.interest(7), 7, f.commitment()));
  EXPECT_EQ(f.hooks.routed.back(), RouteRowChange::Kind::kIntervalChanged);
  EXPECT_EQ(f.table.row(key)->row_interval, Duration::from_millis(500));
}

// Walks the ways a lease can be refused and checks that each one lands on its own counter without
// changing an existing row. The counters add up over the whole test, so the later cases compare
// against a value read just before.
TEST(OrgSensingLease, RefusalsAreCountedByReason) {
  Fixture f;
  auto h = f.open();
  // Refused verdict.
  f.host.verdict = DeliveryVerdict::Kind::kRefused;
  EXPECT_FALSE(h->take_lease(f.interest(1), 1, f.commitment()));
  EXPECT_EQ(f.counters.attestation_refusals.load(), 1u);

  // An attested row while this node cannot attest: the row stays as it was.
  f.host.verdict = DeliveryVerdict::Kind::kAttested;
  ASSERT_TRUE(h->take_lease(f.interest(2), 2, f.commitment()));
  const auto key = SensingRouteKey::org_scoped(2, f.commitment(), f.interest(2).digest());
  ASSERT_TRUE(f.table.row(key)->attested);
  f.host.verdict = DeliveryVerdict::Kind::kNotApplicable;
  // The row for target 2 was created as attested, so a joiner without an attestation is turned
  // away. It still has one registrant afterwards.
  EXPECT_FALSE(h->take_lease(f.interest(2), 2, f.commitment()));
  EXPECT_EQ(f.counters.attestation_refusals.load(), 2u);
  EXPECT_EQ(f.table.row(key)->registrants.size(), 1u);

  // The route hook declines a new row: none is made, the id is used up.
  // Every decline number, 0 to 8, and the counter it lands on.
  struct Case {
    std::optional<DeclineReason> reason;
    uint8_t number;
    std::atomic<uint64_t>* counter;
  };
  const Case cases[] = {{DeclineReason::kSensingDisabled, 0, &f.counters.route_declines},
                        {DeclineReason::kNoLifetime, 1, &f.counters.route_declines},
                        {DeclineReason::kPeriodOutOfRange, 2, &f.counters.route_declines},
                        {DeclineReason::kOwnerRootMismatch, 3, &f.counters.route_declines},
                        {std::nullopt, 2, &f.counters.route_declines},
                        {DeclineReason::kTargetLimitReached, 4, &f.counters.capacity_refusals},
                        {DeclineReason::kPeriodBelowMinimum, 5, &f.counters.capacity_refusals},
                        {DeclineReason::kRegistryFull, 6, &f.counters.capacity_refusals},
                        {DeclineReason::kRouteTableRefused, 7, &f.counters.capacity_refusals},
                        {DeclineReason::kNoOrgAttestation, 8, &f.counters.attestation_refusals}};
  for (const auto& c : cases) {
    if (c.reason) {
      EXPECT_EQ(static_cast<uint8_t>(*c.reason), c.number);
    }
    const uint64_t before = c.counter->load();
    f.hooks.decline = RouteDecline{c.reason, std::nullopt, false};
    // Asking for the next id uses one up as well. If this gives 10, the declined lease takes 11
    // and the question below answers 12.
    auto next = f.table.next_registrant_id();
    EXPECT_FALSE(h->take_lease(f.interest(9), 9, f.commitment()));
    EXPECT_EQ(c.counter->load(), before + 1);
    EXPECT_FALSE(f.table.row(SensingRouteKey::org_scoped(9, f.commitment(), f.interest(9).digest())));
    EXPECT_EQ(f.table.next_registrant_id(), *next + 2);  // one id went to the declined lease
  }
  // Only the attested lease on target 2 ever started; a decline comes before the row is inserted
  // and counted.
  EXPECT_EQ(f.counters.leases_started.load(), 1u);
}

// The registrant is already on its row when the host refuses the refresh, so the lease has to be
// withdrawn again. It was the only registrant, and the table ends up empty.
TEST(OrgSensingLease, RefusedRefreshWithdrawsTheRegistrant) {
  Fixture f;
  auto h = f.open();
  f.host.accept_refresh = false;
  EXPECT_FALSE(h->take_lease(f.interest(3), 3, f.commitment()));
  EXPECT_EQ(f.counters.refresh_refusals.load(), 1u);
  EXPECT_EQ(f.counters.leases_withdrawn.load(), 1u);
  EXPECT_EQ(f.table.size(), 0u);
}

TEST(OrgSensingLease, DeferredWithdrawalGoesToTheRetryQueue) {
  Fixture f;
  auto h = f.open();
  // An attested 5 s row that the lease (2 s) shortens: its withdrawal
  // lengthens the row again and needs a fresh attestation, which fails.
  const auto key = SensingRouteKey::org_scoped(4, f.commitment(), f.interest(4).digest());
  auto handle = std::make_shared<const SensingInterest>(f.interest(4));
  auto prepared = f.table.prepare(key, Duration::from_secs(5), handle);
  f.table.insert(key, prepared->registrant, Duration::from_secs(5), handle, true);
  // The row is attested, so the lease can join only with an attested verdict of its own.
  f.host.verdict = DeliveryVerdict::Kind::kAttested;
  auto lease = h->take_lease(f.interest(4), 4, f.commitment());
  ASSERT_TRUE(lease);
  // The queue's answer selects the slot, so this withdrawal must land in the last of the three.
  f.host.queue_answer = 2;
  OrgSensing::withdraw_lease(*f.link, *lease);
  EXPECT_EQ(f.host.requeued, std::vector<uint64_t>{4});
  EXPECT_EQ(f.counters.requeued[2].load(), 1u);
  EXPECT_EQ(f.counters.requeued[0].load() + f.counters.requeued[1].load(), 0u);
  // A deferred withdrawal does not count as withdrawn, since the registrant has not left yet.
  EXPECT_EQ(f.counters.leases_withdrawn.load(), 0u);
  EXPECT_TRUE(lease_current(f.table, *lease));  // still on its row until the queue withdraws it
}

}  // namespace
}  // namespace orv::sensing
