// The answer an accept gave to each peer's message 1, kept after the accept
// that sent it: the message 1, the address it came from, the datagram that
// carried message 2 back, and the session that was registered.
//
// A connect that was abandoned leaves its message 1 behind, and the
// initiator's next connect sends the same message 1 again (see
// handshake_openings.h). An accept that answers the leftover copy and a
// later accept that answers the resent one would each make a session from
// the one opening, and the initiator keeps whichever answer it reads first,
// which may be the older one while this node registered the newer. So an
// accept that meets a message 1 it has already answered, from the same
// address, while the session made from it is still the peer's current one,
// sends the same message 2 again, keeps that session and reads on, since a
// newer message 1 may follow it: whichever copy the initiator reads, both
// sides hold one session. An accept that met only such a message ends with
// that session. Keys are never derived twice here, so no session's nonces
// start over.
//
// An answer unused for a minute is dropped, and at most 256 are kept (the
// least recently used goes first). Message 2 is what went over the wire;
// nothing secret is kept.
//
// Thread-safe: one mutex, held for one lookup or insertion.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "wire/peer_endpoint.h"
#include "wire/shared_bytes.h"

namespace orv::mesh {

class HandshakeAnswers {
 public:
  static constexpr size_t kLimit = 256;
  static constexpr uint64_t kIdleNs = 60'000'000'000;

  struct Answer {
    SocketAddr from;
    wire::SharedBytes message1;  // the Noise message 1 as it arrived
    wire::SharedBytes datagram;  // message 2 in its handshake datagram
    uint64_t session_id = 0;
  };

  // The answer kept for `peer_node_id` when `message1` from `from` is the
  // very message it answered and it was used within the idle time; it
  // counts as a use.
  std::optional<Answer> find(uint64_t peer_node_id, std::span<const uint8_t> message1, const SocketAddr& from,
                             uint64_t now_ns);
  // Keeps `answer` as the one for `peer_node_id`, in place of any earlier.
  void keep(uint64_t peer_node_id, Answer answer, uint64_t now_ns);
  size_t size() const;

 private:
  struct Entry {
    Answer answer;
    uint64_t used_ns = 0;
  };
  void make_room(uint64_t now_ns);

  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_;
};

}  // namespace orv::mesh
