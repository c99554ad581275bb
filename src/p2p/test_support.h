// Test helpers for the point-to-point adapter: free loopback ports, matched
// configurations for an initiator and a responder, raw UDP sockets and a
// relay that can lose, repeat, reorder and corrupt packets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bus/test_support.h"
#include "common/random.h"
#include "p2p/orv_adapter.h"
#include "wire/noise_handshake.h"

namespace orv::p2p::testing {

using namespace std::chrono_literals;
using bus::testing::eventually;
using bus::testing::TestRuntime;

// A plain blocking UDP socket on 127.0.0.1 with an OS-chosen port.
class UdpSocket {
 public:
  UdpSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The FORCE forms pass the system's cap (net.core.rmem_max, often 208 KiB)
  // where the process may; elsewhere the plain ones take what the cap allows.
  void set_buffers(int bytes) const {
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  SocketAddr addr() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return *SocketAddr::from_sockaddr(ss);
  }
  void send_to(std::span<const uint8_t> bytes, const SocketAddr& to) const {
    sockaddr_storage ss{};
    socklen_t len = to.to_sockaddr(ss);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  // The next datagram within `wait`, with its source.
  std::optional<std::pair<std::vector<uint8_t>, SocketAddr>> recv(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) <= 0) return std::nullopt;
    // Read into a per-thread buffer left uninitialised and copy out only the
    // datagram: zeroing 64 KiB per packet was most of a relay's time under
    // ThreadSanitizer, which shadows every byte written.
    thread_local const std::unique_ptr<uint8_t[]> scratch(new uint8_t[kMaxDatagram]);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_, scratch.get(), kMaxDatagram, 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::nullopt;
    return std::make_pair(std::vector<uint8_t>(scratch.get(), scratch.get() + n), *SocketAddr::from_sockaddr(ss));
  }

 private:
  static constexpr size_t kMaxDatagram = 65536;
  int fd_ = -1;
};

// A loopback address whose port was free a moment ago.
inline SocketAddr free_addr() {
  UdpSocket s;
  return s.addr();
}

struct PairConfigs {
  OrvAdapterConfig initiator;
  OrvAdapterConfig responder;
};

// Matching keys, short timers, the responder on a free port.
inline PairConfigs pair_configs() {
  PairConfigs p;
  SecretKey32 psk;
  random::fill(psk.span());
  auto kp = wire::generate_static_keypair();
  auto& r = p.responder;
  r.role = AdapterRole::Responder;
  r.bind_addr = free_addr();
  r.peer_addr = *SocketAddr::parse("127.0.0.1:9");
  r.psk = psk;
  r.static_keypair = OrvKeypair{kp.private_key, kp.public_key};
  auto& i = p.initiator;
  i.role = AdapterRole::Initiator;
  i.bind_addr = *SocketAddr::parse("127.0.0.1:0");
  i.peer_addr = r.bind_addr;
  i.psk = psk;
  i.peer_static_pubkey = kp.public_key;
  for (auto* c : {&i, &r}) {
    c->heartbeat_interval = 10ms;
    c->session_timeout = 200ms;
    c->handshake_timeout = 2s;
  }
  return p;
}

inline std::shared_ptr<OrvAdapter> make_adapter(const OrvAdapterConfig& c, OrvAdapterOptions o = {}) {
  auto r = OrvAdapter::create(c, std::move(o));
  if (!r) throw std::runtime_error(r.error().to_string());
  return *r;
}

// Runs both inits at once; the responder must be listening first.
inline void connect_pair(TestRuntime& rt, OrvAdapter& initiator, OrvAdapter& responder) {
  auto resp_init = [](OrvAdapter* a) -> asio::awaitable<bus::AdapterResult<void>> { co_return co_await a->init(); };
  std::optional<bus::AdapterResult<void>> rr;
  std::thread t([&] { rr = rt.block_on(resp_init(&responder)); });
  if (!eventually([&] { return responder.local_addr().has_value(); })) {
    // Its init ends on its own (a bind that failed, a handshake that timed
    // out); a thread left running would end the process.
    t.join();
    throw std::runtime_error("responder never bound" +
                             (rr && !*rr ? ": " + rr->error().to_string() : std::string()));
  }
  auto ri = rt.block_on(initiator.init());
  t.join();
  if (!ri) throw std::runtime_error("initiator: " + ri.error().to_string());
  if (!rr || !*rr) throw std::runtime_error("responder: " + (rr ? rr->error().to_string() : std::string("?")));
}

// on_batch as a caller outside the runtime makes it: on the calling thread,
// blocking on the runtime only for a rest that waits for room (`waited`).
inline bus::AdapterResult<void> send_inline(TestRuntime& rt, OrvAdapter& a, std::shared_ptr<const bus::Batch> batch,
                                            bool* waited = nullptr) {
  auto begun = a.on_batch_inline(std::move(batch));
  if (waited) *waited = !begun.done.has_value();
  if (begun.done) return std::move(*begun.done);
  return rt.block_on(std::move(*begun.rest));
}

inline std::shared_ptr<const bus::Batch> batch_of(uint16_t shard, const std::vector<std::string>& events) {
  auto b = std::make_shared<bus::Batch>();
  b->shard_id = shard;
  for (const auto& e : events) b->events.push_back(bus::QueuedEvent{bus::SharedBytes::copy_of(e), 0, shard});
  return b;
}

// Everything a shard's queue offers from `cursor` on, consuming as it goes.
inline std::vector<bus::StoredEvent> drain(TestRuntime& rt, OrvAdapter& a, uint16_t shard,
                                          std::optional<std::string>& cursor, size_t limit = 7) {
  std::vector<bus::StoredEvent> out;
  for (;;) {
    auto r = rt.block_on(a.poll_shard(shard, cursor, limit));
    if (!r) throw std::runtime_error(r.error().to_string());
    for (auto& e : r->events) out.push_back(std::move(e));
    if (r->next_id) cursor = r->next_id;
    if (!r->has_more) return out;
  }
}

// A relay between one initiator and one responder on loopback. Every datagram
// from the responder goes back to the initiator; data packets from the
// initiator pass `plan`, which may drop (empty), repeat, corrupt or hold them.
class LossyProxy {
 public:
  // Returns the datagrams to forward now for the k-th data packet.
  using Plan = std::function<std::vector<std::vector<uint8_t>>(uint64_t k, std::vector<uint8_t> packet)>;

  LossyProxy(SocketAddr responder, Plan plan) : responder_(responder), plan_(std::move(plan)) {
    // A window's burst must wait in the relay's socket, not vanish there, so
    // that a slow relay thread loses only what its plan drops.
    sock_.set_buffers(4 << 20);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyProxy() {
    stop_ = true;
    thread_.join();
  }
  SocketAddr addr() const { return sock_.addr(); }
  void set_plan(Plan p) {
    std::lock_guard lock(mu_);
    plan_ = std::move(p);
  }

 private:
  void run() {
    while (!stop_) {
      auto got = sock_.recv(20ms);
      if (!got) continue;
      auto& [bytes, from] = *got;
      if (from == responder_) {
        if (initiator_) sock_.send_to(bytes, *initiator_);
        continue;
      }
      initiator_ = from;
      const uint8_t flags = bytes.size() > 3 ? bytes[3] : 0;
      if (flags & 0x30) {
        sock_.send_to(bytes, responder_);
        continue;
      }
      std::vector<std::vector<uint8_t>> out;
      {
        std::lock_guard lock(mu_);
        out = plan_(k_++, std::move(bytes));
      }
      for (const auto& d : out) sock_.send_to(d, responder_);
    }
  }

  UdpSocket sock_;
  const SocketAddr responder_;
  std::optional<SocketAddr> initiator_;
  std::mutex mu_;
  Plan plan_;
  uint64_t k_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orv::p2p::testing
