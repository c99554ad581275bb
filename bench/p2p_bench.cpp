// Point-to-point adapter over loopback: events per second from one adapter's
// on_batch to the other's poll for 64-byte and 1 KiB events, and the
// ingest-to-poll latency of two buses; beside raw UDP moving datagrams of the
// same sizes between two sockets in the same run (one system call per
// datagram, batched calls, GSO/GRO, and GSO/GRO with the crypto and copies).
// The receive queue is also timed alone, without sockets or crypto.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus/event_bus.h"
#include "common/crypto.h"
#include "common/random.h"
#include "p2p/orv_adapter.h"
#include "p2p/receive_queues.h"
#include "p2p/test_support.h"
#include "wire/packet_header.h"

namespace {
using namespace orv;
using namespace orv::p2p;
using namespace orv::p2p::testing;
using Clock = std::chrono::steady_clock;

constexpr size_t kBatchEvents = 1000;

// Events of one size that share a packet, as the adapter packs them.
size_t events_per_packet(size_t event_len) { return std::max<size_t>(1, wire::kMaxPayloadLen / (event_len + 4)); }

// Slow timers: no heartbeat or session end falls inside a run.
PairConfigs bench_pair_configs() {
  PairConfigs cfg = pair_configs();
  for (auto* c : {&cfg.initiator, &cfg.responder}) {
    c->heartbeat_interval = std::chrono::seconds(1);
    c->session_timeout = std::chrono::seconds(30);
  }
  return cfg;
}

struct AdapterPair {
  std::shared_ptr<OrvAdapter> a, b;
};

// Two adapters paired over loopback, a fresh pair for each of a few tries: on
// a busy machine a handshake can run out of time, or the responder's port be
// taken between its pick and its bind. Empty once every try failed, with the
// last failure in `why`.
std::optional<AdapterPair> pair_adapters(TestRuntime& rt, std::string& why) {
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; ++i) {
    try {
      PairConfigs cfg = bench_pair_configs();
      AdapterPair p{make_adapter(cfg.initiator), make_adapter(cfg.responder)};
      connect_pair(rt, *p.a, *p.b);
      return p;
    } catch (const std::exception& e) {
      why = "pairing failed " + std::to_string(i + 1) + " times, last: " + e.what();
    }
  }
  return std::nullopt;
}

void BM_P2pLoopback(benchmark::State& state) {
  const size_t len = size_t(state.range(0));
  TestRuntime rt;
  std::string why;
  auto paired = pair_adapters(rt, why);
  if (!paired) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto& a = paired->a;
  auto& b = paired->b;
  std::vector<std::string> evs(kBatchEvents, std::string(len, 'e'));
  auto batch = batch_of(0, evs);
  std::optional<std::string> cursor;
  uint64_t received = 0, sent = 0;
  // Where the caller's time goes: the on_batch calls, the polls, and how
  // many polls a batch takes (more than one in four when the receive side
  // falls behind).
  Clock::duration in_send{}, in_poll{};
  uint64_t polls = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // As a face calls from its own thread: the work happens here, and the
    // runtime is waited on only for a socket that is full.
    if (!send_inline(rt, *a, batch)) state.SkipWithError("send failed");
    in_send += Clock::now() - start;
    sent += kBatchEvents;
    // Keep at most a few batches in flight so the socket buffer never overflows.
    const auto give_up = Clock::now() + std::chrono::seconds(1);
    while (received + 4 * kBatchEvents < sent && Clock::now() < give_up) {
      const auto poll_start = Clock::now();
      auto r = b->poll_shard_inline(0, cursor, 100000);
      in_poll += Clock::now() - poll_start;
      ++polls;
      if (r && r->next_id) cursor = r->next_id;
      if (r) received += r->events.size();
    }
  }
  const double batches = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["on_batch_us"] = std::chrono::duration<double, std::micro>(in_send).count() / batches;
  state.counters["poll_us"] = std::chrono::duration<double, std::micro>(in_poll).count() / batches;
  state.counters["polls"] = double(polls) / batches;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (received < sent && Clock::now() < deadline) {
    auto r = b->poll_shard_inline(0, cursor, 100000);
    if (r && r->next_id) cursor = r->next_id;
    if (r) received += r->events.size();
  }
  state.SetItemsProcessed(int64_t(received));
  state.SetBytesProcessed(int64_t(received * len));
  state.counters["lost"] = double(sent - received);
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}
BENCHMARK(BM_P2pLoopback)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

// The receive queue alone: another thread copies each packet's events into
// slabs and queues them, as the receive task does, and this thread polls
// them all from its last position and drops what it got, as a consumer
// does. Items are events through the queue.
void BM_ReceiveQueueCycle(benchmark::State& state) {
  const size_t len = size_t(state.range(0));
  const size_t per = events_per_packet(len);
  ReceiveQueues q(1 << 20);
  std::vector<uint8_t> plain;
  for (size_t i = 0; i < per; ++i) {
    const uint32_t n = uint32_t(len);
    plain.insert(plain.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
    plain.insert(plain.end(), len, uint8_t('e'));
  }
  std::atomic<uint64_t> wanted{0}, done{0};
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    std::optional<bus::SharedBytesSlab> slab;
    std::vector<bus::SharedBytes> events;
    uint64_t seq = 0;
    for (uint64_t round = 0;; ++round) {
      while (wanted.load(std::memory_order_acquire) == round) {
        if (stop.load(std::memory_order_relaxed)) return;
        std::this_thread::yield();
      }
      for (size_t left = kBatchEvents; left > 0;) {
        const size_t n = std::min(per, left);
        if (!slab || !slab->has_room(n, plain.size())) slab.emplace(1024, 60 * 1024);
        events.clear();
        for (size_t i = 0; i < n; ++i) events.push_back(slab->add(std::span<const uint8_t>(plain).subspan(i * (len + 4) + 4, len)));
        q.push(0, seq++, events);
        left -= n;
      }
      done.store(round + 1, std::memory_order_release);
    }
  });
  std::optional<std::string> cursor;
  uint64_t received = 0, round = 0;
  for (auto _ : state) {
    wanted.store(++round, std::memory_order_release);
    while (done.load(std::memory_order_acquire) != round) std::this_thread::yield();
    auto r = q.poll(0, cursor, 100000);
    received += r.events.size();
    if (r.next_id) cursor = r.next_id;
  }
  stop = true;
  receiver.join();
  state.SetItemsProcessed(int64_t(received));
}
BENCHMARK(BM_ReceiveQueueCycle)->Arg(64)->Arg(1024)->UseRealTime();

// A consumer's side of the receive queue alone: each iteration queues one
// batch's packets (untimed) and polls them all from the last position, then
// drops what it got, on this one thread. Items are events polled.
void BM_ReceiveQueuePoll(benchmark::State& state) {
  const size_t len = size_t(state.range(0));
  const size_t per = events_per_packet(len);
  ReceiveQueues q(1 << 20);
  const std::vector<uint8_t> event(len, uint8_t('e'));
  std::vector<bus::SharedBytes> events;
  std::optional<std::string> cursor;
  uint64_t received = 0, seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t left = kBatchEvents; left > 0;) {
      const size_t n = std::min(per, left);
      bus::SharedBytesSlab slab(n, n * len);
      events.clear();
      for (size_t i = 0; i < n; ++i) events.push_back(slab.add(event));
      q.push(0, seq++, events);
      left -= n;
    }
    state.ResumeTiming();
    auto r = q.poll(0, cursor, 100000);
    received += r.events.size();
    if (r.next_id) cursor = r.next_id;
  }
  state.SetItemsProcessed(int64_t(received));
}
BENCHMARK(BM_ReceiveQueuePoll)->Arg(64)->Arg(1024);

// Raw UDP between two sockets of this process, carrying the datagrams the
// adapter would make of one batch (full packets, the last one shorter), read
// by another thread into reused buffers: no allocation per datagram. Plain is
// one system call per datagram each way; Mmsg batches them (sendmmsg,
// recvmmsg); Gso sends runs of equal datagrams as one buffer and reads them
// coalesced (UDP GSO/GRO, falling back to Mmsg where the kernel has neither);
// CryptoCopy is Gso plus the work any encrypted transport must do: copy the
// events into the packet, seal it, open it and copy each event out.
enum class RawMode { Plain, Mmsg, Gso, CryptoCopy };

class RawUdpPair {
 public:
  explicit RawUdpPair(bool offload) {
    for (int* fd : {&tx_, &rx_}) {
      *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      const int bytes = 64 << 20;  // as large as the adapter asks for
      ::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
      ::setsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    socklen_t len = sizeof to_;
    ::getsockname(rx_, reinterpret_cast<sockaddr*>(&to_), &len);
    timeval tv{0, 20'000};
    ::setsockopt(rx_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (offload) {
      int seg = 0;
      socklen_t seg_len = sizeof seg;
      gso_ = ::getsockopt(tx_, SOL_UDP, UDP_SEGMENT, &seg, &seg_len) == 0;
      const int on = 1;
      gro_ = ::setsockopt(rx_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    }
  }
  ~RawUdpPair() {
    ::close(tx_);
    ::close(rx_);
  }
  bool gso() const { return gso_; }

  // One datagram per call.
  void send_each(const std::vector<std::vector<uint8_t>>& packets) const {
    for (const auto& p : packets)
      ::sendto(tx_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  // All in one sendmmsg per 64 messages; with `gso`, each message a run of
  // equal datagrams (the last may be shorter) up to 64 KiB.
  void send_batched(const std::vector<std::vector<uint8_t>>& packets, bool gso) const {
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iov(packets.size());
    std::vector<std::array<char, CMSG_SPACE(sizeof(uint16_t))>> ctrl(packets.size());
    msgs.reserve(packets.size());
    for (size_t i = 0; i < packets.size();) {
      size_t n = 1, bytes = packets[i].size();
      while (gso && i + n < packets.size() && n < 64 && packets[i + n].size() <= packets[i].size() &&
             bytes + packets[i + n].size() <= 65507) {
        bytes += packets[i + n].size();
        if (packets[i + n++].size() < packets[i].size()) break;
      }
      for (size_t k = 0; k < n; ++k) iov[i + k] = {const_cast<uint8_t*>(packets[i + k].data()), packets[i + k].size()};
      mmsghdr m{};
      m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to_);
      m.msg_hdr.msg_namelen = sizeof to_;
      m.msg_hdr.msg_iov = &iov[i];
      m.msg_hdr.msg_iovlen = n;
      if (n > 1) {
        m.msg_hdr.msg_control = ctrl[msgs.size()].data();
        m.msg_hdr.msg_controllen = ctrl[msgs.size()].size();
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t seg = uint16_t(packets[i].size());
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
      msgs.push_back(m);
      i += n;
    }
    for (size_t done = 0; done < msgs.size();) {
      const int r = ::sendmmsg(tx_, msgs.data() + done, unsigned(std::min<size_t>(64, msgs.size() - done)), 0);
      if (r <= 0) break;
      done += size_t(r);
    }
  }

  // Calls `each(bytes)` per datagram received until `stop`.
  template <class F>
  void receive(RawMode mode, const std::atomic<bool>& stop, F&& each) const {
    const bool gro = mode == RawMode::Gso || mode == RawMode::CryptoCopy ? gro_ : false;
    const size_t slot = gro ? 65536 : 8192, slots = mode == RawMode::Plain ? 1 : (gro ? 4 : 32);
    std::vector<uint8_t> block(slot * slots);
    std::vector<mmsghdr> msgs(slots);
    std::vector<iovec> iov(slots);
    std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> ctrl(slots);
    while (!stop.load(std::memory_order_relaxed)) {
      if (mode == RawMode::Plain) {
        const ssize_t n = ::recv(rx_, block.data(), slot, 0);
        if (n >= 0) each(std::span<uint8_t>(block.data(), size_t(n)));
        continue;
      }
      for (size_t i = 0; i < slots; ++i) {
        iov[i] = {block.data() + i * slot, slot};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctrl[i].data();
        msgs[i].msg_hdr.msg_controllen = ctrl[i].size();
      }
      const int got = ::recvmmsg(rx_, msgs.data(), unsigned(slots), MSG_WAITFORONE, nullptr);
      for (int i = 0; i < got; ++i) {
        size_t seg = msgs[i].msg_len;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c))
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int v = 0;
            std::memcpy(&v, CMSG_DATA(c), sizeof v);
            seg = size_t(v);
          }
        uint8_t* base = block.data() + size_t(i) * slot;
        for (size_t pos = 0; pos < msgs[i].msg_len; pos += seg)
          each(std::span<uint8_t>(base + pos, std::min<size_t>(seg, msgs[i].msg_len - pos)));
      }
    }
  }

 private:
  int tx_ = -1, rx_ = -1;
  sockaddr_in to_{};
  bool gso_ = false, gro_ = false;
};

// The sizes of the datagrams one batch of `kBatchEvents` events of `len`
// bytes takes: header, length-prefixed events, tag.
std::vector<size_t> batch_datagram_sizes(size_t len) {
  const size_t per = events_per_packet(len);
  std::vector<size_t> out;
  for (size_t left = kBatchEvents; left > 0;) {
    const size_t n = std::min(per, left);
    out.push_back(wire::kHeaderLen + n * (len + 4) + wire::kTagLen);
    left -= n;
  }
  return out;
}

void run_raw_udp(benchmark::State& state, RawMode mode) {
  const size_t len = size_t(state.range(0));
  const size_t per = events_per_packet(len);
  const bool crypto = mode == RawMode::CryptoCopy;
  RawUdpPair pair(mode == RawMode::Gso || crypto);
  const std::vector<size_t> sizes = batch_datagram_sizes(len);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t n : sizes) packets.emplace_back(n, 0x5A);
  SecretKey32 key;
  random::fill(key.span());
  crypto::ChaChaPoly seal_ctx(key), open_ctx(key);
  const std::vector<uint8_t> event(len, 'e');
  std::vector<uint8_t> sink(len);

  std::atomic<uint64_t> got{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    uint64_t counter_seen = 0;
    pair.receive(mode, stop, [&](std::span<uint8_t> d) {
      if (d.size() < wire::kHeaderLen + wire::kTagLen) return;
      const size_t payload = d.size() - wire::kHeaderLen - wire::kTagLen;
      if (crypto) {
        std::array<uint8_t, 12> nonce{};
        std::memcpy(nonce.data() + 4, d.data() + 16, 8);
        if (!open_ctx.open_in_place(nonce, d.first(56), d.subspan(wire::kHeaderLen, payload),
                                    std::span<const uint8_t, 16>(d.data() + d.size() - 16, 16)))
          return;
        for (size_t pos = wire::kHeaderLen; pos + 4 <= wire::kHeaderLen + payload;) {
          uint32_t n;
          std::memcpy(&n, d.data() + pos, 4);
          std::memcpy(sink.data(), d.data() + pos + 4, std::min<size_t>(n, sink.size()));
          pos += 4 + n;
        }
        ++counter_seen;
      }
      got.fetch_add(payload / (len + 4), std::memory_order_relaxed);
    });
    benchmark::DoNotOptimize(counter_seen);
  });
  uint64_t sent = 0, counter = 0;
  for (auto _ : state) {
    if (crypto) {
      for (auto& p : packets) {
        const size_t payload = p.size() - wire::kHeaderLen - wire::kTagLen;
        for (size_t pos = wire::kHeaderLen; pos < wire::kHeaderLen + payload; pos += 4 + len) {
          const uint32_t n = uint32_t(len);
          std::memcpy(p.data() + pos, &n, 4);
          std::memcpy(p.data() + pos + 4, event.data(), len);
        }
        std::array<uint8_t, 12> nonce{};
        ++counter;
        std::memcpy(p.data() + 16, &counter, 8);
        std::memcpy(nonce.data() + 4, &counter, 8);
        seal_ctx.seal_in_place(nonce, std::span<const uint8_t>(p.data(), 56),
                               std::span<uint8_t>(p.data() + wire::kHeaderLen, payload),
                               std::span<uint8_t, 16>(p.data() + p.size() - 16, 16));
      }
    }
    if (mode == RawMode::Plain)
      pair.send_each(packets);
    else
      pair.send_batched(packets, mode != RawMode::Mmsg && pair.gso());
    sent += kBatchEvents;
    const auto give_up = Clock::now() + std::chrono::seconds(1);
    while (got.load() + 4 * kBatchEvents < sent && Clock::now() < give_up) std::this_thread::yield();
  }
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (got.load() < sent && Clock::now() < deadline) std::this_thread::yield();
  stop = true;
  reader.join();
  const uint64_t events = std::min<uint64_t>(got.load(), sent);
  state.SetItemsProcessed(int64_t(events));
  state.SetBytesProcessed(int64_t(events * len));
  state.counters["lost"] = double(sent - events);
  (void)per;
}

void BM_PlainUdpLoopback(benchmark::State& state) { run_raw_udp(state, RawMode::Plain); }
void BM_PlainUdpMmsgLoopback(benchmark::State& state) { run_raw_udp(state, RawMode::Mmsg); }
void BM_PlainUdpGsoLoopback(benchmark::State& state) { run_raw_udp(state, RawMode::Gso); }
void BM_CryptoCopyUdpLoopback(benchmark::State& state) { run_raw_udp(state, RawMode::CryptoCopy); }
BENCHMARK(BM_PlainUdpLoopback)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainUdpMmsgLoopback)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainUdpGsoLoopback)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptoCopyUdpLoopback)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

bus::EventBusConfig bus_config(const OrvAdapterConfig& adapter) {
  auto b = bus::EventBusConfig::set_adapter(bus::EventBusConfigBuilder{}.num_shards(1).ring_buffer_capacity(1 << 14),
                                            orv_adapter_config(adapter));
  return *bus::EventBusConfig::resolve_defaults(b);
}

// One event at a time: ingest on bus A, poll bus B until it shows up.
// Two buses over paired adapters, a fresh pair for each of a few tries (as
// pair_adapters). Empty once every try failed, with the last failure in `why`.
std::optional<std::pair<std::shared_ptr<bus::EventBus>, std::shared_ptr<bus::EventBus>>> pair_buses(TestRuntime& rt,
                                                                                                   std::string& why) {
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; ++i) {
    PairConfigs cfg = bench_pair_configs();
    std::optional<bus::AdapterResult<std::shared_ptr<bus::EventBus>>> b;
    // The responder first: its init waits for the initiator's handshake.
    std::thread t([&] { b = rt.block_on(bus::EventBus::create(bus_config(cfg.responder))); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto a = rt.block_on(bus::EventBus::create(bus_config(cfg.initiator)));
    t.join();
    if (a && *b) return std::make_pair(std::move(*a), std::move(**b));
    why = "pairing failed " + std::to_string(i + 1) + " times, last: " +
          (a ? "responder: " + b->error().to_string() : "initiator: " + a.error().to_string());
    if (a) (void)rt.block_on((*a)->shutdown());
    if (*b) (void)rt.block_on((**b)->shutdown());
  }
  return std::nullopt;
}

void BM_P2pIngestToPollLatency(benchmark::State& state) {
  TestRuntime rt;
  std::string why;
  auto paired = pair_buses(rt, why);
  if (!paired) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto& [a, b] = *paired;
  std::optional<std::string> cursor;
  std::vector<double> micros;
  const std::string ev(64, 'l');
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!a->ingest_raw(bus::RawEvent::from_bytes(ev))) {
      state.SkipWithError("ingest refused");
      break;
    }
    // A datagram lost on a busy machine never shows up: the run ends with
    // that said instead of polling for ever.
    const auto give_up = start + std::chrono::seconds(5);
    bool seen = false;
    while (!seen && Clock::now() < give_up) {
      bus::PollRequest req;
      req.cursor = cursor;
      // As the faces poll: on this thread when the adapter reads inline.
      auto page = b->polls_inline() ? b->poll_inline(std::move(req)) : rt.block_on(b->poll(std::move(req)));
      if (page && !page->events.empty()) seen = true;
      if (page) cursor = page->next_id;
    }
    if (!seen) {
      state.SkipWithError("event not seen within 5 s");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}
BENCHMARK(BM_P2pIngestToPollLatency)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Plain UDP echo of a 64-byte event's packet: half the round trip.
void BM_PlainUdpEchoLatency(benchmark::State& state) {
  UdpSocket client, server;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      if (auto d = server.recv(std::chrono::milliseconds(20))) server.send_to(d->first, d->second);
    }
  });
  std::vector<uint8_t> bytes(68 + 68 + 16, 0x11);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    client.send_to(bytes, server.addr());
    while (!client.recv(std::chrono::milliseconds(100))) {
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 2);
  }
  stop = true;
  echo.join();
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_PlainUdpEchoLatency)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
