// A node's call registry is found through a process-wide table keyed by the
// node; the table keeps no entry for a node that has shut down, even while
// the node object itself is still held. Shutting a node down, or releasing
// it, ends every call still running in its registry.
#include <gtest/gtest.h>

#include "mesh/mesh_node.h"
#include "mesh/test_support.h"
#include "org/authority_install.h"
#include "org/call_registry.h"
#include "org/owner_state.h"
#include "org/test_support.h"
#include "rpc/rpc_error.h"
#include "support/temp_dir.h"

namespace orv::mesh {
namespace {

using namespace testing;

TEST(NodeCallRegistry, ShutdownDropsTheNodesTableEntry) {
  TestRuntime rt;
  const size_t before = org::call_registry_count();
  auto first = build(rt, test_config(random_psk()));
  auto second = build(rt, test_config(random_psk()));
  EXPECT_EQ(org::call_registry_count(), before + 2);
  first->start(rt.runtime());
  rt.block_on(first->shutdown());
  EXPECT_EQ(org::call_registry_count(), before + 1);
  rt.block_on(second->shutdown());  // never started
  EXPECT_EQ(org::call_registry_count(), before);
  // Shutting down twice, or dropping the node afterwards, changes nothing.
  rt.block_on(first->shutdown());
  first.reset();
  second.reset();
  EXPECT_EQ(org::call_registry_count(), before);
}

// Calls admitted in a node's registry, attached to a session as a served
// call is.
class NodeCalls {
 public:
  explicit NodeCalls(const std::shared_ptr<org::CallRegistry>& registry) : registry_(registry) {
    org::testing::provision_authority(dir_, org_, member_.id());
    auto owner = org::OrgOwnerState::load(dir_.string(), member_.id());
    if (!owner) throw std::runtime_error(owner.error().message);
    if (!org::install_org_authority(slots_, *registry_, *owner)) throw std::runtime_error("install");
    session_.fill(7);
  }

  // Later calls are admitted over `session` (a peer's node id, session id
  // and incarnation, as org admission binds them).
  void use_session(const org::SessionKey& session) { session_ = session; }

  struct Call {
    std::shared_ptr<org::CallEndCell> end = org::CallEndCell::create();
    std::shared_ptr<rpc::CallState> state = rpc::CallState::create();
    org::AttachedCall attached;
  };

  Call admit(uint64_t call_id) {
    constexpr uint64_t kAt = 1'700'000'000ULL * 1'000'000'000ULL;
    auto reserved = registry_->reserve(session_, true, member_.id(), call_id, kAt);
    if (!reserved) throw std::runtime_error("reserve");
    if (!registry_->commit(*reserved, org_.id(), member_.id(), 1, kAt)) throw std::runtime_error("commit");
    Call call;
    auto attached = registry_->attach_session(*reserved, call.end, call.state);
    if (!attached) throw std::runtime_error("attach");
    call.attached = std::move(*attached);
    return call;
  }

 private:
  std::shared_ptr<org::CallRegistry> registry_;
  orv::testing::TempDir tmp_;
  std::filesystem::path dir_ = tmp_ / "authority";
  org::testing::TestOrg org_;
  org::testing::TestMember member_;
  org::OrgAuthoritySlots slots_;
  org::SessionKey session_{};
};

TEST(NodeCallRegistry, ShutdownEndsTheCallsStillRunning) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  NodeCalls calls(node->sessions().call_registry());
  auto first = calls.admit(1);
  auto ended = calls.admit(2);
  EXPECT_TRUE(ended.attached.fail(org::CallEnd::Cancelled));
  node->start(rt.runtime());
  rt.block_on(node->shutdown());
  EXPECT_EQ(first.end->get(), org::CallEnd::NodeShutdown);
  EXPECT_TRUE(first.state->is_cancelled());
  EXPECT_EQ(ended.end->get(), org::CallEnd::Cancelled);

  // A call admitted between two shutdowns is ended by the second.
  auto later = calls.admit(3);
  EXPECT_FALSE(later.end->get());
  rt.block_on(node->shutdown());
  EXPECT_EQ(later.end->get(), org::CallEnd::NodeShutdown);
  for (auto* c : {&first, &ended, &later}) c->attached.release();
}

TEST(NodeCallRegistry, ReleasingANodeNeverShutDownEndsItsCalls) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  auto registry = node->sessions().call_registry();
  NodeCalls calls(registry);
  auto call = calls.admit(1);
  node.reset();
  EXPECT_EQ(call.end->get(), org::CallEnd::NodeShutdown);
  EXPECT_TRUE(call.state->is_cancelled());
  call.attached.release();
  EXPECT_EQ(registry->active_calls(), 0u);
}

// A newer session of a peer displaces the one its org calls were admitted
// over: those calls end (SessionReplaced) and no later admission over the
// old incarnation stands; calls over the new session run on. The same
// handshake registered again displaces nothing and ends nothing.
TEST(NodeCallRegistry, ADisplacedSessionEndsTheCallsAdmittedOverIt) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto node = build(rt, test_config(psk));
  auto registry = node->sessions().call_registry();
  NodeCalls calls(registry);
  const auto responder = wire::generate_static_keypair();
  auto handshake = [&] { return local_session_keys(*node, psk, responder, 9); };
  const auto path = PeerPath::direct(PeerEndpoint::direct(SocketAddr::v4({127, 0, 0, 1}, 9)));
  const auto first = handshake();
  ASSERT_EQ(node->sessions().register_session(9, path, first, std::nullopt), first.session_id);
  const auto first_key = call_session_key(9, first.session_id, first.handshake_hash);
  calls.use_session(first_key);
  auto running = calls.admit(1);
  ASSERT_EQ(node->sessions().register_session(9, path, first, std::nullopt), first.session_id);
  EXPECT_FALSE(running.end->get());

  const auto successor = handshake();
  ASSERT_EQ(node->sessions().register_session(9, path, successor, std::nullopt), successor.session_id);
  EXPECT_EQ(running.end->get(), org::CallEnd::SessionReplaced);
  EXPECT_TRUE(running.state->is_cancelled());
  EXPECT_FALSE(registry->reserve(first_key, true, org::EntityId{}, 2, 1'700'000'000ULL * 1'000'000'000ULL));

  calls.use_session(call_session_key(9, successor.session_id, successor.handshake_hash));
  auto current = calls.admit(3);
  EXPECT_FALSE(current.end->get());
  running.attached.release();
  current.attached.release();
  EXPECT_EQ(registry->active_calls(), 0u);
}

}  // namespace
}  // namespace orv::mesh
