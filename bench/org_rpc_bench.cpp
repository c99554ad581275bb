// What org admission costs on the RPC path, each beside the public path
// measured in the same run.
//
// Round trips: two nodes of this process on loopback UDP, one unary call at
// a time with a 64-byte body: a public echo service, and the same echo
// served same-org, each call carrying a fresh admission proof (signed by the
// caller, checked by the provider). Calls/s with p50/p99 in microseconds.
//
// Refusal flood: the request loop of one served service fed 1000 requests
// at a time from 100 sending nodes, none of them admitted: the org path
// (pinned callers with sessions, no admission proof: each refused with
// status 9) beside the public gate (a service whose tag admits other nodes
// only: each denied). Refusals/s, responses counted as the responder hands
// them to the transport.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "mesh/rpc/mesh_rpc.h"
#include "mesh/test_support.h"
#include "org/admission_header.h"
#include "org/authority_install.h"
#include "org/owner_state.h"
#include "org/org_gate.h"
#include "org/test_support.h"
#include "rpc/server.h"
#include "rpc/unary_serve.h"

namespace {
using namespace orv;
using namespace orv::mesh;
using namespace orv::mesh::testing;
using namespace std::chrono_literals;

// ---- round trips over UDP ----

struct Pair {
  TestRuntime rt;
  std::filesystem::path dir;
  org::testing::TestOrg org;
  std::shared_ptr<MeshNode> provider, caller;
  std::vector<ServeHandle> handles;

  // Only the provider is given an authority directory. The caller is a plain node whose membership
  // travels with each call, in the credentials from org_options().
  Pair() {
    dir = std::filesystem::temp_directory_path() / ("orv-org-rpc-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const SecretKey32 psk = random_psk();
    // Made before the node, because the authority is provisioned for its entity id and build()
    // then takes the key.
    auto key = identity::EntityKeypair::generate();
    org::testing::provision_authority(dir, org, key.entity_id());
    MeshConfig pc = test_config(psk);
    pc.node_authority_dir = dir.string();
    provider = build(rt, std::move(pc), std::move(key));
    caller = build(rt, test_config(psk));
    pair_up(rt, caller, provider);
    caller->start(rt.runtime());
    provider->start(rt.runtime());
    // Runs from caller to provider only, and after both nodes have started.
    if (!rt.block_on(caller->proofs().identity_proof_exchange(provider->node_id()))) std::abort();
    const MeshRpc rpc(provider);
    auto echo = [](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
      co_return rpc::RpcResponse{0, {}, ctx.body};
    };
    // block_on finishes within this statement, so the temporary closure and the locals it captures
    // by reference outlive the coroutine.
    auto pub = rt.block_on([&]() -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return rpc.serve("pub", echo);
    }());
    auto same = rt.block_on([&]() -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return rpc.serve_org("org", org::ServiceRegistration{org::OrgAccess::SameOrg, std::nullopt, nullptr}, echo);
    }());
    if (!pub || !same) std::abort();
    handles.push_back(std::move(*pub));
    handles.push_back(std::move(*same));
  }

  // Returns options whose hook attaches a proof bound to the call id, so one set of certificates
  // still yields a separate proof for each call.
  RpcCallOptions org_options() const {
    RpcCallOptions o;
    org::OrgCallCredentials c;
    const auto id = caller->identity().entity_id();
    c.membership = org.cert(id);
    c.dispatcher = org.dispatcher(id);
    c.provider_org = org.id();
    c.provider = provider->identity().entity_id();
    c.capability = org::capability_id("org");
    c.ttl_secs = 30;
    // An aliasing pointer: it owns a share of the node but points at its identity, so the key
    // cannot go away before the credentials do.
    c.keypair = std::shared_ptr<const identity::EntityKeypair>(caller, &caller->identity());
    o.finalize_request = [c](uint64_t call_id, rpc::RpcRequestEnvelope& env) {
      return org::OrgAdmissionHeader::attach(org::AttachNode{}, 0, call_id, c, env, rpc::kShapeUnary);
    };
    return o;
  }
};

Pair& pair() {
  static Pair* p = new Pair();
  return *p;
}

void round_trips(benchmark::State& state, const std::string& service) {
  Pair& p = pair();
  const MeshRpc rpc(p.caller);
  auto body = std::make_shared<const std::vector<uint8_t>>(64, 7);
  std::vector<double> us;
  us.reserve(state.max_iterations);
  for (auto _ : state) {
    // Made before the clock is read, so building the credentials stays out of the percentiles,
    // though the framework's own time per iteration includes it. The proof is attached during the
    // call and is counted in both.
    RpcCallOptions o = service == "org" ? p.org_options() : RpcCallOptions{};
    const auto t0 = std::chrono::steady_clock::now();
    auto r = p.rt.block_on(rpc.call_unary(p.provider->node_id(), service, body, std::move(o)));
    const auto t1 = std::chrono::steady_clock::now();
    if (!r || r->status != 0) {
      state.SkipWithError("call failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Empty when the first call failed; the index arithmetic below needs at least one sample.
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  // For 3000 samples this is index 2970, and p50 above is index 1500.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.SetItemsProcessed(state.iterations());
}

void BM_PublicUnaryRoundTrip(benchmark::State& state) { round_trips(state, "pub"); }
void BM_OrgUnaryRoundTrip(benchmark::State& state) { round_trips(state, "org"); }
// Measured in wall time, because a round trip includes waiting for the other node, which the CPU
// time of this thread would not show.
BENCHMARK(BM_PublicUnaryRoundTrip)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrgUnaryRoundTrip)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- refusal flood in the request loop ----

// Counts what the responder sends.
class CountingTransport final : public rpc::RpcTransport {
 public:
  // The same origin that Loop gives to the reply sender.
  uint64_t local_origin() const override { return 0x5E5E; }
  bool shutting_down() const override { return false; }
  std::optional<rpc::SessionView> session_of(uint64_t) const override { return rpc::SessionView{1, false}; }
  // Resolves any origin to a node of the same number, so a reply does not fail for want of a
  // destination.
  std::optional<uint64_t> node_for_origin(uint64_t origin) const override { return origin; }
  asio::awaitable<Result<rpc::SendOutcome, rpc::RpcError>> send_event(uint64_t, std::optional<uint64_t>,
                                                                      std::span<const uint8_t>) override {
    // Relaxed is enough: batch() reads only the number and no other data depends on it. The frame
    // itself is discarded.
    sent.fetch_add(1, std::memory_order_relaxed);
    co_return rpc::SendOutcome::Sent;
  }
  asio::awaitable<Result<void, rpc::RpcError>> publish_event(const wire::ChannelName&,
                                                             std::span<const uint8_t>) override {
    co_return Result<void, rpc::RpcError>{};
  }
  std::atomic<uint64_t> sent{0};
};

// This node lists the tag, admitting only node 999 where the listing
// carries an allow-list; every caller node is pinned to its own origin.
class Caps final : public rpc::CapabilityView {
 public:
  explicit Caps(bool allow_list) : allow_list_(allow_list) {}
  std::vector<rpc::AnnouncementView> announcements_of(uint64_t) const override {
    rpc::AnnouncementView a{{"orvrpc:svc"}, {}, false};
    // The callers are nodes 2 to 101, so 999 matches none of them and each request on the public
    // path is denied.
    if (allow_list_) a.allowed_nodes = {999};
    return {a};
  }
  uint64_t local_node_id() const override { return 1; }
  // Must agree with the origins that Loop writes: caller 0 is node 2 with origin 0x1002, both in
  // its frame and in its delivered message. Otherwise the origin, not the missing admission, could
  // be what gets refused.
  std::optional<uint64_t> pinned_origin(uint64_t node) const override { return node + 0x1000; }

 private:
  bool allow_list_;
};

constexpr int kCallers = 100;
// With 100 callers, each one sends 10 requests per batch.
constexpr int kBatch = 1000;

struct Loop {
  TestRuntime rt{4};
  rpc::RequestQueue requests{rpc::kServeQueueCapacity};
  rpc::ResponseQueue responses{rpc::kServeQueueCapacity};
  std::shared_ptr<CountingTransport> transport = std::make_shared<CountingTransport>();
  std::shared_ptr<rpc::ServiceMetrics> metrics = std::make_shared<rpc::ServiceMetrics>();
  std::vector<std::vector<uint8_t>> frames;  // one per caller
  std::filesystem::path dir;
  org::OrgAuthoritySlots slots_storage;

  // Wires the real request loop and responder to a counting transport. The two paths differ in the
  // allow-list and the org gate; the echo handler is there to complete the server, not to be
  // reached by refused requests.
  explicit Loop(bool org_path) {
    auto routes = std::make_shared<rpc::PendingRequestTable>();
    auto replies = std::make_shared<rpc::UnaryReplySender>("svc", 0x5E5E, routes, responses, metrics);
    auto server = std::make_shared<rpc::LockedServer>();
    rpc::RpcServerOptions o;
    o.metrics = metrics;
    server->server = rpc::RpcServer::create(
        rt.runtime(),
        [](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
          co_return rpc::RpcResponse{0, {}, ctx.body};
        },
        replies, o);
    rpc::RequestLoop loop{"svc", requests, std::make_shared<Caps>(!org_path), routes, metrics, server, replies};
    // Set before the loop is moved into its task below; afterwards this object no longer feeds it.
    if (org_path) loop.org = org_serve();
    for (int c = 0; c < kCallers; ++c) {
      rpc::RpcRequestEnvelope env;
      env.service = "svc";
      env.body = std::vector<uint8_t>(64, 7);
      std::vector<uint8_t> f;
      // Writes the prefix first and lets the envelope append to the same buffer. The frames are
      // encoded once, so batches do not pay for encoding.
      rpc::encode_frame_prefix(f, rpc::FrameKind::Request, uint64_t(c) + 2 + 0x1000, 1,
                               wire::channel_hash("svc.requests"));
      env.encode(f);
      frames.push_back(std::move(f));
    }
    // The tasks start last, once the queues, the transport and the frames are ready.
    rt.spawn(rpc::serve_request_loop_task(std::move(loop)));
    rt.spawn(rpc::serve_responder_task(responses, transport, false));
  }

  std::shared_ptr<const rpc::OrgServe> org_serve() {
    auto node = std::make_shared<org::OrgGateNode>();
    // One key must serve for the node's entity, the provisioned directory and the loaded state,
    // since all three describe the same node.
    auto key = identity::EntityKeypair::generate();
    node->entity = key.entity_id();
    dir = std::filesystem::temp_directory_path() / ("orv-org-flood-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    // This variable does not hide the namespace in org:: below, because a name before :: is looked
    // up among namespaces and types only.
    org::testing::TestOrg org;
    org::testing::provision_authority(dir, org, key.entity_id());
    auto state = org::OrgOwnerState::load(dir.string(), key.entity_id());
    if (!state) std::abort();
    node->slots = std::make_shared<org::OrgAuthoritySlots>();
    node->registry = org::call_registry_for_node(0xB0B0);
    // The authority goes into the slots and registry that the node shares with the gate created
    // below.
    if (!org::install_org_authority(*node->slots, *node->registry, *state)) std::abort();
    node->penalties = std::make_shared<org::AdmissionRateLimiter>(org::AdmissionRateLimit{});
    node->replay_guard = std::move(*org::AdmissionReplayGuard::create({}));
    // Gives any sender a session, so requests are not refused for lack of one. Senders 2 to 101
    // fit in one byte, so each has its own key and entity.
    node->session_of = [](uint64_t sender, uint64_t session_id) -> std::optional<org::CallerSession> {
      org::CallerSession s;
      s.session_key.fill(uint8_t(sender));
      s.session_key[47] = uint8_t(session_id);
      s.peer_entity = org::EntityId(org::testing::filled(uint8_t(sender)));
      return s;
    };
    auto serve = std::make_shared<rpc::OrgServe>();
    serve->gate = std::make_shared<org::OrgServiceGate>(
        node, org::ServiceRegistration{org::OrgAccess::SameOrg, std::nullopt, nullptr});
    return serve;
  }

  // One batch, waited for until every refusal has been handed on.
  void batch() {
    // Taken before the first request is offered, because replies may be sent while the batch is
    // still going in. The counter runs on across batches: from 5000 the target is 6000. The final
    // wait relies on one reply per request, so a dropped request would leave it short.
    const uint64_t want = transport->sent.load() + kBatch;
    for (int i = 0; i < kBatch; ++i) {
      const int c = i % kCallers;
      // Each message owns a new copy of its caller's frame, so that copy is part of the measured
      // time on both paths.
      rpc::offer_request(requests,
                         rpc::DeliveredMessage{std::make_shared<const std::vector<uint8_t>>(frames[c]), 1,
                                               uint64_t(c) + 2 + 0x1000, uint64_t(c) + 2, false},
                         *metrics);
      // The request queue holds 1024: let the loop keep up.
      while (requests.size() > 512) std::this_thread::yield();
    }
    while (transport->sent.load() < want) std::this_thread::yield();
  }
};

void flood(benchmark::State& state, bool org_path) {
  static Loop* org_loop = nullptr;
  static Loop* public_loop = nullptr;
  // A reference to the static pointer, so the assignment below is remembered. Each path builds its
  // loop once and later runs of the case reuse it.
  Loop*& l = org_path ? org_loop : public_loop;
  if (!l) l = new Loop(org_path);
  for (auto _ : state) l->batch();
  state.SetItemsProcessed(state.iterations() * kBatch);
  // The total since this loop was built, not since the run began; 0 means that the request queue
  // turned nothing away.
  state.counters["dropped"] = double(l->metrics->request_queue_dropped_total.load());
}

void BM_OrgRefusalFlood(benchmark::State& state) { flood(state, true); }
void BM_PublicDenialFlood(benchmark::State& state) { flood(state, false); }
// The time shown is for a batch of 1000, so 1 ms means 1 microsecond per refusal.
BENCHMARK(BM_OrgRefusalFlood)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublicDenialFlood)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
