// Identity hot paths: ed25519 through EntityKeypair, token verification and
// token-cache lookups under contention, with raw libsodium as the peer.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <memory>
#include <vector>

#include "identity/entity_keypair.h"
#include "identity/permission_token.h"
#include "identity/token_cache.h"

namespace {

using namespace orv::identity;

// The same 64 bytes serve the EntityKeypair and the raw libsodium cases, so their figures compare
// directly. The static is built on the first call, and later calls only return the reference.
const std::vector<uint8_t>& message() {
  static const std::vector<uint8_t> m(64, 0x42);
  return m;
}

void BM_Ed25519Sign(benchmark::State& state) {
  EntityKeypair kp = EntityKeypair::generate();
  for (auto _ : state) benchmark::DoNotOptimize(kp.sign(message()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  EntityKeypair kp = EntityKeypair::generate();
  // Signed once outside the loop, so that only verification is timed.
  Signature sig = kp.sign(message());
  for (auto _ : state) benchmark::DoNotOptimize(verify_detached(kp.entity_id(), message(), sig));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

void BM_SodiumSignPeer(benchmark::State& state) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_keypair(pk, sk);
  for (auto _ : state) {
    // The null argument is the optional output for the signature length. A detached ed25519
    // signature has the fixed size crypto_sign_BYTES, so there is nothing to learn from it.
    crypto_sign_detached(sig, nullptr, message().data(), message().size(), sk);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SodiumSignPeer);

void BM_SodiumVerifyPeer(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_keypair(pk, sk);
  crypto_sign_detached(sig, nullptr, message().data(), message().size(), sk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, message().data(), message().size(), pk));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SodiumVerifyPeer);

void BM_DeriveIds(benchmark::State& state) {
  EntityId id = EntityKeypair::generate().entity_id();
  // One item is both derivations together, so the reported rate is pairs per second.
  for (auto _ : state) {
    benchmark::DoNotOptimize(derive_node_id(id));
    benchmark::DoNotOptimize(derive_origin_hash(id));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeriveIds);

void BM_TokenVerify(benchmark::State& state) {
  EntityKeypair kp = EntityKeypair::generate();
  auto t = issue_token(kp, 0, EntityKeypair::generate().entity_id(), scope::kPublish, 7, 3600, 0).value();
  auto bytes = t.to_bytes();
  for (auto _ : state) {
    // Decoding is part of each iteration: the figure covers parsing the bytes as well as checking
    // the signature, as for a token that has just arrived.
    auto decoded = PermissionToken::from_bytes(bytes);
    benchmark::DoNotOptimize(decoded->verify_signature());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenVerify);

// One cache shared by every thread: 1,024 subjects, one live token each.
struct SharedCache {
  TokenCache cache;
  // Kept beside the cache so the benchmarks know which subject and channel hash to ask for, and
  // every lookup aims at an installed token.
  std::vector<PermissionToken> tokens;
  SharedCache() {
    EntityKeypair issuer = EntityKeypair::generate();
    for (int i = 0; i < 1024; ++i) {
      // Channel hashes run from 0 to 7, so each is shared by 128 of the 1,024 subjects. A fresh
      // keypair per token makes the subjects differ.
      tokens.push_back(issue_token(issuer, 0, EntityKeypair::generate().entity_id(), scope::kSubscribe,
                                   uint64_t(i % 8), 3600, 0)
                           .value());
      cache.install(tokens.back());
    }
  }
};

SharedCache& shared_cache() {
  // The language runs this initialiser once even when 16 threads arrive together. The others wait
  // until the cache is full, so no thread sees it half built.
  static SharedCache c;
  return c;
}

void BM_TokenCacheLookup(benchmark::State& state) {
  SharedCache& c = shared_cache();
  // Each thread starts 61 tokens after the one before: thread 0 at 0, thread 1 at 61, thread 15 at
  // 915. They then walk different entries instead of moving in step over the same one.
  size_t i = static_cast<size_t>(state.thread_index()) * 61;
  for (auto _ : state) {
    const auto& t = c.tokens[i++ % c.tokens.size()];
    benchmark::DoNotOptimize(c.cache.lookup(t.subject, t.channel_hash));
  }
  state.SetItemsProcessed(state.iterations());
}
// The same work with 1 and with 16 threads shows what contention on the shared cache costs. Wall
// time is used so that waiting counts too.
BENCHMARK(BM_TokenCacheLookup)->Threads(1)->Threads(16)->UseRealTime();

// The map alone, without the signature check that every lookup makes.
void BM_TokenCacheEntries(benchmark::State& state) {
  // Same cache, starting points and walk as BM_TokenCacheLookup, so the gap between the two is the
  // cost of the check.
  SharedCache& c = shared_cache();
  size_t i = static_cast<size_t>(state.thread_index()) * 61;
  for (auto _ : state) {
    const auto& t = c.tokens[i++ % c.tokens.size()];
    benchmark::DoNotOptimize(c.cache.entries(t.subject, t.channel_hash));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenCacheEntries)->Threads(1)->Threads(16)->UseRealTime();

void BM_TokenCacheInstall(benchmark::State& state) {
  SharedCache& c = shared_cache();
  size_t i = static_cast<size_t>(state.thread_index()) * 61;
  // The constructor has already installed every one of these tokens, so this times repeated
  // installs into a cache of steady size, not growth.
  for (auto _ : state) c.cache.install(c.tokens[i++ % c.tokens.size()]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenCacheInstall)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
