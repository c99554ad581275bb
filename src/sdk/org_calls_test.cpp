// Org calls between two real nodes over loopback: the caller plans, signs
// an admission proof bound to the exact request and call id, and sends once;
// the provider checks that proof with the org primitives before it answers.
#include "sdk/org_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/async.h"
#include "common/clock.h"
#include "mesh/test_support.h"
#include "org/admission_proof.h"
#include "org/test_support.h"
#include "rpc/org_call.h"
#include "rpc/streaming_server.h"
#include "rpc/client_stream_server.h"
#include "sdk/test_org_discovery.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace orv::sdk {
namespace {

using namespace orv::mesh::testing;
using ::orv::testing::TestRuntime;
using identity::EntityKeypair;
using org::testing::TestOrg;

// What the provider saw of each request.
struct SeenRequests {
  // Guards the fields below: the handler writes them on the runtime while the test body reads
  // them.
  std::mutex mu;
  int requests = 0;
  // Taken inside the handler, so it is never earlier than the moment the call was opened. The
  // deadline test uses it as its upper bound.
  uint64_t received_ns = 0;
  rpc::RpcRequestEnvelope arrived;
  uint64_t call_id = 0;
};

// Two started nodes, where only the caller holds org authority and the provider serves "svc",
// which echoes or refuses on demand. The handler shares `seen` and `refusal` with the test through
// shared pointers, so they stay valid for as long as the handler exists.
struct OrgCalls : ::testing::Test {
  // Declared first so that it is destroyed last, after the nodes, handles and client that use it.
  TestRuntime rt;
  ::orv::testing::TempDir dir;
  SecretKey32 psk = random_psk();
  TestOrg org;
  std::shared_ptr<mesh::MeshNode> caller, provider;
  std::optional<mesh::MeshRpc> caller_rpc, provider_rpc;
  std::shared_ptr<SeenRequests> seen = std::make_shared<SeenRequests>();
  // -1 answers normally. A value of 0 or more is sent back as the single body byte of a status 9
  // response.
  std::shared_ptr<std::atomic<int>> refusal = std::make_shared<std::atomic<int>>(-1);
  std::optional<mesh::ServeHandle> handle;
  std::shared_ptr<OrgClient> client;

  void SetUp() override {
    auto caller_key = EntityKeypair::generate();
    const auto authority = dir.path() / "authority";
    // The authority is provisioned for the caller's entity and must exist before the node is built
    // from that directory. The key is moved into the node further down, so its entity id has to be
    // read here.
    org::testing::provision_authority(authority, org, caller_key.entity_id());
    auto config = test_config(psk);
    config.identity_seeded = true;
    config.node_authority_dir = authority.string();
    caller = build(rt, std::move(config), std::move(caller_key));
    provider = build(rt, test_config(psk));
    pair_up(rt, caller, provider);
    caller->start(rt.runtime());
    provider->start(rt.runtime());
    // The provider proves its entity to the caller: a session pinned to the
    // provider's entity is what makes it a direct provider.
    auto proven = rt.block_on(provider->proofs().identity_proof_exchange(caller->node_id()));
    ASSERT_TRUE(proven) << proven.error();
    caller_rpc.emplace(caller);
    provider_rpc.emplace(provider);

    // The lambda captures nothing and gets its inputs as parameters, so they live in the coroutine
    // frame (`h`) or in the fixture (`r`).
    auto served = rt.block_on([](const mesh::MeshRpc& r, rpc::RpcHandler h)
                                  -> asio::awaitable<Result<mesh::ServeHandle, rpc::ServeError>> {
      co_return r.serve("svc", std::move(h));
    }(*provider_rpc, [seen = seen, refusal = refusal](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
      {
        // Recorded before the refusal check, so refused calls count too. The block releases the
        // lock before the response is made.
        std::lock_guard lock(seen->mu);
        ++seen->requests;
        seen->received_ns = unix_now_ns();
        // What arrived (the public path drops the admission header itself).
        seen->arrived = rpc::RpcRequestEnvelope{ctx.service, ctx.deadline_ns, ctx.flags, ctx.headers, ctx.body};
        seen->call_id = ctx.call_id;
      }
      if (refusal->load() >= 0) {
        // With `refusal` at 2, for example, the body is the one byte 0x02, which the caller's side
        // turns into an "unavailable" denial.
        co_return rpc::RpcResponse::make(9, std::string(1, static_cast<char>(refusal->load())));
      }
      co_return rpc::RpcResponse::make(0, "ok:" + std::string(ctx.body.begin(), ctx.body.end()));
    }));
    ASSERT_TRUE(served) << served.error().message;
    handle.emplace(std::move(*served));

    const auto member = caller->identity().entity_id();
    auto creds = OrgCredentials::verify(org.cert(member), org.dispatcher(member), {}, {});
    ASSERT_TRUE(creds) << creds.error().message;
    // The listing puts the provider under the caller's own org and the by-grant list is empty, so
    // calls here are same-org calls whose proof carries no grant.
    auto bound = OrgClient::bind(org_bind_node(caller),
                                 std::make_shared<testing::ListsProvider>(
                                     org.id(), std::vector<ListedProvider>{{provider->identity().entity_id(), org.id()}},
                                     testing::ListsProvider::ByGrant{}, org_planning_node(caller)),
                                 std::move(*creds));
    ASSERT_TRUE(bound) << bound.error().message;
    client = *bound;
  }
  void TearDown() override {
    client.reset();
    // GoogleTest runs TearDown even when an ASSERT in SetUp failed, so the handle may not have
    // been set. Both nodes exist by the first ASSERT and can be shut down unconditionally.
    if (handle) handle->close();
    rt.block_on(caller->shutdown());
    rt.block_on(provider->shutdown());
  }
  // Blocks until the call ends, which keeps the references that the org_call coroutine holds to
  // the client and the RPC object valid throughout.
  Result<std::vector<uint8_t>, OrgError> call(std::string body) {
    return rt.block_on(org_call(*client, *caller_rpc, "svc", std::vector<uint8_t>(body.begin(), body.end())));
  }
};

TEST_F(OrgCalls, UnaryCallReachesTheProviderOnceWithTheDefaultLifetime) {
  // Read before the call opens, so the deadline must be about 300 s after it; the lower bound of
  // 299 s leaves a second of slack.
  const uint64_t before = unix_now_ns();
  auto r = call("hello");
  ASSERT_TRUE(r) << r.error().face_text();
  EXPECT_EQ(std::string(r->begin(), r->end()), "ok:hello");
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->requests, 1) << "one request per call";
  // Deadline 0 means the 300 s default, counted from when the call opened.
  EXPECT_GE(seen->arrived.deadline_ns, before + 299'000'000'000ULL);
  // Both nodes share one clock. If the call opens at T and arrives at T + 2 ms, the deadline is T
  // + 300 s and the bound is T + 300.002 s. A lifetime counted from any later point than arrival
  // would break it.
  EXPECT_LE(seen->arrived.deadline_ns, seen->received_ns + 300'000'000'000ULL);
}

// A provider that never answers: the call ends with its default lifetime
// (shortened here) as a timeout, not a hang.
TEST_F(OrgCalls, ASilentProviderEndsTheCallWithATimeout) {
  // Lets the test end the handler's wait. It is shared because the handler's copy may be read
  // after the caller has given up.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto served = rt.block_on([](const mesh::MeshRpc& r, std::shared_ptr<std::atomic<bool>> release)
                                -> asio::awaitable<Result<mesh::ServeHandle, rpc::ServeError>> {
    co_return r.serve("silent", [release](rpc::HandlerContext&) -> asio::awaitable<rpc::HandlerOutcome> {
      while (!release->load()) co_await sleep_for(std::chrono::milliseconds(5));
      co_return rpc::RpcResponse::make(0, "late");
    });
  }(*provider_rpc, release));
  ASSERT_TRUE(served) << served.error().message;
  set_default_deadline_for_testing(300);
  auto r = rt.block_on(org_call(*client, *caller_rpc, "silent", {}));
  // Reset before the first assertion: a failing ASSERT returns at once and would leave the short
  // lifetime in force for later tests.
  set_default_deadline_for_testing(0);
  // Also ahead of the assertions, so a failure can't leave the handler polling while TearDown
  // shuts the nodes down.
  release->store(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().family_name(), "rpc");
  EXPECT_EQ(r.error().kind_name(), "timeout");
  // Only the prefix is compared; the rest of the text comes from the RPC layer.
  EXPECT_TRUE(r.error().face_text().starts_with("org:rpc:timeout: rpc: ")) << r.error().face_text();
  served->close();
}

TEST_F(OrgCalls, TheProofIsBoundToTheRequestAndCallIdThatArrived) {
  // Gives the intent without sending, so the test can drive the finalizer through a plain RPC call
  // and look at the request in between.
  auto intent = client->prepare_call("svc", 0);
  ASSERT_TRUE(intent) << intent.error().message;
  EXPECT_EQ(intent->target_node(), provider->node_id());
  auto finalize = org_admission_finalizer(caller, *intent, rpc::kShapeUnary);
  std::optional<rpc::RpcRequestEnvelope> sent;
  mesh::RpcCallOptions o;
  // Capturing by reference is fine because block_on returns only after the call has ended, while
  // these locals still exist.
  o.finalize_request = [&](uint64_t call_id, rpc::RpcRequestEnvelope& env) -> Result<void, std::string> {
    auto ok = finalize(call_id, env);
    // Copied after the real finalizer has run; a copy taken earlier would lack the admission
    // header.
    sent = env;
    return ok;
  };
  auto body = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'h', 'i'});
  auto reply = rt.block_on(caller_rpc->call_unary(intent->target_node(), "svc", body, std::move(o)));
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_TRUE(sent);
  std::optional<org::OrgAdmissionProof> proof;
  // Searches the caller's copy, since the headers recorded by the provider no longer include the
  // admission header.
  for (const auto& h : sent->headers) {
    if (h.name == rpc::kOrgAdmissionHeader) {
      auto decoded = org::OrgAdmissionProof::decode_unary(h.value);
      ASSERT_TRUE(decoded);
      proof = *decoded;
    }
  }
  ASSERT_TRUE(proof) << "the request left with an admission header";
  EXPECT_EQ(proof->membership, client->credentials().membership);
  EXPECT_FALSE(proof->grant) << "a same-org provider needs no grant";
  // The proof expires at most 30 s ahead, far sooner than the 300 s a call may last. The clock is
  // read after the reply, so time spent on the call only loosens this bound.
  EXPECT_LE(proof->expires_at_ns, unix_now_ns() + 30'000'000'000ULL);

  std::lock_guard lock(seen->mu);
  // Computed from what the provider received, without the admission header. That the signature
  // still verifies shows the digest doesn't depend on that header.
  auto digest = rpc::org_request_digest(seen->arrived);
  ASSERT_TRUE(digest);
  const org::EntityId provider_entity = provider->identity().entity_id();
  // Rebuilds the signed intent from the decoded proof and the expected org, provider and service.
  // Only the call id and digest vary, so a false result below comes from the one value that was
  // changed.
  auto signed_for = [&](uint64_t call_id, const org::Digest32& request_digest) {
    auto call = org::intent_for(*proof, org.id(), provider_entity, call_id, org::capability_id("svc"), request_digest);
    return org::verify_signature(caller->identity().entity_id(), org::intent_digest(*proof, call), proof->signature);
  };
  EXPECT_TRUE(signed_for(seen->call_id, *digest));
  EXPECT_FALSE(signed_for(seen->call_id + 1, *digest)) << "bound to this call id";
  auto other = seen->arrived;
  // The body goes from "hi" to "hi!" while the call id stays the same, so only the digest differs.
  other.body.push_back('!');
  EXPECT_FALSE(signed_for(seen->call_id, *rpc::org_request_digest(other))) << "bound to this request";
}

TEST_F(OrgCalls, ProviderRefusalsBecomeAdmissionDenials) {
  struct Case {
    int code;
    std::string face;
  };
  // Bytes 1 and 2 have kinds of their own, while 0 and 3 both come out as a plain denial.
  const std::vector<Case> cases = {
      {1, "org:admission_denied:not_supported: org admission denied by provider: NotSupported"},
      {2, "org:admission_denied:unavailable: org admission denied by provider: Unavailable"},
      {0, "org:admission_denied:denied: org admission denied by provider: Denied"},
      {3, "org:admission_denied:denied: org admission denied by provider: Denied"},
  };
  for (const auto& c : cases) {
    // Stored before the call so the handler reads this case's code. It needs no reset afterwards,
    // as each test gets a new fixture.
    refusal->store(c.code);
    auto r = call("x");
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().face_text(), c.face);
  }
}

TEST_F(OrgCalls, PlanningFailuresSendNothing) {
  // The deadline is what fails: the largest uint64_t can't be planned, so org_call_streaming
  // returns before it reaches the RPC layer. The shared "svc" handler would have counted a request
  // that got through.
  auto r = rt.block_on(org_call_streaming(*client, *caller_rpc, "svc", {}, UINT64_MAX, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "codec_encode");
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->requests, 0);
}

TEST_F(OrgCalls, StreamingShapesRoundTrip) {
  std::vector<mesh::ServeHandle> handles;
  // Registers one service per streaming shape and returns the handles together, or the first
  // registration error.
  auto served = rt.block_on([](const mesh::MeshRpc& r) -> asio::awaitable<Result<std::vector<mesh::ServeHandle>, rpc::ServeError>> {
    std::vector<mesh::ServeHandle> hs;
    auto down = r.serve_streaming("down", [](rpc::HandlerContext& ctx, rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
      for (int i = 0; i < 3; ++i) {
        // A false return means the item was not taken, so it is retried after a short sleep that
        // lets the runtime do other work. The closed check ends the loop once nobody can receive;
        // without it the handler would retry forever.
        while (!sink.send(ctx.body)) {
          if (sink.is_closed()) co_return rpc::StreamDone{};
          co_await sleep_for(std::chrono::milliseconds(1));
        }
      }
      co_return rpc::StreamDone{};
    });
    if (!down) co_return fail(down.error());
    hs.push_back(std::move(*down));
    auto up = r.serve_client_stream("up", [](rpc::HandlerContext&, rpc::RequestStream& items) -> asio::awaitable<rpc::HandlerOutcome> {
      std::string all;
      while (auto item = co_await items.next()) all.append(item->begin(), item->end());
      co_return rpc::RpcResponse::make(0, all);
    });
    if (!up) co_return fail(up.error());
    hs.push_back(std::move(*up));
    auto both = r.serve_duplex("both", [](rpc::HandlerContext&, rpc::RequestStream& items, rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
      // Echoes each item before reading the next. The loop, and with it the response stream, ends
      // when the caller finishes sending.
      while (auto item = co_await items.next()) {
        while (!sink.send(*item)) {
          if (sink.is_closed()) co_return rpc::StreamDone{};
          co_await sleep_for(std::chrono::milliseconds(1));
        }
      }
      co_return rpc::StreamDone{};
    });
    if (!both) co_return fail(both.error());
    hs.push_back(std::move(*both));
    co_return hs;
  }(*provider_rpc));
  ASSERT_TRUE(served) << served.error().message;
  handles = std::move(*served);

  auto stream = rt.block_on(org_call_streaming(*client, *caller_rpc, "down", {'a', 'b'}, 0, 0));
  ASSERT_TRUE(stream) << stream.error().face_text();
  for (int i = 0; i < 3; ++i) {
    auto item = rt.block_on(stream->next());
    // Two layers: the Result fails on an error, and the optional inside it is empty at the end of
    // the stream. Both must hold a value for an item to have arrived.
    ASSERT_TRUE(item && *item) << i;
    EXPECT_EQ(**item, (std::vector<uint8_t>{'a', 'b'}));
  }
  // The fourth read comes after the three items and must succeed with an empty optional, which
  // tells a normal end from a broken stream.
  auto end = rt.block_on(stream->next());
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_FALSE(*end);

  auto upload = rt.block_on(org_call_client_stream(*client, *caller_rpc, "up", 0, 0));
  ASSERT_TRUE(upload) << upload.error().face_text();
  // The first send is also when the admission proof is attached, so a proof failure would appear
  // here and not when the call was opened.
  ASSERT_TRUE(rt.block_on(upload->send({'x'})));
  ASSERT_TRUE(rt.block_on(upload->send({'y', 'z'})));
  auto summed = rt.block_on(upload->finish());
  ASSERT_TRUE(summed) << summed.error().message;
  EXPECT_EQ(std::string(summed->body.begin(), summed->body.end()), "xyz");

  // Gives an explicit lifetime of 1500 ms, where the two calls above pass 0 and take the default.
  auto duplex = rt.block_on(org_call_duplex(*client, *caller_rpc, "both", 1500, 0));
  ASSERT_TRUE(duplex) << duplex.error().face_text();
  ASSERT_TRUE(rt.block_on(duplex->send({'q'})));
  // Read before finish_sending, which shows that replies flow while the sending side is still
  // open.
  auto echoed = rt.block_on(duplex->next());
  ASSERT_TRUE(echoed && *echoed);
  EXPECT_EQ(**echoed, std::vector<uint8_t>{'q'});
  // Ends the handler's item loop, so the next read finds a finished stream instead of waiting for
  // another echo.
  ASSERT_TRUE(rt.block_on(duplex->finish_sending()));
  auto closed = rt.block_on(duplex->next());
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_FALSE(*closed);
  // Closed while both nodes are still running, ahead of the shutdown in TearDown.
  for (auto& h : handles) h.close();
}

TEST_F(OrgCalls, ARefusingFinalizerSendsNothing) {
  // Stands in for the real finalizer, so these calls go straight to MeshRpc with no org planning
  // involved.
  auto refuse = [](uint64_t, rpc::RpcRequestEnvelope&) -> Result<void, std::string> {
    return fail(std::string("no proof for this request"));
  };
  auto body = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'x'});
  mesh::RpcCallOptions o;
  o.finalize_request = refuse;
  auto unary = rt.block_on(caller_rpc->call_unary(provider->node_id(), "svc", body, std::move(o)));
  ASSERT_FALSE(unary);
  // The finalizer's own text is kept and reported as an encode error, the same for each shape
  // below.
  EXPECT_EQ(unary.error().message, "codec (Encode): no proof for this request");
  // Every call gets its own options object, because the previous one was moved from.
  mesh::RpcCallOptions so;
  so.finalize_request = refuse;
  auto stream = rt.block_on(caller_rpc->call_streaming(provider->node_id(), "svc", body, std::move(so)));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, "codec (Encode): no proof for this request");
  mesh::RpcCallOptions co;
  co.finalize_request = refuse;
  auto upload = rt.block_on(caller_rpc->call_client_stream(provider->node_id(), "svc", std::move(co)));
  // Opening succeeds although the finalizer would refuse, because it has not run yet; the refusal
  // arrives with the first send below.
  ASSERT_TRUE(upload) << "nothing is sent before the first item";
  auto sent = rt.block_on(upload->send({'y'}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "codec (Encode): no proof for this request");
  // A call that goes through afterwards is the first request the provider saw.
  ASSERT_TRUE(call("after"));
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->requests, 1);
}

}  // namespace
}  // namespace orv::sdk
