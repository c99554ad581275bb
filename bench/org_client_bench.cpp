// What the org client costs, each beside what it cannot do without,
// measured in the same run.
//
// Planning: one planned call to a subnet-exported service over a capability
// fold of 64 providers that all announce it (each with a verified owner and
// a pinned session), beside the capability index lookup alone; and one
// planned private call over a listing of the same 64 providers.
//
// Round trips: two nodes of this process on loopback UDP, one unary call at
// a time with a 64-byte body to a same-org echo: through a bound org client
// (planning on the node's real discovery, then a signed proof), beside a
// core caller that names the provider and attaches a signed proof itself,
// and a public echo.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "behavior/capability_filter.h"
#include "behavior/fold.h"
#include "mesh/discovery/announce.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/test_support.h"
#include "org/admission_header.h"
#include "org/test_support.h"
#include "rpc/org_call.h"
#include "sdk/org_calls.h"
#include "sdk/org_client.h"
#include "sdk/org_planning.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
using namespace orv;
using namespace orv::mesh::testing;
using namespace std::chrono_literals;
using org::testing::TestOrg;

// The fold, the pinned map, the session set and the private listing all hold this many providers,
// so the planning cases work on equal sizes.
constexpr int kProviders = 64;

// ---- planning ----

struct Planning {
  TestOrg org;
  org::testing::TestMember member;
  behavior::Fold fold{behavior::FoldKind::Capability};
  std::map<uint64_t, org::EntityId> pinned;
  std::set<org::EntityId> direct;
  std::vector<sdk::ListedProvider> listing;
  sdk::OrgPlanningCredentials creds;

  // Each pass enters one new provider in four places under the same entity: the fold, the pinned
  // map, the session set and the listing. FoldNode answers from all four, so a provider left out
  // of one would get contradictory answers.
  Planning() {
    for (int i = 0; i < kProviders; ++i) {
      const auto e = identity::EntityKeypair::generate().entity_id();
      // The node id is derived from the entity and serves as both the fold's publisher and the key
      // of pinned, which is how an id found in the index leads back to its entity.
      const uint64_t id = identity::derive_node_id(e);
      behavior::CapabilityEntry entry;
      entry.tags = {"orvrpc:svc", "orvrpc:other", "region:eu"};
      entry.owner = behavior::OwnerBinding{e, org.id(), 1};
      behavior::FoldEnvelope env;
      env.kind = 1;
      env.publisher = id;
      env.generation = 1;
      // An hour of lifetime, because the fold is filled once and not refreshed while the cases
      // run.
      env.ttl_secs = 3600;
      env.payload = std::move(entry);
      // A refused entry ends the process: the figures would otherwise describe a smaller fold than
      // 64.
      if (!fold.apply(env)) std::abort();
      pinned[id] = e;
      direct.insert(e);
      listing.push_back({e, org.id()});
    }
    // The certificate and dispatcher are issued for the same member whose key is stored beside
    // them. seal() comes after the whole struct is assigned, since a later assignment would
    // replace what it sealed.
    creds = {org.cert(member.id()), org.dispatcher(member.id()), {}, 0, member.key, nullptr};
    creds.seal();
  }
};

// Built on first use and shared by the three planning cases. It is never deleted, so references to
// it, such as the one FoldNode keeps, stay valid until the process ends.
Planning& planning() {
  static Planning* p = new Planning();
  return *p;
}

// The public plane read from the fold as the node reads it, and a fixed
// private listing.
class FoldNode final : public sdk::OrgPlanningNode {
 public:
  explicit FoldNode(Planning& p) : p_(p) {}
  // Both arguments are ignored: any query gets the same 64 providers. The listing is copied into
  // each view, so that copy is part of the measured planning time.
  Result<sdk::OrgDiscoveryView, sdk::DiscoveryFailure> discover(const org::Digest32&,
                                                                const std::vector<org::Digest32>&) override {
    sdk::OrgDiscoveryView v;
    v.authority_owner_org = p_.org.id();
    v.now_secs = unix_now_ns() / 1'000'000'000ULL;
    v.same_org = p_.listing;
    return v;
  }
  // True for all 64 providers, because the constructor puts each entity in this set.
  bool has_direct_session(const org::EntityId& e) override { return p_.direct.contains(e); }
  Result<sdk::OrgAuthoritySnapshot, sdk::DiscoveryFailure> authority_snapshot() override {
    return sdk::OrgAuthoritySnapshot{p_.org.id(), unix_now_ns() / 1'000'000'000ULL, {}};
  }
  // The same index query that BM_CapabilityIndexLookupAlone times by itself, except that the
  // filter is built anew on each call here.
  std::vector<uint64_t> nodes_with_tag(const std::string& tag) override {
    behavior::CapabilityFilter f;
    f.require_tags = {tag};
    return behavior::find_nodes(p_.fold, f);
  }
  // Goes from publisher to its keys, then from key to entry, and copies the owners out inside the
  // callback, so no reference into the fold outlives the read. An unknown node gives an empty
  // list.
  std::vector<sdk::AnnouncedOwnership> ownership_of(uint64_t node_id) override {
    std::vector<sdk::AnnouncedOwnership> out;
    p_.fold.read_publishers([&](const behavior::FoldEntries& entries, const auto& by_publisher) {
      auto keys = by_publisher.find(node_id);
      if (keys == by_publisher.end()) return;
      for (const auto& key : keys->second) {
        auto it = entries.find(key);
        if (it == entries.end()) continue;
        // std::get throws on another payload type. The fold is of the Capability kind and the
        // constructor fills it with CapabilityEntry only.
        const auto& owner = std::get<behavior::CapabilityEntry>(it->second.payload).owner;
        // An entry without an owner still adds a default item, so the caller can tell an
        // announcement with no owner from no announcement.
        out.push_back(owner ? sdk::AnnouncedOwnership{owner->subject, owner->org_id, true} : sdk::AnnouncedOwnership{});
      }
    });
    return out;
  }
  std::optional<org::EntityId> pinned_entity(uint64_t node_id) override {
    auto it = p_.pinned.find(node_id);
    if (it == p_.pinned.end()) return std::nullopt;
    return it->second;
  }

 private:
  Planning& p_;
};

void BM_ExportedPlanning(benchmark::State& state) {
  Planning& p = planning();
  FoldNode node(p);
  for (auto _ : state) {
    auto r = sdk::prepare_exported_call(p.creds, node, "svc");
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CapabilityIndexLookupAlone(benchmark::State& state) {
  Planning& p = planning();
  // Built once outside the loop, so the baseline is the lookup and the vector it returns, without
  // the cost of making a filter.
  behavior::CapabilityFilter f;
  f.require_tags = {"orvrpc:svc"};
  for (auto _ : state) benchmark::DoNotOptimize(behavior::find_nodes(p.fold, f));
  state.SetItemsProcessed(state.iterations());
}

void BM_PrivatePlanning(benchmark::State& state) {
  Planning& p = planning();
  FoldNode node(p);
  for (auto _ : state) {
    // Uses the same credentials and node as the exported case.
    auto r = sdk::prepare_call(p.creds, node, "svc", 0);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ExportedPlanning)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CapabilityIndexLookupAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrivatePlanning)->Unit(benchmark::kMicrosecond);

// ---- round trips over UDP ----

struct Pair {
  TestRuntime rt;
  std::filesystem::path dir;
  TestOrg org;
  std::shared_ptr<mesh::MeshNode> provider, caller;
  std::vector<mesh::ServeHandle> handles;
  std::shared_ptr<sdk::OrgClient> client;

  Pair() {
    // The process id keeps concurrent runs apart, and remove_all clears what an earlier process
    // with the same id may have left.
    dir = std::filesystem::temp_directory_path() / ("orv-org-client-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const SecretKey32 psk = random_psk();
    // Provisions the authority directory for the key's entity before the node is built on it. The
    // key is moved only in the last statement, after its entity id has been read.
    auto adopted = [&](const std::string& name, identity::EntityKeypair key) {
      org::testing::provision_authority(dir / name, org, key.entity_id());
      mesh::MeshConfig c = test_config(psk);
      c.identity_seeded = true;
      c.node_authority_dir = (dir / name).string();
      c.emit_owner_cert = true;
      return build(rt, std::move(c), std::move(key));
    };
    provider = adopted("provider", identity::EntityKeypair::generate());
    caller = adopted("caller", identity::EntityKeypair::generate());
    pair_up(rt, caller, provider);
    caller->start(rt.runtime());
    provider->start(rt.runtime());
    // Identity proofs are exchanged in both directions, after both nodes have started. A failure
    // ends the process rather than leaving a half-prepared pair to be measured.
    if (!rt.block_on(caller->proofs().identity_proof_exchange(provider->node_id()))) std::abort();
    if (!rt.block_on(provider->proofs().identity_proof_exchange(caller->node_id()))) std::abort();
    const mesh::MeshRpc rpc(provider);
    auto echo = [](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
      co_return rpc::RpcResponse{0, {}, ctx.body};
    };
    // The closure is a temporary that the coroutine refers to while it runs. It lives until the
    // end of the full expression, and block_on returns before that; an awaitable stored for later
    // would outlive its captures.
    auto pub = rt.block_on([&]() -> asio::awaitable<Result<mesh::ServeHandle, rpc::ServeError>> {
      co_return rpc.serve("pub", echo);
    }());
    auto same = rt.block_on([&]() -> asio::awaitable<Result<mesh::ServeHandle, rpc::ServeError>> {
      co_return rpc.serve_org("org", org::ServiceRegistration{org::OrgAccess::SameOrg, std::nullopt, nullptr}, echo);
    }());
    if (!pub || !same) std::abort();
    handles.push_back(std::move(*pub));
    handles.push_back(std::move(*same));
    // Announced after both serve calls, so that the two services are already registered at that
    // point.
    mesh::AnnounceRequest request;
    request.force = true;
    if (!rt.block_on(provider->discovery().announcements().announce(request))) std::abort();
    const auto id = caller->identity().entity_id();
    auto creds = sdk::OrgCredentials::verify(org.cert(id), org.dispatcher(id), {}, {});
    if (!creds) std::abort();
    auto bound = sdk::OrgClient::bind(caller, std::move(*creds));
    if (!bound) std::abort();
    client = *bound;
    // Discovery lists the provider once its org-scoped record is routed.
    for (int i = 0; i < 4000 && !client->prepare_call("org", 0); ++i) std::this_thread::sleep_for(5ms);
    // The loop above gives up after 4000 sleeps of 5 ms, 20 s in all, without telling why it
    // ended, so one more plan decides.
    if (!client->prepare_call("org", 0)) std::abort();
  }

  // Builds the credentials afresh on each call. The provider entity and the capability name must
  // match the node and service that the caller then addresses.
  mesh::RpcCallOptions proof_options() const {
    mesh::RpcCallOptions o;
    org::OrgCallCredentials c;
    const auto id = caller->identity().entity_id();
    c.membership = org.cert(id);
    c.dispatcher = org.dispatcher(id);
    c.provider_org = org.id();
    c.provider = provider->identity().entity_id();
    c.capability = org::capability_id("org");
    c.ttl_secs = 30;
    // Shares ownership of the whole node while pointing at its identity, so the key stays valid as
    // long as a copy of the credentials exists.
    c.keypair = std::shared_ptr<const identity::EntityKeypair>(caller, &caller->identity());
    // Captures the credentials by value because the hook runs after this function has returned,
    // once the call id is known.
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

template <class Call>
void round_trips(benchmark::State& state, Call call) {
  std::vector<double> us;
  // Room for each sample up front, so that no reallocation falls between calls.
  us.reserve(state.max_iterations);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!call()) {
      state.SkipWithError("call failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // Nothing was recorded if the first call failed; size() - 1 would then wrap and the indexing
  // below would leave the vector.
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // With 1500 sorted samples, p50 is at index 750 and p99 at 1500 * 99 / 100 = 1485.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.SetItemsProcessed(state.iterations());
}

void BM_OrgClientCall(benchmark::State& state) {
  Pair& p = pair();
  const mesh::MeshRpc rpc(p.caller);
  const std::vector<uint8_t> body(64, 7);
  round_trips(state, [&] { return p.rt.block_on(sdk::org_call(*p.client, rpc, "org", body)).has_value(); });
}

void BM_CoreCallerAttachingTheProof(benchmark::State& state) {
  Pair& p = pair();
  const mesh::MeshRpc rpc(p.caller);
  auto body = std::make_shared<const std::vector<uint8_t>>(64, 7);
  round_trips(state, [&] {
    // proof_options() is evaluated inside the timed call, so building the credentials counts here
    // as well as signing.
    auto r = p.rt.block_on(rpc.call_unary(p.provider->node_id(), "org", body, p.proof_options()));
    // A failed call and a reply with a status other than 0 both count as failure.
    return r && r->status == 0;
  });
}

void BM_PublicCall(benchmark::State& state) {
  Pair& p = pair();
  const mesh::MeshRpc rpc(p.caller);
  auto body = std::make_shared<const std::vector<uint8_t>>(64, 7);
  round_trips(state, [&] {
    auto r = p.rt.block_on(rpc.call_unary(p.provider->node_id(), "pub", body));
    return r && r->status == 0;
  });
}

// The provider remembers each admitted proof of a caller until 300 s after
// it expired, 4096 at most: both org cases together stay below that.
BENCHMARK(BM_OrgClientCall)->Iterations(1500)->UseRealTime()->Unit(benchmark::kMicrosecond);
// The count is fixed because proofs add up at the provider: 1500 from each org case makes 3000,
// and repetitions multiply that.
BENCHMARK(BM_CoreCallerAttachingTheProof)->Iterations(1500)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublicCall)->Iterations(1500)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
