// The identity proof over an established session (subprotocol 0x0A01): the
// prover's exchange (challenge request, signed 133-byte transcript, verdict)
// and the verifier's branch on the receive path (challenges bound to the
// sender's session, the proof's checks, the binding of the sender's entity).
#include <chrono>

#include "common/async.h"
#include "common/file_io.h"
#include "common/hex.h"
#include "common/le.h"
#include "common/random.h"
#include "mesh/discovery/announce.h"
#include "mesh/mesh_node.h"
#include "mesh/proof/node_proofs.h"
#include "mesh/sensing/sensing_node.h"

namespace orv::mesh {
namespace {

std::string hex_verifier_id(uint64_t v) { return hex::id(v); }

void set_nonce(IdentityMessage& m, uint64_t nonce) {
  std::visit([&](auto& x) { x.nonce = nonce; }, m);
}

// How long a judged proof may come again for its verdict: as long as the
// challenge it spent could have waited for it.
constexpr uint64_t kAnsweredProofLifetimeNs = identity::IdentityChallenges::kLifetimeSecs * 1'000'000'000ULL;

// The hop limit of the route header on a reply to a peer behind forwarders.
constexpr uint8_t kIdentityReplyHopLimit = 8;

// A quarter of the configured time-out: whole seconds / 4 plus the rest.
std::chrono::nanoseconds exchange_budget(Duration timeout) {
  return std::chrono::nanoseconds(timeout.count() / 4);
}

}  // namespace

asio::awaitable<Result<IdentityMessage, std::string>> NodeProofs::exchange_identity_message(uint64_t verifier,
                                                                                         IdentityMessage message) {
  using R = Result<IdentityMessage, std::string>;
  // A failed random source fails this exchange, not the process: the proof
  // is best effort, and the subscription goes on without it.
  uint64_t nonce = 0;
  {
    uint8_t drawn[8];
    if (const int err = random::try_fill(drawn); err != 0)
      co_return R(fail("identity proof nonce generation failed: " + fio::IoError::os(err).to_string()));
    nonce = le::u64(drawn);
  }
  set_nonce(message, nonce);
  const auto bytes = encode_identity_message(message);
  const auto payload = wire::SharedBytes::copy_of(std::span<const uint8_t>(bytes));
  const uint64_t serial = next_serial();
  PendingIdentity pending{verifier, serial, {}};
  auto reply = pending.reply;
  if (auto previous = state_.pending_identity_.remove(nonce)) previous->reply.close();
  state_.pending_identity_.insert(nonce, std::move(pending));
  struct Forget {
    NodeProofs& proofs;
    uint64_t nonce;
    uint64_t serial;
    ~Forget() {
      proofs.state_.pending_identity_.remove_if(nonce, [&](const PendingIdentity& p) { return p.serial == serial; });
    }
  } forget{*this, nonce, serial};

  const uint32_t attempts = std::max<uint32_t>(node_.config().identity_proof_attempts, 1);
  const auto budget = exchange_budget(node_.config().identity_proof_timeout);
  const auto per_attempt = budget / attempts;
  for (uint32_t a = 0; a < attempts; ++a) {
    auto sent = co_await node_.sessions().send_to_peer(verifier, kIdentitySubprotocol, payload);
    if (!sent) co_return R(fail(sent.error().to_string()));
    auto got = co_await with_timeout(reply.wait(), per_attempt);
    if (!got) continue;
    if (!*got) co_return R(fail(std::string("identity proof reply channel closed")));
    co_return std::move(**got);
  }
  co_return R(fail("identity proof timeout (" + wire::format_deadline(budget) + ", " + std::to_string(attempts) +
                   " attempts) with verifier " + hex_verifier_id(verifier)));
}

// The leading caller's hold on a proof in flight. When it ends, the entry
// goes and every waiter gets the outcome; without one (the leader's task
// was cancelled mid-way) their waits close and they go on by themselves.
class NodeProofs::ProofLead {
 public:
  ProofLead(NodeProofs& proofs, uint64_t verifier, std::shared_ptr<ProofInFlight> in_flight)
      : proofs_(proofs), verifier_(verifier), in_flight_(std::move(in_flight)) {}
  ProofLead(const ProofLead&) = delete;
  ProofLead& operator=(const ProofLead&) = delete;
  ~ProofLead() {
    std::vector<OneShot<Result<void, std::string>>> waiters;
    {
      std::lock_guard lock(proofs_.in_flight_mu_);
      if (auto it = proofs_.in_flight_.find(verifier_); it != proofs_.in_flight_.end() && it->second == in_flight_)
        proofs_.in_flight_.erase(it);
      waiters = std::move(in_flight_->waiters);
      in_flight_->waiters.clear();
    }
    for (auto& w : waiters) {
      if (outcome_)
        w.set(*outcome_);
      else
        w.close();
    }
  }
  void finish(const Result<void, std::string>& outcome) { outcome_ = outcome; }

 private:
  NodeProofs& proofs_;
  uint64_t verifier_;
  std::shared_ptr<ProofInFlight> in_flight_;
  std::optional<Result<void, std::string>> outcome_;
};

asio::awaitable<Result<void, std::string>> NodeProofs::identity_proof_exchange(uint64_t verifier) {
  for (;;) {
    const auto session = node_.sessions().session_id_of(verifier);
    // Without a session the proof fails at once: nothing to share.
    if (!session) co_return co_await run_identity_proof(verifier);
    std::optional<OneShot<Result<void, std::string>>> joined;
    std::shared_ptr<ProofInFlight> led;
    {
      std::lock_guard lock(in_flight_mu_);
      auto& slot = in_flight_[verifier];
      if (slot && slot->session_id == *session) {
        joined.emplace();
        slot->waiters.push_back(*joined);
      } else {
        // None in flight, or one over an older session, which keeps its own
        // waiters.
        slot = std::make_shared<ProofInFlight>();
        slot->session_id = *session;
        led = slot;
      }
    }
    if (joined) {
      auto got = co_await joined->wait();
      if (got) co_return std::move(*got);
      continue;
    }
    ProofLead lead(*this, verifier, std::move(led));
    auto outcome = co_await run_identity_proof(verifier);
    lead.finish(outcome);
    co_return outcome;
  }
}

asio::awaitable<Result<void, std::string>> NodeProofs::run_identity_proof(uint64_t verifier) {
  using R = Result<void, std::string>;
  for (int pass = 0; pass < 2; ++pass) {
    auto session = node_.sessions().session_id_of(verifier);
    if (!session) co_return R(fail("no session to identity verifier " + hex_verifier_id(verifier)));
    auto first = co_await exchange_identity_message(verifier, ChallengeRequest{});
    if (!first) co_return R(fail(std::move(first.error())));
    if (auto* v = std::get_if<IdentityVerdict>(&*first))
      co_return R(fail("identity verifier " + hex_verifier_id(verifier) + " refused to issue a challenge: " +
                       std::string(refusal_text(v->reason))));
    const auto* challenge = std::get_if<IdentityChallenge>(&*first);
    if (challenge == nullptr) co_return R(fail(std::string("identity proof reply channel closed")));
    if (node_.identity().is_read_only())
      co_return R(fail(std::string("cannot prove identity without a signing key: keypair is public-only; signing is "
                                   "not available")));
    IdentityProof proof;
    proof.prover = node_.identity().entity_id().bytes;
    proof.challenge = challenge->challenge;
    proof.signature = identity::sign_proof(node_.identity(), identity::EntityId(challenge->verifier), *session,
                                           challenge->challenge);
    auto second = co_await exchange_identity_message(verifier, proof);
    if (!second) co_return R(fail(std::move(second.error())));
    if (std::holds_alternative<IdentityChallenge>(*second))
      co_return R(fail("identity verifier " + hex_verifier_id(verifier) + " answered a proof with a challenge"));
    const auto* verdict = std::get_if<IdentityVerdict>(&*second);
    if (verdict == nullptr) co_return R(fail(std::string("identity proof reply channel closed")));
    if (verdict->accepted == 1) {
      state_.proven_verifiers_.insert(verifier, *session);
      co_return R{};
    }
    if (verdict->reason == uint8_t(IdentityRefusal::NoLiveChallenge) && pass == 0) continue;
    co_return R(fail("identity verifier " + hex_verifier_id(verifier) + " refused the proof: " +
                     std::string(refusal_text(verdict->reason))));
  }
  co_return R(fail(std::string("identity proof reply channel closed")));
}

void NodeProofs::send_identity_reply(uint64_t peer_node_id, const IdentityMessage& message) {
  // A peer whose address is cut off gets no answer.
  auto entry = node_.sessions().peer(peer_node_id);
  if (!entry || node_.sessions().is_blocked(entry->path.endpoint)) return;
  const auto bytes = encode_identity_message(message);
  // A reply to a peer behind forwarders goes at most 8 hops.
  node_.sessions().spawn_send(peer_node_id, kIdentitySubprotocol,
                              wire::SharedBytes::copy_of(std::span<const uint8_t>(bytes)), kIdentityReplyHopLimit);
}

void NodeProofs::on_identity_events(uint64_t peer, const std::vector<wire::SharedBytes>& events) {
  for (const auto& event : events) {
    auto decoded = decode_identity_message(event.span());
    if (!decoded) continue;
    if (auto* request = std::get_if<ChallengeRequest>(&*decoded)) {
      auto refuse = [&] { send_identity_reply(peer, IdentityVerdict{request->nonce, 0, 1}); };
      if (node_.channels().membership().throttle().is_throttled(peer)) {
        refuse();
        continue;
      }
      auto session = node_.sessions().session_id_of(peer);
      if (!session) continue;
      auto challenge = state_.challenges_.issue_challenge(peer, *session, node_.clock_->monotonic_ns());
      if (!challenge) {
        refuse();
        continue;
      }
      send_identity_reply(peer, IdentityChallenge{request->nonce, node_.identity().entity_id().bytes, *challenge});
      continue;
    }
    if (auto* proof = std::get_if<IdentityProof>(&*decoded)) {
      bool newly_bound = false;
      const uint64_t now = node_.clock_->monotonic_ns();
      auto status = [&]() -> IdentityRefusal {
        auto session = node_.sessions().session_id_of(peer);
        if (!session) return IdentityRefusal::SessionReplaced;
        // The prover sends a proof again, same nonce and bytes, when no
        // verdict reached it: it gets the verdict it missed. Only this peer,
        // on this session, can send these bytes here, so the challenge stays
        // single-use for anyone else.
        if (auto last = state_.answered_proofs_.get(peer); last && last->session_id == *session &&
                                                   last->proof == *proof &&
                                                   now >= last->answered_ns &&
                                                   now - last->answered_ns <= kAnsweredProofLifetimeNs)
          return last->status;
        if (!state_.challenges_.consume_challenge(peer, *session, proof->challenge, now))
          return IdentityRefusal::NoLiveChallenge;
        auto judged = [&](IdentityRefusal s) {
          state_.answered_proofs_.insert(peer, AnsweredProof{*session, now, *proof, s});
          return s;
        };
        const identity::EntityId prover(proof->prover);
        auto checked = identity::verify_proof(node_.identity().entity_id(), prover, peer, *session, proof->challenge,
                                              proof->signature);
        if (!checked) {
          node_.channels().membership().throttle().record_refusal(peer);
          return judged(checked.error().kind == identity::ProofErrorKind::NodeIdMismatch
                            ? IdentityRefusal::SubjectMismatch
                            : IdentityRefusal::BadSignature);
        }
        auto lock = node_.sessions().lock_registration();
        // The entity the peer is bound to, by an earlier proof or by its
        // first direct signed announcement: another one is refused.
        auto bound = node_.sessions().peer_entity(peer);
        auto announced = node_.discovery().announcements().bound_entity(peer);
        if ((bound && *bound != proof->prover) || (announced && announced->bytes != proof->prover))
          return judged(IdentityRefusal::EntityPinned);
        state_.proven_sessions_.insert(peer, *session);
        if (!bound) {
          newly_bound = true;
          node_.sessions().bind_entity(peer, proof->prover, identity::derive_origin_hash(prover));
        }
        return judged(IdentityRefusal::None);
      }();
      const bool ok = status == IdentityRefusal::None;
      send_identity_reply(peer, IdentityVerdict{proof->nonce, uint8_t(ok ? 1 : 0), uint8_t(status)});
      // A proven peer may hold grants for capabilities the org senses.
      if (newly_bound && node_.sensing()) node_.sensing()->refresh_org_sensing();
      continue;
    }
    // A Challenge or a Verdict: the answer to this node's own exchange, when
    // the exchange's entry names the sender.
    const uint64_t nonce = std::visit([](const auto& m) { return m.nonce; }, *decoded);
    std::optional<OneShot<IdentityMessage>> slot;
    state_.pending_identity_.remove_if(nonce, [&](const PendingIdentity& p) {
      if (p.verifier != peer) return false;
      slot = p.reply;
      return true;
    });
    if (slot) slot->set(std::move(*decoded));
  }
}

}  // namespace orv::mesh
