// The mesh node's side of replication: the 0x0E00 branch that decodes
// inbound messages and routes them to every manager's runtimes on the node,
// the transport that sends the four messages to a peer, and the chain hooks
// that add or remove this node's "causal:" tag in its announcement.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/async_semaphore.h"
#include "mesh/stream/stream_types.h"

#include "redex/bytes.h"
#include "redex/chain_coordinator.h"
#include "redex/replication_routing.h"
#include "redex/replication_transport.h"
#include "wire/shared_bytes.h"

namespace orv::mesh {
class MeshNode;
}

namespace orv::redex {

// A sync response larger than one packet travels on this reliable stream,
// cut into chunks each saying (total length, offset) so the receiver
// rebuilds the record byte for byte before decoding it like a packet's.
inline constexpr uint64_t kCatchUpStream = 0x0E00'0000'0000'0001ull;
inline constexpr size_t kCatchUpChunk = 8000;
inline constexpr size_t kCatchUpChunkHeader = 8;
inline constexpr uint32_t kCatchUpWindowBytes = 4u << 20;
// Larger records are refused on receipt (a window is at most 64 MiB plus
// framing).
inline constexpr uint32_t kCatchUpMaxRecord = 0x4000000 + 0x100000;

// One peer's chunks put back together; a record is handed out whole, in
// one buffer that the decoded events' payloads share.
class ChunkAssembler {
 public:
  // The completed record when this chunk finished one.
  std::optional<Bytes> add(std::span<const uint8_t> chunk);

 private:
  uint32_t total_ = 0;
  ByteHeap buffer_;
};
std::vector<wire::SharedBytes> cut_into_chunks(std::span<const uint8_t> record);
// The chunks of a sync response carrying `events`, written straight into
// them: `frame` is the response as encoded around no events (the fixed
// part and the extension). The same bytes as cutting the encoded response.
std::vector<wire::SharedBytes> chunked_sync_response(std::vector<uint8_t> frame,
                                                    std::span<const SyncEventView> events);
// How both ends open the catch-up stream.
mesh::StreamOpenConfig catch_up_options();

// The node's receivers, installing the 0x0E00 branch on first use. Every
// manager that enables replication on the node adds its registry here.
std::shared_ptr<ReplicationReceivers> replication_receivers(const std::shared_ptr<mesh::MeshNode>& node);

class MeshReplicationLink final : public ReplicationTransport, public ChainHooks {
 public:
  explicit MeshReplicationLink(std::weak_ptr<mesh::MeshNode> node) : node_(std::move(node)) {}

  asio::awaitable<SendResult> send_heartbeat(uint64_t to, Heartbeat message) override;
  asio::awaitable<SendResult> send_sync_request(uint64_t to, SyncRequest message) override;
  asio::awaitable<SendResult> send_sync_response(uint64_t to, SyncWindow window) override;
  asio::awaitable<SendResult> send_sync_error(uint64_t to, SyncError message) override;

  asio::awaitable<Result<void, std::string>> announce_chain(uint64_t chain_id, uint64_t watermark) override;
  asio::awaitable<Result<void, std::string>> withdraw_chain(uint64_t chain_id) override;

  // The smallest round trip measured on the node's streams to a peer.
  std::optional<uint64_t> round_trip_ns(uint64_t node) const;

 private:
  // Why nothing can be sent to `to` now, if so.
  std::optional<std::string> unsendable(uint64_t to) const;
  asio::awaitable<SendResult> send(uint64_t to, std::vector<uint8_t> bytes);
  asio::awaitable<SendResult> send_chunked(uint64_t to, std::vector<wire::SharedBytes> chunks);
  asio::awaitable<SendResult> send_on_stream(uint64_t to, std::vector<wire::SharedBytes> chunks);
  asio::awaitable<Result<void, std::string>> rewrite_chain_tag(uint64_t chain_id, std::optional<uint64_t> watermark);
  std::weak_ptr<mesh::MeshNode> node_;
  // Records to one peer go one at a time, so their chunks never interleave.
  std::mutex stream_mu_;
  std::map<uint64_t, Semaphore> stream_locks_;
};

}  // namespace orv::redex
