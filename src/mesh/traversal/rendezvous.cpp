// Coordinated hole punching. The connecting side (connect_direct) picks a
// way from the two ends' NAT classes: a handshake to the peer's advertised
// address, a rendezvous through a coordinator with a punch and then a
// handshake to the introduced address, or the handshake routed through the
// coordinator, which is also where every failed direct attempt ends. The
// receive side serves all three roles of subprotocol 0x0D01 (coordinator,
// requester, target), sends the 14-byte probes and watches each punch.
#include <algorithm>

#include "common/async.h"
#include "common/random.h"
#include "mesh/mesh_node.h"
#include "mesh/traversal/node_traversal.h"
#include "mesh/stream/stream_types.h"

// GCC 12 at -O2 takes asio's coroutine-frame delete for a mismatch with its
// new in some coroutines here (as the test programs do at -O1): a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace orv::mesh {
namespace {

using TE = TraversalErrorKind;
template <class T>
using TResult = Result<T, TraversalError>;

TraversalError terr(TE kind, std::string detail = {}) { return TraversalError{kind, std::move(detail)}; }

wire::SharedBytes encoded(const RendezvousMessage& m) { return wire::SharedBytes::copy_of(encode_rendezvous(m)); }

constexpr auto kProbeTick = std::chrono::milliseconds(250);

}  // namespace

// ---- receive side ----

void NodeTraversal::receive_rendezvous(const std::vector<wire::SharedBytes>& events, uint64_t sender) {
  if (sender == 0) return;
  auto& nat = *state_.nat_;
  const auto& settings = node_.config().traversal;
  for (const auto& event : events) {
    auto message = decode_rendezvous(event.span());
    if (!message) continue;

    if (auto* req = std::get_if<PunchRequest>(&*message)) {
      std::optional<PeerPath> requester;
      node_.sessions().read_peer(sender, [&](const PeerEntry& e) { requester = e.path; });
      if (!requester) continue;
      auto reject = [&](uint8_t reason) {
        node_.sessions().spawn_send(sender, kRendezvous, encoded(PunchRejection{req->target, req->attempt, reason}));
      };
      if (!nat.request_limiter.try_acquire(sender, to_ns(settings.rate_window), settings.punch_request_limit,
                                           node_.clock_->monotonic_ns())) {
        reject(kRateLimited);
        continue;
      }
      auto target_reflex = peer_reflex_addr(req->target);
      if (!target_reflex) {
        reject(kUnknownTargetReflex);
        continue;
      }
      // A requester must claim the address this node sees it at (the port
      // may differ: its NAT maps each destination anew).
      if (!requester->endpoint.is_direct() || !same_ip(requester->endpoint.direct_addr(), req->claimed)) {
        reject(kReflexMismatch);
        continue;
      }
      const uint64_t wall_ms = node_.clock_->wall_ms();
      // A clock before 1970 gives no start time both sides can meet.
      if (wall_ms == 0) continue;
      const uint64_t lead_ms = to_ns(settings.rendezvous_lead) / 1'000'000;
      const uint64_t start = wall_ms > UINT64_MAX - lead_ms ? UINT64_MAX : wall_ms + lead_ms;
      std::optional<PeerPath> target;
      node_.sessions().read_peer(req->target, [&](const PeerEntry& e) { target = e.path; });
      if (!target) {
        reject(kNoSessionWithTarget);
        continue;
      }
      // Both introductions or neither: one party alone would punch towards
      // a peer that never hears of it.
      if (node_.sessions().is_blocked(requester->endpoint) || node_.sessions().is_blocked(target->endpoint)) continue;
      node_.sessions().spawn_send(sender, kRendezvous, encoded(PunchIntroduction{req->target, *target_reflex, start}));
      node_.sessions().spawn_send(req->target, kRendezvous, encoded(PunchIntroduction{sender, req->claimed, start}));
    } else if (auto* intro = std::get_if<PunchIntroduction>(&*message)) {
      std::optional<NatTraversalState::RendezvousWait> mine;
      if (auto w = nat.rendezvous.get(intro->peer); w && w->coordinator == sender) {
        if (nat.rendezvous.remove_if(intro->peer, [&](const auto& x) { return x.seq == w->seq; })) mine = w;
      }
      if (mine) {
        mine->reply.set(RendezvousReply{*intro, 0});
        start_punch(sender, *intro, false, std::nullopt);
      } else if (!nat.rendezvous.contains(intro->peer)) {
        std::optional<PunchSlot> slot;
        if (admit_introduction(*intro, sender, slot)) start_punch(sender, *intro, true, std::move(slot));
      }
    } else if (auto* rej = std::get_if<PunchRejection>(&*message)) {
      auto w = nat.rendezvous.get(rej->target);
      if (!w || w->coordinator != sender || w->nonce != rej->attempt) continue;
      if (nat.rendezvous.remove_if(rej->target, [&](const auto& x) { return x.seq == w->seq; }))
        w->reply.set(RendezvousReply{std::nullopt, received_reason(rej->reason)});
    } else if (auto* conf = std::get_if<PunchConfirmation>(&*message)) {
      if (conf->second == node_.node_id()) {
        auto w = nat.confirmations.get(conf->first);
        if (!w || w->coordinator != sender) continue;
        if (nat.confirmations.remove_if(conf->first, [&](const auto& x) { return x.seq == w->seq; }))
          w->done.set(true);
      } else if (conf->first == sender) {
        // Forwarded only for the party it claims to come from: anyone else
        // could otherwise end a stranger's punch wait. Nothing goes to an
        // addressee this node is cut off from.
        std::optional<PeerPath> to;
        node_.sessions().read_peer(conf->second, [&](const PeerEntry& e) { to = e.path; });
        if (to && !node_.sessions().is_blocked(to->endpoint))
          node_.sessions().spawn_send(conf->second, kRendezvous, encoded(*conf));
      }
    }
  }
}

bool NodeTraversal::admit_introduction(const PunchIntroduction& intro, uint64_t coordinator,
                                  std::optional<PunchSlot>& slot) {
  const auto& settings = node_.config().traversal;
  if (auto announced = peer_reflex_addr(intro.peer); announced && !same_ip(*announced, intro.address)) return false;
  if (!state_.nat_->introduction_limiter.try_acquire(coordinator, to_ns(settings.rate_window),
                                                     settings.introduction_limit, node_.clock_->monotonic_ns()))
    return false;
  if (settings.max_active_punches == 0) return true;
  uint64_t active = state_.nat_->active_punches.load(std::memory_order_acquire);
  while (active < settings.max_active_punches) {
    if (state_.nat_->active_punches.compare_exchange_weak(active, active + 1, std::memory_order_acq_rel)) {
      slot.emplace(state_.nat_);
      return true;
    }
  }
  return false;
}

void NodeTraversal::on_punch_probe(std::span<const uint8_t> datagram, const SocketAddr& source) {
  auto prober = read_punch_probe(datagram);
  if (!prober) return;
  const auto from = PeerEndpoint::direct(source);
  auto w = state_.nat_->probes.get(from);
  if (!w || w->expected != *prober) return;
  if (state_.nat_->probes.remove_if(from, [&](const auto& x) { return x.seq == w->seq; })) w->done.set(true);
}

void NodeTraversal::start_punch(uint64_t coordinator, const PunchIntroduction& intro, bool responder,
                           std::optional<PunchSlot> slot) {
  (void)responder;
  if (!node_.sessions().has_peer(coordinator)) return;  // the slot goes back with it
  const auto target = PeerEndpoint::direct(intro.address);
  // Nothing goes to, or is awaited from, an endpoint this node is cut off from.
  if (auto via = node_.sessions().endpoint_of(coordinator); via && node_.sessions().is_blocked(*via)) return;
  if (node_.sessions().is_blocked(target)) return;
  NatTraversalState::ProbeWait wait{state_.nat_->next_seq(), intro.peer, {}};
  auto done = wait.done;
  const uint64_t seq = wait.seq;
  if (auto old = state_.nat_->probes.remove(target)) old->done.close();
  state_.nat_->probes.insert(target, std::move(wait));

  const auto window = node_.config().traversal.punch_window;
  const uint64_t now_ms = node_.clock_->wall_ms();
  const auto delay = std::chrono::milliseconds(intro.start_ms > now_ms ? intro.start_ms - now_ms : 0);
  const Duration first = std::min<Duration>(delay, window);

  // The probes: at the start time, 100 and 250 ms later, then one more
  // every 250 ms for as long as the window has not passed when the last one
  // went, so that whichever NAT opens last still lets one through. The
  // burst holds only the transport: it runs its window out whatever becomes
  // of the node meanwhile.
  spawn([](std::shared_ptr<wire::Transport> transport, PeerEndpoint to, wire::SharedBytes probe, Duration first,
           Duration window) -> asio::awaitable<void> {
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0;; ++i) {
      if (i > 2 && std::chrono::steady_clock::now() - begun >= window) co_return;
      const Duration offset = i == 0   ? first
                              : i == 1 ? first + std::chrono::milliseconds(100)
                                       : first + std::chrono::milliseconds(250) + kProbeTick * (i - 2);
      const auto now = std::chrono::steady_clock::now();
      if (begun + offset > now) co_await sleep_for(begun + offset - now);
      co_await transport->send_to_peer(to, probe);
    }
  }(node_.transport_, target, wire::SharedBytes::copy_of(punch_probe(node_.node_id())), first, window));

  // The watchdog: on the peer's probe, tell the other side through the
  // coordinator; at the deadline, withdraw the waiter so a late probe finds
  // nobody.
  spawn([](std::weak_ptr<MeshNode> weak, OneShot<bool> done, uint64_t seq, PeerEndpoint target, uint64_t coordinator,
           uint64_t peer, Duration window,
           [[maybe_unused]] std::optional<PunchSlot> slot) -> asio::awaitable<void> {
    // The slot (a responder punch) is held until this task ends.
    auto got = co_await with_timeout(done.wait(), window);
    auto node = weak.lock();
    if (!node) co_return;
    if (!got) {
      if (auto late = done.try_take(); late && *late && **late) got = std::move(*late);
    }
    if (!got) {
      if (node->traversal().state().probes.remove_if(target, [&](const auto& x) { return x.seq == seq; })) done.close();
      co_return;
    }
    if (*got && **got)
      node->sessions().spawn_send(coordinator, kRendezvous, encoded(PunchConfirmation{node->node_id(), peer, 0}));
  }(node_.weak_from_this(), done, seq, target, coordinator, intro.peer, window, std::move(slot)));
}

// ---- connecting side ----

asio::awaitable<TResult<uint64_t>> NodeTraversal::connect_through(SocketAddr address, crypto::Key32 key,
                                                             uint64_t peer_node_id) {
  auto self = node_.shared_from_this();
  if (auto e = node_.sessions().peer(peer_node_id); e && e->session && e->path.endpoint == PeerEndpoint::direct(address))
    co_return peer_node_id;
  auto r = co_await node_.handshakes().connect_via(address, key, peer_node_id);
  if (!r) co_return TResult<uint64_t>(fail(terr(TE::Transport, r.error().to_string())));
  co_return peer_node_id;
}

asio::awaitable<TResult<uint64_t>> NodeTraversal::connect_to_reflex(SocketAddr address, crypto::Key32 key,
                                                               uint64_t peer_node_id) {
  auto self = node_.shared_from_this();
  auto r = co_await connect_through(address, key, peer_node_id);
  // Also after the shortcut: the session may stand there while another
  // peer's registration at the same address took the address's entry.
  if (r) node_.sessions().index_direct_endpoint(peer_node_id, PeerEndpoint::direct(address));
  co_return r;
}

asio::awaitable<TResult<PunchIntroduction>> NodeTraversal::request_rendezvous(uint64_t peer_node_id,
                                                                         uint64_t coordinator, SocketAddr claimed) {
  using R = TResult<PunchIntroduction>;
  auto self = node_.shared_from_this();
  auto nat = state_.nat_;
  auto ep = node_.sessions().endpoint_of(coordinator);
  if (!ep || !ep->is_direct()) co_return R(fail(terr(TE::PeerNotReachable)));
  NatTraversalState::RendezvousWait wait{nat->next_seq(), coordinator, nat->next_nonce(), {}};
  const uint64_t seq = wait.seq;
  const uint32_t nonce = wait.nonce;
  auto reply = wait.reply;
  if (auto old = nat->rendezvous.remove(peer_node_id)) old->reply.close();
  nat->rendezvous.insert(peer_node_id, std::move(wait));
  // Only this request's own wait goes, never a newer one. A request its
  // caller drops leaves its wait until a reply or a newer request takes it.
  auto drop_own = [&] { nat->rendezvous.remove_if(peer_node_id, [&](const auto& w) { return w.seq == seq; }); };

  MeshResult<void> sent = fail(AdapterError::connection("unknown peer"));
  if (auto owner = node_.sessions().peer_at(*ep)) {
    auto request = encoded(PunchRequest{peer_node_id, nonce, claimed});
    sent = co_await node_.sessions().send_to_peer(*owner, kRendezvous, std::move(request));
  }
  if (!sent) {
    drop_own();
    co_return R(fail(terr(TE::Transport, sent.error().to_string())));
  }
  auto got = co_await with_timeout(reply.wait(), node_.config().traversal.punch_window);
  if (!got) {
    if (auto late = reply.try_take(); late && *late) got = std::move(*late);
  }
  if (!got) {
    drop_own();
    bump(nat->stats.punch_timeouts);
    co_return R(fail(terr(TE::PunchFailed)));
  }
  if (!*got) co_return R(fail(terr(TE::PunchFailed)));
  RendezvousReply answer = std::move(**got);
  if (!answer.introduction) {
    bump(nat->stats.punch_rejections);
    co_return R(fail(terr(TE::RendezvousRejected, std::string(reject_reason_text(answer.reason)))));
  }
  co_return R(std::move(*answer.introduction));
}

asio::awaitable<TResult<uint64_t>> NodeTraversal::connect_direct(uint64_t peer_node_id, crypto::Key32 key,
                                                            uint64_t coordinator) {
  using R = TResult<uint64_t>;
  auto self = node_.shared_from_this();
  auto nat = state_.nat_;
  const PairAction action = pair_action(nat_type(), peer_nat_type(peer_node_id));

  if (action == PairAction::DirectFirst) {
    auto reflex = peer_reflex_addr(peer_node_id);
    if (!reflex) co_return R(fail(terr(TE::PeerNotReachable)));
    auto direct = co_await connect_to_reflex(*reflex, key, peer_node_id);
    if (direct) co_return direct;
    auto hop = node_.sessions().routes().best(peer_node_id);
    if (!hop || !hop->next_hop.is_direct())
      co_return R(fail(terr(TE::Transport,
                            AdapterError::connection("connect_routed: no route to peer " + lower_hex_id(peer_node_id))
                                .to_string())));
    auto routed = co_await node_.handshakes().connect_via(hop->next_hop.direct_addr(), key, peer_node_id);
    if (!routed) co_return R(fail(terr(TE::Transport, routed.error().to_string())));
    bump(nat->stats.relay_fallbacks);
    co_return peer_node_id;
  }

  auto coordinator_ep = node_.sessions().endpoint_of(coordinator);
  if (!coordinator_ep || !coordinator_ep->is_direct()) co_return R(fail(terr(TE::PeerNotReachable)));
  const SocketAddr coordinator_addr = coordinator_ep->direct_addr();

  if (action == PairAction::PunchFirst) {
    const SocketAddr claimed = reflex_addr().value_or(node_.local_addr());
    NatTraversalState::ConfirmationWait wait{nat->next_seq(), coordinator, {}};
    const uint64_t seq = wait.seq;
    auto confirmed = wait.done;
    if (auto old = nat->confirmations.remove(peer_node_id)) old->done.close();
    nat->confirmations.insert(peer_node_id, std::move(wait));
    // Only this connect's own wait goes, never a newer one's; a connect its
    // caller drops leaves it until an acknowledgement or a newer connect
    // takes it.
    auto drop_own = [&] { nat->confirmations.remove_if(peer_node_id, [&](const auto& w) { return w.seq == seq; }); };

    auto intro = co_await request_rendezvous(peer_node_id, coordinator, claimed);
    if (!intro) drop_own();
    if (intro) {
      bump(nat->stats.punches_attempted);
      auto got = co_await with_timeout(confirmed.wait(), node_.config().traversal.punch_window);
      if (!got) {
        if (auto late = confirmed.try_take(); late && *late) got = std::move(*late);
      }
      if (!got) {
        drop_own();
        bump(nat->stats.punch_timeouts);
      } else if (*got) {
        auto direct = co_await connect_to_reflex(intro->address, key, peer_node_id);
        if (direct) {
          bump(nat->stats.punches_succeeded);
          co_return direct;
        }
      }
    }
  }

  // The routed handshake through the coordinator: always there, and the end
  // of every failed direct attempt.
  auto routed = co_await connect_through(coordinator_addr, key, peer_node_id);
  if (routed) bump(nat->stats.relay_fallbacks);
  co_return routed;
}

std::optional<uint64_t> NodeTraversal::choose_coordinator(uint64_t peer_node_id) const {
  if (auto hop = node_.sessions().routes().best(peer_node_id)) {
    auto c = node_.sessions().peer_at(hop->next_hop);
    if (c && *c != peer_node_id && *c != node_.node_id() && node_.sessions().has_peer(*c)) return c;
  }
  std::vector<uint64_t> candidates, relay_capable;
  for (uint64_t c : node_.sessions().peer_ids()) {
    if (c == peer_node_id || c == node_.node_id()) continue;
    auto e = node_.sessions().peer(c);
    if (!e || node_.sessions().peer_at(e->path.endpoint) != c) continue;
    candidates.push_back(c);
    if (peer_has_tag(c, "relay-capable")) relay_capable.push_back(c);
  }
  const auto& pool = relay_capable.empty() ? candidates : relay_capable;
  if (pool.empty()) return std::nullopt;
  return pool[random::u64() % pool.size()];
}

asio::awaitable<TResult<uint64_t>> NodeTraversal::connect_direct_auto(uint64_t peer_node_id, crypto::Key32 key) {
  auto self = node_.shared_from_this();
  if (pair_action(nat_type(), peer_nat_type(peer_node_id)) == PairAction::DirectFirst)
    co_return co_await connect_direct(peer_node_id, key, 0);
  auto coordinator = choose_coordinator(peer_node_id);
  if (!coordinator) {
    bump(state_.nat_->stats.rendezvous_no_relay);
    co_return TResult<uint64_t>(fail(terr(TE::RendezvousNoRelay)));
  }
  co_return co_await connect_direct(peer_node_id, key, *coordinator);
}

}  // namespace orv::mesh
