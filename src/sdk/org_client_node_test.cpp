// The org client against a real node serving org-protected services, over
// UDP loopback: a provider with an installed authority serves one service of
// each shape through the node's admission gate; a member of its org (and a
// member of another org holding its grant) call them through bound org
// clients, and the provider's own admission check decides.
#include <gtest/gtest.h>

#include <mutex>

#include "common/async.h"
#include "common/clock.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/test_support.h"
#include "org/call_registry.h"
#include "org/test_seen_callers.h"
#include "org/test_support.h"
#include "rpc/client_stream_server.h"
#include "rpc/org_call.h"
#include "rpc/streaming_server.h"
#include "sdk/org_calls.h"
#include "sdk/test_org_discovery.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace orv::sdk {
namespace {

using namespace orv::mesh::testing;
using namespace std::chrono_literals;
using ::orv::testing::TestRuntime;
using identity::EntityKeypair;
using org::testing::TestOrg;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

using Seen = org::testing::SeenCallers;

// A caller node adopted by its own org, with a bound org client.
struct Caller {
  // SetUp fills node first and rpc once both identity proofs are in. The client stays null until a
  // test runs bind(), so call() and the org_call functions may be used on a caller only after
  // that.
  std::shared_ptr<mesh::MeshNode> node;
  std::optional<mesh::MeshRpc> rpc;
  std::shared_ptr<OrgClient> client;
};

// Each test starts with three running nodes, identity proofs exchanged both ways between provider
// and callers, and five services up. Tests differ in which caller they bind, and with what
// credentials and discovery.
class OrgClientNode : public ::testing::Test {
 protected:
  void SetUp() override {
    auto provider_key = EntityKeypair::generate();
    // The authority names the node's entity id, so the key is generated first. Its directory is
    // written before build() gets a config that points to it.
    org::testing::provision_authority(tmp / "provider", provider_org, provider_key.entity_id());
    auto pc = test_config(psk);
    pc.node_authority_dir = (tmp / "provider").string();
    provider = build(rt, std::move(pc), std::move(provider_key));
    member.node = adopted(provider_org, "member");
    foreign.node = adopted(other_org, "foreign");
    // Both links to the provider are paired before any node starts. The callers are not paired
    // with each other.
    for (auto* c : {&member, &foreign}) pair_up(rt, c->node, provider);
    provider->start(rt.runtime());
    for (auto* c : {&member, &foreign}) {
      c->node->start(rt.runtime());
      // Each side pins the other's entity: the provider's admission needs the
      // caller's, and the caller's planning needs a direct session to the
      // provider's.
      auto to_provider = rt.block_on(c->node->proofs().identity_proof_exchange(provider->node_id()));
      // A fatal failure here leaves SetUp at once. GoogleTest then skips the test body but still
      // runs TearDown, which shuts down the nodes built so far.
      ASSERT_TRUE(to_provider) << to_provider.error();
      auto to_caller = rt.block_on(provider->proofs().identity_proof_exchange(c->node->node_id()));
      ASSERT_TRUE(to_caller) << to_caller.error();
      c->rpc.emplace(c->node);
    }
    serve_all();
  }
  void TearDown() override {
    // Teardown runs from the users down: clients go while their nodes still run, then the served
    // handles close, then the nodes shut down with the provider last.
    member.client.reset();
    foreign.client.reset();
    for (auto& h : handles) h.close();
    handles.clear();
    for (auto& n : {member.node, foreign.node, provider}) rt.block_on(n->shutdown());
  }

  // Builds a node holding a fresh key and an authority from `org`. The directory is named after
  // `name`, so two nodes of one test need different names.
  std::shared_ptr<mesh::MeshNode> adopted(const TestOrg& org, std::string name) {
    auto key = EntityKeypair::generate();
    org::testing::provision_authority(tmp / name, org, key.entity_id());
    auto config = test_config(psk);
    config.identity_seeded = true;
    config.node_authority_dir = (tmp / name).string();
    return build(rt, std::move(config), std::move(key));
  }

  // Binds `c`'s org client: membership of `org`, `grants`, and a discovery
  // that lists the provider as same-org (`same_org`) or under each grant.
  void bind(Caller& c, const TestOrg& org, std::vector<org::OrgCapabilityGrant> grants, bool same_org) {
    // Certificate and dispatcher credential are both issued for this entity id, which ties the
    // credentials to the node they are bound to.
    const auto id = c.node->identity().entity_id();
    const ListedProvider listed{provider->identity().entity_id(), provider_org.id()};
    std::vector<std::pair<org::Digest32, std::vector<ListedProvider>>> by_grant;
    // Copies each grant id while `grants` is still whole; the vector is moved into verify() just
    // below. The provider is listed under every grant, whatever service the grant names.
    for (const auto& g : grants) by_grant.push_back({g.grant_id, {listed}});
    auto creds = OrgCredentials::verify(org.cert(id), org.dispatcher(id), std::move(grants), {});
    ASSERT_TRUE(creds) << creds.error().message;
    // With same_org false the same-org list is empty, so the provider can be found only through a
    // grant. The list is taken as given, which lets a test present a provider the caller has no
    // right to.
    auto discovery = std::make_shared<testing::ListsProvider>(org.id(), same_org ? std::vector{listed} : std::vector<ListedProvider>{},
                                                     std::move(by_grant), org_planning_node(c.node));
    auto bound = OrgClient::bind(org_bind_node(c.node), std::move(discovery), std::move(*creds));
    ASSERT_TRUE(bound) << bound.error().message;
    c.client = *bound;
  }

  void serve_all() {
    // The handlers capture this shared pointer by value, so the recorder lives as long as they do
    // and they need no pointer to the fixture.
    auto seen_ = seen;
    const org::ServiceRegistration same{org::OrgAccess::SameOrg, std::nullopt, nullptr};
    const org::ServiceRegistration granted{org::OrgAccess::Granted, std::nullopt, nullptr};
    mesh::MeshRpc rpc(provider);
    // The coroutine lambda captures by reference and is invoked on the spot. That holds because
    // block_on finishes within the same full expression, while the lambda object and the locals it
    // refers to are still alive.
    auto served = rt.block_on([&]() -> asio::awaitable<Result<std::vector<mesh::ServeHandle>, rpc::ServeError>> {
      std::vector<mesh::ServeHandle> hs;
      // One handler backs both "svc" and "gsvc", so only the registration's access mode separates
      // the two. It replies with a prefix, "hello" giving "ok:hello", which shows that the reply
      // came from the handler.
      auto echo = [seen_](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
        seen_->saw(ctx);
        co_return rpc::RpcResponse::make(0, "ok:" + text(ctx.body));
      };
      auto unary = rpc.serve_org("svc", same, echo);
      // On a failed registration the coroutine returns the error and `hs` is destroyed with the
      // handles gathered so far; `handles` is assigned only when all five services are up.
      if (!unary) co_return fail(unary.error());
      hs.push_back(std::move(*unary));
      auto gunary = rpc.serve_org("gsvc", granted, echo);
      if (!gunary) co_return fail(gunary.error());
      hs.push_back(std::move(*gunary));
      // Sends the request body back three times and then ends the stream, so a body of "ab" gives
      // three "ab" items and an end.
      auto down = rpc.serve_org_streaming(
          "down", same, [seen_](rpc::HandlerContext& ctx, rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
            seen_->saw(ctx);
            for (int i = 0; i < 3; ++i) {
              // A refused send is retried after a millisecond unless the sink has closed. The
              // closed check ends the loop when nobody is left to receive, and the sleep lets
              // other work run between tries.
              while (!sink.send(ctx.body)) {
                if (sink.is_closed()) co_return rpc::StreamDone{};
                co_await sleep_for(1ms);
              }
            }
            co_return rpc::StreamDone{};
          });
      if (!down) co_return fail(down.error());
      hs.push_back(std::move(*down));
      auto up = rpc.serve_org_client_stream(
          "up", same, [seen_](rpc::HandlerContext& ctx, rpc::RequestStream& items) -> asio::awaitable<rpc::HandlerOutcome> {
            // The caller is recorded before the first item is read, so a call counts once however
            // many items it carries.
            seen_->saw(ctx);
            // Joins the items in arrival order and replies only when the request stream has ended:
            // "x" and "yz" come back as "xyz".
            std::string all;
            while (auto item = co_await items.next()) all.append(item->begin(), item->end());
            co_return rpc::RpcResponse::make(0, all);
          });
      if (!up) co_return fail(up.error());
      hs.push_back(std::move(*up));
      auto both = rpc.serve_org_duplex(
          "both", same,
          [seen_](rpc::HandlerContext& ctx, rpc::RequestStream& items,
                  rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
            seen_->saw(ctx);
            // Each item is echoed before the next one is read, so replies keep the order of the
            // requests, and the handler returns once the caller finishes sending.
            while (auto item = co_await items.next()) {
              while (!sink.send(*item)) {
                if (sink.is_closed()) co_return rpc::StreamDone{};
                co_await sleep_for(1ms);
              }
            }
            co_return rpc::StreamDone{};
          });
      if (!both) co_return fail(both.error());
      hs.push_back(std::move(*both));
      co_return hs;
    }());
    ASSERT_TRUE(served) << served.error().message;
    handles = std::move(*served);
  }

  // Runs one unary call to completion on the test's thread. The caller must already be bound.
  Result<std::vector<uint8_t>, OrgError> call(Caller& c, std::string service, std::string body) {
    return rt.block_on(org_call(*c.client, *c.rpc, std::move(service), bytes(body)));
  }

  // The provider may drop its record of a call slightly after the caller has its answer, so the
  // count is polled. The usage check follows the wait because it expects the budget to be back at
  // zero.
  void expect_calls_released() {
    auto registry = org::call_registry_for_node(provider->instance());
    EXPECT_TRUE(org::testing::eventually([&] { return registry->active_calls() == 0; }));
    EXPECT_EQ(registry->budget()->node_usage(), 0u);
  }

  ::orv::testing::TempDir tmp;
  // provider_org adopts both the provider and `member`; other_org adopts only `foreign`.
  TestOrg provider_org, other_org;
  TestRuntime rt;
  // One key shared by all three nodes, so what sets the callers apart is their org credentials and
  // not the link.
  SecretKey32 psk = random_psk();
  std::shared_ptr<mesh::MeshNode> provider;
  Caller member, foreign;
  std::vector<mesh::ServeHandle> handles;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// The refusals in these tests are compared with this one full text, whether the caller is from
// another org, carries no proof or has been revoked. The wording therefore does not tell a caller
// which reason applied.
constexpr std::string_view kDenied = "org:admission_denied:denied: org admission denied by provider: Denied";

TEST_F(OrgClientNode, AMemberCallsEveryShapeThroughTheProvidersAdmission) {
  bind(member, provider_org, {}, true);

  auto unary = call(member, "svc", "hello");
  ASSERT_TRUE(unary) << unary.error().face_text();
  EXPECT_EQ(text(*unary), "ok:hello");

  auto stream = rt.block_on(org_call_streaming(*member.client, *member.rpc, "down", bytes("ab"), 0, 0));
  ASSERT_TRUE(stream) << stream.error().face_text();
  for (int i = 0; i < 3; ++i) {
    auto item = rt.block_on(stream->next());
    ASSERT_TRUE(item) << item.error().message;
    // next() has two layers: a failed result is a call error, while a good result holding no item
    // is the end of the stream. Both must be checked before the item is read.
    ASSERT_TRUE(*item) << i;
    EXPECT_EQ(**item, bytes("ab"));
  }
  // The fourth read, after three items, must be a clean end and not an error.
  auto end = rt.block_on(stream->next());
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_FALSE(*end);

  auto upload = rt.block_on(org_call_client_stream(*member.client, *member.rpc, "up", 0, 0));
  ASSERT_TRUE(upload) << upload.error().face_text();
  ASSERT_TRUE(rt.block_on(upload->send(bytes("x"))));
  ASSERT_TRUE(rt.block_on(upload->send(bytes("yz"))));
  auto summed = rt.block_on(upload->finish());
  ASSERT_TRUE(summed) << summed.error().message;
  EXPECT_EQ(summed->status, rpc::status::kOk);
  EXPECT_EQ(text(summed->body), "xyz");

  auto duplex = rt.block_on(org_call_duplex(*member.client, *member.rpc, "both", 0, 0));
  ASSERT_TRUE(duplex) << duplex.error().face_text();
  // Send and receive alternate, so each echo is matched to its own item before the next one
  // leaves.
  for (std::string_view item : {"q", "rs"}) {
    ASSERT_TRUE(rt.block_on(duplex->send(bytes(item))));
    auto echoed = rt.block_on(duplex->next());
    ASSERT_TRUE(echoed) << echoed.error().message;
    ASSERT_TRUE(*echoed);
    EXPECT_EQ(**echoed, bytes(item));
  }
  // Ends the request side. The handler is waiting for another item, and without this step it would
  // not return and the read below would have no end to see.
  ASSERT_TRUE(rt.block_on(duplex->finish_sending()));
  auto closed = rt.block_on(duplex->next());
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_FALSE(*closed);

  // Each handler saw the member's verified ids, never the proof itself.
  ASSERT_EQ(seen->count(), 4u);
  {
    // Handlers write this list while serving, so it is read under its mutex. The inner scope
    // releases the lock before the wait for released calls.
    std::lock_guard lock(seen->mu);
    for (const auto& c : seen->callers) {
      EXPECT_EQ(c.entity, member.node->identity().entity_id().bytes);
      EXPECT_EQ(c.acting_org, provider_org.id().bytes);
      EXPECT_EQ(c.provider, provider->identity().entity_id().bytes);
      EXPECT_TRUE(c.same_org);
    }
    EXPECT_EQ(seen->admission_headers, 0);
  }
  expect_calls_released();
}

TEST_F(OrgClientNode, AnotherOrgsMemberIsAdmittedByItsGrantOnly) {
  org::Digest32 discovery_id, commitment;
  // Filler values: bind() passes no audience secrets, and the provider is found through the
  // fixture's own listing.
  discovery_id.fill(0x44);
  commitment.fill(0x45);
  auto grant = provider_org.grant(other_org.id(), "gsvc", org::INVOKE | org::DISCOVER, std::nullopt,
                                  org::DiscoveryBinding{discovery_id, commitment});
  // The provider is not listed as same-org, so the call can be planned only through the grant.
  bind(foreign, other_org, {grant}, false);
  auto ok = call(foreign, "gsvc", "hi");
  ASSERT_TRUE(ok) << ok.error().face_text();
  EXPECT_EQ(text(*ok), "ok:hi");
  ASSERT_EQ(seen->count(), 1u);
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->callers[0].entity, foreign.node->identity().entity_id().bytes);
    EXPECT_EQ(seen->callers[0].acting_org, other_org.id().bytes);
    EXPECT_EQ(seen->callers[0].provider_org, provider_org.id().bytes);
    EXPECT_FALSE(seen->callers[0].same_org);
  }
  // The grant names "gsvc" only: planning finds no provider for "svc" and
  // sends nothing.
  auto other = call(foreign, "svc", "hi");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().family_name(), "discovery");
  EXPECT_EQ(other.error().kind_name(), "no_authorized_provider");
  // Still the one record from the "gsvc" call, so the second call never reached a handler.
  EXPECT_EQ(seen->count(), 1u);
  expect_calls_released();
}

TEST_F(OrgClientNode, TheProviderRefusesCallersOutsideItsOrg) {
  // A foreign member whose discovery wrongly lists the provider as its own
  // org's: the proof claims its org, and the provider's admission refuses.
  bind(foreign, other_org, {}, true);
  // The two services refuse for different reasons: "svc" admits only its own org, and "gsvc" wants
  // a grant that this client does not hold.
  for (std::string service : {"svc", "gsvc"}) {
    auto r = call(foreign, service, "x");
    ASSERT_FALSE(r) << service;
    EXPECT_EQ(r.error().face_text(), kDenied) << service;
  }
  auto duplex = rt.block_on(org_call_duplex(*foreign.client, *foreign.rpc, "both", 0, 0));
  // Opening the stream and sending the first item both succeed on the caller's side. The
  // provider's refusal shows up only at the first read.
  ASSERT_TRUE(duplex) << duplex.error().face_text();
  ASSERT_TRUE(rt.block_on(duplex->send(bytes("q"))));
  auto refused = rt.block_on(duplex->next());
  ASSERT_FALSE(refused);
  // Stream reads and plain calls fail with an rpc error, which is converted here so that its text
  // can be compared with that of the org calls.
  EXPECT_EQ(org_error_from_rpc(refused.error()).face_text(), kDenied);

  // A caller with no org credentials at all: a plain call carries no proof.
  auto body = std::make_shared<const std::vector<uint8_t>>(bytes("x"));
  // The member belongs to the right org but was not bound in this test. Membership alone does not
  // admit it.
  auto plain = rt.block_on(member.rpc->call_unary(provider->node_id(), "svc", body));
  ASSERT_FALSE(plain);
  EXPECT_EQ(org_error_from_rpc(plain.error()).face_text(), kDenied);
  // Four calls were refused by now, two unary, one duplex and one plain, and no handler ran for
  // any of them.
  EXPECT_EQ(seen->count(), 0u);
  expect_calls_released();
}

TEST_F(OrgClientNode, ARevokedMemberIsRefusedMidCallAndAfterwards) {
  bind(member, provider_org, {}, true);
  auto duplex = rt.block_on(org_call_duplex(*member.client, *member.rpc, "both", 0, 0));
  ASSERT_TRUE(duplex) << duplex.error().face_text();
  ASSERT_TRUE(rt.block_on(duplex->send(bytes("before"))));
  auto echoed = rt.block_on(duplex->next());
  ASSERT_TRUE(echoed && *echoed);
  EXPECT_EQ(**echoed, bytes("before"));

  // The provider raises the member's floor above its generation.
  auto view = provider->org().org_slots().revocation_view.load();
  ASSERT_TRUE(view && view->core);
  // A floor of 2 revokes the member only while its credentials carry a generation below 2. Should
  // the test helper start issuing higher ones, raise this number too.
  const org::FloorRaise raise{provider_org.id(), member.node->identity().entity_id(), 2};
  auto raised = view->core->raise_floors(std::span<const org::FloorRaise>(&raise, 1));
  ASSERT_TRUE(raised) << raised.error().message;

  // The send still succeeds after the revocation; the refusal comes back on the read.
  ASSERT_TRUE(rt.block_on(duplex->send(bytes("after"))));
  auto ended = rt.block_on(duplex->next());
  ASSERT_FALSE(ended) << "the call ends at its next chunk";
  EXPECT_EQ(org_error_from_rpc(ended.error()).face_text(), kDenied);

  // The client still holds its old credentials and its discovery still lists the provider, so the
  // call is planned and sent, and it is the provider that turns it down.
  auto again = call(member, "svc", "x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().face_text(), kDenied);
  // The one record is the duplex call admitted before the raise. The later "svc" call left none.
  EXPECT_EQ(seen->count(), 1u);
  expect_calls_released();
}

}  // namespace
}  // namespace orv::sdk
