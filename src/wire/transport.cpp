#include "wire/transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/async_waiter.h"
#include "common/error.h"
#include "common/le.h"

namespace orv::wire {

namespace {
using asio::ip::udp;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

udp::endpoint to_endpoint(const SocketAddr& a) {
  sockaddr_storage ss{};
  socklen_t len = a.to_sockaddr(ss);
  udp::endpoint ep;
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return ep;
}

SocketAddr from_endpoint(const udp::endpoint& ep) {
  auto r = SocketAddr::from_sockaddr(ep.data(), socklen_t(ep.size()));
  return r ? *r : SocketAddr();
}

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Two receive blocks of 32 slots each serve a recvmmsg of up to 64 slots:
// one packet each, or with GRO one coalesced run each (a run can fill
// 64 KiB). As many slots with GRO as without: a sender that sends datagram
// by datagram fills one slot per datagram, and a call that takes only a few
// of them leaves the receiver making a system call (and sending an
// acknowledgement) every few packets. Each call ends in one run of the
// receive path over the batch, with the acknowledgements it owes sent once
// at its end, so a longer batch spreads that and the system call over more
// packets. The second block is only taken once a call filled the first: a
// socket that never has more than 32 datagrams waiting reads into one.
// The receive path copies out what it keeps, so the blocks are normally
// reused from call to call; their pages are touched only as far as the
// datagrams fill them.
constexpr size_t kGroSlot = 64 * 1024;
constexpr size_t kBlockSlots = 32;
constexpr size_t kMaxReceiveSlots = 2 * kBlockSlots;
// Largest UDP payload over IPv4, and the kernel's segment limit per GSO send.
constexpr size_t kGsoMaxBytes = 65507;
constexpr size_t kGsoMaxSegments = 64;
constexpr size_t kSendMessages = 64;

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

std::error_code aborted() { return std::error_code(asio::error::operation_aborted); }
}  // namespace

SharedBytes relay_frame(uint32_t relay_peer_id, std::span<const uint8_t> bytes) {
  std::shared_ptr<uint8_t[]> block(new uint8_t[bytes.size() + 5]);
  block[0] = kRelayFrameTag;
  be::put32(block.get() + 1, relay_peer_id);
  if (!bytes.empty()) std::memcpy(block.get() + 5, bytes.data(), bytes.size());
  return SharedBytes(std::move(block), 0, bytes.size() + 5);
}

std::string format_deadline(std::chrono::nanoseconds d) {
  const uint64_t ns = uint64_t(std::max<int64_t>(d.count(), 0));
  struct Unit {
    uint64_t per;
    const char* name;
  };
  static constexpr Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\xC2\xB5s"}, {1, "ns"}};
  for (const auto& u : units) {
    if (ns < u.per && u.per != 1) continue;
    std::string out = std::to_string(ns / u.per);
    uint64_t frac = ns % u.per;
    if (frac) {
      // Decimal digits of the remainder, as many as the unit has, minus trailing zeros.
      std::string digits = std::to_string(frac);
      size_t width = std::to_string(u.per).size() - 1;
      digits.insert(0, width - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + u.name;
  }
  return "0ns";
}

// ---- Transport ----

struct Transport::Impl {
  explicit Impl(asio::io_context& io);
  ~Impl();
  // Registered with the runtime's reactor in the default mode; left empty
  // (never assigned) with an own receive thread.
  udp::socket socket;
  int fd = -1;  // the socket's descriptor in either mode
  SocketAddr local;
  ShardedMap<SocketAddr, std::shared_ptr<RelayTunnel>, KeyedAddrHash> tunnels;
  std::atomic<uint64_t> deadline_divisor{1};
  std::atomic<bool> gso{false};  // cleared for good by a GSO send the route refuses
  bool gro = false;
  struct SendFault {
    size_t packets;
    std::error_code error;
  };
  std::atomic<bool> send_faults_armed{false};
  std::mutex send_faults_mu;
  std::deque<SendFault> send_faults;
  // The fault that stops a send of `n` packets, if one does; a fault
  // further off than that counts the packets down.
  std::optional<SendFault> send_fault_within(size_t n) {
    if (!send_faults_armed.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(send_faults_mu);
    if (send_faults.empty()) return std::nullopt;
    SendFault& f = send_faults.front();
    if (f.packets >= n) {
      f.packets -= n;
      return std::nullopt;
    }
    SendFault out = f;
    send_faults.pop_front();
    send_faults_armed.store(!send_faults.empty(), std::memory_order_release);
    return out;
  }
  // Receiver side (one receiver at a time).
  std::shared_ptr<uint8_t[]> block;
  std::shared_ptr<uint8_t[]> second_block;  // slots 32 to 63, once a read filled the first 32
  bool both_blocks = false;
  std::deque<Datagram> pending;  // read by recv_batch, not yet handed out by recv()

  // The own receive thread and what it shares with the tasks it wakes;
  // absent in the default mode.
  struct OwnThread;
  std::unique_ptr<OwnThread> own;

  // Reads what is waiting without blocking; EAGAIN when nothing is.
  Result<size_t, std::error_code> read_waiting(std::vector<Datagram>& out);
  // One datagram without blocking; EAGAIN at a full socket.
  Result<size_t, std::error_code> send_one(std::span<const uint8_t> bytes, const SocketAddr& to);
  // Own receive thread: parks the calling task until the thread sees the
  // socket readable (or writable); operation_aborted when the wait is
  // cancelled or the thread stops.
  asio::awaitable<std::error_code> wait_ready(bool for_write);
  void run_receive_thread();
  void stop_receive_thread();
  // Sends from packets[first], as far as one sendmmsg gets; the packets sent,
  // or the error of the first message.
  Result<size_t, std::error_code> write_some(std::span<const SharedBytes> packets, const sockaddr_storage& to,
                                             socklen_t to_len, bool use_gso);
};

Result<size_t, std::error_code> Transport::Impl::read_waiting(std::vector<Datagram>& out) {
  const size_t slot = gro ? kGroSlot : kMaxPacketLen;
  const size_t slots = both_blocks ? kMaxReceiveSlots : kBlockSlots;
  if (!block || block.use_count() != 1) block.reset(new uint8_t[kBlockSlots * slot]);
  if (both_blocks && (!second_block || second_block.use_count() != 1))
    second_block.reset(new uint8_t[kBlockSlots * slot]);
  // The block holding slot i, and where in it the slot starts.
  auto block_of = [&](size_t i) -> const std::shared_ptr<uint8_t[]>& { return i < kBlockSlots ? block : second_block; };
  auto offset_of = [&](size_t i) { return (i % kBlockSlots) * slot; };
  std::array<mmsghdr, kMaxReceiveSlots> msgs{};
  std::array<iovec, kMaxReceiveSlots> iov;
  std::array<sockaddr_storage, kMaxReceiveSlots> names;
  union Control {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kMaxReceiveSlots> control;
  for (size_t i = 0; i < slots; ++i) {
    iov[i] = {block_of(i).get() + offset_of(i), slot};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (gro) {
      msgs[i].msg_hdr.msg_control = control[i].bytes;
      msgs[i].msg_hdr.msg_controllen = sizeof control[i].bytes;
    }
  }
  const int got = ::recvmmsg(fd, msgs.data(), unsigned(slots), MSG_DONTWAIT, nullptr);
  if (got < 0) return fail(last_error());
  if (size_t(got) == kBlockSlots) both_blocks = true;
  out.clear();
  // A batch is mostly runs from one sender: its address is decoded once a run.
  SocketAddr source;
  const sockaddr_storage* last_name = nullptr;
  socklen_t last_len = 0;
  for (size_t i = 0; i < size_t(got); ++i) {
    const msghdr& h = msgs[i].msg_hdr;
    if (last_name == nullptr || h.msg_namelen != last_len || std::memcmp(last_name, &names[i], last_len) != 0) {
      auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
      source = from ? *from : SocketAddr();
      last_name = &names[i];
      last_len = h.msg_namelen;
    }
    const size_t len = std::min<size_t>(msgs[i].msg_len, slot);
    size_t segment = len;
    for (cmsghdr* c = gro ? CMSG_FIRSTHDR(&h) : nullptr; c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = size_t(size);
      }
    }
    const std::shared_ptr<uint8_t[]>& holder = block_of(i);
    if (len == 0) {
      out.push_back(Datagram{SharedBytes(holder, offset_of(i), 0), source});
      continue;
    }
    // A coalesced run holds datagrams of `segment` bytes, the last maybe shorter.
    for (size_t pos = 0; pos < len; pos += segment)
      out.push_back(
          Datagram{SharedBytes(holder, offset_of(i) + pos, std::min({segment, len - pos, kMaxPacketLen})), source});
  }
  return out.size();
}

Result<size_t, std::error_code> Transport::Impl::write_some(std::span<const SharedBytes> packets,
                                                           const sockaddr_storage& to, socklen_t to_len,
                                                           bool use_gso) {
  std::array<mmsghdr, kSendMessages> msgs{};
  std::array<size_t, kSendMessages> counts{};
  std::array<iovec, kSendMessages * kGsoMaxSegments> iov;
  union Control {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::array<Control, kSendMessages> control;
  size_t m = 0, next = 0, v = 0;
  while (next < packets.size() && m < kSendMessages) {
    // With GSO, a run of packets of one size (the last may be shorter) goes
    // as one message the kernel cuts back into datagrams.
    const size_t segment = packets[next].size();
    size_t count = 1, bytes = segment;
    if (use_gso && segment > 0) {
      while (next + count < packets.size() && count < kGsoMaxSegments) {
        const size_t len = packets[next + count].size();
        if (len == 0 || len > segment || bytes + len > kGsoMaxBytes) break;
        bytes += len;
        ++count;
        if (len < segment) break;
      }
    }
    msghdr& h = msgs[m].msg_hdr;
    h.msg_name = const_cast<sockaddr_storage*>(&to);
    h.msg_namelen = to_len;
    h.msg_iov = &iov[v];
    h.msg_iovlen = count;
    for (size_t i = 0; i < count; ++i) {
      const SharedBytes& p = packets[next + i];
      iov[v++] = {const_cast<uint8_t*>(p.data()), p.size()};
    }
    if (count > 1) {
      std::memset(control[m].bytes, 0, sizeof control[m].bytes);
      h.msg_control = control[m].bytes;
      h.msg_controllen = sizeof control[m].bytes;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t seg16 = uint16_t(segment);
      std::memcpy(CMSG_DATA(c), &seg16, sizeof seg16);
    }
    counts[m++] = count;
    next += count;
  }
  const int sent = ::sendmmsg(fd, msgs.data(), unsigned(m), MSG_DONTWAIT);
  if (sent < 0) return fail(last_error());
  size_t packets_sent = 0;
  for (size_t i = 0; i < size_t(sent); ++i) packets_sent += counts[i];
  return packets_sent;
}

Result<size_t, std::error_code> Transport::Impl::send_one(std::span<const uint8_t> bytes, const SocketAddr& to) {
  sockaddr_storage ss{};
  const socklen_t len = to.to_sockaddr(ss);
  for (;;) {
    const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len);
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return fail(last_error());
  }
}

// ---- Own receive thread ----

struct Transport::Impl::OwnThread {
  ~OwnThread() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  // Readable whenever the thread must look again at what it waits for.
  int wake_fd = -1;
  std::thread thread;
  std::thread::id thread_id;

  // Guards the waiter lists, `stopping`, `has_receiver` and `handoff`.
  std::mutex mu;
  std::vector<std::shared_ptr<detail::Waiter>> readers;
  std::vector<std::shared_ptr<detail::Waiter>> writers;
  std::vector<Datagram> handoff;  // read ahead by recv(), for the next receiver
  bool stopping = false;
  bool has_receiver = false;
  // Set with every change above, so the thread's read loop goes back to
  // poll() to take it into account.
  std::atomic<bool> attention{false};

  // Held by the thread around every call of `receiver`; set_receiver takes
  // it to wait out a call in progress. Taken before `mu`, never after.
  std::mutex receiver_mu;
  Receiver receiver;
  // set_receiver calls under way. The thread leaves `receiver_mu` to them
  // (its read loop stops at the next batch, and it takes the lock again only
  // once they are done), so that datagrams arriving without pause never
  // keep a replacement waiting.
  std::atomic<int> replacing{0};
  std::condition_variable replaced;  // with `mu`

  std::mutex join_mu;  // one stop joins the thread

  void signal() {
    attention.store(true, std::memory_order_release);
    const uint64_t one = 1;
    // Only a counter at its maximum refuses, and then it is readable anyway.
    (void)!::write(wake_fd, &one, sizeof one);
  }
  void drain() {
    uint64_t v;
    (void)!::read(wake_fd, &v, sizeof v);
  }
  static void wake_all(std::vector<std::shared_ptr<detail::Waiter>>& list) {
    for (auto& w : list) w->wake();
    list.clear();
  }
};

Transport::Impl::Impl(asio::io_context& io) : socket(io) {}

Transport::Impl::~Impl() {
  stop_receive_thread();
  // The default mode's socket owns the descriptor; here nothing else does.
  if (own && fd >= 0) ::close(fd);
}

asio::awaitable<std::error_code> Transport::Impl::wait_ready(bool for_write) {
  OwnThread* o = own.get();
  auto w = std::make_shared<detail::Waiter>();
  // A cancelled wait leaves its list at once, so that the thread stops
  // watching for what nobody waits for any more.
  w->set_cancel_hook([o, raw = w.get(), for_write] {
    std::lock_guard lock(o->mu);
    auto& list = for_write ? o->writers : o->readers;
    std::erase_if(list, [raw](const std::shared_ptr<detail::Waiter>& x) { return x.get() == raw; });
  });
  {
    std::lock_guard lock(o->mu);
    if (o->stopping) co_return aborted();
    (for_write ? o->writers : o->readers).push_back(w);
  }
  o->signal();
  // A parked task is work its executor has yet to run, as an asio wait would
  // be: a plain io_context must not run out of work under it.
  auto work = asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
  bool cancelled = false;
  try {
    co_await detail::park(w);
  } catch (const std::system_error&) {
    cancelled = !detail::completed_despite_cancel(*w);
  }
  if (cancelled) co_return aborted();
  co_return std::error_code{};
}

void Transport::Impl::run_receive_thread() {
  OwnThread& o = *own;
  std::vector<Datagram> batch;
  std::vector<std::shared_ptr<detail::Waiter>> woken;
  for (;;) {
    bool want_in, want_out;
    {
      std::unique_lock lock(o.mu);
      o.replaced.wait(lock, [&] { return o.replacing.load() == 0 || o.stopping; });
      if (o.stopping) return;
      want_in = o.has_receiver || !o.readers.empty();
      want_out = !o.writers.empty();
      o.attention.store(false, std::memory_order_relaxed);
    }
    {
      // What recv() read ahead goes to the new receiver before anything newer.
      std::lock_guard receiving(o.receiver_mu);
      {
        std::lock_guard lock(o.mu);
        batch.swap(o.handoff);
        o.handoff.clear();
      }
      if (!batch.empty() && o.receiver) o.receiver(batch);
      batch.clear();
    }
    pollfd fds[2] = {{fd, short((want_in ? POLLIN : 0) | (want_out ? POLLOUT : 0)), 0}, {o.wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR; the other errors cannot arise with these arguments
    if (fds[1].revents & POLLIN) o.drain();
    const short ev = fds[0].revents;
    if (ev == 0) continue;
    if (ev & (POLLOUT | POLLERR | POLLHUP)) {
      {
        std::lock_guard lock(o.mu);
        woken.swap(o.writers);
      }
      OwnThread::wake_all(woken);
    }
    if (ev & (POLLIN | POLLERR | POLLHUP)) {
      std::unique_lock receiving(o.receiver_mu);
      if (o.receiver) {
        // Everything waiting is read and handled before the next poll,
        // unless a task or a stop wants the thread's attention. The thread
        // does not spin on an empty socket: each look is a system call that
        // takes the socket's queue lock the sending side needs, and a thread
        // that spins takes a processor from the threads it waits on.
        for (;;) {
          auto r = read_waiting(batch);
          if (!r) {
            if (r.error().value() == EINTR) continue;
            // A full drain ends in EAGAIN; any other receive error is
            // dropped, as a receiving task drops it, and poll() reports
            // again whatever is still there.
            break;
          }
          o.receiver(batch);
          batch.clear();
          if (o.attention.load(std::memory_order_acquire)) break;
        }
      } else if (!want_in) {
        // A pending error nobody reads would make every poll return at
        // once; reading it clears it.
        int err = 0;
        socklen_t len = sizeof err;
        (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
      receiving.unlock();
      {
        std::lock_guard lock(o.mu);
        woken.swap(o.readers);
      }
      OwnThread::wake_all(woken);
    }
  }
}

void Transport::Impl::stop_receive_thread() {
  if (!own) return;
  OwnThread& o = *own;
  std::vector<std::shared_ptr<detail::Waiter>> readers, writers;
  {
    std::lock_guard lock(o.mu);
    o.stopping = true;
    readers.swap(o.readers);
    writers.swap(o.writers);
  }
  o.replaced.notify_all();
  o.signal();
  for (auto& w : readers) w->cancel();
  for (auto& w : writers) w->cancel();
  std::lock_guard join(o.join_mu);
  if (!o.thread.joinable()) return;
  if (std::this_thread::get_id() == o.thread_id) bug("a transport's receive thread was asked to join itself");
  o.thread.join();
}

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

Result<std::shared_ptr<Transport>, std::error_code> Transport::bind(asio::io_context& io, const SocketAddr& addr,
                                                                    size_t receive_buffer, size_t send_buffer,
                                                                    TransportOptions options) {
  const int family = addr.is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_error());
  auto close_with = [&](std::error_code ec) {
    ::close(fd);
    return fail(ec);
  };
  int rcv = int(std::min<size_t>(receive_buffer, INT32_MAX));
  int snd = int(std::min<size_t>(send_buffer, INT32_MAX));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) return close_with(last_error());
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0) return close_with(last_error());
  // No address reuse: on Linux it would let another socket bind the same UDP
  // port and silently take this node's traffic.
  sockaddr_storage ss{};
  socklen_t len = addr.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return close_with(last_error());
  auto impl = std::make_unique<Impl>(io);
  impl->fd = fd;
  if (options.udp_offload) {
    // Both are offers: a kernel without them refuses the option and the
    // transport goes on without.
    int size = 0;
    socklen_t size_len = sizeof size;
    impl->gso.store(::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &size_len) == 0);
    const int on = 1;
    impl->gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  impl->local = addr;
  if (options.own_receive_thread) {
    // From here on the descriptor belongs to the Impl, which closes it.
    impl->own = std::make_unique<Impl::OwnThread>();
    impl->own->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->own->wake_fd < 0) return fail(last_error());
    try {
      impl->own->thread = std::thread([p = impl.get()] { p->run_receive_thread(); });
    } catch (const std::system_error& e) {
      return fail(e.code());
    }
    impl->own->thread_id = impl->own->thread.get_id();
    pthread_setname_np(impl->own->thread.native_handle(), "orv-udp-rx");
    return std::shared_ptr<Transport>(new Transport(std::move(impl)));
  }
  asio::error_code ec;
  impl->socket.assign(addr.is_v6() ? udp::v6() : udp::v4(), fd, ec);
  if (ec) return close_with(ec);
  // Waits and sends start from any thread. Left to itself, asio marks the
  // descriptor non-blocking on the first operation, in an unsynchronised
  // flag that two first operations would both write; marked here, every
  // later operation only reads it.
  impl->socket.native_non_blocking(true, ec);
  if (ec) return fail(ec);  // the socket owns the descriptor now
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

const SocketAddr& Transport::local_address() const { return impl_->local; }

SocketAddr Transport::bound_address() const {
  if (impl_->own) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return impl_->local;
    auto r = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    return r ? *r : impl_->local;
  }
  asio::error_code ec;
  auto ep = impl_->socket.local_endpoint(ec);
  return ec ? impl_->local : from_endpoint(ep);
}

ShardedMap<SocketAddr, std::shared_ptr<RelayTunnel>, KeyedAddrHash>& Transport::relay_tunnels() {
  return impl_->tunnels;
}

void Transport::set_deadline_divisor_for_testing(uint64_t divisor) {
  impl_->deadline_divisor.store(divisor ? divisor : 1);
}

void Transport::stop_next_send_for_testing(size_t packets, std::error_code error) {
  std::lock_guard lock(impl_->send_faults_mu);
  impl_->send_faults.push_back(Impl::SendFault{packets, error});
  impl_->send_faults_armed.store(true, std::memory_order_release);
}

UdpOffload Transport::offload() const { return UdpOffload{impl_->gso.load(), impl_->gro}; }

asio::awaitable<Result<Datagram, std::error_code>> Transport::recv() {
  auto& pending = impl_->pending;
  if (pending.empty()) {
    std::vector<Datagram> got;
    auto r = co_await recv_batch(got);
    if (!r) co_return fail(r.error());
    for (auto& d : got) pending.push_back(std::move(d));
  }
  Datagram d = std::move(pending.front());
  pending.pop_front();
  co_return d;
}

asio::awaitable<Result<size_t, std::error_code>> Transport::recv_batch(std::vector<Datagram>& out) {
  out.clear();
  if (!impl_->pending.empty()) {
    // What recv() read ahead comes first.
    for (auto& d : impl_->pending) out.push_back(std::move(d));
    impl_->pending.clear();
    co_return out.size();
  }
  for (;;) {
    auto r = impl_->read_waiting(out);
    if (r) co_return *r;
    if (r.error().value() == EINTR) continue;
    if (!would_block(r.error().value())) co_return fail(r.error());
    if (impl_->own) {
      if (std::error_code ec = co_await impl_->wait_ready(false)) co_return fail(ec);
      continue;
    }
    auto [ec] = co_await impl_->socket.async_wait(udp::socket::wait_read, kAwait);
    if (ec) co_return fail(std::error_code(ec));
  }
}

BatchSent Transport::try_send_batch(std::span<const SharedBytes> packets, const SocketAddr& to) {
  const std::optional<Impl::SendFault> fault = impl_->send_fault_within(packets.size());
  if (fault) packets = packets.first(fault->packets);
  sockaddr_storage ss{};
  const socklen_t len = to.to_sockaddr(ss);
  BatchSent out;
  while (out.sent < packets.size()) {
    const bool use_gso = impl_->gso.load(std::memory_order_relaxed);
    auto r = impl_->write_some(packets.subspan(out.sent), ss, len, use_gso);
    if (r) {
      out.sent += *r;
      continue;
    }
    const int e = r.error().value();
    if (e == EINTR) continue;
    if (would_block(e)) {
      out.would_block = true;
      return out;
    }
    if (use_gso && (e == EINVAL || e == EIO || e == EMSGSIZE || e == ENOPROTOOPT || e == EOPNOTSUPP)) {
      // The route cannot segment (an MTU below the packets, a device without
      // checksum offload): from now on each packet goes as its own datagram.
      impl_->gso.store(false);
      continue;
    }
    out.error = r.error();
    return out;
  }
  if (fault) {
    out.error = fault->error;
    out.would_block = !fault->error;
  }
  return out;
}

asio::awaitable<BatchSent> Transport::send_batch(std::span<const SharedBytes> packets, const SocketAddr& to) {
  BatchSent out;
  for (;;) {
    const BatchSent step = try_send_batch(packets.subspan(out.sent), to);
    out.sent += step.sent;
    if (!step.would_block) {
      out.error = step.error;
      co_return out;
    }
    std::error_code ec;
    if (impl_->own) {
      ec = co_await impl_->wait_ready(true);
    } else {
      auto [waited] = co_await impl_->socket.async_wait(udp::socket::wait_write, kAwait);
      ec = waited;
    }
    if (ec) {
      out.error = ec;
      co_return out;
    }
  }
}

asio::awaitable<Result<size_t, std::error_code>> Transport::send_datagram(std::span<const uint8_t> bytes,
                                                                          const SocketAddr& to) {
  if (impl_->own) {
    // No reactor watches this socket: try, and on a full one wait for the
    // receive thread to see room.
    for (;;) {
      auto r = impl_->send_one(bytes, to);
      if (r || !would_block(r.error().value())) co_return r;
      if (std::error_code ec = co_await impl_->wait_ready(true)) co_return fail(ec);
    }
  }
  auto [ec, n] = co_await impl_->socket.async_send_to(asio::buffer(bytes.data(), bytes.size()), to_endpoint(to), kAwait);
  if (ec) co_return fail(std::error_code(ec));
  co_return n;
}

Result<size_t, std::error_code> Transport::send_datagram_within(std::span<const uint8_t> bytes, const SocketAddr& to,
                                                                std::chrono::milliseconds room_wait) {
  const auto deadline = std::chrono::steady_clock::now() + room_wait;
  Impl::OwnThread* o = impl_->own.get();
  // Only the receive thread may take the wake-ups meant for it.
  const bool on_receive_thread = o && std::this_thread::get_id() == o->thread_id;
  if (auto f = impl_->send_fault_within(1)) {
    if (f->error) return fail(f->error);
    return fail(std::make_error_code(std::errc::timed_out));
  }
  for (;;) {
    auto r = impl_->send_one(bytes, to);
    if (r || !would_block(r.error().value())) return r;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return fail(std::make_error_code(std::errc::timed_out));
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd fds[2] = {{impl_->fd, POLLOUT, 0}, {on_receive_thread ? o->wake_fd : -1, POLLIN, 0}};
    if (::poll(fds, 2, int(std::min<int64_t>(ms, INT32_MAX))) < 0 && errno != EINTR) return fail(last_error());
    if (fds[1].revents & POLLIN) {
      // The thread's loop reads its state afresh after this; only a stop
      // must end the wait early.
      o->drain();
      o->attention.store(true, std::memory_order_release);
      std::lock_guard lock(o->mu);
      if (o->stopping) return fail(aborted());
    }
  }
}

Result<void, std::error_code> Transport::set_receiver(Receiver receiver) {
  Impl::OwnThread* o = impl_->own.get();
  if (!o) return fail(std::make_error_code(std::errc::operation_not_supported));
  if (std::this_thread::get_id() == o->thread_id) bug("a transport's receiver was replaced from the receiver itself");
  Receiver old;
  o->replacing.fetch_add(1);
  o->signal();
  {
    std::lock_guard receiving(o->receiver_mu);
    old = std::move(o->receiver);
    o->receiver = std::move(receiver);
    std::lock_guard lock(o->mu);
    o->has_receiver = bool(o->receiver);
    if (o->receiver) {
      for (auto& d : impl_->pending) o->handoff.push_back(std::move(d));
      impl_->pending.clear();
    }
    o->replacing.fetch_sub(1);
  }
  o->replaced.notify_all();
  o->signal();
  // The old receiver goes here, on the caller's thread, with whatever it holds.
  old = nullptr;
  return {};
}

void Transport::stop_receive_thread() { impl_->stop_receive_thread(); }

asio::awaitable<Result<size_t, TransportError>> Transport::send_to_peer(const PeerEndpoint& to, SharedBytes bytes) {
  if (to.is_direct()) {
    auto r = co_await send_datagram(bytes, to.direct_addr());
    if (!r) co_return fail(TransportError{r.error(), r.error().message()});
    co_return bytes.size();
  }
  const auto& relay = to.relay();
  SharedBytes frame = relay_frame(relay.relay_peer_id, bytes);
  if (auto tunnel = impl_->tunnels.get(relay.relay)) {
    if (!co_await (*tunnel)->push(std::move(frame)))
      co_return fail(TransportError{std::make_error_code(std::errc::broken_pipe), std::string(kRelayTunnelClosed)});
    co_return bytes.size();
  }
  auto r = co_await send_datagram(frame, relay.relay);
  if (!r) co_return fail(TransportError{r.error(), r.error().message()});
  co_return bytes.size();
}

asio::awaitable<Result<void, TransportError>> Transport::with_deadline(
    asio::awaitable<Result<size_t, TransportError>> send, std::string target, std::chrono::nanoseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(deadline / int64_t(impl_->deadline_divisor.load()));
  auto outcome = co_await (std::move(send) || timer.async_wait(kAwait));
  if (outcome.index() == 1)
    co_return fail(TransportError{std::make_error_code(std::errc::timed_out),
                                  "send to " + target + " exceeded the " + format_deadline(deadline) +
                                      " datagram deadline"});
  auto& r = std::get<0>(outcome);
  if (!r) co_return fail(TransportError{r.error().code, "send failed: " + r.error().message});
  co_return Result<void, TransportError>{};
}

asio::awaitable<Result<void, TransportError>> Transport::send_or_fail(const SocketAddr& to, SharedBytes bytes,
                                                                      std::chrono::nanoseconds deadline) {
  auto send = [](Transport* self, SocketAddr to, SharedBytes bytes) -> asio::awaitable<Result<size_t, TransportError>> {
    auto r = co_await self->send_datagram(bytes, to);
    if (!r) co_return fail(TransportError{r.error(), r.error().message()});
    co_return *r;
  };
  co_return co_await with_deadline(send(this, to, std::move(bytes)), to.to_string(), deadline);
}

asio::awaitable<Result<void, TransportError>> Transport::send_routed(const PeerEndpoint& to, SharedBytes bytes,
                                                                     std::chrono::nanoseconds deadline) {
  co_return co_await with_deadline(send_to_peer(to, std::move(bytes)), to.to_string(), deadline);
}

// ---- Send queue and worker ----

struct SendQueue::Notify {
  explicit Notify(asio::io_context& io) : channel(io, 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

SendQueue::SendQueue(asio::io_context& io, std::shared_ptr<SendTally> tally)
    : notify_(std::make_unique<Notify>(io)), tally_(std::move(tally)) {}
SendQueue::~SendQueue() = default;

bool SendQueue::push(SendJob job) {
  std::optional<SendJob> evicted;
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      refused = true;
      tally_->refused.fetch_add(1);
    } else {
      jobs_.push_back(std::move(job));
      if (jobs_.size() > kCapacity) {
        evicted.emplace(std::move(jobs_.front()));
        jobs_.pop_front();
        tally_->evicted.fetch_add(1);
      }
    }
  }
  if (evicted && evicted->permit) evicted->permit->release();
  if (refused) {
    if (job.permit) job.permit->release();  // nothing went out under its sequence
    return false;
  }
  notify_->channel.try_send(asio::error_code{}, true);
  return true;
}

void SendQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  notify_->channel.try_send(asio::error_code{}, true);
}

void SendQueue::discard() {
  std::deque<SendJob> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    left.swap(jobs_);
    // A send the worker had begun and never finished is lost as well.
    tally_->dropped.fetch_add(left.size() + (busy_ ? 1 : 0));
    busy_ = false;
    tally_->stopped.store(true);
  }
  for (auto& j : left)
    if (j.permit) j.permit->release();
  notify_->channel.try_send(asio::error_code{}, true);
}

bool SendQueue::busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

size_t SendQueue::size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

asio::awaitable<void> transport_send_task(std::shared_ptr<SendQueue> queue, std::shared_ptr<Transport> transport,
                                          std::shared_ptr<SendTally> tally) {
  for (;;) {
    std::optional<SendJob> job;
    bool closed = false;
    {
      std::lock_guard lock(queue->mu_);
      if (!queue->jobs_.empty()) {
        job.emplace(std::move(queue->jobs_.front()));
        queue->jobs_.pop_front();
        queue->busy_ = true;
      } else {
        closed = queue->closed_;
      }
    }
    if (!job) {
      if (closed) {
        tally->finished.store(true);
        co_return;
      }
      co_await queue->notify_->channel.async_receive(kAwait);
      continue;
    }
    auto r = co_await transport->send_routed(job->endpoint, job->bytes, kQueuedSendDeadline);
    // Stopped in the middle of a send: the worker ends here, still busy,
    // and the stop counts that send with the queued ones it drops.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      if (job->permit) job->permit->release();
      co_return;
    }
    if (r) {
      tally->delivered.fetch_add(1);
    } else {
      tally->failed.fetch_add(1);
      if (job->permit) job->permit->release();
    }
    {
      std::lock_guard lock(queue->mu_);
      queue->busy_ = false;
    }
  }
}

asio::awaitable<void> transport_timer_task(std::shared_ptr<Transport> transport, SocketAddr to, SharedBytes payload,
                                           std::array<std::chrono::nanoseconds, 3> schedule,
                                           std::chrono::nanoseconds window) {
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto offset : schedule) {
    timer.expires_at(start + offset);
    co_await timer.async_wait(kAwait);
    co_await transport->send_datagram(payload, to);
  }
  constexpr auto kTick = std::chrono::milliseconds(250);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(kAwait);
    co_await transport->send_datagram(payload, to);
    if (std::chrono::steady_clock::now() - start >= window) break;
    next += kTick;
  }
}

}  // namespace orv::wire
