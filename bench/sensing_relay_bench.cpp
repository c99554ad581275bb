// The node's 0x0C03 branch on a relay: a signed attestation from a producer
// is decoded, checked against the producer's key, its freshness and order
// taken, paced for the subscriber and its received bytes handed on to the
// subscriber, beside a raw Ed25519 verify of the same digest. The verdict
// alternates so that pacing lets every attestation through.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/random.h"
#include "identity/entity_keypair.h"
#include "mesh/sensing/sensing_node.h"
#include "mesh/test_support.h"
#include "sensing/attestation.h"
#include "sensing/control_message.h"

namespace {

using namespace orv;
using namespace orv::mesh;
using namespace orv::mesh::testing;
using sensing::Duration;

// Both the number of attestations signed up front and the fixed iteration count; they must agree
// because the timed loop indexes the wires without a bounds check.
constexpr int kAttestations = 20'000;

// The runtime is declared first so that it outlives the nodes, and the seed precedes the keypair
// whose initializer reads it.
struct Relay {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  identity::EntityKeypair owner = identity::EntityKeypair::generate();
  // Kept as a seed so that the same identity can be built twice, once for the producer node and
  // once for signing here; the signatures then match the key of the node they claim to come from.
  std::array<uint8_t, 32> producer_seed = [] {
    std::array<uint8_t, 32> s{};
    random::fill(s);
    return s;
  }();
  identity::EntityKeypair producer_id = identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(producer_seed));
  std::shared_ptr<MeshNode> relay, consumer, producer;
  std::vector<std::vector<uint8_t>> wires;

  MeshConfig config() {
    auto c = test_config(psk);
    c.sensing_enabled = true;
    c.sensing_owner_root = owner.entity_id().bytes;
    return c;
  }

  Relay() {
    relay = build(rt, config());
    // The consumer runs under the owner's own keypair, so its entity id equals the owner root in
    // all three configs.
    consumer = build(rt, config(), owner);
    producer = build(rt, config(), identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(producer_seed)));
    pair_up(rt, consumer, relay);
    pair_up(rt, producer, relay);
    for (auto* n : {&relay, &consumer, &producer}) (*n)->start(rt.runtime());
    (void)rt.block_on(consumer->proofs().identity_proof_exchange(relay->node_id()));
    (void)rt.block_on(producer->proofs().identity_proof_exchange(relay->node_id()));
    const uint64_t pid = producer->node_id();
    sensing::SensingInterest interest;
    interest.name = "temp";
    interest.interval = Duration::from_millis(10);
    interest.selector = sensing::TargetSelector::single(pid);
    interest.owner_root = owner.entity_id().bytes;
    auto registration =
        sensing::new_plain_registration(pid, interest, Duration::from_millis(10), Duration::from_secs(3600)).encode();
    // Hands the registration straight to the relay's handler as if the consumer had sent it. The
    // bytes are a by-value parameter, so they live in the coroutine frame.
    rt.block_on([](NodeSensing& s, uint64_t from, std::vector<uint8_t> b) -> asio::awaitable<void> {
      s.on_control(from, {wire::SharedBytes::copy_of(std::span<const uint8_t>(b))});
      co_return;
    }(*relay->sensing(), consumer->node_id(), *registration));
    sensing::SensingAttestation a;
    a.interest_digest = interest.digest();
    a.producer = pid;
    a.epoch = 1;
    a.name = "temp";
    a.interval = Duration::from_millis(5);
    a.owner_root = owner.entity_id().bytes;
    // Signing stays outside the timed loop. Sequences rise from 1: i = 0 gives sequence 1 with a
    // positive verdict, i = 1 gives sequence 2 with a negative one.
    for (int i = 0; i < kAttestations; ++i) {
      a.sequence = uint64_t(i) + 1;
      a.verdict = i % 2 ? sensing::Verdict::kNegative : sensing::Verdict::kPositive;
      wires.push_back(*sensing::sign_attestation(a, pid, producer_id)->encode());
    }
  }
  ~Relay() {
    for (auto* n : {&producer, &consumer, &relay}) rt.block_on((*n)->shutdown());
  }
};

void BM_NodeAcceptAndRelay(benchmark::State& state) {
  Relay r;
  auto& s = *r.relay->sensing();
  const uint64_t pid = r.producer->node_id();
  const uint64_t relayed_before = s.counters().relayed.load();
  // The whole timed loop sits in one coroutine, so entering the runtime is paid once and not per
  // attestation; nothing in it awaits, so it runs through without suspending.
  r.rt.block_on([](benchmark::State& state, NodeSensing& s, uint64_t pid,
                   const std::vector<std::vector<uint8_t>>& wires) -> asio::awaitable<void> {
    size_t i = 0;
    for (auto _ : state) {
      s.on_attestations(pid, sensing::kContinuousStreamId,
                        {wire::SharedBytes::copy_of(std::span<const uint8_t>(wires[i++]))});
    }
    co_return;
  }(state, s, pid, r.wires));
  // An attestation refused or held back by pacing would leave this count short, and the timing
  // would then mix different paths.
  const uint64_t relayed = s.counters().relayed.load() - relayed_before;
  if (relayed != uint64_t(state.iterations())) state.SkipWithError("not every attestation was relayed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeAcceptAndRelay)->Iterations(kAttestations)->UseRealTime();

// The digest and signature are made once, so only the verify is timed; its result is consumed but
// not checked.
void BM_RawEd25519VerifySameDigest(benchmark::State& state) {
  auto kp = identity::EntityKeypair::generate();
  sensing::SensingAttestation a;
  a.name = "temp";
  a.producer = kp.node_id();
  const auto d = a.signing_digest();
  const auto sig = kp.sign(d);
  for (auto _ : state) benchmark::DoNotOptimize(identity::verify_detached(kp.entity_id(), d, sig));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEd25519VerifySameDigest)->Iterations(kAttestations)->UseRealTime();

}  // namespace
