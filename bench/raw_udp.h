// Raw UDP between two sockets of one process: the physical limit the
// encrypted stream paths are measured against. A batch is the datagrams a
// stream makes of a number of events of one size (full packets, the last one
// shorter): header, length-prefixed events, tag.
#pragma once

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "common/random.h"
#include "common/secret.h"
#include "wire/packet_header.h"
#include "raw_aead.h"

namespace orv::bench {

inline constexpr size_t kBatchEvents = 1000;

// Events of one size that share a packet, as the senders pack them.
inline size_t events_per_packet(size_t event_len) {
  return std::max<size_t>(1, wire::kMaxPayloadLen / (event_len + 4));
}

// The datagrams of one batch between two sockets of this process, read by
// another thread into reused buffers: no allocation per datagram. Plain is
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
    len = sizeof from_;
    ::getsockname(tx_, reinterpret_cast<sockaddr*>(&from_), &len);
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
  void send_batched(std::span<const std::vector<uint8_t>> packets, bool gso) const {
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

  // The other way, for a receiver's answers: one datagram from the
  // receiving socket to the sending one.
  void reply(const void* data, size_t len) const {
    ::sendto(rx_, data, len, 0, reinterpret_cast<const sockaddr*>(&from_), sizeof from_);
  }
  // An answer of exactly `len` bytes, if one is waiting.
  bool take_reply(void* data, size_t len) const { return ::recv(tx_, data, len, MSG_DONTWAIT) == ssize_t(len); }
  // Sleeps until an answer is waiting or `timeout_ms` passed; whether one is.
  bool wait_reply(int timeout_ms) const {
    pollfd p{tx_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }

  // Calls `each(bytes)` per datagram received until `stop`, and `after_read()`
  // once after each read that took any.
  template <class F, class G = void (*)()>
  void receive(RawMode mode, const std::atomic<bool>& stop, F&& each, G&& after_read = [] {}) const {
    const bool gro = mode == RawMode::Gso || mode == RawMode::CryptoCopy ? gro_ : false;
    const size_t slot = gro ? 65536 : 8192, slots = mode == RawMode::Plain ? 1 : (gro ? 4 : 32);
    std::vector<uint8_t> block(slot * slots);
    std::vector<mmsghdr> msgs(slots);
    std::vector<iovec> iov(slots);
    std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> ctrl(slots);
    while (!stop.load(std::memory_order_relaxed)) {
      if (mode == RawMode::Plain) {
        const ssize_t n = ::recv(rx_, block.data(), slot, 0);
        if (n >= 0) {
          each(std::span<uint8_t>(block.data(), size_t(n)));
          after_read();
        }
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
      if (got > 0) after_read();
    }
  }

 private:
  int tx_ = -1, rx_ = -1;
  sockaddr_in to_{}, from_{};
  bool gso_ = false, gro_ = false;
};

// The sizes of the datagrams one batch of `batch_events` events of `len`
// bytes takes: header, length-prefixed events, tag.
inline std::vector<size_t> batch_datagram_sizes(size_t len, size_t batch_events) {
  const size_t per = events_per_packet(len);
  std::vector<size_t> out;
  for (size_t left = batch_events; left > 0;) {
    const size_t n = std::min(per, left);
    out.push_back(wire::kHeaderLen + n * (len + 4) + wire::kTagLen);
    left -= n;
  }
  return out;
}

// Items and bytes are events received; at most four batches are in flight.
inline void run_raw_udp(benchmark::State& state, RawMode mode, size_t batch_events = kBatchEvents) {
  using Clock = std::chrono::steady_clock;
  const size_t len = size_t(state.range(0));
  const size_t per = events_per_packet(len);
  const bool crypto = mode == RawMode::CryptoCopy;
  RawUdpPair pair(mode == RawMode::Gso || crypto);
  const std::vector<size_t> sizes = batch_datagram_sizes(len, batch_events);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t n : sizes) packets.emplace_back(n, 0x5A);
  SecretKey32 key;
  random::fill(key.span());
  RawChaChaPoly seal_ctx(key.data()), open_ctx(key.data());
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
        uint8_t* body = d.data() + wire::kHeaderLen;
        if (!open_ctx.open(nonce.data(), d.data(), 56, body, body, payload, d.data() + d.size() - 16)) return;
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
        seal_ctx.seal(nonce.data(), p.data(), 56, p.data() + wire::kHeaderLen, payload, p.data() + p.size() - 16);
      }
    }
    if (mode == RawMode::Plain)
      pair.send_each(packets);
    else
      pair.send_batched(packets, mode != RawMode::Mmsg && pair.gso());
    sent += batch_events;
    const auto give_up = Clock::now() + std::chrono::seconds(1);
    while (got.load() + 4 * batch_events < sent && Clock::now() < give_up) std::this_thread::yield();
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

// How long the concurrent-flow cases send, on each side alike.
inline constexpr std::chrono::milliseconds kFlowsRun{1000};

// `flows` independent flows of plain UDP (sendmmsg/recvmmsg), each its own
// pair of sockets with a sender thread and a reader thread, sending batches
// of `batch_events` events of `len` bytes with at most four batches in
// flight, for `run`. The time runs until the last datagram sent arrived (or
// two seconds more passed); items and bytes are events received.
inline void run_raw_udp_flows(benchmark::State& state, size_t flows, size_t len, size_t batch_events,
                              std::chrono::milliseconds run = kFlowsRun) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::unique_ptr<RawUdpPair>> pairs;
  for (size_t i = 0; i < flows; ++i) pairs.push_back(std::make_unique<RawUdpPair>(false));
  std::vector<std::vector<uint8_t>> packets;
  for (size_t n : batch_datagram_sizes(len, batch_events)) packets.emplace_back(n, 0x5A);
  uint64_t total_got = 0, total_sent = 0;
  for (auto _ : state) {
    std::vector<std::atomic<uint64_t>> got(flows), sent(flows);
    std::atomic<bool> stop_sending{false}, stop_reading{false};
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (size_t f = 0; f < flows; ++f) {
      threads.emplace_back([&, f] {
        pairs[f]->receive(RawMode::Mmsg, stop_reading, [&](std::span<uint8_t> d) {
          if (d.size() < wire::kHeaderLen + wire::kTagLen) return;
          got[f].fetch_add((d.size() - wire::kHeaderLen - wire::kTagLen) / (len + 4), std::memory_order_relaxed);
        });
      });
      threads.emplace_back([&, f] {
        while (!stop_sending.load(std::memory_order_relaxed)) {
          pairs[f]->send_batched(packets, false);
          const uint64_t now_sent = sent[f].fetch_add(batch_events) + batch_events;
          const auto give_up = Clock::now() + std::chrono::seconds(1);
          while (got[f].load() + 4 * batch_events < now_sent && Clock::now() < give_up) std::this_thread::yield();
        }
      });
    }
    std::this_thread::sleep_for(run);
    stop_sending = true;
    for (size_t i = 1; i < threads.size(); i += 2) threads[i].join();
    uint64_t s = 0;
    for (auto& x : sent) s += x.load();
    auto received = [&] {
      uint64_t g = 0;
      for (auto& x : got) g += x.load();
      return g;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (received() < s && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    stop_reading = true;
    for (size_t i = 0; i < threads.size(); i += 2) threads[i].join();
    total_got += std::min(received(), s);
    total_sent += s;
  }
  state.SetItemsProcessed(int64_t(total_got));
  state.SetBytesProcessed(int64_t(total_got * len));
  state.counters["lost"] = double(total_sent - total_got);
}

}  // namespace orv::bench
