// The handshakes that bring peers to one mesh node: the direct ones, accept
// (responder, before start, reading the socket itself) and connect
// (initiator, before or after start), and the routed ones behind a route
// header, this node's routed connect and the message 1s it answers as
// responder on the receive path; with the steps that follow a finished
// handshake. The sessions they make go to the node's session registry.
//
// Holdings. The tables of HandshakeState (handshake_state.h): the inboxes
// of the connects waiting for their answer (the pending handshakes), the
// count of accepts in flight that a start waits for, the openings and
// answers kept so that a repeated message gets the same answer, the pacing
// budgets of both roles (made once while the node is built), and the routed
// connects waiting for their answer. The object is a member of its node and
// lives exactly as long; it reads the socket through the node's socket
// reader permit.
//
// Locks. The inbox lock of a pending handshake is taken under its table
// shard's read lock; a routed wait's initiator state is used under its own
// mutex, under which the initiator budget is asked. The openings, the
// answers and each budget lock themselves for one lookup or insertion and
// take no other lock under it. The session registry's locks come first: a
// registration drops the peer's openings under the registration lock. No
// lock is held across a suspension.
//
// Thread safety. accept is for a node that is not started yet (on a
// started one it fails at once with kAcceptAfterStart): the host calls it
// from its own task before start, and several may run at once, each attempt
// holding the socket for its scan. connect may be called from any thread,
// before start (it then reads the socket one datagram at a time, between
// the accepts' scans) or after (the receive path hands it its answer).
// connect_via and routed_handshake may be called from any thread; their
// answer comes back through the receive path, so they need a started node.
// handle_handshake_init, hold_answer and deliver_to_pending_handshake run on
// the receive path, several receive tasks at once, and never suspend: the
// answer to a routed message 1 goes out from a detached task that holds only
// a weak reference to the node. The coroutines keep the node alive while
// they run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "bus/adapter.h"
#include "common/async_oneshot.h"
#include "common/crypto.h"
#include "common/error.h"
#include "common/socket_addr.h"
#include "mesh/handshake/handshake_state.h"
#include "mesh/session/wire_forms.h"
#include "wire/noise_handshake.h"
#include "wire/peer_endpoint.h"
#include "wire/shared_bytes.h"
#include "wire/transport.h"

namespace orv::mesh {

class MeshNode;
struct RoutedRegistration;  // what the session registry made of a routed message 1: session/node_sessions.h

// The fatal text of an accept on a started node (186 bytes).
inline constexpr std::string_view kAcceptAfterStart =
    "Zivo::accept called after start() \xE2\x80\x94 the dispatch loop is already consuming inbound packets and would "
    "race the responder handshake. Call accept() for every peer BEFORE invoking start().";

class NodeHandshakes {
 public:
  // Keeps the node only: the node is still being built.
  explicit NodeHandshakes(MeshNode& node) : node_(node) {}
  NodeHandshakes(const NodeHandshakes&) = delete;
  NodeHandshakes& operator=(const NodeHandshakes&) = delete;

  // ---- direct handshakes (handshake.cpp) ----
  asio::awaitable<Result<SocketAddr, bus::AdapterError>> accept(uint64_t peer_node_id);
  asio::awaitable<Result<uint64_t, bus::AdapterError>> connect(SocketAddr peer_addr, crypto::Key32 peer_public_key,
                                                               uint64_t peer_node_id);
  // One datagram of the socket for a reader before start (accept, connect),
  // waiting until `deadline_ns` on the steady clock; nothing at the deadline
  // or on a failed receive, whose error is then set.
  asio::awaitable<std::optional<wire::Datagram>> read_socket_until(uint64_t deadline_ns, std::error_code& error);
  // What an accept learned from the datagrams it passed over.
  struct AcceptScan {
    std::optional<std::string> last_decrypt_failure;  // "addr: error"
    std::optional<SocketAddr> last_paced_source;
    wire::SharedBytes message1;                      // the message 1 that ended the scan
    std::optional<HandshakeAnswers::Answer> repeat;  // an earlier answer this attempt sent again
    // The answer to message1, written and sent the moment it was read, so
    // the peer does not wait while the scan winds down; or why writing or
    // sending it failed.
    std::optional<wire::SharedBytes> message2;
    std::optional<bus::AdapterError> answer_error;
  };
  asio::awaitable<std::optional<SocketAddr>> scan_for_message1(uint64_t peer_node_id, wire::NoiseHandshake* hs,
                                                               AcceptScan* scan, std::error_code* error);
  bool deliver_to_pending_handshake(const wire::PeerEndpoint& endpoint, wire::SharedBytes message) {
    return state_.pending_.deliver(endpoint, std::move(message));
  }
  // A message 1 an accept of this node answered, come again after start:
  // its answer was lost on the way, and the initiator's connect resends the
  // same message 1 until it hears one. While the session made from it is
  // the peer's current one, the same message 2 goes back (within the
  // responder's pacing); once it was replaced, the opening is spent. Whether
  // the datagram was such a message 1.
  bool answer_again(const wire::PeerEndpoint& endpoint, const wire::SharedBytes& message);
  // A handshake message from `endpoint` that no connect waited for, kept
  // with the opening it may answer.
  void hold_answer(const wire::PeerEndpoint& endpoint, wire::SharedBytes message, uint64_t now_ns) {
    state_.openings_.hold_answer(endpoint, std::move(message), now_ns);
  }
  // A session with the peer of `prologue` has been registered: its openings
  // go, held answers and all.
  void forget_openings(const HandshakeOpenings::Prologue& prologue) { state_.openings_.forget_peer(prologue); }
  // How many accepts are running; a start waits until none is.
  uint64_t accepts_in_flight() const { return state_.accepts_in_flight_.load(std::memory_order_seq_cst); }

  // ---- routed handshakes (routed_handshake.cpp) ----
  using RoutedAnswer = mesh::RoutedAnswer;
  OneShot<RoutedAnswer> expect_routed_answer(uint32_t target_low, wire::NoiseHandshake initiator);
  void forget_routed_answer(uint32_t target_low);
  // Called by the receive path: a handshake behind a route header to this
  // node, the answer to its routed connect or a peer's message 1.
  void handle_handshake_init(const wire::ParsedPacket& packet, const RouteHeader& header,
                             const wire::PeerEndpoint& source);

  // ---- routed connect (routed_connect.cpp) ----
  // The routed connect through the node at `via`, with retries; one attempt
  // of it, which registers nothing.
  asio::awaitable<Result<uint64_t, bus::AdapterError>> connect_via(SocketAddr via, crypto::Key32 peer_public_key,
                                                                   uint64_t peer_node_id);
  asio::awaitable<Result<RoutedAnswer, bus::AdapterError>> routed_handshake(wire::PeerEndpoint endpoint,
                                                                            crypto::Key32 peer_public_key,
                                                                            uint64_t peer_node_id);

 private:
  friend class MeshNode;  // construction makes the pacing budgets

  // handshake.cpp: after a direct handshake, the liveness record, greeting
  // and peer check.
  asio::awaitable<void> complete_direct_handshake(uint64_t peer_node_id, const SocketAddr& addr,
                                                  std::optional<uint64_t> session_id);
  // routed_handshake.cpp
  static asio::awaitable<void> post_handshake_task(std::weak_ptr<MeshNode> node, wire::SharedBytes answer,
                                                   wire::PeerEndpoint reply_to, uint64_t peer_node_id,
                                                   wire::PeerEndpoint source, RoutedRegistration registration,
                                                   bool direct_first_message);

  MeshNode& node_;
  HandshakeState state_;
};

}  // namespace orv::mesh
