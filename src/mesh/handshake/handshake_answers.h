// The answers an accept gave to each peer's message 1s, kept after the
// accept that sent them: the message 1, the address it came from, the
// datagram that carried message 2 back, and the session that was registered.
//
// A connect that was abandoned leaves its message 1 behind, and the
// initiator's next connect sends the same message 1 again (see
// handshake_openings.h); copies of it may also wait in this node's socket
// long after. The initiator keeps whichever answer to its opening it reads
// first, and an earlier answer may still wait for it (in its socket, or held
// with the opening) when a later copy of the message 1 comes here. So a
// message 1 gets exactly one answer, whatever the number of copies: keys are
// derived from it once, and no later accept makes a second session from it
// that the initiator could not tell from the first.
//
// An accept that meets a message 1 it has answered, from the same address:
// - while the session made from it is still the peer's current one, sends
//   the same message 2 again and keeps that session; it ends with it once
//   the peer is heard on it, and otherwise reads on, since a newer message 1
//   may follow;
// - once that session has been replaced, passes over it: the opening is
//   spent, and an answer made afresh would give this node a session the
//   initiator may never hold.
//
// At most 8 answers are kept per peer (the oldest goes first), an answer
// unused for a minute is dropped, and at most 256 peers are kept (the one
// whose answers were used least recently goes first). Message 2 is what went
// over the wire; nothing secret is kept.
//
// Thread-safe: one mutex, held for one lookup or insertion.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "wire/peer_endpoint.h"
#include "wire/shared_bytes.h"

namespace orv::mesh {

class HandshakeAnswers {
 public:
  static constexpr size_t kLimit = 256;
  static constexpr size_t kPerPeer = 8;
  static constexpr uint64_t kIdleNs = 60'000'000'000;

  struct Answer {
    SocketAddr from;
    wire::SharedBytes message1;  // the Noise message 1 as it arrived
    wire::SharedBytes datagram;  // message 2 in its handshake datagram
    uint64_t session_id = 0;
  };

  // The answer kept for `peer_node_id` whose message 1 is `message1` from
  // `from`, when it was used within the idle time; it counts as a use.
  std::optional<Answer> find(uint64_t peer_node_id, std::span<const uint8_t> message1, const SocketAddr& from,
                             uint64_t now_ns);
  // The answer kept for a message 1 from `from` whatever its peer (the
  // datagram does not name one), with that peer's id; it counts as a use.
  std::optional<std::pair<uint64_t, Answer>> find_from(std::span<const uint8_t> message1, const SocketAddr& from,
                                                       uint64_t now_ns);
  // Keeps `answer` with the others for `peer_node_id`.
  void keep(uint64_t peer_node_id, Answer answer, uint64_t now_ns);
  size_t size() const;

 private:
  struct Kept {
    Answer answer;
    uint64_t used_ns = 0;
  };
  struct Entry {
    std::deque<Kept> answers;  // oldest first
    uint64_t used_ns = 0;      // the latest use of any of them
  };
  void make_room(uint64_t now_ns);

  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_;
};

}  // namespace orv::mesh
