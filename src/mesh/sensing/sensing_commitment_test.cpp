// A plain registration, owner or routed, that claims the installed org's
// audience commitment is refused and counted before it is handled by kind;
// without an org installed the same message goes on.
#include <gtest/gtest.h>

#include "mesh/sensing/sensing_node.h"
#include "mesh/sensing/sensing_test_support.h"
#include "mesh/test_support.h"
#include "org/test_support.h"
#include "sensing/control_message.h"
#include "sensing/org_audience.h"
#include "support/temp_dir.h"

namespace orv::mesh {
namespace {

using namespace testing;
using sensing::SensingControlMessage;

// Three started nodes in which one sender is paired with two receivers: holder has an org
// authority installed, bare has none. The runtime is declared first, so it is destroyed last and
// still exists while the destructor shuts the nodes down.
struct CommitmentNodes {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  orv::testing::TempDir tmp;
  org::testing::TestOrg my_org;
  identity::EntityKeypair holder_id = identity::EntityKeypair::generate();
  identity::EntityKeypair sender_id = identity::EntityKeypair::generate();
  std::shared_ptr<MeshNode> holder, sender, bare;

  // Both identity exchanges must succeed before a test delivers anything: on_control passes over a
  // sender whose entity it does not know without counting it, so every expected growth of 1 would
  // read 0.
  CommitmentNodes() {
    const auto dir = tmp / "holder";
    org::testing::provision_authority(dir, my_org, holder_id.entity_id());
    auto hc = test_config(psk);
    hc.sensing_enabled = true;
    // The directory was provisioned for holder_id, the identity this node is built with. The
    // second config leaves the field unset, which is what makes bare the node without an org.
    hc.node_authority_dir = dir.string();
    holder = build(rt, hc, holder_id);
    auto c = test_config(psk);
    c.sensing_enabled = true;
    sender = build(rt, c, sender_id);
    bare = build(rt, c);
    pair_up(rt, sender, holder);
    pair_up(rt, sender, bare);
    for (auto* n : {&holder, &sender, &bare}) (*n)->start(rt.runtime());
    // Each receiver knows the sender's entity.
    if (!rt.block_on(sender->proofs().identity_proof_exchange(holder->node_id())) ||
        !rt.block_on(sender->proofs().identity_proof_exchange(bare->node_id())))
      throw std::runtime_error("identity proof failed");
  }
  ~CommitmentNodes() {
    for (auto* n : {&bare, &sender, &holder}) rt.block_on((*n)->shutdown());
  }
  void deliver(const std::shared_ptr<MeshNode>& to, const SensingControlMessage& m) {
    auto bytes = m.encode();
    if (!bytes) throw std::runtime_error("encode");
    deliver_control(rt, *to->sensing(), sender->node_id(), *bytes);
  }
  // The owner root goes into the interest before the message is built, because the fields made
  // from it are what on_control compares with the org's commitment. The kind is overwritten
  // afterwards, so one builder serves both kinds.
  SensingControlMessage registration(SensingControlMessage::Kind kind, uint64_t target,
                                     const sensing::Digest32& owner_root) const {
    sensing::SensingInterest interest;
    interest.name = "temp";
    interest.interval = sensing::Duration::from_millis(50);
    interest.selector = sensing::TargetSelector::single(target);
    interest.owner_root = owner_root;
    auto m = sensing::new_plain_registration(target, interest, sensing::Duration::from_millis(50),
                                             sensing::Duration::from_secs(5));
    m.kind = kind;
    if (kind == SensingControlMessage::Kind::kRegister) m.origin = sender->node_id();
    return m;
  }
};

TEST(SensingCommitment, ARegistrationClaimingTheOrgsCommitmentIsRejectedWhateverItsKind) {
  CommitmentNodes n;
  using K = SensingControlMessage::Kind;
  const auto commitment = sensing::org_audience_root(n.my_org.id());
  // The sender's own entity key as owner root: a claim that differs from the commitment, so the
  // holder lets it through to the handling by kind.
  sensing::Digest32 own{};
  const auto key = n.sender_id.entity_id();
  std::copy(key.bytes.begin(), key.bytes.end(), own.begin());
  struct Case {
    const char* what;
    bool org_installed;
    K kind;
    bool claims_commitment;
    uint64_t rejected, dropped;  // growth of `rejected` and of dropped owner registrations
  };
  // In the first case the commitment check counts a rejection and skips the switch, giving 1 and
  // 0. In the last, bare has no owner state to compare with, so the same claim reaches the
  // kRegister branch, giving 0 and 1.
  const Case cases[] = {
      {"owner registration for the commitment", true, K::kRegister, true, 1, 0},
      {"routed registration for the commitment", true, K::kRouted, true, 1, 0},
      {"owner registration for the sender", true, K::kRegister, false, 0, 1},
      {"owner registration for the commitment, no org", false, K::kRegister, true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& to = c.org_installed ? n.holder : n.bare;
    auto& s = *to->sensing();
    // Three cases share the holder and its counters keep growing, so each case measures the
    // difference from its own start.
    const uint64_t rejected = s.counters().rejected.load();
    const uint64_t dropped = s.counters().owner_registrations_dropped.load();
    n.deliver(to, n.registration(c.kind, to->node_id(), c.claims_commitment ? commitment : own));
    EXPECT_EQ(s.counters().rejected.load() - rejected, c.rejected);
    EXPECT_EQ(s.counters().owner_registrations_dropped.load() - dropped, c.dropped);
  }
}

}  // namespace
}  // namespace orv::mesh
