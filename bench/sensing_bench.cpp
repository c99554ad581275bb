// Sensing hot paths: producing an attestation (digest and signature) and
// accepting one (decode, origin check, freshness), each beside the raw
// BLAKE3 and Ed25519 work on the same bytes; registration decode and verify.
#include <benchmark/benchmark.h>
#include <blake3.h>

#include <vector>

#include "identity/entity_keypair.h"
#include "sensing/attestation.h"
#include "sensing/control_message.h"
#include "sensing/freshness.h"

namespace {

using namespace orv::sensing;

// The producer comes from the caller so that it matches the node id of the key that signs; the
// other fields are fixed, which keeps the encoded input the same from run to run.
SensingAttestation sample_attestation(uint64_t producer) {
  SensingAttestation a;
  a.interest_digest.fill(0x22);
  a.producer = producer;
  a.epoch = 7;
  a.name = "temperature.kitchen";
  a.generation = 3;
  a.verdict = Verdict::kPositive;
  a.validity = Duration{21, 500'000'000};
  a.sequence = 9;
  a.interval = Duration{1, 0};
  a.owner_root.fill(0x33);
  return a;
}

void BM_AttestationProduce(benchmark::State& state) {
  auto kp = orv::identity::EntityKeypair::generate();
  auto a = sample_attestation(kp.node_id());
  for (auto _ : state) {
    // Changes the signed content on each pass, starting at 10, so no two iterations sign the same
    // attestation.
    ++a.sequence;
    auto s = sign_attestation(a, kp.node_id(), kp);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttestationProduce);

void BM_RawBlake3AndEd25519SameBytes(benchmark::State& state) {
  auto kp = orv::identity::EntityKeypair::generate();
  // Built once before the loop, so the timed part is hashing and signing alone, without the cost
  // of serializing the fields.
  auto input = sample_attestation(kp.node_id()).signing_input();
  for (auto _ : state) {
    blake3_hasher h;
    // Key derivation mode, with the label as context, separates these digests from plain BLAKE3
    // hashes of the same bytes. The raw variant takes a length, so the label needs no terminating
    // zero. The hasher is set up anew on each pass because updates accumulate in it.
    blake3_hasher_init_derive_key_raw(&h, kAttestationLabel.data(), kAttestationLabel.size());
    blake3_hasher_update(&h, input.data(), input.size());
    std::array<uint8_t, 32> d;
    blake3_hasher_finalize(&h, d.data(), d.size());
    benchmark::DoNotOptimize(kp.sign(d));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawBlake3AndEd25519SameBytes);

void BM_AttestationAccept(benchmark::State& state) {
  auto kp = orv::identity::EntityKeypair::generate();
  auto a = sample_attestation(kp.node_id());
  std::vector<std::vector<uint8_t>> wires;
  // Signing is done ahead of the timed loop. The 1024 messages differ in their sequence, 0 to
  // 1023, and are replayed in that order.
  for (int i = 0; i < 1024; ++i) {
    a.sequence = static_cast<uint64_t>(i);
    wires.push_back(*sign_attestation(a, kp.node_id(), kp)->encode());
  }
  AttestationFreshnessTable freshness;
  uint64_t epoch = 0;
  size_t i = 0;
  for (auto _ : state) {
    // At i = 0 the epoch becomes 1, and at i = 1024 it becomes 2 just as the sequence falls back
    // to 0. This local epoch goes to the freshness table in place of the signed one, which stays
    // 7, so the messages can be reused without signing them again.
    if (i % wires.size() == 0) ++epoch;  // a new epoch keeps every round fresh
    const auto& bytes = wires[i++ % wires.size()];
    auto s = SignedSensingAttestation::decode(bytes);
    if (!s || check_origin(*s, kp.entity_id()) != OriginCheck::kOk) state.SkipWithError("refused");
    // Hashes the decoded attestation again, so this digest is part of the measured cost of
    // accepting.
    auto digest = s->attestation.signing_digest();
    benchmark::DoNotOptimize(freshness.apply(s->attestation.producer, s->attestation.interest_digest, epoch,
                                             s->attestation.sequence, digest));
    std::vector<uint8_t> relay(bytes);  // relays forward the received bytes
    benchmark::DoNotOptimize(relay.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttestationAccept);

void BM_RawEd25519Verify(benchmark::State& state) {
  auto kp = orv::identity::EntityKeypair::generate();
  // Digest and signature are prepared once, leaving only the signature check in the loop, as a
  // floor to hold BM_AttestationAccept against.
  auto d = sample_attestation(kp.node_id()).signing_digest();
  auto sig = kp.sign(d);
  for (auto _ : state) benchmark::DoNotOptimize(orv::identity::verify_detached(kp.entity_id(), d, sig));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEd25519Verify);

void BM_RegistrationDecodeVerify(benchmark::State& state) {
  SensingInterest i;
  i.name = "temperature.kitchen";
  i.constraints.entries = {{"room", "kitchen"}, {"unit", "celsius"}};
  i.interval = Duration{1, 0};
  i.selector = TargetSelector::single(9);
  i.owner_root.fill(0x11);
  // Encoded once up front; each iteration then decodes the same bytes and verifies the interest in
  // them.
  auto bytes = *new_plain_registration(9, i, Duration{1, 0}, Duration{30, 0}).encode();
  SensingDecodeCounters counters;
  for (auto _ : state) {
    auto m = SensingControlMessage::decode(bytes);
    benchmark::DoNotOptimize(verified_interest(*m, counters));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistrationDecodeVerify);

}  // namespace
