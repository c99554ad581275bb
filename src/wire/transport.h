// The one UDP endpoint of a node: binds the socket, receives one datagram at
// a time into a reused buffer, and sends byte strings to a peer straight to
// its address or through a relay (the node's relay tunnel to that relay when
// there is one, else a relay frame to the relay's address). On top of these:
// sends bounded by a deadline, a worker that drains a queue of sends, and a
// timed burst of probe datagrams. Moves opaque byte strings only.
//
// Datagrams move in batches where the kernel allows: a receive takes every
// datagram already waiting with one recvmmsg, a batch send goes out with one
// sendmmsg, and where the kernel offers UDP segmentation offload (GSO) and
// receive coalescing (GRO) — probed once at bind — runs of equal-sized
// packets to one address travel as one buffer each way. A GSO send the route
// refuses turns GSO off for the transport and goes out again without it.
//
// Any number of tasks may send at once; recv() and recv_batch() need
// exclusive use (one receiver at a time).
//
// Opened with TransportOptions::own_receive_thread, the socket is never
// registered with the runtime: one thread of the transport's own blocks in
// poll() on the socket and an eventfd. While a receiver is set it reads every
// datagram waiting (recvmmsg, GRO as above) and calls the receiver inline on
// that thread; tasks that wait (recv, or a send that met a full socket) are
// parked and woken by that thread, which watches for room only while a
// sender waits. Sends themselves are non-blocking calls from the caller's
// thread, as in the other mode.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/socket_addr.h"
#include "wire/addr_hash.h"
#include "wire/packet_header.h"
#include "wire/peer_endpoint.h"
#include "wire/shared_bytes.h"
#include "wire/sharded_map.h"
#include "wire/stream_table.h"
#include "wire/udp_offload.h"

namespace asio {
class io_context;
}  // namespace asio

namespace orv::wire {

inline constexpr uint8_t kRelayFrameTag = 0x10;
inline constexpr std::chrono::seconds kQueuedSendDeadline{5};
inline constexpr std::string_view kRelayTunnelClosed = "relay tunnel closed";

struct TransportError {
  std::error_code code;
  std::string message;
  bool operator==(const TransportError&) const = default;
};

// The sending end of the node's tunnel to one relay.
class RelayTunnel {
 public:
  virtual ~RelayTunnel() = default;
  // Waits for room and queues `frame`; false when the receiving end is gone.
  virtual asio::awaitable<bool> push(SharedBytes frame) = 0;
};

struct Datagram {
  SharedBytes bytes;
  SocketAddr from;
};


// How far a batch send got: the packets sent, in order, and the error that
// stopped it (none when all went). `would_block`: a send that does not wait
// stopped at a full socket, with no error.
struct BatchSent {
  size_t sent = 0;
  std::error_code error;
  bool would_block = false;
};

// 0x10, the relay peer id big-endian, the bytes: one allocation.
SharedBytes relay_frame(uint32_t relay_peer_id, std::span<const uint8_t> bytes);
// A time span in the largest unit in which it is at least 1 (s, ms, µs, ns),
// up to nine decimals, no trailing zeros: 5s, 1.5s, 500ms.
std::string format_deadline(std::chrono::nanoseconds d);

class Transport {
 public:
  // Errors are the operating system's; nothing is left open on failure.
  static Result<std::shared_ptr<Transport>, std::error_code> bind(asio::io_context& io, const SocketAddr& addr,
                                                                  size_t receive_buffer, size_t send_buffer,
                                                                  TransportOptions options = {});
  ~Transport();

  const SocketAddr& local_address() const;  // as given to bind
  SocketAddr bound_address() const;         // as the system assigned it (port 0 resolved)

  UdpOffload offload() const;

  // One datagram (each at most 8192 bytes; longer ones are cut).
  asio::awaitable<Result<Datagram, std::error_code>> recv();
  // Waits for at least one datagram, then replaces `out` with every datagram
  // waiting (up to one system call's worth), in arrival order. The views
  // share one receive block, reused once none of them is held.
  asio::awaitable<Result<size_t, std::error_code>> recv_batch(std::vector<Datagram>& out);
  // Sends `packets` in order to `to`, waiting for room as needed.
  asio::awaitable<BatchSent> send_batch(std::span<const SharedBytes> packets, const SocketAddr& to);
  // The same without waiting, from any thread: stops at a full socket
  // (`would_block`), where send_batch would wait for room.
  BatchSent try_send_batch(std::span<const SharedBytes> packets, const SocketAddr& to);
  asio::awaitable<Result<size_t, std::error_code>> send_datagram(std::span<const uint8_t> bytes, const SocketAddr& to);
  // One datagram from a plain thread (the receive thread's replies): waits
  // at most `room_wait` for room, then fails with timed_out.
  Result<size_t, std::error_code> send_datagram_within(std::span<const uint8_t> bytes, const SocketAddr& to,
                                                       std::chrono::milliseconds room_wait);

  // Own receive thread only (else fails with operation_not_supported).
  // Every batch of datagrams read (in arrival order, sharing one receive
  // block as recv_batch's do) is handed to `receiver` on the receive
  // thread, starting with any that recv() had read ahead; the receiver may
  // move them out. An empty receiver stops the handing: the call returns
  // once no call of the old receiver is running any more, so its state may
  // go. Takes the place of recv()/recv_batch() (one receiver at a time);
  // never call it from the receiver itself.
  using Receiver = std::function<void(std::vector<Datagram>&)>;
  Result<void, std::error_code> set_receiver(Receiver receiver);
  // Ends the receive thread and waits for it (never from that thread):
  // waits for a datagram or for room then fail with operation_aborted, and
  // so does every later one. Does nothing in the other mode; the
  // destructor does it too.
  void stop_receive_thread();
  // Returns the length of `bytes` (not of a relay frame).
  asio::awaitable<Result<size_t, TransportError>> send_to_peer(const PeerEndpoint& to, SharedBytes bytes);
  // "send to {} exceeded the {} datagram deadline", or "send failed: {}".
  asio::awaitable<Result<void, TransportError>> send_or_fail(const SocketAddr& to, SharedBytes bytes,
                                                             std::chrono::nanoseconds deadline);
  asio::awaitable<Result<void, TransportError>> send_routed(const PeerEndpoint& to, SharedBytes bytes,
                                                            std::chrono::nanoseconds deadline);

  // Relay address -> tunnel; the node inserts and removes, the transport looks up.
  ShardedMap<SocketAddr, std::shared_ptr<RelayTunnel>, KeyedAddrHash>& relay_tunnels();

  // Test setting: deadlines really wait deadline / divisor (texts keep the
  // nominal deadline), so tests reach a 5 s deadline without waiting 5 s.
  void set_deadline_divisor_for_testing(uint64_t divisor);
  // Test setting: batch sends (waiting or not) and send_datagram_within stop
  // once `packets` more packets went, as at a full socket that stays full
  // when `error` is empty, else with `error`. Faults queue up and are met in
  // order.
  void stop_next_send_for_testing(size_t packets, std::error_code error = {});

 private:
  struct Impl;
  explicit Transport(std::unique_ptr<Impl> impl);
  asio::awaitable<Result<void, TransportError>> with_deadline(asio::awaitable<Result<size_t, TransportError>> send,
                                                              std::string target, std::chrono::nanoseconds deadline);
  std::unique_ptr<Impl> impl_;
};

// The queued send worker's input: jobs pushed by the node's fan-out.
struct SendJob {
  PeerEndpoint endpoint;
  SharedBytes bytes;
  std::optional<StreamSendPermit> permit;
};

struct SendTally {
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> evicted{0};  // dropped from a full queue to make room
  std::atomic<uint64_t> refused{0};  // offered after close
  std::atomic<uint64_t> dropped{0};  // still queued when the worker was stopped
  std::atomic<bool> finished{false};  // the worker ended
  std::atomic<bool> stopped{false};   // the queue was stopped
};

// A locked first-in first-out list of at most kCapacity jobs with a
// notification, a busy mark and a closed mark. A full queue drops its
// oldest job rather than make the caller wait; a job that leaves unsent
// gives its stream permit back. Thread-safe.
class SendQueue {
 public:
  static constexpr size_t kCapacity = 128;
  explicit SendQueue(asio::io_context& io, std::shared_ptr<SendTally> tally = std::make_shared<SendTally>());
  ~SendQueue();
  // False when the queue is closed (the job is refused and counted).
  bool push(SendJob job);
  // No more jobs will come; the worker ends once the queue is empty.
  void close();
  // Closes and drops every job still queued, counting each as dropped, and
  // one more for a send the worker had begun and not finished (the end of
  // a worker that was stopped).
  void discard();
  bool busy() const;
  size_t size() const;
  const std::shared_ptr<SendTally>& tally() const { return tally_; }

 private:
  friend asio::awaitable<void> transport_send_task(std::shared_ptr<SendQueue>, std::shared_ptr<Transport>,
                                                   std::shared_ptr<SendTally>);
  struct Notify;
  mutable std::mutex mu_;
  std::deque<SendJob> jobs_;
  bool busy_ = false;
  bool closed_ = false;
  std::unique_ptr<Notify> notify_;
  std::shared_ptr<SendTally> tally_;
};

// Sends every job under a 5 s deadline; a delivered job consumes its permit,
// a failed one releases it (refunding unused credit).
asio::awaitable<void> transport_send_task(std::shared_ptr<SendQueue> queue, std::shared_ptr<Transport> transport,
                                          std::shared_ptr<SendTally> tally);

// Sends `payload` at start + each of the three offsets, then every 250 ms
// (first tick immediate) until `window` has passed since the start.
asio::awaitable<void> transport_timer_task(std::shared_ptr<Transport> transport, SocketAddr to, SharedBytes payload,
                                           std::array<std::chrono::nanoseconds, 3> schedule,
                                           std::chrono::nanoseconds window);

}  // namespace orv::wire
