// Streams between two started nodes on loopback, each beside what a user
// would pick instead, in the same run.
//
// Throughput: batches of 64-byte or 1 KiB events that fill 32 packets, sent
// one call after another from a task with the blocking send's retries, on a
// stream with the default 64 KiB window (whose reliable form takes calls of
// up to 128 packets) or a larger one, reliable or
// fire-and-forget, straight from node to node, and reliable through a relay
// that loses 5% of the data packets or none (the relay's own hop, which the
// lossy case pays besides the loss); a thread drains the receiver's inbox as
// they arrive. Beside them: plain UDP moving the same datagrams between two
// sockets (one sendto per datagram; sendmmsg/recvmmsg; GSO/GRO; GSO/GRO with
// the seal, open and copies any encrypted transport does; and with a reliable
// stream's window and acknowledgements, the most the window lets one stream
// move here).
// Scaling: 1, 4 and 16 reliable streams at once between the two nodes, beside
// as many plain UDP flows (without a window, and with one), each side sending
// for the same time.
// Inbox: events taken from an inbox one at a time, and from the node's shard
// queue in pages (the bus path), both filled by the receive path on the
// calling thread, beside a plain locked queue holding the same events.
// Memory: what the heap holds for one idle started node, and per open stream
// (both ends) with 1,000 streams open.
// Idle: the CPU a started node with no traffic costs its process per second
// of wall time, beside the same process with only the runtime running.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "mesh/stream/stream_types.h"
#include "mesh/test_support.h"
#include "node_pair.h"
#include "process_cpu.h"
#include "raw_udp.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
using namespace orv;
using namespace orv::mesh;
using namespace orv::mesh::testing;
using orv::bench::events_per_packet;
using orv::bench::RawMode;
using orv::bench::RawUdpPair;
using orv::bench::run_raw_udp;
using orv::bench::NodePair;
using Clock = std::chrono::steady_clock;

constexpr size_t kCallPackets = 32;
constexpr size_t kCallsPerIteration = 8;
size_t call_events(size_t len) { return kCallPackets * events_per_packet(len); }

// Items and bytes are events delivered to the receiver's inbox.
void stream_between_nodes(benchmark::State& state, bool reliable, uint32_t loss, bool relay = false) {
  const size_t len = size_t(state.range(0));
  const size_t per_call = call_events(len);
  NodePair link(loss, relay || loss != 0);
  const uint64_t stream_id = 100;
  auto inbox = link.listener->streams().open_stream_inbox(stream_id, 1 << 20);
  StreamOpenConfig options;
  options.reliable = reliable;
  if (state.range(1) != 0) options.window_bytes = uint32_t(state.range(1)) << 10;
  auto s = link.dialer->streams().open_stream(link.listener->node_id(), stream_id, options);
  if (!s) {
    state.SkipWithError(s.error().to_string().c_str());
    return;
  }
  std::vector<wire::SharedBytes> batch;
  for (size_t i = 0; i < per_call; ++i)
    batch.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>(len, uint8_t(i))));
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (!inbox->recv_timeout(std::chrono::milliseconds(20))) continue;
      uint64_t n = 1;
      while (inbox->try_recv()) ++n;
      received.fetch_add(n, std::memory_order_relaxed);
    }
  });
  uint64_t sent = 0;
  // As an asynchronous caller sends: one call after another on a task, the
  // stream's window (not the caller) bounding what is in flight.
  auto calls = [](MeshNode& a, MeshStream s, const std::vector<wire::SharedBytes>& batch) -> asio::awaitable<StreamResult> {
    for (size_t i = 0; i < kCallsPerIteration; ++i) {
      auto r = co_await a.streams().send_with_retry(s, batch, 4096);
      if (!r) co_return r;
    }
    co_return StreamResult{};
  };
  double cpu_ns = 0;
  for (auto _ : state) {
    const double cpu0 = orv::bench::process_cpu_ns();
    auto r = link.rt.block_on(calls(*link.dialer, *s, batch));
    cpu_ns += orv::bench::process_cpu_ns() - cpu0;
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    sent += per_call * kCallsPerIteration;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (received.load() < sent && Clock::now() < deadline) std::this_thread::yield();
  stop = true;
  drain.join();
  const uint64_t got = std::min(received.load(), sent);
  state.SetItemsProcessed(int64_t(got));
  state.SetBytesProcessed(int64_t(got * len));
  state.counters["lost"] = double(sent - got);
  // Both nodes' CPU (the whole process) while the calls ran, per event sent.
  state.counters["cpu_ns_per_event"] = cpu_ns / double(std::max<uint64_t>(sent, 1));
  state.counters["retransmitted"] = double(link.dialer->streams().stream_counters().retransmitted_packets.load());
  state.counters["grants"] = double(link.listener->streams().stream_counters().grant_packets.load());
  state.counters["nacks"] = double(link.listener->streams().stream_counters().loss_report_packets.load());
  if (auto st = link.dialer->streams().stream_stats(link.listener->node_id(), stream_id)) {
    state.counters["backpressure"] = double(st->backpressure_events);
    state.counters["txseq"] = double(st->tx_seq);
  }
}

void BM_MeshStreamReliable(benchmark::State& state) { stream_between_nodes(state, true, 0); }
void BM_MeshStreamFireAndForget(benchmark::State& state) { stream_between_nodes(state, false, 0); }
void BM_MeshStreamReliableLossy5(benchmark::State& state) { stream_between_nodes(state, true, 5); }
void BM_MeshStreamReliableRelayed(benchmark::State& state) { stream_between_nodes(state, true, 0, true); }
// Args: event bytes, window in KiB (0: the default).
BENCHMARK(BM_MeshStreamReliable)->Args({64, 0})->Args({1024, 0})->Args({1024, 256})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshStreamFireAndForget)->Args({64, 0})->Args({1024, 0})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshStreamReliableLossy5)->Args({1024, 0})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshStreamReliableRelayed)->Args({1024, 0})->UseRealTime()->Unit(benchmark::kMillisecond);

// `n` reliable streams from one node to the other at once, each with the
// default window, its own sending task (one call after another, as above)
// and its own thread draining its inbox, for the same time the UDP flows
// below send. The time runs until the last event sent arrived (or two
// seconds more passed); items and bytes are events delivered. The process's
// CPU time over the same span, per event delivered, is a figure a loaded
// machine moves less than the throughput.
void BM_MeshStreamsConcurrent(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const size_t len = size_t(state.range(1));
  const size_t per_call = call_events(len);
  NodePair link(0);
  std::vector<std::unique_ptr<StreamInbox>> inboxes;
  std::vector<MeshStream> streams;
  StreamOpenConfig options;
  options.reliable = true;
  for (size_t i = 0; i < n; ++i) {
    inboxes.push_back(link.listener->streams().open_stream_inbox(200 + i, 1 << 20));
    auto s = link.dialer->streams().open_stream(link.listener->node_id(), 200 + i, options);
    if (!s) {
      state.SkipWithError(s.error().to_string().c_str());
      return;
    }
    streams.push_back(*s);
  }
  std::vector<wire::SharedBytes> batch;
  for (size_t i = 0; i < per_call; ++i)
    batch.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>(len, uint8_t(i))));
  auto sender = [](MeshNode& a, MeshStream s, const std::vector<wire::SharedBytes>& batch, const std::atomic<bool>& stop,
                   std::atomic<uint64_t>& sent) -> asio::awaitable<StreamResult> {
    while (!stop.load(std::memory_order_relaxed)) {
      auto r = co_await a.streams().send_with_retry(s, batch, 4096);
      if (!r) co_return r;
      sent.fetch_add(batch.size(), std::memory_order_relaxed);
    }
    co_return StreamResult{};
  };
  uint64_t total_got = 0, total_sent = 0;
  double cpu_ns = 0;
  for (auto _ : state) {
    std::atomic<uint64_t> received{0}, sent{0};
    std::atomic<bool> stop_sending{false}, stop_draining{false};
    std::vector<std::thread> drains;
    for (auto& inbox : inboxes) {
      drains.emplace_back([&, in = inbox.get()] {
        while (!stop_draining.load(std::memory_order_relaxed)) {
          if (!in->recv_timeout(std::chrono::milliseconds(20))) continue;
          uint64_t got = 1;
          while (in->try_recv()) ++got;
          received.fetch_add(got, std::memory_order_relaxed);
        }
      });
    }
    const auto t0 = Clock::now();
    const double cpu0 = orv::bench::process_cpu_ns();
    std::vector<std::future<StreamResult>> senders;
    for (auto& s : streams) senders.push_back(link.rt.spawn(sender(*link.dialer, s, batch, stop_sending, sent)));
    std::this_thread::sleep_for(orv::bench::kFlowsRun);
    stop_sending = true;
    std::optional<std::string> failed;
    for (auto& f : senders) {
      auto r = f.get();
      if (!r && !failed) failed = r.error().text();
    }
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (received.load() < sent.load() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    cpu_ns += orv::bench::process_cpu_ns() - cpu0;
    stop_draining = true;
    for (auto& d : drains) d.join();
    total_got += std::min(received.load(), sent.load());
    total_sent += sent.load();
    if (failed) {
      state.SkipWithError(failed->c_str());
      break;
    }
  }
  state.SetItemsProcessed(int64_t(total_got));
  state.SetBytesProcessed(int64_t(total_got * len));
  state.counters["lost"] = double(total_sent - total_got);
  state.counters["cpu_ns_per_event"] = cpu_ns / double(std::max<uint64_t>(total_got, 1));
  state.counters["retransmitted"] = double(link.dialer->streams().stream_counters().retransmitted_packets.load());
  state.counters["nacks"] = double(link.listener->streams().stream_counters().loss_report_packets.load());
  // Packets the receiver turned away (duplicates, and what lay past a full
  // reorder buffer): each was sent again or was itself a copy.
  state.counters["refused"] = double(link.listener->counters().stream_gate_rejects.load());
}
// Args: streams, event bytes.
BENCHMARK(BM_MeshStreamsConcurrent)->Args({1, 1024})->Args({4, 1024})->Args({16, 1024})->Args({1, 64})->Args({4, 64})->Args({16, 64})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same number of plain UDP flows (sendmmsg/recvmmsg), measured alike.
void BM_PlainUdpFlows(benchmark::State& state) {
  orv::bench::run_raw_udp_flows(state, size_t(state.range(0)), size_t(state.range(1)), call_events(size_t(state.range(1))));
}
BENCHMARK(BM_PlainUdpFlows)->Args({1, 1024})->Args({4, 1024})->Args({16, 1024})->Args({1, 64})->Args({4, 64})->Args({16, 64})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void raw_udp(benchmark::State& state, RawMode mode) { run_raw_udp(state, mode, call_events(size_t(state.range(0)))); }
void BM_PlainUdpSendto(benchmark::State& state) { raw_udp(state, RawMode::Plain); }
void BM_PlainUdpMmsg(benchmark::State& state) { raw_udp(state, RawMode::Mmsg); }
void BM_PlainUdpGso(benchmark::State& state) { raw_udp(state, RawMode::Gso); }
void BM_CryptoCopyUdp(benchmark::State& state) { raw_udp(state, RawMode::CryptoCopy); }
BENCHMARK(BM_PlainUdpSendto)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainUdpMmsg)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainUdpGso)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptoCopyUdp)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

// Plain UDP with a stream's window: the most one reliable stream can move on
// this machine whatever its own costs. A stream may have no more than its
// window unacknowledged, so where a round trip (two thread wake-ups) takes
// longer than sending a window does, the window alone sets the pace; the
// unwindowed UDP cases above cannot show how much of a stream's gap to them
// is that. The wire shape is a reliable stream's: events of one call packed
// greedily into packets of at most a stream packet's payload, each with its
// 4-byte length, header and tag around them; the default window, each packet
// charged its payload and the per-packet overhead; sendmmsg, with GSO runs
// where the kernel has it, as the node's transport sends. The receiver reads
// with recvmmsg (GRO where the kernel has it) and acknowledges as a node's
// receive batch does: once it has taken in half the window since its last
// acknowledgement, and at the end of every read that took anything. The
// sender sends as soon as credit allows (a user's own windowed sender would
// not hold packets back for a burst) and sleeps in poll for an
// acknowledgement when the window is full. No crypto, no loss handling: a
// window that stays shut for a second is presumed lost and counted so.
class WindowedUdp {
 public:
  static constexpr uint32_t kWindow = wire::DEFAULT_STREAM_WINDOW_BYTES;
  static constexpr uint64_t kAckEvery = kWindow / 2;

  // A flow for `call` events of `len` bytes a call.
  WindowedUdp(size_t len, size_t call) : len_(len), pair_(true) {
    // One call's packets, packed as a stream packs them.
    const std::vector<uint8_t> event(len, 'e');
    for (size_t next = 0; next < call;) {
      size_t end = next, payload = 0;
      for (; end < call; ++end) {
        if (end > next && payload + len + 4 > kStreamPacketPayload) break;
        payload += len + 4;
      }
      std::vector<uint8_t> p(wire::kHeaderLen + payload + wire::kTagLen, 0x5A);
      for (size_t pos = wire::kHeaderLen; pos < wire::kHeaderLen + payload; pos += len + 4) {
        const uint32_t n = uint32_t(len);
        std::memcpy(p.data() + pos, &n, 4);
        std::memcpy(p.data() + pos + 4, event.data(), len);
      }
      packets_.push_back(std::move(p));
      charges_.push_back(uint32_t(payload + kCreditOverhead));
      next = end;
    }
    reader_ = std::thread([this] { receive(); });
  }
  ~WindowedUdp() {
    stop_ = true;
    reader_.join();
  }

  // Sends one call's packets as credit allows; returns once all have left
  // (what is unacknowledged stays in flight into the next call).
  void send_call() {
    for (size_t i = 0; i < packets_.size();) {
      take_acks(false);
      size_t n = 0;
      uint64_t in_flight = charged_ - acked_;
      while (i + n < packets_.size() && n < kMaxRun && in_flight + charges_[i + n] <= kWindow)
        in_flight += charges_[i + n++];
      if (n == 0) {
        take_acks(true);
        continue;
      }
      for (size_t k = i; k < i + n; ++k) {
        ++seq_;
        std::memcpy(packets_[k].data() + 16, &seq_, 8);
        charged_ += charges_[k];
      }
      pair_.send_batched(std::span(packets_).subspan(i, n), pair_.gso());
      i += n;
    }
    sent_events_ += events_of_call();
  }

  // Waits until every event sent arrived or `wait` passed.
  void settle(std::chrono::milliseconds wait) const {
    const auto deadline = Clock::now() + wait;
    while (got_.load() < sent_events_ && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  uint64_t sent() const { return sent_events_; }
  uint64_t delivered() const { return std::min(got_.load(), sent_events_); }
  uint64_t acks() const { return acks_.load(); }
  uint64_t misordered() const { return misordered_.load(); }
  uint64_t stalls() const { return stalls_; }
  // How often and how long the sender slept with a full window.
  uint64_t waits() const { return waits_; }
  double waited_s() const { return std::chrono::duration<double>(waited_).count(); }

 private:
  uint64_t events_of_call() const {
    uint64_t n = 0;
    for (const auto& p : packets_) n += (p.size() - wire::kHeaderLen - wire::kTagLen) / (len_ + 4);
    return n;
  }

  // The acknowledgements that came in; with `wait`, sleeps for one first.
  void take_acks(bool wait) {
    if (wait) {
      const auto t0 = Clock::now();
      const bool ready = pair_.wait_reply(1000);
      ++waits_;
      waited_ += Clock::now() - t0;
      if (!ready) {
        // Shut for a second: what is in flight was lost.
        ++stalls_;
        acked_ = charged_;
        return;
      }
    }
    uint64_t consumed = 0;
    while (pair_.take_reply(&consumed, sizeof consumed)) acked_ = std::max(acked_, consumed);
  }

  static constexpr size_t kMaxRun = 64;

  void ack(uint64_t consumed) {
    pair_.reply(&consumed, sizeof consumed);
    acks_.fetch_add(1, std::memory_order_relaxed);
  }

  void receive() {
    uint64_t consumed = 0, owed = 0, expect = 1;
    pair_.receive(
        RawMode::Gso, stop_,
        [&](std::span<uint8_t> packet) {
          if (packet.size() < wire::kHeaderLen + wire::kTagLen) return;
          uint64_t seq;
          std::memcpy(&seq, packet.data() + 16, 8);
          // Each packet once and in order, or the counts say otherwise.
          if (seq != expect) misordered_.fetch_add(1, std::memory_order_relaxed);
          expect = seq + 1;
          const size_t payload = packet.size() - wire::kHeaderLen - wire::kTagLen;
          got_.fetch_add(payload / (len_ + 4), std::memory_order_relaxed);
          consumed += payload + kCreditOverhead;
          owed += payload + kCreditOverhead;
          if (owed >= kAckEvery) {
            ack(consumed);
            owed = 0;
          }
        },
        [&] {
          if (owed == 0) return;
          ack(consumed);
          owed = 0;
        });
  }

  const size_t len_;
  RawUdpPair pair_;
  std::vector<std::vector<uint8_t>> packets_;
  std::vector<uint32_t> charges_;
  // The sender's side.
  uint64_t seq_ = 0, charged_ = 0, acked_ = 0, sent_events_ = 0, stalls_ = 0, waits_ = 0;
  Clock::duration waited_{};
  // The receiver's side.
  std::atomic<uint64_t> got_{0}, acks_{0}, misordered_{0};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Items and bytes are events the receiver got; as many events a call and
// calls an iteration as the unwindowed plain UDP cases send.
void BM_PlainUdpWindowed(benchmark::State& state) {
  const size_t len = size_t(state.range(0));
  WindowedUdp flow(len, call_events(len));
  const auto t0 = Clock::now();
  for (auto _ : state) flow.send_call();
  const double sending_s = std::chrono::duration<double>(Clock::now() - t0).count();
  flow.settle(std::chrono::seconds(2));
  const uint64_t got = flow.delivered();
  state.SetItemsProcessed(int64_t(got));
  state.SetBytesProcessed(int64_t(got * len));
  state.counters["lost"] = double(flow.sent() - got);
  state.counters["acks"] = double(flow.acks());
  state.counters["misordered"] = double(flow.misordered());
  state.counters["stalls"] = double(flow.stalls());
  // The share of the sending time the window was shut: the part of the
  // time a larger window could give back.
  state.counters["window_waits"] = double(flow.waits());
  state.counters["window_shut_share"] = sending_s > 0 ? flow.waited_s() / sending_s : 0.0;
}
BENCHMARK(BM_PlainUdpWindowed)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

// `flows` such windowed flows at once, each its own pair of sockets with a
// sender thread and a reader thread, measured as the unwindowed flows are:
// each sends for the same time, the time runs until the last event sent
// arrived (or two seconds more passed), items and bytes are events received.
void BM_PlainUdpWindowedMultiFlow(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const size_t len = size_t(state.range(1));
  std::vector<std::unique_ptr<WindowedUdp>> flows;
  for (size_t i = 0; i < n; ++i) flows.push_back(std::make_unique<WindowedUdp>(len, call_events(len)));
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    const auto t0 = Clock::now();
    for (auto& f : flows)
      senders.emplace_back([&stop, flow = f.get()] {
        while (!stop.load(std::memory_order_relaxed)) flow->send_call();
      });
    std::this_thread::sleep_for(orv::bench::kFlowsRun);
    stop = true;
    for (auto& t : senders) t.join();
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (auto& f : flows) f->settle(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::max(Clock::duration::zero(), deadline - Clock::now())));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  uint64_t got = 0, sent = 0, acks = 0, misordered = 0, stalls = 0, waits = 0;
  for (auto& f : flows) {
    waits += f->waits();
    got += f->delivered();
    sent += f->sent();
    acks += f->acks();
    misordered += f->misordered();
    stalls += f->stalls();
  }
  state.SetItemsProcessed(int64_t(got));
  state.SetBytesProcessed(int64_t(got * len));
  state.counters["lost"] = double(sent - got);
  state.counters["acks"] = double(acks);
  state.counters["misordered"] = double(misordered);
  state.counters["stalls"] = double(stalls);
  state.counters["window_waits"] = double(waits);
}
// Args: flows, event bytes.
BENCHMARK(BM_PlainUdpWindowedMultiFlow)->Args({1, 1024})->Args({4, 1024})->Args({16, 1024})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr uint64_t kInboxPackets = 4096;

// The inbox against the shard queue, fed through handle_datagram by a test
// peer that holds the session keys.
void inbox_or_shard(benchmark::State& state, bool inbox_path) {
  TestRuntime rt;
  auto psk = random_psk();
  MeshConfig config = test_config(psk);
  config.session_timeout = std::chrono::seconds(60);
  config.shard_queue_events = 1 << 20;
  config.shard_queue_bytes = size_t(1) << 30;
  auto node = build(rt, config);
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  auto inbox = inbox_path ? node->streams().open_stream_inbox(5, 1 << 20) : nullptr;
  const std::vector<std::vector<uint8_t>> payload{std::vector<uint8_t>(64, 7)};
  const auto from = peer.addr();
  uint64_t taken = 0;
  uint64_t base = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Fresh sequence numbers each round: the stream refuses repeats.
    for (uint64_t i = 0; i < kInboxPackets; ++i) {
      auto p = peer.packet(kStreamData, 5, base + i, payload);
      node->receive().handle_datagram(wire::SharedBytes::copy_of(std::span<const uint8_t>(p)), from);
    }
    base += kInboxPackets;
    state.ResumeTiming();
    if (inbox_path) {
      while (auto item = inbox->try_recv()) {
        benchmark::DoNotOptimize(item);
        ++taken;
      }
    } else {
      for (;;) {
        auto page = node->receive().poll_shard(uint16_t(5 % node->num_shards()), 256);
        if (page.events.empty()) break;
        taken += page.events.size();
      }
    }
  }
  state.SetItemsProcessed(int64_t(taken));
  rt.block_on(node->shutdown());
}

void BM_InboxReceive(benchmark::State& state) { inbox_or_shard(state, true); }
BENCHMARK(BM_InboxReceive)->Iterations(20)->Unit(benchmark::kMicrosecond);
void BM_ShardPoll(benchmark::State& state) { inbox_or_shard(state, false); }
BENCHMARK(BM_ShardPoll)->Iterations(20)->Unit(benchmark::kMicrosecond);

// Baseline: the same events in a deque under a mutex, filled untimed and
// taken one at a time.
void BM_PlainLockedQueuePop(benchmark::State& state) {
  std::mutex mu;
  std::deque<std::pair<uint64_t, wire::SharedBytes>> q;
  const auto event = wire::SharedBytes::copy_of(std::vector<uint8_t>(64, 7));
  uint64_t taken = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (uint64_t i = 0; i < kInboxPackets; ++i) {
      std::lock_guard lock(mu);
      q.emplace_back(i, event);
    }
    state.ResumeTiming();
    for (;;) {
      std::optional<std::pair<uint64_t, wire::SharedBytes>> item;
      {
        std::lock_guard lock(mu);
        if (q.empty()) break;
        item.emplace(std::move(q.front()));
        q.pop_front();
      }
      benchmark::DoNotOptimize(item);
      ++taken;
    }
  }
  state.SetItemsProcessed(int64_t(taken));
}
BENCHMARK(BM_PlainLockedQueuePop)->Iterations(20)->Unit(benchmark::kMicrosecond);

// Bytes the heap holds in use, after giving back what it can.
double heap_in_use() {
  ::malloc_trim(0);
  const struct mallinfo2 m = ::mallinfo2();
  return double(m.uordblks + m.hblkhd);
}

// An idle started node with one peer: what building, pairing and starting
// it added to the heap, with the peer's share counted for both (the two are
// alike).
void BM_NodeMemory(benchmark::State& state) {
  for (auto _ : state) {
    TestRuntime rt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double before = heap_in_use();
    double node_bytes = 0;
    {
      NodePair link(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // start-up work settles
      node_bytes = (heap_in_use() - before) / 2;
    }
    state.counters["node_kb"] = node_bytes / 1024;
  }
}
BENCHMARK(BM_NodeMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// `n` reliable streams opened from a to b, one event sent on each so b
// holds its end too: heap bytes per stream, both ends together.
void BM_OpenStreamsMemory(benchmark::State& state) {
  const uint64_t n = uint64_t(state.range(0));
  for (auto _ : state) {
    NodePair link(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double before = heap_in_use();
    std::vector<MeshStream> streams;
    std::vector<wire::SharedBytes> one{wire::SharedBytes::copy_of(std::vector<uint8_t>(64, 1))};
    StreamOpenConfig options;
    options.reliable = true;
    for (uint64_t i = 0; i < n; ++i) {
      auto s = link.dialer->streams().open_stream(link.listener->node_id(), 1000 + i, options);
      if (!s) {
        state.SkipWithError(s.error().to_string().c_str());
        return;
      }
      streams.push_back(*s);
      (void)link.rt.block_on(link.dialer->streams().send_with_retry(*s, one, 4096));
    }
    // Every event acknowledged: nothing is held for retransmission.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      bool idle = true;
      for (const auto& s : streams) {
        auto st = link.dialer->streams().stream_stats(s.peer_node_id, s.stream_id);
        if (st && st->tx_credit_remaining != st->tx_window) idle = false;
      }
      if (idle) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.counters["stream_bytes"] = (heap_in_use() - before) / double(n);
  }
}
BENCHMARK(BM_OpenStreamsMemory)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void idle_cpu(benchmark::State& state, bool with_node) {
  TestRuntime rt;
  std::shared_ptr<MeshNode> node;
  if (with_node) {
    node = build(rt, test_config(random_psk()));
    node->start(rt.runtime());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // start-up work settles
  double cpu_ns = 0, wall_ns = 0;
  for (auto _ : state) {
    const double cpu0 = orv::bench::process_cpu_ns();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    cpu_ns += orv::bench::process_cpu_ns() - cpu0;
    wall_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wall0)
                          .count());
  }
  state.counters["cpu_ms_per_s"] = cpu_ns / wall_ns * 1e3;
  if (node) rt.block_on(node->shutdown());
}

void BM_IdleStartedNode(benchmark::State& state) { idle_cpu(state, true); }
BENCHMARK(BM_IdleStartedNode)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_IdleProcessBaseline(benchmark::State& state) { idle_cpu(state, false); }
BENCHMARK(BM_IdleProcessBaseline)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
