// The opening of a direct handshake to each peer address, kept after the
// connect that made it: the Noise initiator state after message 1 and the
// datagram that carries message 1.
//
// A message 1 that went out cannot be taken back. When its connect is
// abandoned by the caller or runs out of attempts, the message may still wait
// unread in the peer's socket, and the peer's next accept answers it ahead of
// any newer one; a connect holding a newer state could never read that
// answer, while the peer registers the session it made. So a later connect to
// the same peer (same address, static key and pair of node ids) sends the
// same message 1 again and reads message 2 with its own copy of the same
// state: whichever copy the peer answers, the answer fits. A peer that meets
// a message 1 it has answered sends the same answer again
// (handshake_answers.h), so every copy the initiator may read gives the one
// session the peer holds.
//
// An answer that comes while no connect waits (the peer read a leftover
// message 1 early) is held with the opening, where the next connect finds
// it: a started node's receive path holds it, and before start so does an
// accept or connect of this node that reads it from the socket.
//
// Once a session with the peer has been registered, by any handshake, every
// opening to that peer goes, held answers and all. An answer to one of them
// may still be on its way (through a slower path than the one that made the
// new session), and the session it made at the peer was made before the new
// one and has been replaced by it there: a connect that read it would hold
// a session the peer no longer has, while the peer, meeting that message 1
// again, gives it no second answer (handshake_answers.h). The next connect
// speaks with a fresh opening and pairs the two anew. A copy of an old
// message 1 that reaches the peer's accept only after the new pairing is
// answered there with a session this node never holds; that accept reports
// success, this node's next connect fails, as it did before openings were
// kept.
//
// An opening goes once a connect has made its session with it: the next
// connect to the peer is a new pairing with an opening of its own, while
// the peer, meeting a leftover copy of the old message 1, sends its old
// answer again and keeps the session that answer made (handshake_answers.h).
// An opening unused for a minute is dropped too, so the initiator's
// ephemeral secret does not outlive the connects that need it, and at most
// 256 are kept (the least recently used goes first).
//
// Thread-safe: one mutex, held for one lookup or insertion.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/crypto.h"
#include "mesh/session/endpoint_hash.h"
#include "wire/noise_handshake.h"
#include "wire/peer_endpoint.h"
#include "wire/shared_bytes.h"

namespace orv::mesh {

class HandshakeOpenings {
 public:
  static constexpr size_t kLimit = 256;
  static constexpr uint64_t kIdleNs = 60'000'000'000;

  using Prologue = std::array<uint8_t, 32>;

  struct Opening {
    wire::NoiseHandshake state;  // after message 1; each connect reads message 2 with its own copy
    wire::SharedBytes datagram;  // message 1 in its handshake datagram
  };

  // A copy of the opening kept for this peer, when one is kept for the same
  // key and prologue and was used within the idle time; it counts as a use.
  std::optional<Opening> find(const wire::PeerEndpoint& endpoint, const crypto::Key32& peer_key,
                              const Prologue& prologue, uint64_t now_ns);
  // Keeps `built` for this peer, in place of anything kept for another key
  // or prologue, and returns a copy of it; when a concurrent connect kept a
  // usable one first, that one is returned instead and `built` is dropped.
  Opening keep(const wire::PeerEndpoint& endpoint, const crypto::Key32& peer_key, const Prologue& prologue,
               Opening built, uint64_t now_ns);
  // Keeps a handshake message that came from this peer while no connect
  // waited for it, with the opening it may answer (at most 8, the oldest
  // goes first); nothing is kept for a peer without an opening.
  void hold_answer(const wire::PeerEndpoint& endpoint, wire::SharedBytes message, uint64_t now_ns);
  // Takes the messages held for this peer.
  std::vector<wire::SharedBytes> take_answers(const wire::PeerEndpoint& endpoint);
  // Drops every opening made with `prologue` (one pair of node ids), with
  // its answers: a session with that peer has been registered.
  void forget_peer(const Prologue& prologue);
  // Drops the opening kept for this peer when it is the one that carried
  // `datagram`: it has made its session, and any answer to it read later
  // would give that session's keys again.
  void forget(const wire::PeerEndpoint& endpoint, const wire::SharedBytes& datagram);
  size_t size() const;

 private:
  struct Entry {
    crypto::Key32 peer_key{};
    Prologue prologue{};
    Opening opening;
    uint64_t used_ns = 0;
    std::deque<wire::SharedBytes> answers;  // came while no connect waited
  };
  static bool usable(const Entry& e, const crypto::Key32& peer_key, const Prologue& prologue, uint64_t now_ns);
  void make_room(uint64_t now_ns);

  mutable std::mutex mu_;
  std::unordered_map<wire::PeerEndpoint, Entry, EndpointHash> entries_;
};

}  // namespace orv::mesh
