// What the RPC engine needs of the mesh node it runs on. The mesh implements
// these interfaces; the engine never includes the mesh, so the mesh (and the
// org layer beneath it) can depend on the engine without a cycle.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "rpc/rpc_error.h"
#include "wire/channel_name.h"
#include "wire/shared_bytes.h"

namespace orv::rpc {

struct SessionView {
  uint64_t id = 0;
  bool closing = false;
};

enum class SendOutcome {
  Sent,
  NoSession,  // the node has no session to that peer
};

// Sends and looks up sessions. Thread-safe; no call holds a lock across a wait.
class RpcTransport {
 public:
  virtual ~RpcTransport() = default;

  // Origin hash of this node's own entity id.
  virtual uint64_t local_origin() const = 0;
  virtual bool shutting_down() const = 0;
  // The peer's current session, or nothing.
  virtual std::optional<SessionView> session_of(uint64_t node_id) const = 0;
  // Node id of the peer whose pinned identity has this origin hash.
  virtual std::optional<uint64_t> node_for_origin(uint64_t origin) const = 0;

  // Sends one event (frame with its channel word) on the peer's current
  // session, waiting while the session cannot take it yet. With
  // `required_session` the send first checks that the current session has
  // that id and is not closing, and fails with "RPC response session retired"
  // otherwise. `event` stays alive until the send completes.
  virtual asio::awaitable<Result<SendOutcome, RpcError>> send_event(uint64_t node_id,
                                                                    std::optional<uint64_t> required_session,
                                                                    std::span<const uint8_t> event) = 0;
  // The same for events of one channel built for this send, which the
  // transport may keep without copying: in order, each after the one before
  // it, ending at the first that is not sent. By default one send_event
  // each.
  virtual asio::awaitable<Result<SendOutcome, RpcError>> send_events(uint64_t node_id,
                                                                     std::optional<uint64_t> required_session,
                                                                     std::span<const wire::SharedBytes> events);
  // Publishes the event to every session subscribed to the channel; a
  // completed publish is success whatever it delivered.
  virtual asio::awaitable<Result<void, RpcError>> publish_event(const wire::ChannelName& channel,
                                                                std::span<const uint8_t> event) = 0;
};

inline constexpr std::string_view kSessionRetired = "RPC response session retired";

// The node is shutting down, or the peer's session is gone, replaced by
// another than `session_id` or closing: nothing more arrives on a call made
// over it, and nothing sent there will be answered.
inline bool session_lost(const RpcTransport& t, uint64_t node_id, uint64_t session_id) {
  if (t.shutting_down()) return true;
  auto s = t.session_of(node_id);
  return !s || s->id != session_id || s->closing;
}

// One capability announcement of this node as the gate reads it.
struct AnnouncementView {
  std::vector<std::string> tags;
  std::vector<uint64_t> allowed_nodes;
  bool has_subnet_or_group_lists = false;
};

// The node's capability index and pinned identities, read under the node's
// own locks.
class CapabilityView {
 public:
  virtual ~CapabilityView() = default;
  // Announcements indexed under a node id (this node's own, for the gate).
  virtual std::vector<AnnouncementView> announcements_of(uint64_t node_id) const = 0;
  virtual uint64_t local_node_id() const = 0;
  // Origin hash of the pinned entity id of a peer node, if pinned.
  virtual std::optional<uint64_t> pinned_origin(uint64_t node_id) const = 0;
};

}  // namespace orv::rpc
