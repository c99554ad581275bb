// Org-certified sensing registrations: the certificate table on its own, then
// real nodes on loopback where a member's registration files a row under the
// org's audience and a bad certificate costs the sender a limiter failure.
#include <array>
#include <thread>

#include <gtest/gtest.h>

#include "mesh/channel/node_channels.h"
#include "mesh/sensing/sensing_node.h"
#include "mesh/sensing/sensing_test_support.h"
#include "mesh/session/peer_send.h"
#include "org/capability_body.h"
#include "org/owner_state.h"
#include "org/scoped_announcement.h"
#include "mesh/org_sensing/sensing_org.h"
#include "mesh/org_sensing/sensing_org_host.h"
#include "org/audience_registry.h"
#include "org/org_grants.h"
#include "mesh/test_support.h"
#include "org/revocation_state_file.h"
#include "org/test_support.h"
#include "sensing/attestation.h"
#include "sensing/host.h"
#include "sensing/org_audience.h"
#include "support/temp_dir.h"

namespace orv::mesh {
namespace {

using namespace testing;
using org::testing::kNow;
using sensing::SensingControlMessage;
using sensing::SensingRowKey;

sensing::SensingInterest org_interest(uint64_t target, const identity::OrgId& org) {
  sensing::SensingInterest i;
  i.name = "orvrpc:svc";
  i.interval = sensing::Duration::from_millis(50);
  i.selector = sensing::TargetSelector::single(target);
  i.owner_root = sensing::org_audience_root(org);
  return i;
}

SensingControlMessage org_routed(uint64_t target, const sensing::SensingInterest& interest, const org::OrgCert& cert) {
  const auto bytes = cert.encode();
  sensing::OwnerCertBytes owner_cert{};
  std::copy(bytes.begin(), bytes.end(), owner_cert.begin());
  return sensing::new_org_registration(target, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5),
                                       owner_cert);
}

TEST(OrgCertificateChecks, TableOfRefusalsInOrder) {
  org::testing::TestOrg my_org, other_org;
  org::testing::TestMember sender, someone;
  constexpr uint64_t kSender = 0x51;
  constexpr uint64_t kTarget = 0x77;

  sensing::AuthorityView view;
  view.org = my_org.id();
  view.skew_secs = 2;
  auto floors = std::make_shared<org::FloorsMap>();
  view.floors = floors;

  const auto interest = org_interest(kTarget, my_org.id());
  const auto good = org_routed(kTarget, interest, my_org.cert(sender.id(), 3));

  struct Case {
    const char* what;
    SensingControlMessage message;
    uint64_t skew;
    uint32_t floor;
    bool with_view;
    std::optional<OrgCertRefusal> want;
  };
  auto with_cert = [&](const org::OrgCert& c) { return org_routed(kTarget, interest, c); };
  auto bad_sig = my_org.cert(sender.id(), 3);
  bad_sig.signature[5] ^= 1;
  auto other_root = interest;
  other_root.owner_root = sensing::org_audience_root(other_org.id());
  auto org_register = good;
  org_register.kind = SensingControlMessage::Kind::kOrgRegister;
  org_register.origin = kSender + 1;
  using C = OrgCertCode;
  const std::vector<Case> cases = {
      {"verified", good, 2, 0, true, std::nullopt},
      {"subject is another member", with_cert(my_org.cert(someone.id(), 3)), 2, 0, true, OrgCertRefusal{C::kSubjectMismatch, 0}},
      {"registering for another origin", org_register, 2, 0, true, OrgCertRefusal{C::kOriginNotSender, 0}},
      {"no authority", good, 2, 0, false, OrgCertRefusal{C::kNoAuthority, 0}},
      {"another org's certificate", with_cert(other_org.cert(sender.id(), 3)), 2, 0, true, OrgCertRefusal{C::kOrgMismatch, 0}},
      {"skew of 301 s", good, 301, 0, true, OrgCertRefusal{C::kInvalid, kCertDetailSkewTooLarge}},
      {"skew of 300 s", good, 300, 0, true, std::nullopt},
      {"bad signature", with_cert(bad_sig), 2, 0, true,
       OrgCertRefusal{C::kInvalid, static_cast<uint8_t>(org::OrgCertErrorKind::InvalidSignature)}},
      {"not yet valid", with_cert(my_org.cert(sender.id(), 3, kNow + 100, kNow + 1000)), 2, 0, true,
       OrgCertRefusal{C::kInvalid, kCertDetailNotYetValid}},
      {"expired a second ago, skew 2", with_cert(my_org.cert(sender.id(), 3, kNow - 1000, kNow - 1)), 2, 0, true,
       std::nullopt},
      {"expired beyond the skew", with_cert(my_org.cert(sender.id(), 3, kNow - 1000, kNow - 2)), 2, 0, true,
       OrgCertRefusal{C::kInvalid, kCertDetailExpired}},
      {"generation equal to the floor", good, 2, 3, true, std::nullopt},
      {"generation below the floor", good, 2, 4, true, OrgCertRefusal{C::kRevoked, 0}},
      {"owner root of another org", org_routed(kTarget, other_root, my_org.cert(sender.id(), 3)), 2, 0, true,
       OrgCertRefusal{C::kAudienceMismatch, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    view.skew_secs = c.skew;
    floors->clear();
    if (c.floor) (*floors)[org::floor_key(my_org.id(), sender.id())] = c.floor;
    auto got = check_org_certificate(c.message, kSender, sender.id(), c.with_view ? &view : nullptr, kNow);
    if (!c.want) {
      ASSERT_TRUE(got) << int(got.error().code) << "/" << int(got.error().detail);
      EXPECT_EQ(got->org, my_org.id());
      EXPECT_EQ(got->subject, sender.id());
      EXPECT_EQ(got->commitment, sensing::org_audience_root(my_org.id()));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.want);
    }
  }
}

// The node's one failure limiter, as the certificate checks use it: a block
// at the limit within a window, pushed out by every further failure inside
// the window, a new window counting from none, and a clear.
TEST(AuthFailureLimiter, BlocksAtTheLimitWithinAWindowAndClears) {
  auto clock = std::make_shared<ManualClock>(0, 0);
  wire::SubscribeThrottle l({3, 1000, 5000}, clock);
  l.record_refusal(1);
  clock->advance_ns(10);
  l.record_refusal(1);
  EXPECT_EQ(l.failures(1), 2u);
  EXPECT_FALSE(l.is_throttled(1));
  clock->advance_ns(10);
  l.record_refusal(1);
  EXPECT_TRUE(l.is_throttled(1));
  EXPECT_FALSE(l.is_throttled(2));
  // A fourth failure inside the window: the block ends 5000 ns after it.
  clock->advance_ns(10);
  l.record_refusal(1);
  clock->advance_ns(4999);
  EXPECT_TRUE(l.is_throttled(1));
  clock->advance_ns(1);
  EXPECT_FALSE(l.is_throttled(1));
  // A new window starts the count again.
  auto later = std::make_shared<ManualClock>(0, 0);
  wire::SubscribeThrottle w({3, 1000, 5000}, later);
  w.record_refusal(3);
  later->advance_ns(10);
  w.record_refusal(3);
  later->advance_ns(1990);
  w.record_refusal(3);
  EXPECT_EQ(w.failures(3), 1u);
  EXPECT_FALSE(w.is_throttled(3));
  w.clear(3);
  EXPECT_EQ(w.failures(3), 0u);
  wire::SubscribeThrottle off({0xFFFF, 1000, 5000}, clock);
  for (int i = 0; i < 100; ++i) off.record_refusal(1);
  EXPECT_FALSE(off.is_throttled(1));
}

class OrgFixedSensor final : public sensing::SensingProvider {
 public:
  sensing::ProviderAnswer sample(const sensing::SensingInterest&) override {
    samples.fetch_add(1);
    return {sensing::ProviderAnswer::Kind::kReading, sensing::Duration::from_secs(5), 0};
  }
  std::atomic<uint64_t> samples{0};
};

// A producer with the org installed, a member that registers with it and a
// node without any org.
struct OrgPair {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  orv::testing::TempDir tmp;
  org::testing::TestOrg my_org;
  identity::EntityKeypair producer_id = identity::EntityKeypair::generate();
  identity::EntityKeypair member_id = identity::EntityKeypair::generate();
  std::shared_ptr<MeshNode> producer, member, bare;
  std::shared_ptr<OrgFixedSensor> sensor = std::make_shared<OrgFixedSensor>();

  OrgPair() {
    const auto dir = tmp / "producer";
    org::testing::provision_authority(dir, my_org, producer_id.entity_id());
    auto pc = test_config(psk);
    pc.sensing_enabled = true;
    pc.org_sensing_enabled = true;
    pc.node_authority_dir = dir.string();
    producer = build(rt, pc, producer_id);
    auto mc = test_config(psk);
    mc.sensing_enabled = true;
    mc.org_sensing_enabled = true;
    member = build(rt, mc, member_id);
    bare = build(rt, mc);
    pair_up(rt, member, producer);
    pair_up(rt, member, bare);
    producer->sensing()->set_provider(sensor);
    for (auto* n : {&producer, &member, &bare}) (*n)->start(rt.runtime());
    // Each side checks the other's certificates against its proven entity.
    if (!rt.block_on(member->proofs().identity_proof_exchange(producer->node_id())) ||
        !rt.block_on(member->proofs().identity_proof_exchange(bare->node_id())))
      throw std::runtime_error("identity proof failed");
  }
  ~OrgPair() {
    for (auto* n : {&bare, &member, &producer}) rt.block_on((*n)->shutdown());
  }
  void deliver(const std::shared_ptr<MeshNode>& to, const SensingControlMessage& m) {
    auto bytes = m.encode();
    if (!bytes) throw std::runtime_error("encode");
    deliver_control(rt, *to->sensing(), member->node_id(), *bytes);
  }
};

TEST(SensingOrgRouted, AMembersCertifiedRegistrationIsFiledUnderTheOrgsAudience) {
  OrgPair p;
  const uint64_t pid = p.producer->node_id();
  auto& ps = *p.producer->sensing();
  const auto interest = org_interest(pid, p.my_org.id());
  const SensingRowKey key{interest.name, interest.digest(), pid};
  const uint64_t mid = p.member->node_id();

  // A certificate naming another member: refused, one failure recorded.
  org::testing::TestMember someone;
  p.deliver(p.producer, org_routed(pid, interest, p.my_org.cert(someone.id())));
  EXPECT_EQ(ps.counters().cert_subject_mismatch.load(), 1u);
  EXPECT_EQ(ps.limiter(*p.producer).failures(mid), 1u);
  // Counted on the node's one limiter, beside the identity proof's and the
  // membership codec's failures.
  EXPECT_EQ(p.producer->channels().membership().throttle().failures(mid), 1u);
  EXPECT_EQ(ps.live_peer_rows(key), 0u);

  // The member's own certificate: the row is filed, the record cleared and
  // the producer starts sampling for it.
  p.deliver(p.producer, org_routed(pid, interest, p.my_org.cert(p.member_id.entity_id())));
  EXPECT_EQ(ps.counters().org_registrations_applied.load(), 1u);
  EXPECT_EQ(ps.limiter(*p.producer).failures(mid), 0u);
  EXPECT_EQ(ps.live_peer_rows(key), 1u);
  EXPECT_EQ(ps.served_interests(), 1u);
  ASSERT_TRUE(eventually([&] { return p.sensor->samples.load() >= 2; }, 20s));

  // A plain registration may not claim the org's commitment.
  const uint64_t rejected = ps.counters().rejected.load();
  p.deliver(p.producer, sensing::new_plain_registration(pid, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5)));
  EXPECT_EQ(ps.counters().rejected.load(), rejected + 1);
}

// A member's registration whose constraints or interest digest does not match
// its fields is dropped before its certificate is looked at: one `rejected`
// and one failure against the sender.
TEST(SensingOrgRouted, AWrongDigestCountsOneRejectedAndOneFailure) {
  OrgPair p;
  const uint64_t pid = p.producer->node_id();
  const uint64_t mid = p.member->node_id();
  auto& ps = *p.producer->sensing();
  const auto interest = org_interest(pid, p.my_org.id());
  struct Case {
    const char* name;
    void (*spoil)(SensingControlMessage&);
  } cases[] = {
      {"constraints digest", [](SensingControlMessage& msg) { msg.fields.constraints_digest[0] ^= 1; }},
      {"interest digest", [](SensingControlMessage& msg) { msg.fields.interest_digest[0] ^= 1; }},
  };
  for (const auto& c : cases) {
    auto bad = org_routed(pid, interest, p.my_org.cert(p.member_id.entity_id()));
    c.spoil(bad);
    const uint64_t rejected = ps.counters().rejected.load();
    const uint64_t failures = ps.limiter(*p.producer).failures(mid);
    p.deliver(p.producer, bad);
    EXPECT_EQ(ps.counters().rejected.load(), rejected + 1) << c.name;
    EXPECT_EQ(ps.limiter(*p.producer).failures(mid), failures + 1) << c.name;
  }
  EXPECT_EQ(ps.counters().org_registrations_applied.load(), 0u);
  EXPECT_EQ(ps.live_peer_rows(SensingRowKey{interest.name, interest.digest(), pid}), 0u);
}

TEST(SensingOrgRouted, WithoutAnInstalledOrgNothingIsFiledAndNoFailureRecorded) {
  OrgPair p;
  const uint64_t bid = p.bare->node_id();
  auto& bs = *p.bare->sensing();
  const auto interest = org_interest(bid, p.my_org.id());
  p.deliver(p.bare, org_routed(bid, interest, p.my_org.cert(p.member_id.entity_id())));
  EXPECT_EQ(bs.counters().org_authority_missing.load(), 1u);
  EXPECT_EQ(bs.limiter(*p.bare).failures(p.member->node_id()), 0u);
  EXPECT_EQ(bs.live_peer_rows(SensingRowKey{interest.name, interest.digest(), bid}), 0u);
}

TEST(SensingOrgRouted, RepeatedCertificateFailuresBlockTheSender) {
  OrgPair p;
  const uint64_t pid = p.producer->node_id();
  auto& ps = *p.producer->sensing();
  const auto interest = org_interest(pid, p.my_org.id());
  org::testing::TestMember someone;
  const uint16_t limit = p.producer->config().auth_failure_limit;
  for (uint16_t i = 0; i < limit; ++i) p.deliver(p.producer, org_routed(pid, interest, p.my_org.cert(someone.id())));
  EXPECT_EQ(ps.counters().cert_subject_mismatch.load(), limit);
  // Blocked: even a good certificate is refused now, without a check.
  const uint64_t rejected = ps.counters().rejected.load();
  p.deliver(p.producer, org_routed(pid, interest, p.my_org.cert(p.member_id.entity_id())));
  EXPECT_EQ(ps.counters().rejected.load(), rejected + 1);
  EXPECT_EQ(ps.counters().org_registrations_applied.load(), 0u);
}

// A node with sensing on and `org`'s authority installed from `dir`, on
// `clock` when one is given.
std::shared_ptr<MeshNode> org_sensing_node(TestRuntime& rt, const SecretKey32& psk, const std::filesystem::path& dir,
                                           org::testing::TestOrg& org, const identity::EntityKeypair& id,
                                           std::shared_ptr<const Clock> clock = nullptr, bool org_sensing = true) {
  org::testing::provision_authority(dir, org, id.entity_id());
  auto c = test_config(psk);
  c.sensing_enabled = true;
  c.org_sensing_enabled = org_sensing;
  c.node_authority_dir = dir.string();
  if (clock) c.clock = std::move(clock);
  return build(rt, c, id);
}

// Three members of one installed org: A adopts a capability whose grant
// holders are A, B, C and 37 nodes it has no session with.
struct OrgTrio {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  orv::testing::TempDir tmp;
  org::testing::TestOrg my_org;
  std::vector<identity::EntityKeypair> ids;
  std::vector<std::shared_ptr<MeshNode>> nodes;  // A, B, C

  // `extra` more nodes with sensing on but no org, each connected to A;
  // A runs on `clock_a` when one is given, with org sensing off unless
  // `a_org_sensing`.
  explicit OrgTrio(int extra = 0, std::shared_ptr<const Clock> clock_a = nullptr, bool a_org_sensing = true) {
    for (int i = 0; i < 3; ++i) {
      ids.push_back(identity::EntityKeypair::generate());
      nodes.push_back(org_sensing_node(rt, psk, tmp / ("node" + std::to_string(i)), my_org, ids.back(),
                                       i == 0 ? clock_a : nullptr, i != 0 || a_org_sensing));
    }
    for (int i = 0; i < extra; ++i) {
      ids.push_back(identity::EntityKeypair::generate());
      auto c = test_config(psk);
      c.sensing_enabled = true;
      c.org_sensing_enabled = true;
      nodes.push_back(build(rt, c, ids.back()));
    }
    for (size_t i = 1; i < nodes.size(); ++i) pair_up(rt, nodes[0], nodes[i]);
    for (auto& n : nodes) n->start(rt.runtime());
    for (size_t i = 1; i < nodes.size(); ++i) {
      if (!rt.block_on(nodes[0]->proofs().identity_proof_exchange(nodes[i]->node_id())) ||
          !rt.block_on(nodes[i]->proofs().identity_proof_exchange(nodes[0]->node_id())))
        throw std::runtime_error("identity proof failed");
    }
  }
  ~OrgTrio() {
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) rt.block_on((*it)->shutdown());
  }
  // Every member (but A itself, unless `with_a`) is announced as a holder
  // of "orvrpc:svc"; A opens an org sensing handle and adopts the
  // capability once every holder is leased. The handle, and the
  // capability's record (null when that never came).
  std::pair<std::shared_ptr<sensing::OrgSensing>, std::shared_ptr<const sensing::CapabilitySensing>> adopt_from_all(
      bool with_a = true) {
    std::vector<const identity::EntityKeypair*> holders;
    for (size_t i = with_a ? 0 : 1; i < ids.size(); ++i) holders.push_back(&ids[i]);
    announce(holders);
    auto handle = nodes[0]->sensing()->org().open();
    if (!handle) return {};
    const bool leased = eventually([&] {
      auto record = (*handle)->adopt_capability("orvrpc:svc");
      return record && (*record)->leases.size() == holders.size();
    }, 20s);
    if (!leased) return {*handle, nullptr};
    return {*handle, (*handle)->record(sensing::OrgSensing::capability_id_of("orvrpc:svc"))};
  }
  // B relays to A one org-scoped announcement of "orvrpc:svc" per holder,
  // which A admits as the holder's grant for the capability.
  void announce(const std::vector<const identity::EntityKeypair*>& holders) {
    auto owner = org::OrgOwnerState::load((tmp / "node0").string(), ids[0].entity_id());
    if (!owner) throw std::runtime_error(owner.error().message);
    behavior::CapabilitySet set;
    set.insert_parsed("orvrpc:svc");
    const auto body = org::encode_compact(set);
    const uint64_t now = sensing::wall_clock_secs();
    for (const auto* h : holders) {
      auto record = org::OrgScopedAnnouncement::sign(*h, my_org.id(), my_org.cert(h->entity_id()),
                                                     (*owner)->audience.discovery_id, org::Digest32{},
                                                     (*owner)->audience.sealing_key, 1, now + 600, body);
      if (!record) throw std::runtime_error("sign");
      std::vector<uint8_t> frame{1, 1};
      const auto bytes = record->encode_frame();
      frame.insert(frame.end(), bytes.begin(), bytes.end());
      rt.block_on([](MeshNode& from, uint64_t to, std::vector<uint8_t> f) -> asio::awaitable<void> {
        spawn_peer_send(from, to, kOrgAnnouncement, kOrgAnnouncement,
                        wire::SharedBytes::copy_of(std::span<const uint8_t>(f)));
        co_return;
      }(*nodes[1], nodes[0]->node_id(), std::move(frame)));
    }
  }
};

class ReadingSensor final : public sensing::SensingProvider {
 public:
  sensing::ProviderAnswer sample(const sensing::SensingInterest&) override {
    return {sensing::ProviderAnswer::Kind::kReading, sensing::Duration::from_secs(5), 0};
  }
};

TEST(SensingOrgAdoption, LeasesOnConnectedHoldersRegisterAtEachAndClosingWithdrawsThem) {
  OrgTrio t;
  auto& a = *t.nodes[0]->sensing();
  // A's lease on itself is served by its own sensor.
  a.set_provider(std::make_shared<ReadingSensor>());
  const auto capability = sensing::OrgSensing::capability_id_of("orvrpc:svc");
  EXPECT_EQ(capability, org::capability_id("svc"));
  std::vector<identity::EntityKeypair> others;
  for (int i = 0; i < 37; ++i) others.push_back(identity::EntityKeypair::generate());
  std::vector<const identity::EntityKeypair*> holders;
  for (const auto& id : t.ids) holders.push_back(&id);
  for (const auto& id : others) holders.push_back(&id);
  t.announce(holders);

  auto handle = a.org().open();
  ASSERT_TRUE(handle);
  std::vector<uint64_t> want;
  for (auto& n : t.nodes) want.push_back(n->node_id());
  std::sort(want.begin(), want.end());
  // Only holders the node has a session with (and itself) are targets;
  // adoption settles again once more announcements are admitted.
  std::expected<std::shared_ptr<const sensing::CapabilitySensing>, sensing::OrgSensingError> record;
  ASSERT_TRUE(eventually([&] {
    record = (*handle)->adopt_capability("orvrpc:svc");
    return record && *(*record)->targets == want;
  }, 20s));
  ASSERT_EQ((*record)->leases.size(), 3u);
  EXPECT_EQ(a.org().counters().leases_started.load(), 3u);  // kept leases are not taken again
  EXPECT_EQ(a.org().counters().targets_truncated.load(), 0u);
  EXPECT_EQ((*record)->commitment, sensing::org_audience_root(t.my_org.id()));

  // B and C file A's certified registration under the org's audience.
  for (int i : {1, 2}) {
    auto& s = *t.nodes[i]->sensing();
    const uint64_t id = t.nodes[i]->node_id();
    const auto lease = std::find_if((*record)->leases.begin(), (*record)->leases.end(),
                                    [&](const auto& l) { return l.target == id; });
    ASSERT_NE(lease, (*record)->leases.end());
    // The row is filed before the registration is counted: wait for both.
    ASSERT_TRUE(eventually(
        [&] { return s.live_peer_rows(lease->row_key) == 1 && s.counters().org_registrations_applied.load() >= 1; },
        20s));
    EXPECT_EQ(s.counters().org_registrations_applied.load(), 1u);
  }
  EXPECT_EQ(a.org().refreshing(), 3u);
  ASSERT_TRUE(eventually([&] { return a.served_interests() == 1 && a.counters().attestations_signed.load() >= 1; },
                         20s));

  // Closing the handle gives every lease back: the peers' rows go.
  const auto leases = (*record)->leases;
  record->reset();
  handle->reset();
  // A refresh in flight holds the handle too, and the last of them to let
  // go gives the leases back.
  ASSERT_TRUE(eventually([&] {
    return a.org().counters().leases_withdrawn.load() >= 3u && a.org().refreshing() == 0u &&
           a.org().table().size() == 0u;
  }, 20s));
  EXPECT_EQ(a.org().counters().leases_withdrawn.load(), 3u);
  ASSERT_TRUE(eventually([&] { return a.org().withdrawals_sent() == 2; }, 20s));
  for (int i : {1, 2}) {
    auto& s = *t.nodes[i]->sensing();
    const uint64_t id = t.nodes[i]->node_id();
    const auto lease = std::find_if(leases.begin(), leases.end(), [&](const auto& l) { return l.target == id; });
    // The withdrawal is counted once its message is handled whole, a moment
    // after the rows went.
    ASSERT_TRUE(eventually(
        [&] { return s.live_peer_rows(lease->row_key) == 0 && s.counters().withdrawals_applied.load() >= 1; }, 20s));
    EXPECT_EQ(s.counters().withdrawals_applied.load(), 1u);
  }
  // A's own sensor stops serving the lease it gave back.
  EXPECT_TRUE(eventually([&] { return a.served_interests() == 0; }, 20s));
}

// Two bindings of one node adopt the same capability: the second one's
// leases join the route rows the first one's made. When the second closes,
// the rows are still held under their creator, so the first binding's
// leases stay current and the node goes on refreshing them at B and C:
// nothing is withdrawn there.
TEST(SensingOrgAdoption, ClosingABindingThatJoinedAnotherOnesRowsLeavesItsLeasesRefreshed) {
  OrgTrio t;
  auto& a = *t.nodes[0]->sensing();
  auto [first, first_record] = t.adopt_from_all(false);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first_record);
  ASSERT_EQ(first_record->leases.size(), 2u);
  for (int i : {1, 2}) {
    auto& s = *t.nodes[i]->sensing();
    const uint64_t id = t.nodes[i]->node_id();
    const auto lease = std::find_if(first_record->leases.begin(), first_record->leases.end(),
                                    [&](const auto& l) { return l.target == id; });
    ASSERT_NE(lease, first_record->leases.end());
    ASSERT_TRUE(eventually([&] { return s.live_peer_rows(lease->row_key) == 1; }, 20s));
  }

  auto second = a.org().open();
  ASSERT_TRUE(second);
  auto second_record = (*second)->adopt_capability("orvrpc:svc");
  ASSERT_TRUE(second_record);
  ASSERT_EQ((*second_record)->leases.size(), 2u);
  for (const auto& lease : (*second_record)->leases) {
    const auto mine = std::find_if(first_record->leases.begin(), first_record->leases.end(),
                                   [&](const auto& l) { return l.target == lease.target; });
    ASSERT_NE(mine, first_record->leases.end());
    EXPECT_EQ(lease.route_key, mine->route_key);
    EXPECT_EQ(lease.creator, mine->creator);
  }
  EXPECT_EQ(a.org().refreshing(), 4u);
  const uint64_t sent = a.org().withdrawals_sent();

  second_record->reset();
  second->reset();
  ASSERT_TRUE(eventually([&] { return a.org().counters().leases_withdrawn.load() == 2u; }, 20s));
  for (const auto& lease : first_record->leases) EXPECT_TRUE(sensing::lease_current(a.org().table(), lease));
  EXPECT_EQ(a.org().refreshing(), 2u);
  EXPECT_EQ(a.org().withdrawals_sent(), sent);
  for (int i : {1, 2}) {
    const uint64_t id = t.nodes[i]->node_id();
    const auto lease = std::find_if(first_record->leases.begin(), first_record->leases.end(),
                                    [&](const auto& l) { return l.target == id; });
    const auto row = a.org().table().row(lease->route_key);
    ASSERT_TRUE(row && row->handle);
    EXPECT_TRUE(a.scheduled_interest(NodeSensing::own_interest_key(id, *row->handle)));
    EXPECT_EQ(t.nodes[i]->sensing()->counters().withdrawals_applied.load(), 0u);
  }

  // The first binding's close gives the rows back: B and C hear of it.
  const auto leases = first_record->leases;
  first_record.reset();
  first.reset();
  ASSERT_TRUE(eventually([&] {
    return a.org().counters().leases_withdrawn.load() == 4u && a.org().refreshing() == 0u &&
           a.org().table().size() == 0u;
  }, 20s));
  for (int i : {1, 2}) {
    auto& s = *t.nodes[i]->sensing();
    const uint64_t id = t.nodes[i]->node_id();
    const auto lease = std::find_if(leases.begin(), leases.end(), [&](const auto& l) { return l.target == id; });
    ASSERT_TRUE(eventually([&] { return s.live_peer_rows(lease->row_key) == 0; }, 20s));
  }
}

// Forty grant holders, every one a connected node whose entity A has
// verified (A, B, C and 37 more): A leases the 32 lowest node ids and counts
// the truncation once.
TEST(SensingOrgAdoption, FortyConnectedHoldersGiveLeasesOnTheThirtyTwoLowestIds) {
  OrgTrio t(37);
  ASSERT_EQ(t.nodes.size(), 40u);
  auto& a = *t.nodes[0]->sensing();
  std::vector<const identity::EntityKeypair*> holders;
  for (const auto& id : t.ids) holders.push_back(&id);
  t.announce(holders);
  std::vector<uint64_t> ids;
  for (auto& n : t.nodes) ids.push_back(n->node_id());
  std::sort(ids.begin(), ids.end());
  const std::vector<uint64_t> want(ids.begin(), ids.begin() + 32);

  auto handle = a.org().open();
  ASSERT_TRUE(handle);
  // Settled again until every announcement is admitted.
  std::expected<std::shared_ptr<const sensing::CapabilitySensing>, sensing::OrgSensingError> record;
  ASSERT_TRUE(eventually([&] {
    record = (*handle)->adopt_capability("orvrpc:svc");
    return record && *(*record)->targets == want;
  }, 30s));
  EXPECT_EQ((*record)->leases.size(), 32u);
  std::vector<uint64_t> leased;
  for (const auto& l : (*record)->leases) leased.push_back(l.target);
  std::sort(leased.begin(), leased.end());
  EXPECT_EQ(leased, want);
  EXPECT_GE(a.org().counters().targets_truncated.load(), 1u);
  const uint64_t truncated = a.org().counters().targets_truncated.load();
  // (Settlings while announcements were still arriving may have leased
  // holders that later fell out of the lowest 32.)
  const uint64_t started = a.org().counters().leases_started.load();
  // Settling the same holders again keeps the leases; the truncation is
  // counted for that settling too, and nothing more is leased. (A settling
  // of A's own, for an announcement that came late, may count once more.)
  auto again = (*handle)->adopt_capability("orvrpc:svc");
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->targets, want);
  EXPECT_GE(a.org().counters().targets_truncated.load(), truncated + 1);
  EXPECT_EQ(a.org().counters().leases_started.load(), started);
  // One certified registration to each leased peer (A's own lease sends none).
  const bool self_leased = std::find(want.begin(), want.end(), t.nodes[0]->node_id()) != want.end();
  EXPECT_TRUE(eventually([&] { return a.org().registrations_sent() >= (self_leased ? 31u : 32u); }, 20s));
}

// A floor raised on A's org store above B's certificate: A settles the
// adopted capability again by itself, gives B's lease back and B's row goes.
TEST(SensingOrgRefresh, ARisenFloorTakesTheHolderOutOfAnAdoptedCapability) {
  OrgTrio t;
  auto& a = *t.nodes[0]->sensing();
  auto [handle, record] = t.adopt_from_all();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(record);
  const auto capability = sensing::OrgSensing::capability_id_of("orvrpc:svc");
  const uint64_t bid = t.nodes[1]->node_id();
  const auto b_lease =
      *std::find_if(record->leases.begin(), record->leases.end(), [&](const auto& l) { return l.target == bid; });
  auto& bs = *t.nodes[1]->sensing();
  ASSERT_TRUE(eventually([&] { return bs.live_peer_rows(b_lease.row_key) == 1; }, 20s));
  ASSERT_TRUE(eventually([&] { return a.org().table().size() == 3; }, 20s));
  // A watcher of A's capabilities is woken when the settling changes who
  // serves the adopted one, though no announcement changed.
  Channel<uint8_t> woken = t.nodes[0]->islands().folds().capability.revision_watch().subscribe();
  const uint64_t announced = t.nodes[0]->islands().folds().capability.revision();

  // The same store the node reads (one per directory in a process).
  auto owner = org::OrgOwnerState::load((t.tmp / "node0").string(), t.ids[0].entity_id());
  ASSERT_TRUE(owner);
  uint32_t floor = 1;
  ASSERT_TRUE(eventually([&] {
    // Raised further until the node's watcher has revoked B's grant.
    const std::vector<org::FloorRaise> raises{{t.my_org.id(), t.ids[1].entity_id(), ++floor}};
    (void)(*owner)->revocation->raise_floors(raises);
    return a.org().admissions_version().publishes() >= 1;
  }, 20s));
  ASSERT_TRUE(eventually([&] {
    auto now = handle->record(capability);
    return now && now->leases.size() == 2 &&
           std::none_of(now->leases.begin(), now->leases.end(), [&](const auto& l) { return l.target == bid; });
  }, 20s));
  EXPECT_TRUE(eventually([&] { return t.nodes[0]->islands().folds().capability.revision() > announced; }, 20s));
  // The counter moves before the watchers are told, so the token may come a
  // moment after the new revision reads.
  EXPECT_TRUE(eventually([&] { return woken.try_receive().has_value(); }, 20s));
  woken.close();
  // The record is settled before its route rows are dropped.
  EXPECT_TRUE(eventually([&] { return !a.org().table().row(b_lease.route_key).has_value(); }, 20s));
  EXPECT_TRUE(eventually([&] { return bs.live_peer_rows(b_lease.row_key) == 0; }, 20s));
  // The grant index dropped B's grant, published its new generation, and
  // settling again does not index the revoked grant anew. The settling may
  // check B's certificate against the floor before the index has let go.
  EXPECT_TRUE(eventually([&] {
    return a.org().admissions_version().publishes() >= 1u && a.org().admissions_version().value() >= 1u &&
           !a.org().grant_indexed(capability, t.ids[1].entity_id());
  }, 20s));
  EXPECT_TRUE(a.org().grant_indexed(capability, t.ids[2].entity_id()));
}

// A's authority installed again from another directory, whose store holds
// a floor above B's certificate: as soon as the install returns, B's grant is
// out of A's grant index, the index's generation is published, and B is no
// holder of the capability. Raises on the new store reach the index from then
// on.
TEST(SensingOrgRefresh, AStoreInstalledWithAHigherFloorRevokesTheGrantAtOnce) {
  OrgTrio t;
  auto& a = *t.nodes[0]->sensing();
  std::vector<const identity::EntityKeypair*> holders;
  for (const auto& id : t.ids) holders.push_back(&id);
  t.announce(holders);
  const auto capability = sensing::OrgSensing::capability_id_of("orvrpc:svc");
  const auto holds = [&](int i) {
    const auto h = a.org().grant_holders(capability, sensing::wall_clock_secs());
    return std::find(h.begin(), h.end(), t.ids[i].entity_id()) != h.end();
  };
  ASSERT_TRUE(eventually([&] { return holds(1) && holds(2); }, 20s));
  ASSERT_TRUE(a.org().grant_indexed(capability, t.ids[1].entity_id()));
  const uint64_t publishes = a.org().admissions_version().publishes();
  const uint64_t version = a.org().admissions_version().value();

  const auto dir = t.tmp / "node0-next";
  org::testing::provision_authority(dir, t.my_org, t.ids[0].entity_id(), 1,
                                    "[" + org::testing::floor_entry(t.my_org.id(), t.ids[1].entity_id(), 2) + "]");
  auto next = org::OrgOwnerState::load(dir.string(), t.ids[0].entity_id());
  ASSERT_TRUE(next) << next.error().message;
  auto installed = t.nodes[0]->org().install_org_authority(*next);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_FALSE(a.org().grant_indexed(capability, t.ids[1].entity_id()));
  EXPECT_TRUE(a.org().grant_indexed(capability, t.ids[2].entity_id()));
  EXPECT_GT(a.org().admissions_version().publishes(), publishes);
  EXPECT_GT(a.org().admissions_version().value(), version);
  EXPECT_FALSE(holds(1));
  EXPECT_TRUE(holds(2));

  // The raise's watchers run before it returns.
  const std::vector<org::FloorRaise> raise{{t.my_org.id(), t.ids[2].entity_id(), 2}};
  ASSERT_TRUE((*next)->revocation->raise_floors(raise));
  EXPECT_FALSE(a.org().grant_indexed(capability, t.ids[2].entity_id()));
}

// A capability adopted before any holder is known: the grants admitted
// later, and the peers proven, settle it again on their own.
TEST(SensingOrgRefresh, AdmittedGrantsSettleAnAdoptedCapabilityWithoutAnotherCall) {
  OrgTrio t;
  auto& a = *t.nodes[0]->sensing();
  auto handle = a.org().open();
  ASSERT_TRUE(handle);
  auto first = (*handle)->adopt_capability("orvrpc:svc");
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->targets->empty());

  std::vector<const identity::EntityKeypair*> holders;
  for (const auto& id : t.ids) holders.push_back(&id);
  t.announce(holders);

  std::vector<uint64_t> want;
  for (auto& n : t.nodes) want.push_back(n->node_id());
  std::sort(want.begin(), want.end());
  const auto capability = sensing::OrgSensing::capability_id_of("orvrpc:svc");
  ASSERT_TRUE(eventually([&] {
    auto record = (*handle)->record(capability);
    return record && *record->targets == want && record->leases.size() == 3;
  }, 20s));
  EXPECT_GE(a.org().refreshes_run(), 1u);
  // Each lease was taken once, however many settlings ran.
  EXPECT_EQ(a.org().counters().leases_started.load(), 3u);
  for (int i : {1, 2}) {
    auto& s = *t.nodes[i]->sensing();
    const uint64_t id = t.nodes[i]->node_id();
    const auto record = (*handle)->record(capability);
    const auto lease = std::find_if(record->leases.begin(), record->leases.end(),
                                    [&](const auto& l) { return l.target == id; });
    ASSERT_NE(lease, record->leases.end());
    ASSERT_TRUE(eventually([&] { return s.live_peer_rows(lease->row_key) == 1; }, 20s)) << i;
  }
}

// A producer that withdraws the interval an org lease asks for: the lease is
// given up at once, later leases at that interval are refused while the
// producer runs, and its restart (a larger epoch) lifts the floor.
TEST(SensingOrgRefresh, AProducersWithdrawalGivesUpTheOrgLeaseUntilItRestarts) {
  OrgTrio t;
  auto& a = *t.nodes[0]->sensing();
  auto [handle, record] = t.adopt_from_all();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(record);
  const uint64_t bid = t.nodes[1]->node_id();
  const uint64_t cid = t.nodes[2]->node_id();
  auto lease_at = [&](uint64_t id) {
    return *std::find_if(record->leases.begin(), record->leases.end(), [&](const auto& l) { return l.target == id; });
  };
  const auto b_lease = lease_at(bid);
  const auto c_lease = lease_at(cid);
  ASSERT_EQ(a.org().refreshing(), 3u);

  // B signs what it says about the lease's interest and sends it to A.
  auto say_about = [&](const sensing::Digest32& digest, const std::string& name, uint64_t epoch, uint8_t state,
                       sensing::Duration interval) {
    sensing::SensingAttestation att;
    att.interest_digest = digest;
    att.producer = bid;
    att.epoch = epoch;
    att.name = name;
    att.status.kind = state;
    att.sequence = 1;
    att.interval = interval;
    att.owner_root = record->commitment;
    auto signed_att = sensing::sign_attestation(att, bid, t.ids[1]);
    ASSERT_TRUE(signed_att);
    auto bytes = signed_att->encode();
    ASSERT_TRUE(bytes);
    t.rt.block_on([](MeshNode& from, uint64_t to, std::vector<uint8_t> b) -> asio::awaitable<void> {
      spawn_peer_send(from, to, sensing::kContinuousStreamId, sensing::kSensingAttestationSubprotocol,
                      wire::SharedBytes::copy_of(std::span<const uint8_t>(b)));
      co_return;
    }(*t.nodes[1], t.nodes[0]->node_id(), std::move(*bytes)));
  };
  auto say = [&](uint64_t epoch, uint8_t state, sensing::Duration interval) {
    say_about(b_lease.route_key.second, "orvrpc:svc", epoch, state, interval);
  };

  // B serves nothing faster than 5 s; the lease asked for 2 s.
  say(1, sensing::AttestationStatus::kWithdrawal, sensing::Duration::from_secs(5));
  ASSERT_TRUE(eventually([&] { return a.org().leases_floored() == 1; }, 20s));
  EXPECT_FALSE(a.org().table().row(b_lease.route_key).has_value());
  EXPECT_TRUE(a.org().table().row(c_lease.route_key).has_value());
  // B's registration is no longer repeated; its refresh is let go just
  // after the floor is counted.
  EXPECT_TRUE(eventually([&] { return a.org().refreshing() == 2u; }, 20s)) << a.org().refreshing();
  EXPECT_EQ(a.org().table().floor(b_lease.route_key), sensing::Duration::from_secs(5));

  // Settling again keeps C's lease and cannot take B's back.
  const uint64_t declines = a.org().counters().route_declines.load();
  auto settled = handle->adopt_capability("orvrpc:svc");
  ASSERT_TRUE(settled);
  EXPECT_EQ((*settled)->leases.size(), 2u);
  // (Announcements may settle it meanwhile too, each refused alike.)
  EXPECT_GE(a.org().counters().route_declines.load(), declines + 1);
  EXPECT_GE(a.org().counters().leases_stale.load(), 1u);

  // B restarts. Said about the floored key, which has no row here any
  // more, its larger epoch is dropped unheard; said about a key this node
  // has an interest in, it lifts the floors of every key of B, and the lease
  // comes back.
  say(2, 0, sensing::Duration::from_secs(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.org().table().floor(b_lease.route_key), sensing::Duration::from_secs(5));
  sensing::SensingInterest temp;
  temp.name = "temp";
  temp.interval = sensing::Duration::from_secs(1);
  temp.selector = sensing::TargetSelector::single(bid);
  temp.owner_root = t.ids[0].entity_id().bytes;
  ASSERT_TRUE(a.install_interest(bid, temp, sensing::Duration::from_secs(1), sensing::Duration::from_secs(600)));
  say_about(temp.digest(), "temp", 2, 0, sensing::Duration::from_secs(1));
  ASSERT_TRUE(eventually([&] { return !a.org().table().floor(b_lease.route_key).has_value(); }, 20s));
  settled = handle->adopt_capability("orvrpc:svc");
  ASSERT_TRUE(settled);
  EXPECT_EQ((*settled)->leases.size(), 3u);
  ASSERT_TRUE(eventually([&] { return t.nodes[1]->sensing()->live_peer_rows(b_lease.row_key) == 1; }, 20s));
}

// A's org lease on B, A on a manual clock: what B says reaches the lease's
// planners paced by the row's interval (2 s). Of two readings with the same
// verdict 1 s apart only the first is kept; a changed verdict is kept at
// once, with the key's tracked continuity; what was held back
// is kept once the interval has passed, at the heartbeat's sensing pass, and
// only once. With no org installed the row's pacing still moves but nothing
// is kept. A restarted producer's earlier reading no longer counts as
// continuous.
TEST(SensingOrgAudience, ALeasesReadingsArePacedByItsRowAndWhatWasHeldBackIsKeptLater) {
  auto clock = std::make_shared<ManualClock>(1'000'000'000, unix_now_ns());
  OrgTrio t(0, clock);
  auto& a = *t.nodes[0]->sensing();
  // A holds no lease on itself here: what its own sensor says for one would
  // be served, and paced, whenever its sampling loop next wakes, in among
  // the counts below.
  auto [handle, record] = t.adopt_from_all(false);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(record);
  const uint64_t bid = t.nodes[1]->node_id();
  const auto lease = *std::find_if(record->leases.begin(), record->leases.end(),
                                   [&](const auto& l) { return l.target == bid; });
  ASSERT_EQ(a.org().audience_interval(bid, record->commitment, lease.route_key.second), sensing::Duration::from_secs(2));

  uint64_t sequence = 0;
  uint64_t epoch = 1;
  auto attest = [&](sensing::Verdict verdict, uint32_t stream) {
    sensing::SensingAttestation att;
    att.interest_digest = lease.route_key.second;
    att.producer = bid;
    att.epoch = epoch;
    att.name = "orvrpc:svc";
    att.verdict = verdict;
    att.sequence = ++sequence;
    att.interval = sensing::Duration::from_secs(1);
    att.owner_root = record->commitment;
    auto bytes = sensing::sign_attestation(att, bid, t.ids[1])->encode();
    ASSERT_TRUE(bytes);
    t.rt.block_on([](NodeSensing& s, uint64_t from, uint32_t stream, std::vector<uint8_t> b) -> asio::awaitable<void> {
      s.on_attestations(from, stream, {wire::SharedBytes::copy_of(std::span<const uint8_t>(b))});
      co_return;
    }(a, bid, stream, std::move(*bytes)));
  };
  auto kept = [&] { return a.org().audience_reading(lease.route_key, a.org().monotonic_now()); };
  const auto& c = a.counters();
  auto& o = a.org();

  attest(sensing::Verdict::kPositive, sensing::kContinuousStreamId);
  EXPECT_EQ(o.readings_served(), 1u);
  ASSERT_TRUE(kept());
  EXPECT_EQ(kept()->sequence, 1u);
  EXPECT_EQ(o.audience_reading_continuous(lease.route_key), true);
  clock->advance_ns(1'000'000'000);
  attest(sensing::Verdict::kPositive, sensing::kContinuousStreamId);  // held back
  EXPECT_EQ(o.readings_served(), 1u);
  EXPECT_EQ(c.audience_paced.load(), 1u);
  EXPECT_TRUE(a.audience_pacing_pending(lease.row_key));
  EXPECT_EQ(kept()->sequence, 1u);
  clock->advance_ns(500'000'000);
  attest(sensing::Verdict::kNegative, sensing::kDiscontinuousStreamId);  // a changed verdict: kept at once
  EXPECT_EQ(o.readings_served(), 2u);
  EXPECT_EQ(kept()->sequence, 3u);
  // The last hop's bit was clear, but B's stream (same epoch and instance)
  // is unbroken: the key's tracked continuity is what the reading keeps.
  EXPECT_EQ(o.audience_reading_continuous(lease.route_key), true);
  EXPECT_FALSE(a.audience_pacing_pending(lease.row_key));
  clock->advance_ns(500'000'000);
  attest(sensing::Verdict::kNegative, sensing::kContinuousStreamId);
  EXPECT_EQ(o.readings_served(), 2u);
  EXPECT_TRUE(a.audience_pacing_pending(lease.row_key));
  EXPECT_EQ(c.attestations_accepted.load(), 4u);

  auto on_runtime = [&](std::function<void()> f) {
    t.rt.block_on([](std::function<void()> f) -> asio::awaitable<void> {
      f();
      co_return;
    }(std::move(f)));
  };
  // Inside the interval the heartbeat's pass keeps nothing; past it, the
  // latest reading is kept once, and the row's next delivery waits a whole
  // interval from then.
  on_runtime([&] { a.heartbeat_pass(); });
  EXPECT_EQ(c.audience_redelivered.load(), 0u);
  EXPECT_EQ(o.readings_served(), 2u);
  EXPECT_TRUE(a.audience_pacing_pending(lease.row_key));
  clock->advance_ns(2'000'000'000);
  on_runtime([&] { a.heartbeat_pass(); });
  EXPECT_EQ(c.audience_redelivered.load(), 1u);
  EXPECT_EQ(o.readings_served(), 3u);
  EXPECT_EQ(kept()->sequence, 4u);
  EXPECT_EQ(o.audience_reading_continuous(lease.route_key), true);
  EXPECT_FALSE(a.audience_pacing_pending(lease.row_key));
  clock->advance_ns(2'000'000'000);
  on_runtime([&] { a.heartbeat_pass(); });
  EXPECT_EQ(c.audience_redelivered.load(), 1u);
  EXPECT_EQ(o.readings_served(), 3u);

  // No org installed: the row still paces (the second reading is held
  // back), but nothing reaches the audience.
  auto& slots = const_cast<org::OrgAuthoritySlots&>(t.nodes[0]->org().org_slots());
  auto owner = slots.owner_state.load();
  slots.owner_state.store(nullptr);
  attest(sensing::Verdict::kPositive, sensing::kContinuousStreamId);
  attest(sensing::Verdict::kPositive, sensing::kContinuousStreamId);
  EXPECT_EQ(c.attestations_accepted.load(), 6u);
  EXPECT_EQ(c.audience_paced.load(), 3u);
  EXPECT_TRUE(a.audience_pacing_pending(lease.row_key));
  EXPECT_EQ(o.readings_served(), 3u);
  EXPECT_EQ(kept()->sequence, 4u);
  slots.owner_state.store(owner);

  // B restarts: its first reading of the new epoch is held back like any,
  // and the one kept from before no longer continues B's stream.
  ++epoch;
  attest(sensing::Verdict::kPositive, sensing::kContinuousStreamId);
  EXPECT_EQ(c.attestations_accepted.load(), 7u);
  EXPECT_EQ(kept()->sequence, 4u);
  EXPECT_EQ(o.audience_reading_continuous(lease.route_key), false);
}

// The node's own refresh entry on a manual clock, over two names (one of
// them adopted by two handles): requests at 0 and 10 ms
// run once at once and once more at the window's end, a third inside the
// window is absorbed; a request 150 ms on runs at once and the deferred one
// finds itself overtaken.
TEST(SensingOrgRefresh, RequestsInsideTheWindowRunOnceAtItsEnd) {
  TestRuntime rt;
  orv::testing::TempDir tmp;
  org::testing::TestOrg my_org;
  auto id = identity::EntityKeypair::generate();
  org::testing::provision_authority(tmp / "a", my_org, id.entity_id());
  auto clock = std::make_shared<ManualClock>();
  auto c = test_config(random_psk());
  c.sensing_enabled = true;
  c.org_sensing_enabled = true;
  c.node_authority_dir = (tmp / "a").string();
  c.clock = clock;
  auto node = build(rt, c, std::move(id));
  auto& org = node->sensing()->org();
  auto handle = org.open();
  ASSERT_TRUE(handle);
  ASSERT_TRUE((*handle)->adopt_capability("orvrpc:svc"));
  ASSERT_TRUE((*handle)->adopt_capability("orvrpc:other"));
  // A second handle with one of the names: each name is refreshed once.
  auto second = org.open();
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->adopt_capability("orvrpc:svc"));
  // Each burst runs on the runtime without a pause, so no deferred refresh
  // (which sleeps the real remainder of the window) wakes inside it.
  auto burst = [&](std::vector<uint64_t> advance_ms) {
    rt.block_on([](NodeSensing& s, ManualClock& clock, std::vector<uint64_t> steps) -> asio::awaitable<void> {
      for (uint64_t ms : steps) {
        clock.advance_ns(ms * 1'000'000);
        s.refresh_org_sensing();
      }
      co_return;
    }(*node->sensing(), *clock, std::move(advance_ms)));
  };

  // 0 ms: both names at once; 10 ms: one deferred refresh per name; the
  // third request is absorbed.
  burst({0, 10, 0});
  EXPECT_EQ(org.refreshes_run(), 2u);
  EXPECT_EQ(org.refreshes_deferred(), 2u);
  ASSERT_TRUE(eventually([&] { return org.refreshes_run() == 4; }, 20s));
  EXPECT_EQ(org.refreshes_overtaken(), 0u);

  // 10 ms after those ran, one more is deferred; 150 ms on, a request runs
  // at once and the deferred one wakes to nothing.
  burst({10, 150});
  EXPECT_EQ(org.refreshes_deferred(), 4u);
  EXPECT_EQ(org.refreshes_run(), 6u);
  ASSERT_TRUE(eventually([&] { return org.refreshes_overtaken() == 2; }, 20s));
  EXPECT_EQ(org.refreshes_run(), 6u);
  rt.block_on(node->shutdown());
}

// The node's route refuses a registration whose period is zero or longer
// than the refresh period it is kept for, before anything is sent; a
// withdrawal is never judged by its period.
TEST(SensingOrgRoute, APeriodOutOfRangeIsRefusedWithTheRefreshPeriod) {
  // The node's own refresh period, the default and a shorter one.
  for (const std::chrono::milliseconds refresh :
       {std::chrono::milliseconds(30'000), std::chrono::milliseconds(10'000)}) {
    SCOPED_TRACE(refresh.count());
    TestRuntime rt;
    orv::testing::TempDir tmp;
    org::testing::TestOrg my_org;
    auto id = identity::EntityKeypair::generate();
    org::testing::provision_authority(tmp / "a", my_org, id.entity_id());
    auto c = test_config(random_psk());
    c.sensing_enabled = true;
    c.org_sensing_enabled = true;
    if (refresh != std::chrono::milliseconds(30'000)) c.sensing_refresh_period = refresh;
    c.node_authority_dir = (tmp / "a").string();
    auto node = build(rt, c, std::move(id));
    auto& org = node->sensing()->org();
    constexpr uint64_t kHolder = 0x5eed;
    auto handle = std::make_shared<const sensing::SensingInterest>(org_interest(kHolder, my_org.id()));
    using Kind = sensing::RouteRowChange::Kind;
    const auto lease = org.sensing_lease();
    EXPECT_EQ(lease, sensing::Duration::from_millis(static_cast<uint64_t>(refresh.count())));
    // The lease's change is routed as the node routes every registration
    // proven for the org's audience.
    const auto attestation = org.attest(sensing::org_audience_root(my_org.id()));
    ASSERT_TRUE(attestation);
    struct Case {
      Kind kind;
      sensing::Duration period;
      bool refused;
      // What is left for the fan-out: the audience-bound registration, or
      // the holder's withdrawal (none: not looked at).
      std::optional<size_t> announced;
    } cases[] = {
        {Kind::kCreated, sensing::Duration::from_nanos(0), true, {}},
        {Kind::kCreated, sensing::Duration::from_nanos(lease.total_nanos() + 1), true, {}},
        {Kind::kIntervalChanged, sensing::Duration::from_nanos(lease.total_nanos() + 1), true, {}},
        {Kind::kCreated, lease, false, 1},
        // Inside the reply gap to the same holder, or not: either is routed.
        {Kind::kIntervalChanged, sensing::Duration::from_millis(1), false, {}},
        {Kind::kRemoved, sensing::Duration::from_nanos(0), false, 1},
    };
    for (const auto& k : cases) {
      const sensing::RouteRowChange change{k.kind, handle, k.period};
      auto answer = org.route(true, kHolder, change, attestation, false);
      auto* decline = std::get_if<sensing::RouteDecline>(&answer);
      ASSERT_EQ(decline != nullptr, k.refused) << int(k.kind) << " " << uint64_t(k.period.total_nanos());
      if (decline) {
        EXPECT_EQ(decline->reason, sensing::DeclineReason::kPeriodOutOfRange);
        EXPECT_EQ(decline->bound, lease);
        EXPECT_FALSE(decline->local_delivery);
      } else if (k.announced) {
        EXPECT_EQ(std::get<std::vector<sensing::RouteAnnouncement>>(answer).size(), *k.announced);
      }
    }
    rt.block_on(node->shutdown());
  }
}

TEST(SensingOrgAdoption, WithoutAnInstalledOrgAdoptionHasNoAuthority) {
  TestRuntime rt;
  auto c = test_config(random_psk());
  c.sensing_enabled = true;
  c.org_sensing_enabled = true;
  auto node = build(rt, c);
  auto handle = node->sensing()->org().open();
  ASSERT_TRUE(handle);
  auto record = (*handle)->adopt_capability("orvrpc:svc");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), sensing::OrgSensingError::kNoAuthority);
  EXPECT_EQ(node->sensing()->org().counters().leases_started.load(), 0u);
}

// An installed member with sensing on attests its org's rows only while org
// sensing is switched on; off, the rows are not the org's concern at all.
TEST(SensingOrgAudience, OrgRowsAreAttestedOnlyWithOrgSensingOn) {
  TestRuntime rt;
  orv::testing::TempDir tmp;
  org::testing::TestOrg my_org;
  const auto root = sensing::org_audience_root(my_org.id());
  for (const bool on : {false, true}) {
    auto id = identity::EntityKeypair::generate();
    const auto dir = tmp / (on ? "on" : "off");
    org::testing::provision_authority(dir, my_org, id.entity_id());
    auto c = test_config(random_psk());
    c.sensing_enabled = true;
    c.org_sensing_enabled = on;
    c.node_authority_dir = dir.string();
    auto node = build(rt, c, id);
    sensing::SensingInterest interest;
    interest.name = "orvrpc:svc";
    interest.owner_root = root;
    interest.selector = sensing::TargetSelector::single(77);
    auto verdict = node->sensing()->org().verify_delivery(root, interest, 77);
    EXPECT_EQ(verdict.kind, on ? sensing::DeliveryVerdict::Kind::kAttested : sensing::DeliveryVerdict::Kind::kNotApplicable)
        << "org sensing " << on;
    rt.block_on(node->shutdown());
  }
}

// The org's rows are the heartbeat's to expire: on a node nobody started,
// on a manual clock, a member's row whose lease ran out is still filed
// after a turn of the sensing loop, and goes at the heartbeat's sensing
// pass together with the node's audience row of the key.
TEST(SensingOrgAudience, TheOrgsRowsLapseAtTheHeartbeatsSensingPass) {
  TestRuntime rt;
  orv::testing::TempDir tmp;
  org::testing::TestOrg my_org;
  auto clock = std::make_shared<ManualClock>(1'000'000'000, unix_now_ns());
  auto node = org_sensing_node(rt, random_psk(), tmp / "a", my_org, identity::EntityKeypair::generate(), clock);
  auto& a = *node->sensing();
  auto& o = a.org();
  constexpr uint64_t kProducer = 0x5eed, kMember = 0x77;
  const auto interest = org_interest(kProducer, my_org.id());
  const SensingRowKey key{interest.name, interest.digest(), kProducer};
  ASSERT_TRUE(o.install_audience_peer(key, interest, kMember, sensing::Duration::from_secs(1),
                                      sensing::Duration::from_secs(2), o.monotonic_now())
                  .accepted());
  const auto audience_row = [&] {
    std::optional<sensing::SensingEntry> e;
    a.with_table_for_testing(
        [&](sensing::SensingTable& t, sensing::Instant) { e = t.entry(key, sensing::SensingTarget::relay()); });
    return e;
  };
  ASSERT_TRUE(audience_row());
  ASSERT_TRUE(o.audience().has_continuity(key));

  clock->advance_ns(3'000'000'000);
  a.pass();
  EXPECT_TRUE(o.audience().has_continuity(key));
  EXPECT_EQ(o.audience().keys().size(), 1u);
  a.heartbeat_pass();
  EXPECT_FALSE(o.audience().has_continuity(key));
  EXPECT_TRUE(o.audience().keys().empty());
  EXPECT_FALSE(audience_row());
}

// Four members of one installed org on a line X1–H, X2–H, H–P: X1 and X2
// register with H for P's interest, H registers once at P under its own
// membership and serves both from its audience row.
struct OrgHub {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  orv::testing::TempDir tmp;
  org::testing::TestOrg my_org;
  std::vector<identity::EntityKeypair> ids;       // X1, X2, H, P
  std::vector<std::shared_ptr<MeshNode>> nodes;
  struct Seen {
    uint64_t from = 0;
    uint16_t subprotocol = 0;
    uint32_t stream_id = 0;
    std::vector<uint8_t> bytes;
  };
  std::mutex seen_mu;
  std::vector<std::vector<Seen>> seen{4};

  OrgHub() {
    for (int i = 0; i < 4; ++i) {
      ids.push_back(identity::EntityKeypair::generate());
      nodes.push_back(org_sensing_node(rt, psk, tmp / ("node" + std::to_string(i)), my_org, ids.back()));
    }
    const std::vector<std::pair<int, int>> links = {{0, 2}, {1, 2}, {2, 3}};
    for (auto [a, b] : links) pair_up(rt, nodes[a], nodes[b]);
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i]->start(rt.runtime());
      nodes[i]->sensing()->set_receive_tap(
          [this, i](uint64_t from, uint16_t sub, uint32_t stream, std::span<const uint8_t> b) {
            std::lock_guard lock(seen_mu);
            seen[i].push_back({from, sub, stream, std::vector<uint8_t>(b.begin(), b.end())});
          });
    }
    for (auto [a, b] : links) {
      if (!rt.block_on(nodes[a]->proofs().identity_proof_exchange(nodes[b]->node_id())) ||
          !rt.block_on(nodes[b]->proofs().identity_proof_exchange(nodes[a]->node_id())))
        throw std::runtime_error("identity proof failed");
    }
  }
  ~OrgHub() {
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) rt.block_on((*it)->shutdown());
  }
  uint64_t id(int i) const { return nodes[i]->node_id(); }
  NodeSensing& sensing(int i) { return *nodes[i]->sensing(); }
  sensing::SensingInterest interest() const { return org_interest(id(3), my_org.id()); }
  sensing::SensingRowKey key() const { return {interest().name, interest().digest(), id(3)}; }
  // Member `from` registers with H for P's interest at `interval`.
  void register_at_hub(int from, sensing::Duration interval) {
    const auto cert = my_org.cert(ids[from].entity_id()).encode();
    sensing::OwnerCertBytes owner_cert{};
    std::copy(cert.begin(), cert.end(), owner_cert.begin());
    auto bytes = sensing::new_org_registration(id(3), interest(), interval, sensing::Duration::from_secs(30), owner_cert).encode();
    if (!bytes) throw std::runtime_error("encode");
    deliver_control(rt, sensing(2), id(from), std::move(*bytes));
  }
  // What P signs about the interest, as it is sent to H.
  std::vector<uint8_t> signed_by_p(uint8_t state, sensing::Duration interval, uint64_t sequence,
                                   sensing::Verdict verdict = sensing::Verdict::kPositive) {
    sensing::SensingAttestation att;
    att.interest_digest = interest().digest();
    att.producer = id(3);
    att.epoch = 1;
    att.name = interest().name;
    att.status.kind = state;
    att.sequence = sequence;
    att.interval = interval;
    att.verdict = verdict;
    att.owner_root = interest().owner_root;
    auto bytes = sensing::sign_attestation(att, id(3), ids[3])->encode();
    if (!bytes) throw std::runtime_error("encode");
    return *bytes;
  }
  void p_sends_to_hub(const std::vector<uint8_t>& bytes, uint32_t stream = sensing::kContinuousStreamId) {
    rt.block_on([](MeshNode& from, uint64_t to, uint32_t stream, std::vector<uint8_t> b) -> asio::awaitable<void> {
      spawn_peer_send(from, to, stream, sensing::kSensingAttestationSubprotocol,
                      wire::SharedBytes::copy_of(std::span<const uint8_t>(b)));
      co_return;
    }(*nodes[3], id(2), stream, bytes));
  }
  // The stream id `bytes` reached node `at` on, once they did.
  std::optional<uint32_t> saw_on(int at, uint16_t subprotocol, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(seen_mu);
    for (const auto& s : seen[at])
      if (s.subprotocol == subprotocol && s.bytes == bytes) return s.stream_id;
    return std::nullopt;
  }
  bool saw(int at, uint16_t subprotocol, const std::vector<uint8_t>& bytes) {
    return saw_on(at, subprotocol, bytes).has_value();
  }
  // The 0x0C02 messages P received from H, decoded.
  std::vector<SensingControlMessage> registrations_at_p() {
    std::lock_guard lock(seen_mu);
    std::vector<SensingControlMessage> out;
    for (const auto& s : seen[3]) {
      if (s.from != id(2) || s.subprotocol != sensing::kSensingControlSubprotocol) continue;
      if (auto m = SensingControlMessage::decode(s.bytes)) out.push_back(*m);
    }
    return out;
  }
  void forget_seen() {
    std::lock_guard lock(seen_mu);
    for (auto& v : seen) v.clear();
  }
  // Member `from` withdraws its registrations of P's interest at H.
  void withdraw_at_hub(int from) {
    auto bytes = SensingControlMessage::withdraw(key().interest_digest, id(3)).encode();
    if (!bytes) throw std::runtime_error("encode");
    deliver_control(rt, sensing(2), id(from), std::move(*bytes));
  }
  // The withdrawals of the key P received from H.
  size_t withdrawals_at_p() {
    size_t n = 0;
    for (const auto& m : registrations_at_p())
      if (m.kind == SensingControlMessage::Kind::kWithdraw && m.subject == key().interest_digest) ++n;
    return n;
  }
  void on_runtime(std::function<void()> f) {
    rt.block_on([](std::function<void()> f) -> asio::awaitable<void> {
      f();
      co_return;
    }(std::move(f)));
  }
};

// X1's certified registration for P, given to H, reaches P under H's own
// membership: P files H's row, its sensor's readings reach X1 through H,
// and X1 hears them as P signed them. A registration H passed on in the
// plain form would claim the org's commitment without a certificate, which
// P refuses: X1 would hear nothing.
TEST(SensingOrgAudience, AMembersRegistrationForAnotherProducerReachesItThroughTheHubAndBringsItsReadings) {
  OrgHub h;
  auto sensor = std::make_shared<OrgFixedSensor>();
  h.sensing(3).set_provider(sensor);
  const auto key = h.key();
  h.register_at_hub(0, sensing::Duration::from_millis(200));
  ASSERT_TRUE(eventually([&] { return h.sensing(3).live_peer_rows(key) == 1; }, 20s))
      << "rejected at P: " << h.sensing(3).counters().rejected.load();
  EXPECT_EQ(h.sensing(3).counters().org_registrations_applied.load(), 1u);
  EXPECT_EQ(h.sensing(3).counters().rejected.load(), 0u);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(h.seen_mu);
    for (const auto& s : h.seen[0]) {
      if (s.from != h.id(2) || s.subprotocol != sensing::kSensingAttestationSubprotocol) continue;
      auto a = sensing::SignedSensingAttestation::decode(s.bytes);
      if (a && a->attestation.producer == h.id(3) && a->attestation.interest_digest == key.interest_digest &&
          a->attestation.verdict == sensing::Verdict::kPositive)
        return true;
    }
    return false;
  }, 20s));
  EXPECT_GE(sensor->samples.load(), 1u);
}

// P withdraws every interval below 3 s: H's audience row (1 s) and X1's org
// row (1 s) go, X1 gets P's bytes as they were signed, and H registers at P
// again at the 5 s that X2 still asks for, without withdrawing the key
// first. A withdrawal leaving the smallest interval as it was sends nothing;
// without an installed org the org's rows stay as they are.
TEST(SensingOrgAudience, AProducersWithdrawalAtAHubReRegistersWhatIsLeftAndReachesTheRemovedMembers) {
  OrgHub h;
  auto& hub = h.sensing(2);
  auto& org = hub.org().audience();
  const auto key = h.key();
  h.register_at_hub(0, sensing::Duration::from_secs(1));
  h.register_at_hub(1, sensing::Duration::from_secs(5));
  const auto now = [&] { return hub.org().monotonic_now(); };
  EXPECT_EQ(org.live_rows(key, now()).size(), 2u);
  EXPECT_EQ(org.members(key.name, key.interest_digest), (std::set<uint64_t>{h.id(3)}));
  EXPECT_EQ(hub.live_peer_rows(key), 0u);  // the members are the org's rows, not the node's
  // H registers at P once, under its own membership, at the smallest interval.
  ASSERT_TRUE(eventually([&] { return h.sensing(3).live_peer_rows(key) == 1; }, 20s));
  const auto first = h.registrations_at_p();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().kind, SensingControlMessage::Kind::kOrgRouted);
  EXPECT_EQ(first.front().fields.interval, sensing::Duration::from_secs(1));
  h.forget_seen();
  // Counted before it went, so P having it means it is counted.
  const uint64_t first_sent = hub.org().registrations_sent();

  const auto withdrawal = h.signed_by_p(sensing::AttestationStatus::kWithdrawal, sensing::Duration::from_secs(3), 1);
  h.p_sends_to_hub(withdrawal);
  ASSERT_TRUE(eventually([&] { return h.saw(0, sensing::kSensingAttestationSubprotocol, withdrawal); }, 20s));
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : h.registrations_at_p())
      if (m.kind == SensingControlMessage::Kind::kOrgRouted && m.fields.interval == sensing::Duration::from_secs(5)) return true;
    return false;
  }, 20s));
  for (const auto& m : h.registrations_at_p()) {
    EXPECT_NE(m.kind, SensingControlMessage::Kind::kWithdraw);
    EXPECT_EQ(m.target, h.id(3));
    EXPECT_EQ(m.fields.interest_digest, key.interest_digest);
  }
  EXPECT_EQ(org.live_rows(key, now()), (std::vector<sensing::SensingTarget>{sensing::SensingTarget::peer(h.id(1))}));
  EXPECT_EQ(org.floor(key), sensing::Duration::from_secs(3));
  EXPECT_EQ(org.tracker_interval(key), sensing::Duration::from_secs(5));
  // P now files H's row at 5 s.
  ASSERT_TRUE(eventually([&] {
    std::optional<sensing::Duration> at_p;
    h.sensing(3).with_table_for_testing([&](sensing::SensingTable& t, sensing::Instant) {
      if (auto e = t.entry(key, sensing::SensingTarget::peer(h.id(2)))) at_p = e->interval;
    });
    return at_p == sensing::Duration::from_secs(5);
  }, 20s));

  // Nothing shorter than 5 s is left: a 5 s withdrawal changes nothing and
  // sends nothing; the readings after it reach X2 through H's audience, on
  // the stream id of the key's tracked continuity: unconfirmed after one
  // that came with the bit clear, continuous after one with it set, and
  // still continuous after a changed verdict that came with it clear (P's
  // stream is unbroken).
  // The registration at 5 s is counted once its send has been started, so
  // P may have it a moment before the count moves.
  ASSERT_TRUE(eventually([&] { return hub.org().registrations_sent() > first_sent; }, 20s));
  const uint64_t sent = hub.org().registrations_sent();
  const size_t registrations = h.registrations_at_p().size();
  h.p_sends_to_hub(h.signed_by_p(sensing::AttestationStatus::kWithdrawal, sensing::Duration::from_secs(5), 2));
  struct Step {
    uint64_t sequence;
    sensing::Verdict verdict;
    uint32_t arrives_on, relayed_on;
  };
  using V = sensing::Verdict;
  const std::vector<Step> steps = {
      {3, V::kPositive, sensing::kDiscontinuousStreamId, sensing::kDiscontinuousStreamId},
      {4, V::kNegative, sensing::kContinuousStreamId, sensing::kContinuousStreamId},
      {5, V::kPositive, sensing::kDiscontinuousStreamId, sensing::kContinuousStreamId},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sequence);
    const auto reading = h.signed_by_p(0, sensing::Duration::from_secs(5), step.sequence, step.verdict);
    h.p_sends_to_hub(reading, step.arrives_on);
    ASSERT_TRUE(eventually([&] { return h.saw(1, sensing::kSensingAttestationSubprotocol, reading); }, 20s));
    EXPECT_EQ(h.saw_on(1, sensing::kSensingAttestationSubprotocol, reading), step.relayed_on);
  }
  EXPECT_EQ(hub.org().registrations_sent(), sent);
  EXPECT_EQ(h.registrations_at_p().size(), registrations);
  EXPECT_EQ(org.live_rows(key, now()).size(), 1u);

  // With no org installed the org's rows stay as they were and X2 hears
  // nothing of it; the key itself, left without rows, is withdrawn at P.
  auto& slots = const_cast<org::OrgAuthoritySlots&>(h.nodes[2]->org().org_slots());
  slots.owner_state.store(nullptr);
  const uint64_t cancels = hub.counters().withdrawals_sent.load();
  const auto last = h.signed_by_p(sensing::AttestationStatus::kWithdrawal, sensing::Duration::from_secs(10), 6);
  h.p_sends_to_hub(last);
  ASSERT_TRUE(eventually([&] { return hub.counters().withdrawals_sent.load() == cancels + 1; }, 20s));
  EXPECT_FALSE(h.saw(1, sensing::kSensingAttestationSubprotocol, last));
  EXPECT_EQ(org.live_rows(key, now()).size(), 1u);
  EXPECT_EQ(org.floor(key), sensing::Duration::from_secs(3));  // neither later withdrawal reached the org's rows
}

// The org's new smallest interval (5 s) is below the floor of H's own row
// for the key (10 s): the refresh is refused and nothing is registered, the
// removed member still gets the bytes. For a key whose producer is H
// itself, H's own sensor takes the interest and no registration leaves.
TEST(SensingOrgAudience, ARefusedRefreshRegistersNothingAndALocalProducerServesItself) {
  OrgHub h;
  auto& hub = h.sensing(2);
  auto& o = hub.org();
  auto sensor = std::make_shared<OrgFixedSensor>();
  hub.set_provider(sensor);
  const auto key = h.key();
  const auto interest = h.interest();
  const sensing::Duration lease = sensing::Duration::from_secs(30);
  h.on_runtime([&] {
    ASSERT_TRUE(o.install_audience_peer(key, interest, h.id(0), sensing::Duration::from_secs(1), lease, o.monotonic_now()).accepted());
    ASSERT_TRUE(o.install_audience_peer(key, interest, h.id(1), sensing::Duration::from_secs(5), lease, o.monotonic_now()).accepted());
  });
  // Another row keeps H's slot (and its floor) alive past the audience row.
  hub.with_table_for_testing([&](sensing::SensingTable& t, sensing::Instant now) {
    ASSERT_TRUE(t.upsert(key, sensing::SensingTarget::peer(0x999), sensing::Duration::from_secs(20), lease, interest.owner_root, now)
                    .accepted());
    auto [removed, change] = t.set_floor(key, sensing::Duration::from_secs(10), now);
    ASSERT_EQ(removed, (std::vector<sensing::SensingTarget>{sensing::SensingTarget::relay()}));
  });
  const uint64_t sent = o.registrations_sent();
  const uint64_t refusals = hub.counters().local_floor_refusals.load();
  const auto withdrawal = h.signed_by_p(sensing::AttestationStatus::kWithdrawal, sensing::Duration::from_secs(3), 1);
  h.on_runtime([&] { o.withdraw_organisation_rows(key, sensing::Duration::from_secs(3), withdrawal, o.monotonic_now()); });
  EXPECT_EQ(hub.counters().local_floor_refusals.load(), refusals + 1);
  EXPECT_EQ(o.registrations_sent(), sent);
  EXPECT_EQ(o.audience().live_rows(key, o.monotonic_now()).size(), 1u);
  ASSERT_TRUE(eventually([&] { return h.saw(0, sensing::kSensingAttestationSubprotocol, withdrawal); }, 20s));
  // X2 withdraws: its org row goes, and with it the audience of the key.
  auto cancel = SensingControlMessage::withdraw(key.interest_digest, std::nullopt).encode();
  ASSERT_TRUE(cancel);
  deliver_control(h.rt, hub, h.id(1), std::move(*cancel));
  EXPECT_TRUE(o.audience().live_rows(key, o.monotonic_now()).empty());
  EXPECT_FALSE(o.audience().audience(key.name, key.interest_digest));

  // H is the producer of the key.
  auto own = org_interest(h.id(2), h.my_org.id());
  const SensingRowKey own_key{own.name, own.digest(), h.id(2)};
  h.on_runtime([&] {
    ASSERT_TRUE(o.install_audience_peer(own_key, own, h.id(0), sensing::Duration::from_secs(1), lease, o.monotonic_now()).accepted());
    ASSERT_TRUE(o.install_audience_peer(own_key, own, h.id(1), sensing::Duration::from_secs(5), lease, o.monotonic_now()).accepted());
  });
  hub.with_table_for_testing([&](sensing::SensingTable& t, sensing::Instant now) {
    ASSERT_TRUE(t.upsert(own_key, sensing::SensingTarget::relay(), sensing::Duration::from_secs(1), lease, own.owner_root, now).accepted());
  });
  ASSERT_EQ(hub.served_interests(), 0u);
  h.on_runtime([&] { o.withdraw_organisation_rows(own_key, sensing::Duration::from_secs(3), withdrawal, o.monotonic_now()); });
  EXPECT_EQ(hub.served_interests(), 1u);
  EXPECT_EQ(o.registrations_sent(), sent);
  hub.with_table_for_testing([&](sensing::SensingTable& t, sensing::Instant) {
    auto e = t.entry(own_key, sensing::SensingTarget::relay());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->interval, sensing::Duration::from_secs(5));
  });
  ASSERT_TRUE(eventually([&] { return sensor->samples.load() >= 1; }, 20s));
}

// H produces a key for the org's audience, whose row asks faster than H's
// sensor can go: the sensor's shortest period becomes the key's floor, the
// org's rows below it go as well, and X1, whose org row that was, hears
// the key's first reading from H.
TEST(SensingOrgAudience, AnAudienceRowFasterThanTheLocalSensorTakesTheOrgsRowsBelowItAndTellsTheirMembers) {
  OrgHub h;
  auto& hub = h.sensing(2);
  auto& o = hub.org();
  auto sensor = std::make_shared<OrgFixedSensor>();
  hub.set_provider(sensor);
  const auto own = org_interest(h.id(2), h.my_org.id());
  const SensingRowKey own_key{own.name, own.digest(), h.id(2)};
  const sensing::Duration fast = sensing::Duration::from_millis(5);
  const sensing::Duration lease = sensing::Duration::from_secs(30);
  h.on_runtime([&] {
    ASSERT_TRUE(o.install_audience_peer(own_key, own, h.id(0), fast, lease, o.monotonic_now()).accepted());
    hub.attach_org_local(own, fast, lease);
  });
  hub.with_table_for_testing([&](sensing::SensingTable& t, sensing::Instant now) {
    EXPECT_TRUE(t.live_targets(own_key, now).empty());
  });
  ASSERT_TRUE(eventually([&] { return o.audience().live_rows(own_key, o.monotonic_now()).empty(); }, 20s));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(h.seen_mu);
    for (const auto& s : h.seen[0]) {
      if (s.from != h.id(2) || s.subprotocol != sensing::kSensingAttestationSubprotocol) continue;
      auto a = sensing::SignedSensingAttestation::decode(s.bytes);
      if (a && a->attestation.producer == h.id(2) && a->attestation.interest_digest == own_key.interest_digest)
        return true;
    }
    return false;
  }, 20s));
  EXPECT_GE(sensor->samples.load(), 1u);
}

// One key held at H both by the org's audience (X1's certified
// registration, served through H's audience row) and by a plain subscriber
// row (X2's). Whichever goes first, P hears nothing: the other still asks
// for the key. Once the second goes, P gets exactly one withdrawal. A
// producer's withdrawal above both intervals reaches X1 through the org's
// rows and X2 through the node's, and P is told the key is gone.
TEST(SensingOrgAudience, AKeyHeldByTheOrgAndASubscriberIsWithdrawnOnceWhenTheLastGoes) {
  enum class First { kOrg, kSubscriber, kProducer };
  for (const First first : {First::kOrg, First::kSubscriber, First::kProducer}) {
    SCOPED_TRACE(static_cast<int>(first));
    OrgHub h;
    auto& hub = h.sensing(2);
    const auto key = h.key();
    const auto interest = h.interest();
    // What the org's audience asks of P leaves through H's send queue.
    const auto queued = [&] {
      auto tally = h.nodes[2]->channels().send_queue().tally();
      return tally ? tally->delivered.load() : 0;
    };
    h.register_at_hub(0, sensing::Duration::from_secs(1));
    ASSERT_TRUE(eventually([&] { return h.sensing(3).live_peer_rows(key) == 1; }, 20s));
    ASSERT_TRUE(eventually([&] { return queued() >= 1; }, 20s));
    hub.with_table_for_testing([&](sensing::SensingTable& t, sensing::Instant now) {
      ASSERT_TRUE(t.upsert(key, sensing::SensingTarget::peer(h.id(1)), sensing::Duration::from_secs(2),
                           sensing::Duration::from_secs(30), interest.owner_root, now)
                      .accepted());
    });
    const auto org_rows = [&] { return hub.org().audience().live_rows(key, hub.org().monotonic_now()).size(); };
    ASSERT_EQ(org_rows(), 1u);
    ASSERT_EQ(hub.live_peer_rows(key), 1u);
    h.forget_seen();
    const uint64_t node_sent = hub.counters().withdrawals_sent.load();
    const uint64_t org_sent = hub.org().withdrawals_sent();

    if (first == First::kProducer) {
      const auto withdrawal = h.signed_by_p(sensing::AttestationStatus::kWithdrawal, sensing::Duration::from_secs(3), 1);
      h.p_sends_to_hub(withdrawal);
      ASSERT_TRUE(eventually([&] { return h.saw(0, sensing::kSensingAttestationSubprotocol, withdrawal); }, 20s));
      ASSERT_TRUE(eventually([&] { return h.saw(1, sensing::kSensingAttestationSubprotocol, withdrawal); }, 20s));
      ASSERT_TRUE(eventually([&] { return h.withdrawals_at_p() >= 1; }, 20s));
      EXPECT_EQ(org_rows(), 0u);
      EXPECT_EQ(hub.live_peer_rows(key), 0u);
      continue;
    }
    // The first holder goes: the other keeps the key, nothing reaches P.
    h.withdraw_at_hub(first == First::kOrg ? 0 : 1);
    EXPECT_EQ(org_rows(), first == First::kOrg ? 0u : 1u);
    EXPECT_EQ(hub.live_peer_rows(key), first == First::kOrg ? 1u : 0u);
    EXPECT_EQ(hub.counters().withdrawals_sent.load(), node_sent);
    EXPECT_EQ(hub.org().withdrawals_sent(), org_sent);
    // The second goes: P is told once, and drops H's row; the org's
    // withdrawal goes through the send queue too.
    const uint64_t queued_before = queued();
    h.withdraw_at_hub(first == First::kOrg ? 1 : 0);
    if (first == First::kSubscriber) {
      EXPECT_TRUE(eventually([&] { return queued() == queued_before + 1; }, 20s));
    }
    EXPECT_EQ(org_rows(), 0u);
    EXPECT_EQ(hub.live_peer_rows(key), 0u);
    ASSERT_TRUE(eventually([&] { return h.sensing(3).live_peer_rows(key) == 0; }, 20s));
    EXPECT_EQ(h.withdrawals_at_p(), 1u);
  }
}

}  // namespace
}  // namespace orv::mesh

namespace orv::mesh {
namespace {

// An org registration kept by the interest schedule: each re-send proves the
// holder's audience, is routed and leaves as one org-certified registration,
// which the holder files under the org's audience.
TEST(SensingOrgResend, AnAudienceRegistrationIsProvenRoutedAndFiledAtTheHolder) {
  OrgTrio t;
  auto& a = *t.nodes[0]->sensing();
  auto& b = *t.nodes[1]->sensing();
  const uint64_t bid = t.nodes[1]->node_id();
  const auto interest = org_interest(bid, t.my_org.id());
  const SensingRowKey key{interest.name, interest.digest(), bid};
  const auto audience = sensing::org_audience_root(t.my_org.id());
  ASSERT_TRUE(a.install_audience_registration(bid, interest, audience, InstallMode::kImmediate));
  ASSERT_TRUE(eventually([&] { return b.live_peer_rows(key) == 1; }, 20s));
  EXPECT_GE(b.counters().org_registrations_applied.load(), 1u);
  // Sent: the next refresh is one period on and the entry lives one
  // refresh period.
  const auto ikey = NodeSensing::own_interest_key(bid, interest);
  ASSERT_TRUE(eventually([&] {
    auto e = a.scheduled_interest(ikey);
    return e && e->expiry.has_value();
  }, 20s));
}

// Without a proof nothing is sent: an audience other than the installed
// org's, or a holder the interest does not select, is retried sooner
// (its entry keeps no expiry) and never reaches the holder.
TEST(SensingOrgResend, AnUnprovenRegistrationIsRetriedAndNeverSent) {
  OrgTrio t;
  auto& a = *t.nodes[0]->sensing();
  const uint64_t bid = t.nodes[1]->node_id();
  const uint64_t cid = t.nodes[2]->node_id();
  org::testing::TestOrg other;
  struct Case {
    const char* what;
    uint64_t holder;
    sensing::SensingInterest interest;
    sensing::Digest32 audience;
  };
  const Case cases[] = {
      {"another org's audience", bid, org_interest(bid, t.my_org.id()), sensing::org_audience_root(other.id())},
      {"a holder the interest does not select", cid, org_interest(bid, t.my_org.id()),
       sensing::org_audience_root(t.my_org.id())},
  };
  std::atomic<int> received{0};
  for (auto* n : {t.nodes[1].get(), t.nodes[2].get()})
    n->sensing()->set_receive_tap([&](uint64_t, uint16_t sub, uint32_t, std::span<const uint8_t> bytes) {
      if (sub != sensing::kSensingControlSubprotocol) return;
      auto m = SensingControlMessage::decode(bytes);
      if (m && m->is_org()) received.fetch_add(1);
    });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(a.install_audience_registration(c.holder, c.interest, c.audience, InstallMode::kImmediate));
    const auto ikey = NodeSensing::own_interest_key(c.holder, c.interest);
    // Retried: half the period on, no expiry.
    const auto half = NodeSensing::kSensingRefreshPeriod.total_nanos() / 4;
    ASSERT_TRUE(eventually([&] {
      auto e = a.scheduled_interest(ikey);
      if (!e || e->expiry) return false;
      const auto now = a.org().monotonic_now().total_nanos();
      return e->refresh_at.total_nanos() > now && e->refresh_at.total_nanos() <= now + half;
    }, 20s));
  }
  EXPECT_EQ(received.load(), 0);
}

// A lease's registration at another member is the node's to keep alive:
// its interest schedule sends it again one refresh period on, proven for
// the org's audience and asking for the key's interval, and nothing else
// repeats it; giving the lease back takes it out of the schedule and the
// holder hears one withdrawal.
TEST(SensingOrgResend, ALeasesRegistrationIsRepeatedOncePerPeriodByTheNodesSchedule) {
  auto clock = std::make_shared<ManualClock>(1'000'000'000, unix_now_ns());
  OrgTrio t(0, clock);
  auto& a = *t.nodes[0]->sensing();
  struct Heard {
    std::atomic<int> registrations{0};
    std::atomic<int> withdrawals{0};
    std::atomic<uint64_t> interval_ns{0};
  };
  std::array<Heard, 2> heard;
  for (int i : {1, 2})
    t.nodes[i]->sensing()->set_receive_tap([&h = heard[i - 1]](uint64_t, uint16_t sub, uint32_t, std::span<const uint8_t> bytes) {
      if (sub != sensing::kSensingControlSubprotocol) return;
      auto m = SensingControlMessage::decode(bytes);
      if (!m) return;
      if (m->kind == SensingControlMessage::Kind::kWithdraw) {
        h.withdrawals.fetch_add(1);
      } else if (m->is_org()) {
        h.interval_ns.store(static_cast<uint64_t>(m->fields.interval.total_nanos()));
        h.registrations.fetch_add(1);
      }
    });
  auto [handle, record] = t.adopt_from_all();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(record);
  std::vector<sensing::SensingInterestKey> keys;
  for (int i : {1, 2}) {
    const uint64_t id = t.nodes[i]->node_id();
    const auto lease = std::find_if(record->leases.begin(), record->leases.end(),
                                    [&](const auto& l) { return l.target == id; });
    ASSERT_NE(lease, record->leases.end());
    const auto row = a.org().table().row(lease->route_key);
    ASSERT_TRUE(row && row->handle);
    keys.push_back(NodeSensing::own_interest_key(id, *row->handle));
    ASSERT_TRUE(eventually([&] { return heard[i - 1].registrations.load() == 1; }, 20s));
  }
  // A's lease on itself is scheduled as well: its own sensor serves it.
  EXPECT_EQ(a.scheduled_interests(), 3u);
  for (const auto& k : keys) EXPECT_TRUE(a.scheduled_interest(k));
  const uint64_t sent = a.org().registrations_sent();

  clock->advance_ns(static_cast<uint64_t>(NodeSensing::kSensingRefreshPeriod.total_nanos() / 2) + 1'000'000);
  for (auto& h : heard) ASSERT_TRUE(eventually([&] { return h.registrations.load() >= 2; }, 20s));
  std::this_thread::sleep_for(1500ms);  // the next turns of A's loops: no second copy
  for (auto& h : heard) {
    EXPECT_EQ(h.registrations.load(), 2);
    // The key's interval, as the org's row asks for it.
    EXPECT_EQ(h.interval_ns.load(), 2'000'000'000u);
  }
  EXPECT_EQ(a.org().registrations_sent(), sent);
  // Sent: each entry lives one refresh period from the re-send.
  for (const auto& k : keys) {
    const auto e = a.scheduled_interest(k);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->expiry.has_value());
  }

  const uint64_t node_withdrawals = a.counters().withdrawals_sent.load();
  record.reset();
  handle.reset();
  ASSERT_TRUE(eventually([&] { return a.org().counters().leases_withdrawn.load() >= 3u; }, 20s));
  EXPECT_EQ(a.scheduled_interests(), 0u);
  for (auto& h : heard) ASSERT_TRUE(eventually([&] { return h.withdrawals.load() >= 1; }, 20s));
  std::this_thread::sleep_for(500ms);
  for (auto& h : heard) EXPECT_EQ(h.withdrawals.load(), 1);
  // Both went out through the node's fan-out.
  EXPECT_EQ(a.counters().withdrawals_sent.load(), node_withdrawals + 2);
}

// A lease's first registration is the node's route, as its re-sends are:
// before any re-send (A's clock stands still) A's sensing table holds its
// own row of every lease key at the holder (A itself included), asking for
// the row's interval and kept one refresh period, and each other member
// heard one org-certified registration. Giving the leases back withdraws
// the rows through the same route: each member hears one withdrawal from
// A's fan-out and A's own sensor stops serving.
TEST(SensingOrgRoute, ALeasesFirstRegistrationAndItsWithdrawalAreTheNodesRoute) {
  auto clock = std::make_shared<ManualClock>(1'000'000'000, unix_now_ns());
  OrgTrio t(0, clock);
  auto& a = *t.nodes[0]->sensing();
  a.set_provider(std::make_shared<ReadingSensor>());
  struct Heard {
    std::atomic<int> registrations{0};
    std::atomic<int> withdrawals{0};
  };
  std::array<Heard, 2> heard;
  for (int i : {1, 2})
    t.nodes[i]->sensing()->set_receive_tap([&h = heard[i - 1]](uint64_t, uint16_t sub, uint32_t, std::span<const uint8_t> bytes) {
      if (sub != sensing::kSensingControlSubprotocol) return;
      auto m = SensingControlMessage::decode(bytes);
      if (!m) return;
      if (m->kind == SensingControlMessage::Kind::kWithdraw) h.withdrawals.fetch_add(1);
      else if (m->is_org()) h.registrations.fetch_add(1);
    });
  auto [handle, record] = t.adopt_from_all();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(record);
  const auto refresh = a.sensing_refresh_period();
  std::vector<SensingRowKey> keys;
  for (const auto& lease : record->leases) {
    const auto key = lease.row_key;
    keys.push_back(key);
    std::optional<sensing::SensingEntry> row;
    sensing::Instant at;
    a.with_table_for_testing([&](sensing::SensingTable& table, sensing::Instant now) {
      row = table.entry(key, sensing::SensingTarget::local_route());
      at = now;
    });
    ASSERT_TRUE(row) << lease.target;
    EXPECT_EQ(row->interval, sensing::Duration::from_secs(2));
    EXPECT_EQ(row->expires_at, sensing::saturating_add(at, refresh));
  }
  EXPECT_EQ(a.scheduled_interests(), 3u);
  ASSERT_TRUE(eventually([&] { return a.served_interests() == 1; }, 20s));
  for (auto& h : heard) ASSERT_TRUE(eventually([&] { return h.registrations.load() == 1; }, 20s));
  std::this_thread::sleep_for(500ms);
  for (auto& h : heard) EXPECT_EQ(h.registrations.load(), 1);

  const uint64_t node_withdrawals = a.counters().withdrawals_sent.load();
  record.reset();
  handle.reset();
  ASSERT_TRUE(eventually([&] { return a.org().counters().leases_withdrawn.load() >= 3u; }, 20s));
  for (auto& h : heard) ASSERT_TRUE(eventually([&] { return h.withdrawals.load() >= 1; }, 20s));
  EXPECT_EQ(a.counters().withdrawals_sent.load(), node_withdrawals + 2);
  EXPECT_EQ(a.org().withdrawals_sent(), 2u);
  ASSERT_TRUE(eventually([&] { return a.served_interests() == 0; }, 20s));
  EXPECT_EQ(a.scheduled_interests(), 0u);
  for (const auto& key : keys) {
    a.with_table_for_testing([&](sensing::SensingTable& table, sensing::Instant) {
      EXPECT_FALSE(table.entry(key, sensing::SensingTarget::local_route()));
      EXPECT_FALSE(table.entry(key, sensing::SensingTarget::relay()));
    });
  }
  std::this_thread::sleep_for(500ms);
  for (auto& h : heard) EXPECT_EQ(h.withdrawals.load(), 1);
}

// With org sensing off on A (its org installed, its sensing on) no lease
// can be proven for the org's audience, and the node's route refuses one
// whose owner root is not the node's own: the holders are settled as
// targets, but no lease is taken, each refusal counts as a route decline,
// and no member hears a registration.
TEST(SensingOrgRoute, WithOrgSensingOffNoLeaseIsTakenAndNothingIsSent) {
  OrgTrio t(0, nullptr, false);
  auto& a = *t.nodes[0]->sensing();
  std::atomic<int> heard{0};
  for (int i : {1, 2})
    t.nodes[i]->sensing()->set_receive_tap([&](uint64_t, uint16_t sub, uint32_t, std::span<const uint8_t>) {
      if (sub == sensing::kSensingControlSubprotocol) heard.fetch_add(1);
    });
  std::vector<const identity::EntityKeypair*> holders;
  for (const auto& id : t.ids) holders.push_back(&id);
  t.announce(holders);
  auto handle = a.org().open();
  ASSERT_TRUE(handle);
  std::expected<std::shared_ptr<const sensing::CapabilitySensing>, sensing::OrgSensingError> record;
  ASSERT_TRUE(eventually([&] {
    record = (*handle)->adopt_capability("orvrpc:svc");
    return record && (*record)->targets->size() == 3;
  }, 20s));
  EXPECT_TRUE((*record)->leases.empty());
  EXPECT_GE(a.org().counters().route_declines.load(), 3u);
  EXPECT_EQ(a.org().counters().leases_started.load(), 0u);
  EXPECT_EQ(a.org().table().size(), 0u);
  EXPECT_EQ(a.scheduled_interests(), 0u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(heard.load(), 0);
}

// The audience queue admits only members of the key's audience; a refused
// local delivery takes the key's audience entry and queued jobs with it.
TEST(SensingOrgResend, TheAudienceQueueAdmitsMembersAndARefusedLocalDeliveryClearsThem) {
  OrgTrio t;
  auto& a = *t.nodes[0]->sensing();
  const uint64_t self = t.nodes[0]->node_id();
  a.set_provider(std::make_shared<ReadingSensor>());
  const auto interest = org_interest(self, t.my_org.id());
  const auto ikey = NodeSensing::own_interest_key(self, interest);
  ASSERT_TRUE(a.install_audience_registration(self, interest, sensing::org_audience_root(t.my_org.id()),
                                              InstallMode::kFresh));
  const auto reg = a.sensing_registration_get(ikey);
  ASSERT_TRUE(reg);
  const sensing::OrgAudienceJob job{ikey, 42, reg->generation, 0};
  EXPECT_EQ(a.refresh_sensing_audience(job, false), sensing::AudienceQueueOutcome::kNotAdmitted);
  EXPECT_EQ(a.queued_audience_jobs(), 0u);
  a.admit_audience_member(ikey, 42);
  EXPECT_EQ(a.refresh_sensing_audience(job, false), sensing::AudienceQueueOutcome::kQueued);
  EXPECT_EQ(a.queued_audience_jobs(), 1u);

  // This node as holder, below its sensor's minimum: refused, cleaned up.
  auto data = std::make_shared<const sensing::SensingRegistrationData>(
      sensing::SensingRegistrationData{interest, sensing::org_audience_root(t.my_org.id()), self});
  const auto local = t.rt.block_on([](NodeSensing& s, sensing::SensingInterestKey k,
                                      std::shared_ptr<const sensing::SensingRegistrationData> d)
                                       -> asio::awaitable<std::optional<SensingRouteOutcome>> {
    co_return s.sensing_local_delivery(k, std::move(d), sensing::Duration::from_millis(1), nullptr, false);
  }(a, ikey, data));
  EXPECT_FALSE(local);
  EXPECT_FALSE(a.audience_member_admitted(ikey, 42));
  EXPECT_EQ(a.queued_audience_jobs(), 0u);
  // The registration is still current at its generation: its entry stays.
  EXPECT_TRUE(a.scheduled_interest(ikey));
}

// Node A of a trio, on a clock moved by hand, holding one audience
// registration of its own for B, installed without a send.
struct SensingOrgAudienceQueue : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000'000, unix_now_ns());
  OrgTrio t{0, clock};
  NodeSensing& a = *t.nodes[0]->sensing();
  const uint64_t bid = t.nodes[1]->node_id();
  const sensing::SensingInterest interest = org_interest(bid, t.my_org.id());
  const sensing::SensingInterestKey ikey = NodeSensing::own_interest_key(bid, interest);
  std::optional<sensing::SensingRegistration> reg;

  void SetUp() override {
    ASSERT_TRUE(a.install_audience_registration(bid, interest, sensing::org_audience_root(t.my_org.id()),
                                                InstallMode::kFresh));
    reg = a.sensing_registration_get(ikey);
    ASSERT_TRUE(reg);
  }
};

// When the queue falls due the task drains it: a job whose registration is
// still at its generation and whose member is admitted goes back on the
// queue; one made at an older generation leaves it.
TEST_F(SensingOrgAudienceQueue, ADrainedQueueKeepsOnlyTheJobsOfCurrentRegistrations) {
  a.admit_audience_member(ikey, 42);
  EXPECT_EQ(a.refresh_sensing_audience({ikey, 42, reg->generation, 0}, false), sensing::AudienceQueueOutcome::kQueued);
  EXPECT_EQ(a.refresh_sensing_audience({ikey, 42, reg->generation - 1, 0}, false),
            sensing::AudienceQueueOutcome::kQueued);
  ASSERT_EQ(a.queued_audience_jobs(), 2u);
  // Half the refresh period on, the queue is due.
  clock->advance_ns(static_cast<uint64_t>(NodeSensing::kSensingRefreshPeriod.total_nanos() / 2) + 1'000'000);
  ASSERT_TRUE(eventually([&] { return a.queued_audience_jobs() == 1; }, 20s));
  // The job queued again is due another half period on, not at once.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(a.queued_audience_jobs(), 1u);
  EXPECT_TRUE(a.audience_member_admitted(ikey, 42));
}

// At the soft cap a push first purges the jobs of registrations that moved
// on; below it, or when the task pushes, nothing is purged. A purge that
// empties the queue lets the pushed job set the due instant anew; one that
// removes nothing leaves it.
TEST_F(SensingOrgAudienceQueue, APushAtTheSoftCapPurgesStaleJobsOnly) {
  a.admit_audience_member(ikey, 7);
  const sensing::OrgAudienceJob current{ikey, 7, reg->generation, 0};
  const sensing::OrgAudienceJob stale{ikey, 7, reg->generation - 1, 0};
  const size_t cap = NodeSensing::kAudienceQueueSoftCap;
  const auto five = sensing::Duration::from_secs(5);

  // Stale jobs up to the cap and past it: the task's pushes never purge.
  for (size_t i = 0; i <= cap; ++i)
    ASSERT_EQ(a.refresh_sensing_audience(stale, true), sensing::AudienceQueueOutcome::kQueued);
  ASSERT_EQ(a.queued_audience_jobs(), cap + 1);
  const auto first_due = a.audience_queue_due();
  ASSERT_TRUE(first_due);

  // Every queued job is stale: the purge empties the queue and the pushed
  // job is due half a period from its own push.
  clock->advance_ns(static_cast<uint64_t>(five.total_nanos()));
  ASSERT_EQ(a.refresh_sensing_audience(current, false), sensing::AudienceQueueOutcome::kQueued);
  EXPECT_EQ(a.queued_audience_jobs(), 1u);
  auto due = a.audience_queue_due();
  ASSERT_TRUE(due);
  EXPECT_EQ(sensing::saturating_sub(*due, *first_due), five);

  // Current jobs up to the cap: the purge finds nothing stale, removes
  // nothing, and the later push leaves the due instant as it was.
  for (size_t i = 1; i < cap; ++i)
    ASSERT_EQ(a.refresh_sensing_audience(current, false), sensing::AudienceQueueOutcome::kQueued);
  ASSERT_EQ(a.queued_audience_jobs(), cap);
  clock->advance_ns(static_cast<uint64_t>(five.total_nanos()));
  ASSERT_EQ(a.refresh_sensing_audience(current, false), sensing::AudienceQueueOutcome::kQueued);
  EXPECT_EQ(a.queued_audience_jobs(), cap + 1);
  EXPECT_EQ(a.audience_queue_due(), due);

  // A member outside the audience index is refused and changes nothing.
  EXPECT_EQ(a.refresh_sensing_audience({ikey, 8, reg->generation, 0}, false),
            sensing::AudienceQueueOutcome::kNotAdmitted);
  EXPECT_EQ(a.queued_audience_jobs(), cap + 1);
}

}  // namespace
}  // namespace orv::mesh
