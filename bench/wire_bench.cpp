// Wire layer hot paths: sealing and opening packets beside raw OpenSSL
// ChaCha20-Poly1305 on the same buffer sizes, the Noise handshake, the
// packet pool under contention, and the router.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common/random.h"
#include "wire/noise_handshake.h"
#include "wire/packet_pool.h"
#include "wire/peer_session.h"
#include "wire/router.h"

#include "raw_aead.h"

namespace {
using namespace orv;
using namespace orv::wire;

SecretKey32 random_key() {
  SecretKey32 k;
  random::fill(k.span());
  return k;
}

// Holds both ends of one session with crossed keys: the key tx sends with is the one rx receives
// with, and the reverse, so packets built from tx's pool open at rx.
struct Sessions {
  Sessions() {
    SessionKeys a, b;
    a.send_key = b.receive_key = random_key();
    a.receive_key = b.send_key = random_key();
    a.session_id = b.session_id = 0x1122334455667788ULL;
    auto ep = PeerEndpoint::direct(SocketAddr::v4({127, 0, 0, 1}, 9));
    tx = MeshPeerSession::make(a, ep, 64, false);
    rx = MeshPeerSession::make(b, ep, 1, false);
  }
  std::shared_ptr<MeshPeerSession> tx, rx;
};

// Payload bytes = event + 4-byte length prefix.
size_t event_len(int64_t payload) { return size_t(payload) - 4; }

void BM_SealPacket(benchmark::State& state) {
  Sessions s;
  // For an argument of 8108 the event is 8104 bytes; its length prefix brings the payload back to
  // 8108, the size the raw benchmarks seal.
  std::vector<std::vector<uint8_t>> events{std::vector<uint8_t>(event_len(state.range(0)), 0x5A)};
  for (auto _ : state) {
    auto b = s.tx->pool().acquire();
    auto pkt = b.build(1, 0, events, 0);
    benchmark::DoNotOptimize(pkt.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealPacket)->Arg(8108)->Arg(100);

// Times the cipher by opening one packet again and again. It calls the receive cipher directly
// because the replay window in the full receive path would not accept the same packet twice.
void BM_OpenPacket(benchmark::State& state) {
  Sessions s;
  std::vector<std::vector<uint8_t>> events{std::vector<uint8_t>(event_len(state.range(0)), 0x5A)};
  auto b = s.tx->pool().acquire();
  auto pkt = b.build(1, 0, events, 0);
  auto parsed = *parse_packet(pkt, s.tx->endpoint());
  const auto ad = parsed.header.associated_data();
  std::vector<uint8_t> buf(parsed.payload.size());
  // The last 16 bytes are the tag: a payload of 8108 makes the buffer 8124 long, with the tag at
  // offset 8108.
  const size_t n = buf.size() - 16;
  for (auto _ : state) {
    // Opening decrypts in place, so the sealed bytes are restored first; this copy is part of the
    // measured time, as it is in the raw open.
    std::memcpy(buf.data(), parsed.payload.data(), buf.size());
    bool ok = s.rx->receive_cipher().open(packet_nonce(s.rx->nonce_prefix(), parsed.header.nonce_counter), ad,
                                          {buf.data(), n}, std::span<const uint8_t, 16>(buf.data() + n, 16));
    if (!ok) state.SkipWithError("open failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenPacket)->Arg(8108)->Arg(100);

// The full receive path of one packet: parse, length check, open, replay window.
void BM_ReceivePacket(benchmark::State& state) {
  Sessions s;
  std::vector<std::vector<uint8_t>> events{std::vector<uint8_t>(event_len(state.range(0)), 0x5A)};
  std::vector<SharedBytes> pkts;
  // Each packet can pass the replay window only once, so a batch is sealed in advance and consumed
  // in order.
  for (int i = 0; i < 4096; ++i) {
    auto b = s.tx->pool().acquire();
    pkts.push_back(b.build(1, uint64_t(i), events, 0));
  }
  size_t i = 0;
  for (auto _ : state) {
    if (i == pkts.size()) {
      state.PauseTiming();
      // A used batch is replaced with the timer paused. New sessions carry new random keys, so
      // packets sealed under the old ones must go too.
      s = Sessions();
      pkts.clear();
      for (int k = 0; k < 4096; ++k) {
        auto b = s.tx->pool().acquire();
        pkts.push_back(b.build(1, uint64_t(k), events, 0));
      }
      i = 0;
      state.ResumeTiming();
    }
    auto p = parse_packet(pkts[i++], s.tx->endpoint());
    auto plain = s.rx->open_data_packet(*p);
    if (!plain) state.SkipWithError("receive failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReceivePacket)->Arg(8108)->Arg(100);

// Raw OpenSSL EVP ChaCha20-Poly1305 on the same sizes: the floor the packet
// path is measured against.
struct Evp {
  // Must stay declared before the cipher, whose initializer reads the key bytes.
  SecretKey32 key = random_key();
  orv::bench::RawChaChaPoly aead{key.data()};
  // Callers must supply 56 bytes of associated data, as that length is fixed here; n excludes the
  // tag, which is written separately.
  void seal(const uint8_t* nonce, const uint8_t* ad, uint8_t* data, size_t n, uint8_t* tag) {
    aead.seal(nonce, ad, 56, data, n, tag);
  }
  bool open(const uint8_t* nonce, const uint8_t* ad, uint8_t* data, size_t n, uint8_t* tag) {
    return aead.open(nonce, ad, 56, data, data, n, tag);
  }
};

void BM_RawEvpSeal(benchmark::State& state) {
  Evp evp;
  std::vector<uint8_t> buf(size_t(state.range(0)) + 16, 0x5A);
  uint8_t nonce[12] = {}, ad[56] = {};
  uint64_t counter = 0;
  for (auto _ : state) {
    // The counter fills bytes 4 to 11 of the 12-byte nonce and the first four stay zero, so each
    // iteration seals under a new nonce. The buffer is not restored: each pass encrypts the
    // previous pass's output.
    std::memcpy(nonce + 4, &counter, 8);
    ++counter;
    evp.seal(nonce, ad, buf.data(), size_t(state.range(0)), buf.data() + state.range(0));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawEvpSeal)->Arg(8108)->Arg(100);

void BM_RawEvpOpen(benchmark::State& state) {
  Evp evp;
  const size_t n = size_t(state.range(0));
  std::vector<uint8_t> sealed(n + 16, 0x5A), buf(n + 16);
  uint8_t nonce[12] = {}, ad[56] = {};
  evp.seal(nonce, ad, sealed.data(), n, sealed.data() + n);
  for (auto _ : state) {
    std::memcpy(buf.data(), sealed.data(), buf.size());
    if (!evp.open(nonce, ad, buf.data(), n, buf.data() + n)) state.SkipWithError("open failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawEvpOpen)->Arg(8108)->Arg(100);

// Runs both sides in turn, so an iteration costs the initiator's and the responder's work
// together. The static keypair is made once outside the timing, and the initiator holds its public
// half before the first message.
void BM_Handshake(benchmark::State& state) {
  auto kp = generate_static_keypair();
  std::vector<uint8_t> psk(32, 7);
  for (auto _ : state) {
    auto init = *NoiseHandshake::build_initiator(psk, kp.public_key, {});
    auto resp = *NoiseHandshake::build_responder(psk, kp.private_key.span(), {});
    // Each message must be read by the other side before the next is written, and both sides
    // finish only after the second.
    auto m1 = *init.write_message({});
    (void)*resp.read_message(m1);
    auto m2 = *resp.write_message({});
    (void)*init.read_message(m2);
    auto a = init.finish();
    auto b = resp.finish();
    benchmark::DoNotOptimize(a->session_id + b->session_id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake);

std::shared_ptr<PacketPool> g_pool;

void BM_PoolAcquireRelease(benchmark::State& state) {
  // Only thread 0 builds the shared pool. The others can use it without a lock because the
  // benchmark library holds every thread at the start of the timed loop until all have arrived.
  if (state.thread_index() == 0)
    g_pool = PacketPool::make(64, random_key(), 1, std::make_shared<std::atomic<uint64_t>>(0));
  for (auto _ : state) {
    auto b = g_pool->acquire();
    benchmark::DoNotOptimize(&b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolAcquireRelease)->Threads(1)->Threads(8)->UseRealTime();

void BM_RouterEnqueueDequeue(benchmark::State& state) {
  auto router = *Router::make(4, 4096);
  const int streams = int(state.range(0));
  // Open streams hold their queues (as the node's streams do), so sweeps keep them.
  std::vector<std::shared_ptr<StreamQueue>> held;
  for (int s = 0; s < streams; ++s) held.push_back(router->open_stream(uint64_t(s), uint8_t(1 + s % 3)));
  auto ep = PeerEndpoint::direct(SocketAddr::v4({127, 0, 0, 1}, 9));
  auto bytes = SharedBytes::copy_of(std::vector<uint8_t>(100, 1));
  uint64_t i = 0;
  for (auto _ : state) {
    // Stays empty for an argument of 0, so items go in without a stream; with 8 streams, i = 9
    // goes to stream 1. A dequeue follows each enqueue, so no backlog builds.
    std::optional<uint64_t> stream;
    if (streams > 0) stream = i % uint64_t(streams);
    ++i;
    router->enqueue(OutboundItem{ep, bytes, stream});
    benchmark::DoNotOptimize(router->dequeue());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterEnqueueDequeue)->Arg(0)->Arg(8)->Arg(64);

// Under load: bursts of 256 items spread over the streams, then drained.
void BM_RouterBurst(benchmark::State& state) {
  auto router = *Router::make(4, 4096);
  const int streams = int(state.range(0));
  std::vector<std::shared_ptr<StreamQueue>> held;
  for (int s = 0; s < streams; ++s) held.push_back(router->open_stream(uint64_t(s), uint8_t(1 + s % 3)));
  auto ep = PeerEndpoint::direct(SocketAddr::v4({127, 0, 0, 1}, 9));
  auto bytes = SharedBytes::copy_of(std::vector<uint8_t>(100, 1));
  for (auto _ : state) {
    // With 8 streams each gets 32 items per burst, with 64 only 4. The modulo needs at least one
    // stream, so 0 is not a valid argument here.
    for (int i = 0; i < 256; ++i) router->enqueue(OutboundItem{ep, bytes, uint64_t(i % streams)});
    while (auto item = router->dequeue()) benchmark::DoNotOptimize(item);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_RouterBurst)->Arg(8)->Arg(64);

}  // namespace
