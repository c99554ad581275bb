// The A2A service on org principals, over loopback UDP between real nodes: a
// provider with an installed authority serves its five services as
// org-protected; members of its org (and of another org holding its grants)
// call them through A2aClient signing as an org caller, and everyone else is
// refused by the node's admission before a handler runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "a2a/body.h"
#include "a2a/journal/journal_backend.h"
#include "a2a/service/client.h"
#include "a2a/service/service.h"
#include "common/clock.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/test_support.h"
#include "org/test_support.h"
#include "sdk/org_client.h"
#include "sdk/org_error.h"
#include "sdk/test_org_discovery.h"
#include "support/temp_dir.h"

namespace orv::a2a {
namespace {

using namespace orv::mesh;
using namespace orv::mesh::testing;
using namespace std::chrono_literals;
using orv::testing::TestRuntime;
using identity::EntityKeypair;
using org::testing::TestOrg;
namespace j = journal;

// Status 9 class 0: the node's org admission refused the call.
constexpr std::string_view kDenied = "org:admission_denied:denied: org admission denied by provider: Denied";

const std::vector<std::string_view> kServices = {kTaskService, kStatusService, kCancelService, kPrepareService,
                                                 kDescribeService};

// "hold" runs until cancelled; anything else answers "ref:<prompt>".
class Executor final : public TaskExecutor {
 public:
  std::atomic<int> runs{0};
  asio::awaitable<Result<std::string, std::string>> run(TaskBrief brief, CancellationToken) override {
    ++runs;
    if (brief.prompt == "hold") {
      co_await sleep_for(std::chrono::hours(1));
      co_return fail(std::string("woke without a cancel"));
    }
    co_return "ref:" + brief.prompt;
  }
};

// Redeems every quote for the payer it is told to name.
class PayerGate final : public TaskAdmissionGate {
 public:
  std::mutex mu;
  j::Payer payer{};
  asio::awaitable<std::variant<GateRedeemed, GateFailure>> admit(std::string, std::string quote,
                                                                 std::vector<uint8_t>, std::string) override {
    GateRedeemed r;
    r.quote_id = quote;
    std::lock_guard lock(mu);
    r.payer = payer;
    co_return r;
  }
  void pay_as(const j::Payer& p) {
    std::lock_guard lock(mu);
    payer = p;
  }
};

A2aOffer echo_offer(std::optional<std::string> pricing = std::nullopt) {
  A2aOffer o;
  o.service_id = "echo";
  o.revision = "r1";
  o.pricing_terms = std::move(pricing);
  o.bounds = {200, 4, 4, 32, 16};
  o.reservation_ttl_secs = 600;
  o.reservation_retention_secs = 3600;
  o.retention_secs = 3600;
  return o;
}

A2aServiceConfig config_of(A2aPrincipal principal, bool paid = false) {
  A2aServiceConfig c;
  c.catalog.emplace("echo", CatalogEntry{paid, echo_offer(paid ? std::optional<std::string>(R"({"price":"1"})")
                                                               : std::nullopt)});
  c.principal = principal;
  return c;
}

TaskBrief echo_brief(std::string id, std::string prompt) {
  TaskBrief b;
  b.task_id = std::move(id);
  b.prompt = std::move(prompt);
  b.service = "echo";
  b.revision = "r1";
  return b;
}

struct Caller {
  std::shared_ptr<MeshNode> node;
  std::optional<A2aClient> client;
  org::EntityId entity() const { return node->identity().entity_id(); }
};

class A2aServiceOrg : public ::testing::Test {
 protected:
  void SetUp() override {
    auto provider_key = EntityKeypair::generate();
    org::testing::provision_authority(tmp.path() / "provider", provider_org, provider_key.entity_id());
    auto pc = test_config(psk);
    pc.node_authority_dir = (tmp.path() / "provider").string();
    provider = build(rt, std::move(pc), std::move(provider_key));
    member.node = adopted(provider_org, "member");
    foreign.node = adopted(other_org, "foreign");
    for (auto* c : {&member, &foreign}) pair_up(rt, c->node, provider);
    provider->start(rt.runtime());
    for (auto* c : {&member, &foreign}) {
      c->node->start(rt.runtime());
      // Admission needs the caller's pinned entity; planning needs a direct
      // session to the provider's.
      auto to_provider = rt.block_on(c->node->proofs().identity_proof_exchange(provider->node_id()));
      ASSERT_TRUE(to_provider) << to_provider.error();
      auto to_caller = rt.block_on(provider->proofs().identity_proof_exchange(c->node->node_id()));
      ASSERT_TRUE(to_caller) << to_caller.error();
      c->client.emplace(c->node);
    }
  }
  void TearDown() override {
    handle.stop();
    for (auto* c : {&member, &foreign}) {
      if (c->client) c->client->set_org_caller(nullptr);
    }
    for (auto& n : {member.node, foreign.node, provider}) {
      if (n) rt.block_on(n->shutdown());
    }
  }

  std::shared_ptr<MeshNode> adopted(const TestOrg& org, const std::string& name) {
    auto key = EntityKeypair::generate();
    org::testing::provision_authority(tmp.path() / name, org, key.entity_id());
    auto config = test_config(psk);
    config.identity_seeded = true;
    config.node_authority_dir = (tmp.path() / name).string();
    return build(rt, std::move(config), std::move(key));
  }

  // Binds an org client for `c` (membership of `org`, `grants`) whose
  // discovery lists the provider as same-org, or under each grant, and
  // installs it as the A2A org caller.
  void sign_as(Caller& c, const TestOrg& org, std::vector<org::OrgCapabilityGrant> grants, bool same_org,
               std::vector<sdk::ListedProvider> also_same_org = {}) {
    const auto id = c.entity();
    const sdk::ListedProvider listed{provider->identity().entity_id(), provider_org.id()};
    also_same_org.insert(also_same_org.begin(), listed);
    std::vector<std::pair<org::Digest32, std::vector<sdk::ListedProvider>>> by_grant;
    for (const auto& g : grants) by_grant.push_back({g.grant_id, {listed}});
    auto creds = sdk::OrgCredentials::verify(org.cert(id), org.dispatcher(id), std::move(grants), {});
    ASSERT_TRUE(creds) << creds.error().message;
    auto discovery = std::make_shared<sdk::testing::ListsProvider>(
        org.id(), same_org ? also_same_org : std::vector<sdk::ListedProvider>{}, std::move(by_grant),
        sdk::org_planning_node(c.node));
    auto bound = sdk::OrgClient::bind(sdk::org_bind_node(c.node), std::move(discovery), std::move(*creds));
    ASSERT_TRUE(bound) << bound.error().message;
    c.client->set_org_caller(*bound);
  }

  // One grant of the provider's org to `grantee` per A2A service.
  std::vector<org::OrgCapabilityGrant> grants_for(const TestOrg& grantee) {
    std::vector<org::OrgCapabilityGrant> out;
    uint8_t n = 0x60;
    for (auto service : kServices) {
      const org::DiscoveryBinding binding{org::testing::filled(n), org::testing::filled(static_cast<uint8_t>(n + 0x10))};
      auto g = provider_org.grant(grantee.id(), service, org::INVOKE | org::DISCOVER, std::nullopt, binding);
      g.grant_id.fill(n++);
      out.push_back(provider_org.resign(g));
    }
    return out;
  }

  void serve(A2aServiceConfig config) {
    auto h = A2aService::serve(provider, std::make_shared<A2aTaskTable>(), executor, std::move(config),
                               &rt.runtime());
    ASSERT_TRUE(h) << h.error().to_string();
    handle = std::move(*h);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  uint64_t target() const { return provider->node_id(); }

  std::string state_of(Caller& c, const std::string& id) {
    auto s = run(c.client->status(target(), id));
    if (!s) return "error: " + s.error().message;
    if (!*s) return "null";
    return std::string((*s)->state.tag()) + ((*s)->state.payload.empty() ? "" : ":" + (*s)->state.payload);
  }

  // Every call of `c` is refused by the provider's admission, and no
  // handler ran.
  void expect_refused_everywhere(Caller& c) {
    auto submit = run(c.client->submit_task(target(), echo_brief("t", "hi")));
    ASSERT_FALSE(submit);
    EXPECT_EQ(submit.error().kind, A2aClientErrorKind::Transport);
    for (auto service : kServices) {
      auto body = std::make_shared<const std::vector<uint8_t>>();
      RpcCallOptions o = c.client->call_with_org_admission(target(), service).value_or(RpcCallOptions{});
      auto r = run(MeshRpc(c.node).call_unary(target(), std::string(service), body, std::move(o)));
      ASSERT_FALSE(r) << service;
      EXPECT_EQ(sdk::org_error_from_rpc(r.error()).face_text(), kDenied) << service;
    }
    EXPECT_EQ(handle.service()->table()->size(), 0u);
    EXPECT_EQ(executor->runs.load(), 0);
  }

  ::orv::testing::TempDir tmp;
  TestOrg provider_org, other_org;
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> provider;
  Caller member, foreign;
  std::shared_ptr<Executor> executor = std::make_shared<Executor>();
  A2aServeHandle handle;
};

TEST_F(A2aServiceOrg, AMemberOfTheProvidersOrgSubmitsReadsAndCancels) {
  serve(config_of(A2aPrincipal::SameOrg));
  sign_as(member, provider_org, {}, true);

  auto catalog = run(member.client->catalog(target()));
  ASSERT_TRUE(catalog) << catalog.error().message;
  ASSERT_EQ(catalog->size(), 1u);

  auto ack = run(member.client->submit_task(target(), echo_brief("t1", "hi")));
  ASSERT_TRUE(ack) << ack.error().message;
  EXPECT_EQ(*ack, TaskAck::accept("t1"));
  ASSERT_TRUE(org::testing::eventually([&] { return state_of(member, "t1") == "completed:ref:hi"; }));

  ASSERT_TRUE(run(member.client->submit_task(target(), echo_brief("t2", "hold")))->accepted);
  ASSERT_TRUE(org::testing::eventually([&] { return state_of(member, "t2") == "running"; }));
  auto cancelled = run(member.client->cancel(target(), "t2"));
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_TRUE(*cancelled);
  ASSERT_TRUE(org::testing::eventually([&] { return state_of(member, "t2") == "cancelled"; }));

  // The tasks are the member entity's, whatever node it signs from.
  const auto owner = AdmissionOwner::of_entity(member.entity().bytes);
  EXPECT_TRUE(handle.service()->table()->find(owner, "t1"));
  auto record = run(handle.service()->journal()->get(owner, "t1"));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->owner, owner);
}

TEST_F(A2aServiceOrg, CallersOutsideTheOrgAreRefusedBeforeAnyHandler) {
  serve(config_of(A2aPrincipal::SameOrg));
  // No org caller: nothing signs, the node's admission refuses.
  expect_refused_everywhere(member);
  // A foreign member whose discovery wrongly lists the provider as its own
  // org's: its proof names its org, which the provider does not admit.
  sign_as(foreign, other_org, {}, true);
  expect_refused_everywhere(foreign);
  // The same plain caller, once it signs as a member, is admitted.
  sign_as(member, provider_org, {}, true);
  auto ack = run(member.client->submit_task(target(), echo_brief("t", "hi")));
  ASSERT_TRUE(ack) << ack.error().message;
  EXPECT_EQ(*ack, TaskAck::accept("t"));
  // The foreign member is still refused.
  auto status = run(foreign.client->status(target(), "t"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, A2aClientErrorKind::Transport);
  EXPECT_EQ(executor->runs.load(), 1);
}

TEST_F(A2aServiceOrg, AGrantedMemberOfAnotherOrgIsAdmitted) {
  serve(config_of(A2aPrincipal::Granted));
  sign_as(foreign, other_org, grants_for(other_org), false);
  auto ack = run(foreign.client->submit_task(target(), echo_brief("g1", "hi")));
  ASSERT_TRUE(ack) << ack.error().message;
  EXPECT_EQ(*ack, TaskAck::accept("g1"));
  ASSERT_TRUE(org::testing::eventually([&] { return state_of(foreign, "g1") == "completed:ref:hi"; }));
  EXPECT_TRUE(handle.service()->table()->find(AdmissionOwner::of_entity(foreign.entity().bytes), "g1"));
  auto cancelled = run(foreign.client->cancel(target(), "g1"));
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_FALSE(*cancelled);

  // Without the grant nothing is signed for the provider: the call never
  // leaves and names the capability it found no provider for.
  sign_as(foreign, other_org, {}, false);
  auto unsigned_call = run(foreign.client->status(target(), "g1"));
  ASSERT_FALSE(unsigned_call);
  EXPECT_EQ(unsigned_call.error().kind, A2aClientErrorKind::OrgAdmissionUnavailable);
  EXPECT_EQ(unsigned_call.error().message,
            "a2a org admission unavailable for this provider: org discovery: no authorized provider for capability " +
                sdk::id_hex(org::capability_id(kStatusService)) + " (0 private candidate(s) considered)");
  EXPECT_EQ(executor->runs.load(), 1);
}

TEST_F(A2aServiceOrg, ACallerSigningForAnotherTargetGetsNoProof) {
  serve(config_of(A2aPrincipal::SameOrg));
  sign_as(member, provider_org, {}, true);
  // The listed provider is the only candidate: any other node id has none.
  auto other = member.client->call_with_org_admission(foreign.node->node_id(), kTaskService);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, A2aClientErrorKind::OrgAdmissionUnavailable);
  EXPECT_EQ(other.error().message,
            "a2a org admission unavailable for this provider: org discovery: no authorized provider for capability " +
                sdk::id_hex(org::capability_id(kTaskService)) + " (1 private candidate(s) considered)");
  auto submit = run(member.client->submit_task(foreign.node->node_id(), echo_brief("x", "hi")));
  ASSERT_FALSE(submit);
  EXPECT_EQ(submit.error().kind, A2aClientErrorKind::OrgAdmissionUnavailable);
  // A listed provider this node has no session with is never called
  // indirectly.
  sign_as(member, provider_org, {}, true, {sdk::ListedProvider{foreign.entity(), provider_org.id()}});
  auto indirect = member.client->call_with_org_admission(foreign.node->node_id(), kTaskService);
  ASSERT_FALSE(indirect);
  EXPECT_EQ(indirect.error().message, "a2a org admission unavailable for this provider: org discovery: provider " +
                                          sdk::entity_form(foreign.entity().bytes) +
                                          " has no direct session \u2014 protected calls are direct-only");
  auto direct = member.client->call_with_org_admission(target(), kTaskService);
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_TRUE(direct->finalize_request);
  // Cleared, the client goes back to plain calls with only a deadline.
  member.client->set_org_caller(nullptr);
  EXPECT_FALSE(member.client->org_caller());
  auto plain = member.client->call_with_org_admission(target(), kTaskService);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->deadline);
  EXPECT_FALSE(plain->finalize_request);
}

TEST_F(A2aServiceOrg, APaidSubmissionLaunchesOnlyWhenThePayerIsTheAdmittedCaller) {
  auto config = config_of(A2aPrincipal::SameOrg, true);
  auto gate = std::make_shared<PayerGate>();
  config.gate = gate;
  config.journal = std::make_shared<j::MemoryJournalBackend>();
  serve(std::move(config));
  sign_as(member, provider_org, {}, true);

  // Paid for by someone else: refused, nothing runs, the attempt is noted.
  const auto stranger = org::testing::filled(0x77);
  gate->pay_as(stranger);
  const auto b = echo_brief("p1", "hi");
  ASSERT_EQ(run(member.client->prepare(target(), b))->kind, PrepareReply::Kind::Reservation);
  auto refused = run(member.client->submit_paid_task(target(), b, {"q-1", {1}}));
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind, A2aClientErrorKind::PaymentRefused);
  ASSERT_TRUE(refused.error().failure);
  EXPECT_EQ(refused.error().failure->reason, "binding_rejected");
  EXPECT_EQ(executor->runs.load(), 0);
  const auto owner = AdmissionOwner::of_entity(member.entity().bytes);
  auto record = *run(handle.service()->journal()->get(owner, "p1"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state.kind, j::AdmissionKind::Reserved);
  ASSERT_EQ(record->attempts.size(), 1u);
  EXPECT_EQ(record->attempts[0].reason, "binding_rejected");

  // Paid for by the member itself: launched, and the charge names it.
  gate->pay_as(member.entity().bytes);
  auto ok = run(member.client->submit_paid_task(target(), b, {"q-2", {1}}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, TaskAck::accept("p1"));
  ASSERT_TRUE(org::testing::eventually([&] { return state_of(member, "p1") == "completed:ref:hi"; }));
  auto paid = *run(handle.service()->journal()->get(owner, "p1"));
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->state.payer, std::optional<j::Payer>(member.entity().bytes));
  EXPECT_EQ(executor->runs.load(), 1);
}

// Should a handler ever be reached without a verified caller (a serve path
// that skipped admission), it refuses rather than act for nobody.
TEST_F(A2aServiceOrg, AHandlerReachedWithoutAVerifiedCallerRefuses) {
  serve(config_of(A2aPrincipal::Granted));
  using Method = asio::awaitable<rpc::HandlerOutcome> (A2aService::*)(rpc::HandlerContext&);
  const std::string task = encode_body_bytes(to_json(echo_brief("t", "hi")));
  const std::vector<std::pair<Method, std::string>> cases = {
      {&A2aService::handle_task, task},           {&A2aService::handle_prepare, task},
      {&A2aService::handle_status, "[34,116,34]"}, {&A2aService::handle_cancel, "[34,116,34]"},
      {&A2aService::handle_describe, "{}"},
  };
  for (const auto& [method, body] : cases) {
    rpc::HandlerContext ctx;
    ctx.body.assign(body.begin(), body.end());
    ctx.caller_origin = member.node->identity().origin_hash();
    auto service = handle.service();
    auto out = rt.block_on([](std::shared_ptr<A2aService> s, Method m, rpc::HandlerContext& c)
                               -> asio::awaitable<rpc::HandlerOutcome> { co_return co_await ((*s).*m)(c); }(
                                   service, method, ctx));
    auto* refused = std::get_if<rpc::HandlerAppError>(&out);
    ASSERT_TRUE(refused) << body;
    EXPECT_EQ(refused->code, kStatusNoOrgAdmission);
    EXPECT_EQ(std::string(refused->body.begin(), refused->body.end()), kNoOrgAdmissionText);
  }
  EXPECT_EQ(handle.service()->table()->size(), 0u);
  EXPECT_EQ(executor->runs.load(), 0);
}

TEST_F(A2aServiceOrg, ANodeWithoutAnAuthorityServesNoOrgPrincipal) {
  // The member's own node has an authority; a fresh node has none.
  auto bare = build(rt, test_config(psk));
  for (A2aPrincipal principal : {A2aPrincipal::SameOrg, A2aPrincipal::Granted}) {
    auto h = A2aService::serve(bare, nullptr, executor, config_of(principal), &rt.runtime());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, A2aConfigError::Kind::NoNodeAuthority);
    EXPECT_EQ(h.error().to_string(),
              "protected service `orv.a2a.task` requires an installed node authority; adopt one before serving");
  }
  // Nothing stayed registered: the session-peer service starts on it.
  auto plain = A2aService::serve(bare, nullptr, executor, config_of(A2aPrincipal::SessionPeer), &rt.runtime());
  ASSERT_TRUE(plain) << plain.error().to_string();
  plain->stop();
  rt.block_on(bare->shutdown());
}

}  // namespace
}  // namespace orv::a2a
