// Org-protected services served by a real node over UDP loopback: a node
// holding an installed authority serves a unary and a duplex service with
// org access; callers that attach admission proofs signed with their own
// node identity are admitted (the handler sees their verified ids and never
// the proof), a foreign org's member and a caller without a proof get
// status 9 with class 0, as does a withdrawn service (which still answers
// the calls it had queued), and a node without an authority refuses to
// serve.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "mesh/discovery/announce.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/test_support.h"
#include "org/admission_header.h"
#include "org/owner_state.h"
#include "org/test_seen_callers.h"
#include "org/test_support.h"
#include "rpc/call_stream.h"
#include "rpc/org_call.h"
#include "rpc/service_name.h"
#include "rpc/test_held_worker.h"
#include "subnet/provisioning.h"
#include "subnet/test_support.h"
#include "support/temp_dir.h"

namespace orv::mesh {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

using Seen = org::testing::SeenCallers;

class MeshRpcOrg : public ::testing::Test {
 protected:
  void SetUp() override {
    identity::EntityKeypair provider_id = identity::EntityKeypair::generate();
    org::testing::provision_authority(dir, provider_org, provider_id.entity_id());
    MeshConfig pc = test_config(psk);
    pc.node_authority_dir = dir.string();
    provider = build(rt, std::move(pc), std::move(provider_id));
    member = build(rt, test_config(psk));
    foreign = build(rt, test_config(psk));
    for (auto& caller : {member, foreign}) {
      pair_up(rt, caller, provider);
      caller->start(rt.runtime());
    }
    provider->start(rt.runtime());
    // The provider pins each caller's entity, as admission requires.
    for (auto& caller : {member, foreign}) {
      auto proved = rt.block_on(caller->proofs().identity_proof_exchange(provider->node_id()));
      ASSERT_TRUE(proved) << proved.error();
    }
  }
  void TearDown() override {
    handles.clear();
    for (auto& n : {member, foreign, provider}) rt.block_on(n->shutdown());
  }

  void serve_unary(org::OrgAccess access = org::OrgAccess::SameOrg, std::string service = "svc") {
    MeshRpc rpc(provider);
    auto seen_ = seen;
    auto h = rt.block_on([&]() -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return rpc.serve_org(service, org::ServiceRegistration{access, std::nullopt, nullptr},
                              [seen_](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
                                seen_->saw(ctx);
                                co_return rpc::RpcResponse{0, {}, ctx.body};
                              });
    }());
    ASSERT_TRUE(h) << h.error().message;
    handles.push_back(std::move(*h));
  }
  void serve_duplex() {
    MeshRpc rpc(provider);
    auto seen_ = seen;
    auto h = rt.block_on([&]() -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return rpc.serve_org_duplex(
          "dup", org::ServiceRegistration{org::OrgAccess::SameOrg, std::nullopt, nullptr},
          [seen_](rpc::HandlerContext& ctx, rpc::RequestStream& in,
                  rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
            seen_->saw(ctx);
            while (auto item = co_await in.next()) sink.send(std::move(*item));
            co_return rpc::StreamDone{};
          });
    }());
    ASSERT_TRUE(h) << h.error().message;
    handles.push_back(std::move(*h));
  }

  // Credentials of `caller`'s node identity as a member of `org`.
  org::OrgCallCredentials credentials(const std::shared_ptr<MeshNode>& caller, const org::testing::TestOrg& org,
                                      std::string_view service,
                                      std::optional<org::OrgCapabilityGrant> grant = std::nullopt) {
    org::OrgCallCredentials c;
    c.grant = std::move(grant);
    const auto id = caller->identity().entity_id();
    c.membership = org.cert(id);
    c.dispatcher = org.dispatcher(id);
    c.provider_org = provider_org.id();
    c.provider = provider->identity().entity_id();
    c.capability = org::capability_id(service);
    c.ttl_secs = 30;
    c.keypair = std::shared_ptr<const identity::EntityKeypair>(caller, &caller->identity());
    return c;
  }

  // A REQUEST frame from `caller`, with a proof of `org` membership unless
  // `org` is null.
  std::vector<uint8_t> request(const std::shared_ptr<MeshNode>& caller, const org::testing::TestOrg* org,
                               std::string service, uint64_t call_id, uint16_t flags, std::string_view body,
                               uint8_t shape, std::optional<org::OrgCapabilityGrant> grant = std::nullopt) {
    rpc::RpcRequestEnvelope env;
    env.service = service;
    env.flags = flags;
    env.body = bytes(body);
    if (org) {
      org::AttachNode n;
      n.handshake_hash = [&](uint64_t) -> std::optional<std::array<uint8_t, 32>> {
        auto entry = caller->sessions().peer(provider->node_id());
        if (!entry) return std::nullopt;
        return entry->incarnation;
      };
      auto ok = org::OrgAdmissionHeader::attach(n, 0, call_id, credentials(caller, *org, service, grant), env,
                                                shape);
      EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    }
    const uint64_t origin = caller->rpc().rpc_host()->local_origin();
    std::vector<uint8_t> f;
    rpc::encode_frame_prefix(f, rpc::FrameKind::Request, origin, call_id,
                             wire::channel_hash(rpc::request_channel_name(service)));
    env.encode(f);
    return f;
  }

  std::vector<uint8_t> chunk(const std::shared_ptr<MeshNode>& caller, std::string_view service, uint64_t call_id,
                             std::string_view body, uint16_t flags) {
    std::vector<uint8_t> f;
    rpc::encode_frame_prefix(f, rpc::FrameKind::RequestChunk, caller->rpc().rpc_host()->local_origin(), call_id,
                             wire::channel_hash(rpc::request_channel_name(service)));
    rpc::append_le(f, call_id);
    rpc::append_le(f, flags);
    f.push_back(0);
    rpc::append_le(f, uint32_t(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }

  // Opens a call of `caller` to the provider: its responses go to the
  // returned queue, then `frames` are sent in order.
  std::shared_ptr<rpc::CallStreamQueue> open(const std::shared_ptr<MeshNode>& caller, std::string service,
                                             uint64_t call_id, rpc::PendingKind kind,
                                             std::vector<std::vector<uint8_t>> frames,
                                             std::shared_ptr<const bool>& token) {
    auto host = caller->rpc().rpc_host();
    const uint64_t target = provider->node_id();
    auto queue = std::make_shared<rpc::CallStreamQueue>();
    auto ok = rt.block_on([&]() -> asio::awaitable<bool> {
      auto channels = host->channel_cache().get(service);
      if (!channels) co_return false;
      auto subscribed = co_await host->subscriptions().subscribe(target, service, (*channels)->reply);
      if (!subscribed) co_return false;
      auto session = host->session_of(target);
      if (!session) co_return false;
      token = host->pending().register_stream(call_id, target, session->id, queue, kind);
      for (auto& f : frames) {
        auto sent = co_await host->send_event(target, std::nullopt, f);
        if (!sent || *sent != rpc::SendOutcome::Sent) co_return false;
      }
      co_return true;
    }());
    EXPECT_TRUE(ok);
    return queue;
  }

  void send(const std::shared_ptr<MeshNode>& caller, std::vector<uint8_t> frame) {
    auto host = caller->rpc().rpc_host();
    auto sent = rt.block_on(host->send_event(provider->node_id(), std::nullopt, frame));
    ASSERT_TRUE(sent && *sent == rpc::SendOutcome::Sent);
  }

  rpc::CallStreamQueue::Item next(rpc::CallStreamQueue& q) {
    auto item = rt.block_on(with_timeout(q.next(), 30s));
    if (!item) {
      ADD_FAILURE() << "no response";
      return {};
    }
    return std::move(*item);
  }

  // The response of a unary call.
  rpc::RpcResponse unary(const std::shared_ptr<MeshNode>& caller, const org::testing::TestOrg* org,
                         std::string_view body, std::string service = "svc",
                         std::optional<org::OrgCapabilityGrant> grant = std::nullopt) {
    const uint64_t id = rpc::next_call_id();
    return send_unary(caller, service, id, request(caller, org, service, id, 0, body, rpc::kShapeUnary, grant));
  }
  rpc::RpcResponse send_unary(const std::shared_ptr<MeshNode>& caller, std::string service, uint64_t id,
                              std::vector<uint8_t> frame) {
    std::shared_ptr<const bool> token;
    auto q = open(caller, service, id, rpc::PendingKind::Upload, {std::move(frame)}, token);
    return next(*q).response;
  }

  static int refusal_class(const rpc::RpcResponse& r) {
    if (r.status != rpc::status::kAdmissionRefused || r.body.size() != 1) return -1;
    return r.body[0];
  }

  orv::testing::TempDir tmp;
  std::filesystem::path dir = tmp / "authority";
  org::testing::TestOrg provider_org, other_org;
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> provider, member, foreign;
  std::vector<ServeHandle> handles;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

TEST_F(MeshRpcOrg, AdmitsASameOrgUnaryCallAndRefusesOthersWithClassZero) {
  serve_unary();
  // An announcement leaves the protected service out of what it sends, and
  // the node's own entry still lists it for the org path's tag check.
  auto announced = rt.block_on(provider->discovery().announcements().announce_with_retry(AnnounceRequest{}));
  ASSERT_TRUE(announced) << announced.error().to_string();
  auto current = provider->discovery().announcements().current_announcement(nullptr);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->json.find("orvrpc:svc"), std::string::npos);
  auto ok = unary(member, &provider_org, "hello");
  EXPECT_EQ(ok.status, rpc::status::kOk);
  EXPECT_EQ(ok.body, bytes("hello"));
  ASSERT_EQ(seen->count(), 1u);
  {
    std::lock_guard lock(seen->mu);
    const auto& c = seen->callers[0];
    EXPECT_EQ(c.entity, member->identity().entity_id().bytes);
    EXPECT_EQ(c.acting_org, provider_org.id().bytes);
    EXPECT_EQ(c.provider_org, provider_org.id().bytes);
    EXPECT_EQ(c.provider, provider->identity().entity_id().bytes);
    EXPECT_EQ(c.capability, org::capability_id("svc"));
    EXPECT_TRUE(c.same_org);
    EXPECT_EQ(seen->admission_headers, 0);
  }
  // A member of another org, and a caller with no proof at all.
  EXPECT_EQ(refusal_class(unary(foreign, &other_org, "x")), 0);
  EXPECT_EQ(refusal_class(unary(member, nullptr, "x")), 0);
  EXPECT_EQ(seen->count(), 1u);
  // Every call's counts are back.
  EXPECT_TRUE(org::testing::eventually([&] { return org::call_registry_for_node(provider->instance())->active_calls() == 0; }));
}

// Withdrawn, the service refuses an admissible caller as admission refuses
// one to a node that does not list the service; served again, it admits.
TEST_F(MeshRpcOrg, AWithdrawnServiceRefusesWithClassZeroUntilServedAgain) {
  serve_unary();
  EXPECT_EQ(unary(member, &provider_org, "one").status, rpc::status::kOk);
  handles.back().close();
  EXPECT_EQ(refusal_class(unary(member, &provider_org, "two")), 0);
  EXPECT_EQ(provider->rpc().rpc_host()->metrics().get_or_create("svc")->admission_refusals_total.load(), 1u);
  EXPECT_EQ(seen->count(), 1u);
  serve_unary();
  auto back = unary(member, &provider_org, "three");
  EXPECT_EQ(back.status, rpc::status::kOk);
  EXPECT_EQ(back.body, bytes("three"));
  EXPECT_EQ(seen->count(), 2u);
}

// Admissible calls that wait in the request queue when the service closes
// (its tasks run on a runtime the test holds) are admitted and answered; a
// call sent after the close is refused with class 0.
TEST_F(MeshRpcOrg, RequestsQueuedWhenTheServiceClosesAreStillServed) {
  TestRuntime serving(1, "serving");
  MeshRpc rpc(provider);
  auto seen_ = seen;
  auto h = rpc.serve_org("svc", org::ServiceRegistration{org::OrgAccess::SameOrg, std::nullopt, nullptr},
                         [seen_](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
                           seen_->saw(ctx);
                           co_return rpc::RpcResponse{0, {}, ctx.body};
                         },
                         &serving.runtime());
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(unary(member, &provider_org, "warm").status, rpc::status::kOk);

  rpc::testing::HeldWorker held(serving);
  std::vector<std::shared_ptr<rpc::CallStreamQueue>> queued;
  std::vector<std::shared_ptr<const bool>> tokens(3);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const uint64_t id = rpc::next_call_id();
    const std::string body = "queued " + std::to_string(i);
    queued.push_back(open(member, "svc", id, rpc::PendingKind::Upload,
                          {request(member, &provider_org, "svc", id, 0, body, rpc::kShapeUnary)}, tokens[i]));
  }
  // The first went straight to the waiting request loop, the rest wait in
  // the queue behind it.
  ASSERT_TRUE(eventually([&] { return h->queued() == queued.size() - 1; }));

  h->close();
  EXPECT_EQ(refusal_class(unary(member, &provider_org, "late")), 0);
  held.release();
  for (size_t i = 0; i < queued.size(); ++i) {
    auto r = next(*queued[i]).response;
    EXPECT_EQ(r.status, rpc::status::kOk) << i;
    EXPECT_EQ(r.body, bytes("queued " + std::to_string(i))) << i;
  }
  EXPECT_EQ(seen->count(), 4u);
  EXPECT_EQ(provider->rpc().rpc_host()->metrics().get_or_create("svc")->admission_refusals_total.load(), 1u);
}

// An admitted call still running when the service closes is retired: its
// caller is answered at once, not when (or if) the handler ends, and what
// the handler returns afterwards goes nowhere. A call sent after the close
// is refused with class 0.
TEST_F(MeshRpcOrg, ACallRunningWhenTheServiceClosesIsRetired) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto returned = std::make_shared<std::atomic<int>>(0);
  MeshRpc rpc(provider);
  auto seen_ = seen;
  auto h = rt.block_on([&]() -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
    co_return rpc.serve_org("svc", org::ServiceRegistration{org::OrgAccess::SameOrg, std::nullopt, nullptr},
                            [seen_, release, returned](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
                              seen_->saw(ctx);
                              while (!release->load()) co_await sleep_for(5ms);
                              returned->fetch_add(1);
                              co_return rpc::RpcResponse{0, {}, bytes("late")};
                            });
  }());
  ASSERT_TRUE(h) << h.error().message;

  const uint64_t id = rpc::next_call_id();
  std::shared_ptr<const bool> token;
  auto running = open(member, "svc", id, rpc::PendingKind::Upload,
                      {request(member, &provider_org, "svc", id, 0, "slow", rpc::kShapeUnary)}, token);
  ASSERT_TRUE(eventually([&] { return seen->count() == 1; }));
  h->close();
  auto r = next(*running).response;
  EXPECT_EQ(r.status, rpc::status::kInternal);
  EXPECT_EQ(r.body, bytes(rpc::kUnaryServiceWithdrawn));
  EXPECT_EQ(returned->load(), 0);  // answered while the handler still ran
  EXPECT_EQ(refusal_class(unary(member, &provider_org, "late")), 0);
  release->store(true);
  ASSERT_TRUE(eventually([&] { return returned->load() == 1; }));
}

// A replayed proof is refused: the same REQUEST frame sent again.
TEST_F(MeshRpcOrg, RefusesAReplayedProof) {
  serve_unary();
  const uint64_t id = rpc::next_call_id();
  auto frame = request(member, &provider_org, "svc", id, 0, "once", rpc::kShapeUnary);
  EXPECT_EQ(send_unary(member, "svc", id, frame).status, rpc::status::kOk);
  EXPECT_EQ(refusal_class(send_unary(member, "svc", id, frame)), 0);
  EXPECT_EQ(seen->count(), 1u);
}

// A granted service admits another org's member holding the provider org's
// grant, and refuses it without one.
TEST_F(MeshRpcOrg, AdmitsAGrantedCallerOfAnotherOrg) {
  serve_unary(org::OrgAccess::Granted, "gsvc");
  auto grant = provider_org.grant(other_org.id(), "gsvc");
  auto ok = unary(foreign, &other_org, "hi", "gsvc", grant);
  EXPECT_EQ(ok.status, rpc::status::kOk);
  ASSERT_EQ(seen->count(), 1u);
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->callers[0].entity, foreign->identity().entity_id().bytes);
    EXPECT_EQ(seen->callers[0].acting_org, other_org.id().bytes);
    EXPECT_EQ(seen->callers[0].provider_org, provider_org.id().bytes);
    EXPECT_FALSE(seen->callers[0].same_org);
  }
  EXPECT_EQ(refusal_class(unary(foreign, &other_org, "hi", "gsvc")), 0);
  // A grant to another org is no grant for this one.
  EXPECT_EQ(refusal_class(unary(foreign, &other_org, "hi", "gsvc", provider_org.grant(provider_org.id(), "gsvc"))), 0);
  EXPECT_EQ(seen->count(), 1u);
}

TEST_F(MeshRpcOrg, AdmitsASameOrgDuplexCall) {
  serve_duplex();
  const uint64_t id = rpc::next_call_id();
  const uint16_t flags = rpc::FLAG_RPC_STREAMING_RESPONSE | rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST;
  std::shared_ptr<const bool> token;
  auto q = open(member, "dup", id, rpc::PendingKind::Stream,
                {request(member, &provider_org, "dup", id, flags, "ab", rpc::kShapeDuplex)}, token);
  auto first = next(*q);
  EXPECT_TRUE(first.chunk);
  EXPECT_EQ(first.response.body, bytes("ab"));
  send(member, chunk(member, "dup", id, "cd", rpc::FLAG_RPC_END_OF_REQUEST));
  auto second = next(*q);
  EXPECT_TRUE(second.chunk);
  EXPECT_EQ(second.response.body, bytes("cd"));
  auto end = next(*q);
  EXPECT_FALSE(end.chunk);
  EXPECT_EQ(end.response.status, rpc::status::kOk);
  ASSERT_EQ(seen->count(), 1u);
  EXPECT_EQ(seen->admission_headers, 0);
  EXPECT_TRUE(org::testing::eventually([&] { return org::call_registry_for_node(provider->instance())->active_calls() == 0; }));

  // A proof made for the unary shape does not open a duplex call.
  const uint64_t id2 = rpc::next_call_id();
  std::shared_ptr<const bool> token2;
  auto q2 = open(member, "dup", id2, rpc::PendingKind::Stream,
                 {request(member, &provider_org, "dup", id2, flags, "ab", rpc::kShapeUnary)}, token2);
  EXPECT_EQ(refusal_class(next(*q2).response), 0);
}

// A floor above the caller's generation, made durable in the provider's
// installed store while its duplex call is open, ends the call at its next
// chunk with status 9 body 0x00, and its counts return to 0.
TEST_F(MeshRpcOrg, RevocationEndsAnOpenDuplexCallAtItsNextChunk) {
  serve_duplex();
  const uint64_t id = rpc::next_call_id();
  const uint16_t flags = rpc::FLAG_RPC_STREAMING_RESPONSE | rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST;
  std::shared_ptr<const bool> token;
  auto q = open(member, "dup", id, rpc::PendingKind::Stream,
                {request(member, &provider_org, "dup", id, flags, "ab", rpc::kShapeDuplex)}, token);
  EXPECT_EQ(next(*q).response.body, bytes("ab"));
  auto registry = org::call_registry_for_node(provider->instance());
  EXPECT_EQ(registry->active_calls(), 1u);
  auto view = provider->org().org_slots().revocation_view.load();
  ASSERT_TRUE(view && view->core);
  const org::FloorRaise raise{provider_org.id(), member->identity().entity_id(), 2};
  auto raised = view->core->raise_floors(std::span<const org::FloorRaise>(&raise, 1));
  ASSERT_TRUE(raised) << raised.error().message;
  send(member, chunk(member, "dup", id, "cd", 0));
  auto end = next(*q);
  EXPECT_FALSE(end.chunk);
  EXPECT_EQ(refusal_class(end.response), 0);
  EXPECT_TRUE(org::testing::eventually([&] { return registry->active_calls() == 0; }));
  EXPECT_EQ(registry->active_calls_of(member->identity().entity_id()), 0u);
  EXPECT_EQ(registry->budget()->node_usage(), 0u);
  // A new call of the revoked member is refused at admission.
  const uint64_t id2 = rpc::next_call_id();
  std::shared_ptr<const bool> token2;
  auto q2 = open(member, "dup", id2, rpc::PendingKind::Stream,
                 {request(member, &provider_org, "dup", id2, flags, "ab", rpc::kShapeDuplex)}, token2);
  EXPECT_EQ(refusal_class(next(*q2).response), 0);
}

// An authority of another identity installed on the provider (the same
// org's, adopted from another directory with its own revocation store) ends
// the org calls admitted under the old one at once, whatever their handlers
// do:
// the unary call's handler sees its call cancelled and its caller gets
// status 9 body 0x00; a streaming call that already sent a chunk ends with
// the same refusal; the counts return to 0.
TEST_F(MeshRpcOrg, AnotherAuthorityEndsTheRunningCallsWithClassZero) {
  MeshRpc rpc(provider);
  const org::ServiceRegistration same_org{org::OrgAccess::SameOrg, std::nullopt, nullptr};
  auto unary_running = std::make_shared<std::atomic<bool>>(false);
  auto unary_handle = rt.block_on([&]() -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
    co_return rpc.serve_org("held", same_org,
                            [unary_running](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
      unary_running->store(true);
      auto stop = ctx.state->cancelled();
      (void)co_await orv::detail::race(std::move(stop), sleep_for(20s));
      co_return rpc::RpcResponse::make(rpc::status::kOk, "late");
    });
  }());
  ASSERT_TRUE(unary_handle) << unary_handle.error().message;
  handles.push_back(std::move(*unary_handle));
  auto stream_handle = rt.block_on([&]() -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
    co_return rpc.serve_org_streaming(
        "held.stream", same_org,
        [](rpc::HandlerContext& ctx, rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
          sink.send(bytes("a"));
          auto stop = ctx.state->cancelled();
          (void)co_await orv::detail::race(std::move(stop), sleep_for(20s));
          co_return rpc::StreamDone{};
        });
  }());
  ASSERT_TRUE(stream_handle) << stream_handle.error().message;
  handles.push_back(std::move(*stream_handle));

  const uint64_t unary_id = rpc::next_call_id(), stream_id = rpc::next_call_id();
  std::shared_ptr<const bool> unary_token, stream_token;
  auto unary_q = open(member, "held", unary_id, rpc::PendingKind::Upload,
                      {request(member, &provider_org, "held", unary_id, 0, "x", rpc::kShapeUnary)}, unary_token);
  auto stream_q = open(member, "held.stream", stream_id, rpc::PendingKind::Stream,
                       {request(member, &provider_org, "held.stream", stream_id, rpc::FLAG_RPC_STREAMING_RESPONSE,
                                "x", rpc::kShapeServerStreaming)},
                       stream_token);
  auto first = next(*stream_q);
  ASSERT_TRUE(first.chunk);
  EXPECT_EQ(first.response.body, bytes("a"));
  auto registry = org::call_registry_for_node(provider->instance());
  ASSERT_TRUE(org::testing::eventually([&] { return registry->active_calls() == 2; }));
  // The registry counts a call from its admission on, before the serving
  // side has bound it; a record ended before it binds is refused as
  // unavailable (class 2). This test is about calls already running.
  ASSERT_TRUE(org::testing::eventually([&] { return unary_running->load(); }));

  const auto dir2 = tmp / "authority2";
  org::testing::provision_authority(dir2, provider_org, provider->identity().entity_id());
  auto other = org::OrgOwnerState::load(dir2.string(), provider->identity().entity_id());
  ASSERT_TRUE(other);
  auto installed = provider->org().install_org_authority(*other);
  ASSERT_TRUE(installed) << installed.error().message;

  // Well before the handlers' own 20 s.
  for (auto* q : {unary_q.get(), stream_q.get()}) {
    auto end = rt.block_on(with_timeout(q->next(), 10s));
    ASSERT_TRUE(end) << "no end";
    EXPECT_FALSE(end->chunk);
    EXPECT_EQ(refusal_class(end->response), 0) << (q == unary_q.get() ? "unary" : "streaming") << " call";
  }
  EXPECT_TRUE(org::testing::eventually([&] { return registry->active_calls() == 0; }));
}

TEST_F(MeshRpcOrg, ServeRefusals) {
  // A node without an installed authority cannot serve a protected service.
  MeshRpc plain(member);
  auto no_authority = rt.block_on([&]() -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
    co_return plain.serve_org("svc", org::ServiceRegistration{org::OrgAccess::SameOrg, std::nullopt, nullptr},
                              [](rpc::HandlerContext&) -> asio::awaitable<rpc::HandlerOutcome> {
                                co_return rpc::RpcResponse{};
                              });
  }());
  ASSERT_FALSE(no_authority);
  EXPECT_EQ(no_authority.error().kind, rpc::ServeErrorKind::NodeAuthorityRequired);
  EXPECT_EQ(no_authority.error().message,
            "protected service `svc` requires an installed node authority; adopt one before serving");
  // Access none admits nobody.
  MeshRpc rpc(provider);
  auto none = rt.block_on([&]() -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
    co_return rpc.serve_org("svc", org::ServiceRegistration{org::OrgAccess::None, std::nullopt, nullptr},
                            [](rpc::HandlerContext&) -> asio::awaitable<rpc::HandlerOutcome> {
                              co_return rpc::RpcResponse{};
                            });
  }());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, rpc::ServeErrorKind::InvalidProtectedRegistration);
  EXPECT_EQ(none.error().message,
            "invalid protected registration: protected registration requires an org-protected admission mode, "
            "not PublicAuthenticated");
  // The streaming shapes refuse it the same way.
  auto none_streaming = rt.block_on([&]() -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
    co_return rpc.serve_org_streaming(
        "svc", org::ServiceRegistration{org::OrgAccess::None, std::nullopt, nullptr},
        [](rpc::HandlerContext&, rpc::ResponseSink&) -> asio::awaitable<rpc::StreamOutcome> {
          co_return rpc::StreamDone{};
        });
  }());
  ASSERT_FALSE(none_streaming);
  EXPECT_EQ(none_streaming.error().message, none.error().message);
  // The same name twice.
  serve_unary();
  auto twice = rt.block_on([&]() -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
    co_return rpc.serve_org("svc", org::ServiceRegistration{org::OrgAccess::SameOrg, std::nullopt, nullptr},
                            [](rpc::HandlerContext&) -> asio::awaitable<rpc::HandlerOutcome> {
                              co_return rpc::RpcResponse{};
                            });
  }());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, rpc::ServeErrorKind::AlreadyServing);
}

// An access that admits nobody is refused only once the name is known to be
// free: a name served already is reported as served, whatever the access.
// A refused name leaves nothing behind: no handler on its request channel
// (or, for a withdrawn name, the withdrawn service's refusals as before), no
// service entry, and no tag in the node's own capability entry.
TEST_F(MeshRpcOrg, AccessAdmittingNobodyIsRefusedAfterTheNameIsTaken) {
  MeshRpc rpc(provider);
  serve_unary(org::OrgAccess::SameOrg, "served");
  serve_unary(org::OrgAccess::SameOrg, "gone");
  handles.back().close();
  const std::string not_protected =
      "invalid protected registration: protected registration requires an org-protected admission mode, "
      "not PublicAuthenticated";
  struct Case {
    std::string service;
    bool streaming;
    rpc::ServeErrorKind kind;
    std::string message;
    size_t handlers_after;  // registrations left on the request channel
  };
  const std::vector<Case> cases = {
      {"served", false, rpc::ServeErrorKind::AlreadyServing, "already serving service `served` on this node", 1},
      {"served", true, rpc::ServeErrorKind::AlreadyServing, "already serving service `served` on this node", 1},
      {"lonely", false, rpc::ServeErrorKind::InvalidProtectedRegistration, not_protected, 0},
      {"lonely", true, rpc::ServeErrorKind::InvalidProtectedRegistration, not_protected, 0},
      {"gone", false, rpc::ServeErrorKind::InvalidProtectedRegistration, not_protected, 1},
  };
  auto own_tags = [&] {
    return provider->islands().folds().capability.read([&](const behavior::FoldEntries& entries) {
      std::vector<std::string> out;
      for (const auto& [key, e] : entries) {
        if (e.publisher == provider->node_id()) out = std::get<behavior::CapabilityEntry>(e.payload).tags;
      }
      return out;
    });
  };
  auto has_tag = [](const std::vector<std::string>& tags, const std::string& tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
  };
  const org::ServiceRegistration nobody{org::OrgAccess::None, std::nullopt, nullptr};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + (c.streaming ? " streaming" : " unary"));
    const auto served_before = provider->rpc().services().get(c.service);
    auto refused = rt.block_on([&]() -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      if (c.streaming) {
        co_return rpc.serve_org_streaming(
            c.service, nobody, [](rpc::HandlerContext&, rpc::ResponseSink&) -> asio::awaitable<rpc::StreamOutcome> {
              co_return rpc::StreamDone{};
            });
      }
      co_return rpc.serve_org(c.service, nobody, [](rpc::HandlerContext&) -> asio::awaitable<rpc::HandlerOutcome> {
        co_return rpc::RpcResponse{};
      });
    }());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind);
    EXPECT_EQ(refused.error().message, c.message);
    const uint64_t hash = wire::ChannelName::parse(rpc::request_channel_name(c.service))->hash();
    auto list = provider->channels().service_registrations().lookup(static_cast<uint16_t>(hash));
    size_t handlers = 0;
    if (list) {
      for (const auto& r : *list) handlers += r.registration_id == hash ? 1 : 0;
    }
    EXPECT_EQ(handlers, c.handlers_after);
    const auto served_after = provider->rpc().services().get(c.service);
    ASSERT_EQ(served_after.has_value(), served_before.has_value());
    if (served_after) {
      EXPECT_EQ(served_after->handler_id, served_before->handler_id);
    }
    EXPECT_EQ(has_tag(own_tags(), "orvrpc:" + c.service), served_before.has_value());
  }
  // The served name still answers its members.
  EXPECT_TRUE(provider->rpc().services().get("served"));
  // The refused names can be served with an access that admits.
  serve_unary(org::OrgAccess::SameOrg, "lonely");
  serve_unary(org::OrgAccess::SameOrg, "gone");
}

// A grant of export rights (4) on `scope` to `subject`, serial 1, in force
// from just before the test's clock until `not_after`.
subnet::SubnetGrant export_grant(const Key32& authority, subnet::SubnetId scope, const Key32& subject,
                                 uint64_t not_after) {
  subnet::SubnetGrant g;
  g.authority = authority;
  g.scope = scope;
  g.subject = subject;
  g.rights = 4;
  g.serial = 1;
  g.not_before = org::testing::kNow - 10;
  g.not_after = not_after;
  return g;
}

// A service exported by name: refused in the order of its checks (the
// export's name, the node authority, the export gate), served once the
// node's gateway credentials and boundaries cover the export; the node's
// export state follows its provisioning.
TEST(MeshRpcSubnetExport, ServingFollowsTheExportState) {
  TestRuntime rt;
  orv::testing::TempDir tmp;
  subnet::testing::TestKey root;
  const subnet::Key32 authority = subnet::testing::key_of(0x5A);
  const subnet::SubnetId path = *subnet::SubnetId::parse("3.7");
  auto key = identity::EntityKeypair::generate();
  const auto entity = key.entity_id();
  MeshConfig c = test_config(random_psk());
  c.subnet_authorities = {subnet::testing::authority_of(authority, {&root})};
  c.subnet_exports = {SubnetExport{"exp", authority, path, 0, SubnetExportAccess::SameOrg}};
  auto node = build(rt, std::move(c), std::move(key));
  MeshRpc rpc(node);
  auto serve = [&](std::string name) {
    return rt.block_on([&]() -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return rpc.serve_subnet_exported("s", name, [](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
        co_return rpc::RpcResponse{0, {}, ctx.body};
      });
    }());
  };
  auto refused = serve("nope");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "invalid protected registration: subnet:unknown_export_name: no configured subnet export named nope");
  refused = serve("exp");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, rpc::ServeErrorKind::NodeAuthorityRequired);

  org::testing::TestOrg org;
  org::testing::provision_authority(tmp / "authority", org, entity);
  auto state = org::OrgOwnerState::load((tmp / "authority").string(), entity);
  ASSERT_TRUE(state) << state.error().message;
  ASSERT_TRUE(node->org().install_org_authority(*state));
  refused = serve("exp");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, rpc::ServeErrorKind::SubnetExportNotAuthorized);
  EXPECT_EQ(refused.error().message, "subnet export not authorized: s: ProviderAuthorityUnavailable");

  auto exports = node->org().subnet_export_state();
  EXPECT_FALSE(exports->state.load());
  EXPECT_FALSE(exports->policy.load());
  std::vector<std::vector<int64_t>> boundaries{{3, 7}, {1}};
  ASSERT_TRUE(node->org().declare_boundaries(*subnet::declare_boundaries(hex::encode(authority), 0, boundaries)));
  ASSERT_EQ(exports->policy.load()->ids, (std::vector<uint32_t>{subnet::SubnetId::parse("1")->value(), path.value()}));
  const subnet::SubnetGrant g = export_grant(authority, path, entity.bytes, org::testing::kNow + 1000);
  const std::vector<std::vector<uint8_t>> sets{
      subnet::SubnetCredentialSet{std::nullopt, subnet::testing::signed_grant(g, root)}.encode()};
  ASSERT_TRUE(node->org().install_gateway_credentials(sets));
  auto installed = exports->state.load();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->entries, (std::vector<std::pair<uint32_t, uint8_t>>{{path.value(), 4}}));
  EXPECT_EQ(installed->expires_at_secs, g.not_after);
  EXPECT_EQ(installed->resolution, org::authority_resolution(subnet::testing::authority_of(authority, {&root})));
  auto served = serve("exp");
  ASSERT_TRUE(served) << served.error().message;
  // An empty credential list clears the export state.
  ASSERT_TRUE(node->org().install_gateway_credentials({}));
  EXPECT_FALSE(exports->state.load());
  served->close();

  // A floor over the gateway's own grant takes its credentials away, as an
  // install of the same set is then refused; one that leaves the grant
  // standing changes nothing.
  ASSERT_TRUE(node->org().install_gateway_credentials(sets));
  auto floor_at = [&](uint64_t floor, uint64_t sequence) {
    subnet::SubnetFloor f;
    f.head.authority = authority;
    f.head.scope = *subnet::SubnetId::parse("3");
    f.floor = floor;
    f.sequence = sequence;
    auto applied = node->org().apply_control_fact(subnet::testing::fact_bytes(subnet::testing::signed_fact(f, root)));
    ASSERT_TRUE(applied);
    EXPECT_TRUE(applied->applied);
  };
  floor_at(1, 1);  // serial 1 is not below it
  EXPECT_TRUE(exports->state.load());
  EXPECT_TRUE(node->org().gateway_credentials());
  auto again = serve("exp");
  ASSERT_TRUE(again) << again.error().message;
  again->close();
  floor_at(2, 2);
  EXPECT_FALSE(exports->state.load());
  EXPECT_FALSE(node->org().gateway_credentials());
  auto revoked = node->org().install_gateway_credentials(sets);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), subnet::SubnetError::revoked);
  refused = serve("exp");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "subnet export not authorized: s: ProviderAuthorityUnavailable");
  rt.block_on(node->shutdown());
}

// A gateway holding two credential sets, a direct grant for 3.7 and a set
// delegated to another key for 1: a floor takes away only the exports that
// rest on a set it revokes, and those resting on a set it leaves standing go
// on being served, as an install of the standing sets would serve them.
TEST(MeshRpcSubnetExport, AFloorTakesOnlyTheSetsItRevokes) {
  struct Case {
    const char* name;
    bool subject_floor;  // else a revocation floor
    const char* scope;
    std::vector<std::string> serving;  // "near" rests on 3.7, "far" on 1
  };
  const Case cases[] = {
      {"the direct set's scope", false, "3", {"far"}},
      {"the delegated set's scope", false, "1", {"near"}},
      {"both sets' scope", false, "global", {}},
      {"another scope", false, "2", {"far", "near"}},
      // The install check reads no subject floor.
      {"a subject floor on the gateway", true, "global", {"far", "near"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestRuntime rt;
    orv::testing::TempDir tmp;
    subnet::testing::TestKey root, delegate;
    const subnet::Key32 authority = subnet::testing::key_of(0x5B);
    const subnet::SubnetId near_path = *subnet::SubnetId::parse("3.7");
    const subnet::SubnetId far_path = *subnet::SubnetId::parse("1");
    auto key = identity::EntityKeypair::generate();
    const auto entity = key.entity_id();
    MeshConfig c = test_config(random_psk());
    c.subnet_authorities = {subnet::testing::authority_of(authority, {&root})};
    c.subnet_exports = {SubnetExport{"near", authority, near_path, 0, SubnetExportAccess::SameOrg},
                        SubnetExport{"far", authority, far_path, 0, SubnetExportAccess::SameOrg}};
    auto node = build(rt, std::move(c), std::move(key));
    MeshRpc rpc(node);
    org::testing::TestOrg org;
    org::testing::provision_authority(tmp / "authority", org, entity);
    auto owner = org::OrgOwnerState::load((tmp / "authority").string(), entity);
    ASSERT_TRUE(owner) << owner.error().message;
    ASSERT_TRUE(node->org().install_org_authority(*owner));
    std::vector<std::vector<int64_t>> boundaries{{3, 7}, {1}};
    ASSERT_TRUE(node->org().declare_boundaries(*subnet::declare_boundaries(hex::encode(authority), 0, boundaries)));

    const subnet::SubnetGrant direct = export_grant(authority, near_path, entity.bytes, org::testing::kNow + 1000);
    subnet::SubnetIssuerGrant issuer;
    issuer.authority = authority;
    issuer.scope = far_path;
    issuer.grantee = delegate.pub();
    issuer.rights = 7;
    issuer.serial = 1;
    issuer.not_before = org::testing::kNow - 20;
    issuer.not_after = org::testing::kNow + 2000;
    subnet::SubnetGrant delegated = direct;
    delegated.scope = far_path;
    delegated.not_after = org::testing::kNow + 1500;
    const std::vector<std::vector<uint8_t>> sets{
        subnet::SubnetCredentialSet{std::nullopt, subnet::testing::signed_grant(direct, root)}.encode(),
        subnet::SubnetCredentialSet{subnet::testing::signed_issuer(issuer, root),
                                    subnet::testing::signed_grant(delegated, delegate)}
            .encode()};
    ASSERT_TRUE(node->org().install_gateway_credentials(sets));
    auto exports = node->org().subnet_export_state();
    const auto before = exports->state.load();
    ASSERT_TRUE(before);
    ASSERT_EQ(before->entries.size(), 2u);

    std::vector<uint8_t> fact;
    if (k.subject_floor) {
      subnet::SubjectFloor f;
      f.head.authority = authority;
      f.head.scope = *subnet::SubnetId::parse(k.scope);
      f.subject = entity.bytes;
      f.rights = 7;
      f.floor = 2;
      f.sequence = 1;
      fact = subnet::testing::fact_bytes(subnet::testing::signed_fact(f, root));
    } else {
      subnet::SubnetFloor f;
      f.head.authority = authority;
      f.head.scope = *subnet::SubnetId::parse(k.scope);
      f.floor = 2;
      f.sequence = 1;
      fact = subnet::testing::fact_bytes(subnet::testing::signed_fact(f, root));
    }
    auto applied = node->org().apply_control_fact(fact);
    ASSERT_TRUE(applied);
    EXPECT_TRUE(applied->applied);

    // What stays is what an install of the sets an install still takes
    // would make.
    std::vector<std::vector<uint8_t>> standing;
    for (const auto& set : sets) {
      const std::vector<std::vector<uint8_t>> one{set};
      auto check = subnet::install_gateway_credentials(one, node->org().subnet_authorities(), entity.bytes, 0,
                                                       node->effective_subnet(), node->org().subnet_floors(),
                                                       org::testing::kNow);
      if (check) {
        standing.push_back(set);
      } else {
        EXPECT_EQ(check.error(), subnet::SubnetError::revoked);
      }
    }
    auto state = exports->state.load();
    auto credentials = node->org().gateway_credentials();
    if (k.serving.empty()) {
      EXPECT_TRUE(standing.empty());
      EXPECT_FALSE(state);
      EXPECT_FALSE(credentials);
    } else {
      ASSERT_TRUE(state);
      ASSERT_TRUE(credentials);
      std::vector<std::pair<uint32_t, uint8_t>> entries;
      uint64_t expiry = UINT64_MAX;
      for (const std::string& name : k.serving) {
        const bool is_near = name == "near";
        entries.emplace_back((is_near ? near_path : far_path).value(), 4);
        expiry = std::min(expiry, is_near ? direct.not_after : delegated.not_after);
      }
      std::sort(entries.begin(), entries.end());
      EXPECT_EQ(state->entries, entries);
      EXPECT_EQ(state->expires_at_secs, expiry);
      EXPECT_EQ(credentials->credentials.size(), k.serving.size());
      EXPECT_EQ(standing.size(), k.serving.size());
      if (k.serving.size() == sets.size()) {
        EXPECT_EQ(state, before);
      }
    }
    for (const char* name : {"near", "far"}) {
      SCOPED_TRACE(name);
      const bool serving = std::find(k.serving.begin(), k.serving.end(), name) != k.serving.end();
      // Each call is admitted under the same check as the registration.
      const org::SubnetExportBinding binding{authority, (name == std::string("near") ? near_path : far_path).value(), 0};
      EXPECT_EQ(org::check_exported_service(*exports, binding, org::testing::kNow * 1'000'000'000ULL).has_value(),
                serving);
      auto served = rt.block_on([&]() -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
        co_return rpc.serve_subnet_exported("s", name, [](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
          co_return rpc::RpcResponse{0, {}, ctx.body};
        });
      }());
      if (serving) {
        ASSERT_TRUE(served) << served.error().message;
        served->close();
      } else {
        ASSERT_FALSE(served);
        EXPECT_EQ(served.error().message, "subnet export not authorized: s: ProviderAuthorityUnavailable");
      }
    }
    rt.block_on(node->shutdown());
  }
}

}  // namespace
}  // namespace orv::mesh
