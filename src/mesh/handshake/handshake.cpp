// The direct handshakes: accept (responder, before start, reading the socket
// itself) and connect (initiator, before or after start), with their
// attempts, pauses, pacing and time-out texts, and the steps that follow a
// finished handshake.
#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

#include "common/async.h"
#include "mesh/mesh_node.h"
#include "wire/cached_clock.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Counts an accept in flight for its whole life; the last one to leave
// wakes a start that waits for it.
class AcceptCount {
 public:
  explicit AcceptCount(std::atomic<uint64_t>& n) : n_(n) { n_.fetch_add(1, std::memory_order_seq_cst); }
  ~AcceptCount() { n_.fetch_sub(1, std::memory_order_seq_cst); }
  AcceptCount(const AcceptCount&) = delete;
  AcceptCount& operator=(const AcceptCount&) = delete;

 private:
  std::atomic<uint64_t>& n_;
};

// One attempt's hold on the pending-handshake entry of its endpoint.
class Registration {
 public:
  Registration(PendingHandshakes& table, PeerEndpoint endpoint)
      : table_(table), endpoint_(std::move(endpoint)), inbox_(table.register_inbox(endpoint_)) {}
  ~Registration() { table_.release(endpoint_, inbox_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  const std::shared_ptr<HandshakeInbox>& inbox() const { return inbox_; }

 private:
  PendingHandshakes& table_;
  PeerEndpoint endpoint_;
  std::shared_ptr<HandshakeInbox> inbox_;
};

// How long an accept that has repeated an answer, and heard the peer on its
// session, still reads before it ends with that session.
constexpr auto kSettledQuiet = std::chrono::milliseconds(200);

uint64_t steady_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count());
}

struct Step {
  std::optional<wire::SharedBytes> message;  // a candidate message 2
  bool closed = false;                       // the inbox was closed
  std::optional<wire::Datagram> datagram;    // read from the socket
  std::error_code error;                     // the socket read failed
};

asio::awaitable<void> take_inbox(std::shared_ptr<HandshakeInbox> inbox, Step* out) {
  auto m = co_await inbox->recv();
  if (m) {
    out->message = std::move(*m);
  } else {
    out->closed = true;
  }
}

AdapterError attempt_timeout(std::string text) { return AdapterError::connection(std::move(text)); }

}  // namespace

asio::awaitable<std::optional<wire::Datagram>> NodeHandshakes::read_socket_until(uint64_t deadline_ns,
                                                                                std::error_code& error) {
  auto remaining = [&] {
    const uint64_t now = steady_ns();
    return std::chrono::nanoseconds(deadline_ns > now ? int64_t(deadline_ns - now) : 0);
  };
  auto permit = co_await with_timeout(node_.socket_reader_.acquire(), remaining());
  if (!permit || !*permit) co_return std::nullopt;
  auto got = co_await with_timeout(node_.transport_->recv(), remaining());
  if (!got) co_return std::nullopt;
  if (!*got) {
    if (got->error() != asio::error::operation_aborted) error = got->error();
    co_return std::nullopt;
  }
  co_return std::move(**got);
}

// Reads datagrams until one is a message 1 that decrypts under `hs`: message
// 2s of connects in flight are handed to them, others are held with the
// opening of an abandoned connect they may answer, datagrams over the
// pacing budget are dropped before Noise. A message 1 this node has answered
// before for the pairing, while the session made from it stands, gets that
// answer again and the scan goes on (`scan->repeat` records it): the
// initiator may still wait for it, and a newer message 1 may follow; one
// whose session has been replaced gets nothing (handshake_answers.h).
// Returns the sender of the new message 1, with the message in
// `scan->message1`; nothing once the socket has fallen quiet after the peer
// was heard on the session an answer was repeated for, or when a receive
// error ends the scan with `error` set.
// The caller bounds it with the deadline.
asio::awaitable<std::optional<SocketAddr>> NodeHandshakes::scan_for_message1(uint64_t peer_node_id,
                                                                             wire::NoiseHandshake* hs,
                                                                             AcceptScan* scan, std::error_code* error) {
  bool heard = false;
  for (;;) {
    Result<wire::Datagram, std::error_code> d = fail(asio::error::operation_aborted);
    if (heard) {
      // What the peer sent before its session's traffic is already here; a
      // quiet socket means no newer message 1 is on its way.
      auto got = co_await with_timeout(node_.transport_->recv(), kSettledQuiet);
      if (!got) co_return std::nullopt;
      d = std::move(*got);
    } else {
      d = co_await node_.transport_->recv();
    }
    if (!d) {
      if (d.error() != asio::error::operation_aborted) *error = d.error();
      co_return std::nullopt;
    }
    const SocketAddr from = d->from;
    auto parsed = wire::parse_packet(std::move(d->bytes), PeerEndpoint::direct(from));
    if (!parsed) continue;
    if (!parsed->header.is_handshake()) {
      // The initiator speaks on a session only once it holds it: the pairing
      // stands on both sides. Its traffic may still come from an earlier
      // pairing, with the message 1 of a newer one behind it in the socket.
      const auto& r = scan->repeat;
      if (r && from == r->from && parsed->header.session_id == r->session_id &&
          node_.sessions().session_id_of(peer_node_id) == r->session_id)
        heard = true;
      continue;
    }
    if (deliver_to_pending_handshake(PeerEndpoint::direct(from), parsed->payload)) continue;
    // It may answer a connect of this node that was abandoned; it may just
    // as well be a message 1, so it is read as one too.
    state_.openings_.hold_answer(PeerEndpoint::direct(from), parsed->payload, node_.clock_->monotonic_ns());
    if (!state_.responder_budget_->allow(from)) {
      node_.counters_.handshake_paced_drops.fetch_add(1, std::memory_order_relaxed);
      scan->last_paced_source = from;
      continue;
    }
    if (auto answered =
            state_.answers_.find(peer_node_id, parsed->payload.span(), from, node_.clock_->monotonic_ns())) {
      if (node_.sessions().session_id_of(peer_node_id) == answered->session_id &&
          co_await node_.transport_->send_to_peer(PeerEndpoint::direct(from), answered->datagram))
        scan->repeat = std::move(answered);
      continue;
    }
    node_.counters_.responder_noise_reads.fetch_add(1, std::memory_order_relaxed);
    if (auto read = hs->read_message(parsed->payload.span()); !read) {
      node_.counters_.handshake_decrypt_failures.fetch_add(1, std::memory_order_relaxed);
      scan->last_decrypt_failure = from.to_string() + ": " + read.error().message;
      continue;
    }
    scan->message1 = std::move(parsed->payload);
    auto message2 = hs->write_message({});
    if (!message2) {
      scan->answer_error = AdapterError::connection("write_message failed: " + message2.error().message);
      co_return from;
    }
    auto datagram = handshake_datagram(*message2);
    // The answer to a message 1 read in time goes out whole, even when the
    // attempt's deadline passes while it is being sent: the peer may hold
    // the session already once it is out.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    auto sent = co_await node_.transport_->send_to_peer(PeerEndpoint::direct(from), datagram);
    co_await asio::this_coro::reset_cancellation_state();
    if (!sent) {
      scan->answer_error = AdapterError::connection("send failed: " + sent.error().message);
    } else {
      scan->message2 = std::move(datagram);
    }
    co_return from;
  }
}

bool NodeHandshakes::answer_again(const PeerEndpoint& endpoint, const wire::SharedBytes& message) {
  if (!endpoint.is_direct()) return false;
  const SocketAddr& from = endpoint.direct_addr();
  auto found = state_.answers_.find_from(message.span(), from, node_.clock_->monotonic_ns());
  if (!found) return false;
  if (node_.sessions().session_id_of(found->first) != found->second.session_id) return true;
  if (!state_.responder_budget_->allow(from)) {
    node_.counters_.handshake_paced_drops.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const wire::SharedBytes datagram = found->second.datagram;
  (void)node_.transport_->try_send_batch(std::span(&datagram, 1), from);
  return true;
}

asio::awaitable<MeshResult<SocketAddr>> NodeHandshakes::accept(uint64_t peer_node_id) {
  using R = MeshResult<SocketAddr>;
  auto self = node_.shared_from_this();
  AcceptCount counted(state_.accepts_in_flight_);
  if (node_.started_.load(std::memory_order_seq_cst))
    co_return R(fail(AdapterError::fatal(std::string(kAcceptAfterStart))));

  const auto prologue = handshake_prologue(peer_node_id, node_.node_id_);
  AcceptScan scan;
  AdapterError error = AdapterError::connection("handshake timeout");
  const uint64_t attempts = std::max<uint64_t>(node_.config_.handshake_retries, 1);
  for (uint64_t attempt = 1;; ++attempt) {
    std::optional<wire::SessionKeys> keys;
    std::optional<HandshakeAnswers::Answer> again;
    SocketAddr peer_addr;
    scan.repeat.reset();
    scan.message2.reset();
    scan.answer_error.reset();
    auto built =
        wire::NoiseHandshake::build_responder(node_.config_.psk.span(), node_.static_keypair_.private_key.span(),
                                              node_.static_keypair_.public_key, prologue);
    if (!built) {
      error = AdapterError::fatal("handshake init failed: " + built.error().message);
    } else {
      auto hs = std::make_unique<wire::NoiseHandshake>(std::move(*built));
      const uint64_t deadline = steady_ns() + to_ns(node_.config_.handshake_timeout);
      auto remaining = [&] {
        const uint64_t now = steady_ns();
        return std::chrono::nanoseconds(deadline > now ? int64_t(deadline - now) : 0);
      };
      // The attempt holds the socket and scans it under one deadline.
      std::optional<SocketAddr> from;
      std::error_code recv_error;
      {
        // Free at once as a rule: then no race against the deadline is set
        // up for it.
        auto permit = node_.socket_reader_.try_acquire();
        if (!permit) {
          auto waited = co_await with_timeout(node_.socket_reader_.acquire(), remaining());
          if (waited && *waited) permit = std::move(*waited);
        }
        if (permit) {
          auto found =
              co_await with_timeout(scan_for_message1(peer_node_id, hs.get(), &scan, &recv_error), remaining());
          if (found) from = *found;
        }
      }
      if (recv_error) {
        error = AdapterError::connection("recv failed: " + recv_error.message());
      } else if (!from && scan.repeat && node_.sessions().session_id_of(peer_node_id) == scan.repeat->session_id) {
        // Only a message 1 answered before came: the peer holds that
        // opening, got the same answer again, and the session stands (the
        // peer was heard on it, or nothing newer came before the deadline).
        again = std::move(scan.repeat);
        peer_addr = again->from;
      } else if (!from) {
        if (scan.last_decrypt_failure) {
          error = attempt_timeout("handshake timeout (last handshake datagram from " + *scan.last_decrypt_failure +
                                  " did not decrypt under this pairing's prologue \xE2\x80\x94 wrong PSK, wrong peer "
                                  "key, or another pairing's msg1)");
        } else if (scan.last_paced_source) {
          error = attempt_timeout(
              "handshake timeout (across this accept every handshake datagram the responder saw was dropped before "
              "Noise by its pacing budget, most recently one from " +
              scan.last_paced_source->to_string() +
              " \xE2\x80\x94 under handshake traffic this heavy the peer's msg1 may never have been read)");
        } else {
          error = attempt_timeout("handshake timeout");
        }
      } else if (scan.answer_error) {
        error = std::move(*scan.answer_error);
      } else if (auto finished = hs->finish(); !finished) {
        error = AdapterError::fatal("key extraction failed: " + finished.error().message);
      } else {
        keys = std::move(*finished);
        peer_addr = *from;
        again = HandshakeAnswers::Answer{peer_addr, std::move(scan.message1), std::move(*scan.message2), 0};
      }
    }
    if (keys) {
      auto sid =
          node_.sessions().register_session(peer_node_id, PeerPath::direct(PeerEndpoint::direct(peer_addr)), *keys, std::nullopt);
      if (sid) {
        again->session_id = *sid;
        state_.answers_.keep(peer_node_id, std::move(*again), node_.clock_->monotonic_ns());
      }
      co_await complete_direct_handshake(peer_node_id, peer_addr, sid);
      co_return peer_addr;
    }
    if (again) {
      co_await complete_direct_handshake(peer_node_id, peer_addr, again->session_id);
      co_return peer_addr;
    }
    if (attempt >= attempts) co_return R(fail(std::move(error)));
    co_await sleep_for(std::chrono::milliseconds(100 * attempt));
  }
}

namespace {

asio::awaitable<void> read_into(NodeHandshakes* node, uint64_t deadline_ns, Step* out) {
  out->datagram = co_await node->read_socket_until(deadline_ns, out->error);
}

}  // namespace

asio::awaitable<MeshResult<uint64_t>> NodeHandshakes::connect(SocketAddr peer_addr, crypto::Key32 peer_public_key,
                                                              uint64_t peer_node_id) {
  using R = MeshResult<uint64_t>;
  auto self = node_.shared_from_this();
  const auto prologue = handshake_prologue(node_.node_id_, peer_node_id);
  const PeerEndpoint endpoint = PeerEndpoint::direct(peer_addr);
  // An earlier connect's message 1 may still wait at the peer: speak with the
  // same opening so that its answer is ours to read.
  auto opening = state_.openings_.find(endpoint, peer_public_key, prologue, node_.clock_->monotonic_ns());
  if (!opening) {
    auto built = wire::NoiseHandshake::build_initiator(node_.config_.psk.span(), peer_public_key, prologue);
    if (!built) co_return R(fail(AdapterError::fatal("handshake init failed: " + built.error().message)));
    auto message1 = built->write_message({});
    if (!message1) co_return R(fail(AdapterError::connection("write_message failed: " + message1.error().message)));
    HandshakeOpenings::Opening fresh{std::move(*built), handshake_datagram(*message1)};
    opening =
        state_.openings_.keep(endpoint, peer_public_key, prologue, std::move(fresh), node_.clock_->monotonic_ns());
  }
  auto hs = std::make_unique<wire::NoiseHandshake>(std::move(opening->state));
  const auto datagram = std::move(opening->datagram);
  opening.reset();

  // One candidate message 2; one that does not decrypt is dropped.
  auto try_read = [&](const wire::SharedBytes& message) -> std::optional<wire::SessionKeys> {
    node_.counters_.initiator_noise_reads.fetch_add(1, std::memory_order_relaxed);
    if (!hs->read_message(message.span())) return std::nullopt;
    auto keys = hs->finish();
    if (!keys) return std::nullopt;
    return std::move(*keys);
  };

  const uint64_t attempts = std::max<uint64_t>(node_.config_.handshake_retries, 1);
  AdapterError error = AdapterError::connection("handshake timeout");
  for (uint64_t attempt = 1;; ++attempt) {
    std::optional<wire::SessionKeys> keys;
    {
      const bool started = node_.started_.load(std::memory_order_acquire);
      Registration registration(state_.pending_, endpoint);
      // An answer the receive path held because it came before any connect
      // waited: the peer answered a leftover copy of this message 1 and
      // registered that session.
      for (const auto& held : state_.openings_.take_answers(endpoint))
        if (!keys) keys = try_read(held);
      const uint64_t sent_ns = steady_ns();
      if (!keys) {
        auto sent = co_await node_.transport_->send_to_peer(endpoint, datagram);
        if (!sent) {
          error = AdapterError::connection("send failed: " + sent.error().message);
        } else {
          const uint64_t deadline = steady_ns() + to_ns(node_.config_.handshake_timeout);
          error = AdapterError::connection("handshake timeout");
          while (!keys) {
            const uint64_t now = steady_ns();
            if (now >= deadline) break;
            Step step;
            if (started) {
              auto m =
                  co_await with_timeout(registration.inbox()->recv(), std::chrono::nanoseconds(deadline - now));
              if (!m) break;
              if (*m) {
                step.message = std::move(**m);
              } else {
                step.closed = true;
              }
            } else {
              co_await detail::race(take_inbox(registration.inbox(), &step), read_into(this, deadline, &step));
            }
            if (step.message) keys = try_read(*step.message);
            if (!keys && step.datagram) {
              const SocketAddr from = step.datagram->from;
              auto parsed = wire::parse_packet(std::move(step.datagram->bytes), PeerEndpoint::direct(from));
              if (parsed && parsed->header.is_handshake()) {
                // Once a newer connect to the address has displaced this one,
                // the answer is the newer one's: both speak with one opening,
                // and this attempt is about to end.
                if (from == peer_addr && !registration.inbox()->closed()) {
                  keys = try_read(parsed->payload);
                } else if (!deliver_to_pending_handshake(PeerEndpoint::direct(from), parsed->payload)) {
                  state_.openings_.hold_answer(PeerEndpoint::direct(from), std::move(parsed->payload),
                                               node_.clock_->monotonic_ns());
                }
              }
            }
            if (keys) {
              node_.sessions().round_trip_table().record_peer(peer_node_id, (steady_ns() - sent_ns) / 1000);
              break;
            }
            if (step.closed) {
              error = AdapterError::connection("handshake registration displaced");
              break;
            }
            if (step.error) {
              error = AdapterError::connection("recv failed: " + step.error.message());
              break;
            }
          }
          // One that was held just as this attempt registered.
          for (const auto& held : state_.openings_.take_answers(endpoint))
            if (!keys) keys = try_read(held);
        }
      } else {
        // An accept of the peer's that is still reading meets this message
        // 1 as one it has answered, and ends with the session it made.
        (void)co_await node_.transport_->send_to_peer(endpoint, datagram);
      }
    }
    if (keys) {
      state_.openings_.forget(endpoint, datagram);
      node_.sessions().register_session(peer_node_id, PeerPath::direct(endpoint), *keys, std::nullopt);
      co_await complete_direct_handshake(peer_node_id, peer_addr, node_.sessions().session_id_of(peer_node_id));
      co_return peer_node_id;
    }
    if (attempt >= attempts) co_return R(fail(std::move(error)));
    co_await sleep_for(std::chrono::milliseconds(100 * attempt));
  }
}

asio::awaitable<void> NodeHandshakes::complete_direct_handshake(uint64_t peer_node_id, const SocketAddr& addr,
                                                                std::optional<uint64_t> session_id) {
  // The new neighbour enters the graph as a pingwave of its own heard
  // directly; a repeat of one already seen is dropped there.
  PingwaveRecord seed;
  seed.origin = node_key(peer_node_id);
  seed.sent_at_us = node_.clock_->wall_us();
  seed.ttl = 1;
  (void)node_.discovery().proximity().observe(seed, seed.origin, PeerEndpoint::direct(addr),
                                              node_.clock_->monotonic_ns(), node_.clock_->wall_us());
  node_.sessions().liveness().record_heard(peer_node_id, PeerEndpoint::direct(addr), session_id.value_or(0));
  co_await node_.discovery().send_announcement_to_peer(peer_node_id);
  node_.discovery().spawn_announcement_catch_up(peer_node_id);
  node_.sessions().check_peer_liveness(true);
}

}  // namespace orv::mesh
