#include "redex/replication_mesh.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "common/le.h"

#include "behavior/capability_set.h"
#include "behavior/tag.h"
#include "mesh/discovery/announce.h"
#include "mesh/mesh_node.h"
#include "mesh/stream/stream_inbox.h"

namespace orv::redex {
namespace {

class ReplicationBranch final : public mesh::SubprotocolHandler {
 public:
  explicit ReplicationBranch(std::unique_ptr<mesh::StreamInbox> inbox) : inbox_(std::move(inbox)) {
    if (inbox_) reader_ = std::thread([this] { read_catch_up(); });
  }
  ~ReplicationBranch() override {
    stop_.store(true);
    if (inbox_) inbox_->close();
    if (reader_.joinable()) {
      if (reader_.get_id() == std::this_thread::get_id()) {
        reader_.detach();
      } else {
        reader_.join();
      }
    }
  }
  void on_packet(uint64_t peer, const wire::PacketHeader&, const std::vector<wire::SharedBytes>& events) override {
    if (peer == 0) return;
    for (const auto& event : events) deliver(peer, event.span());
  }
  const std::shared_ptr<ReplicationReceivers> receivers = std::make_shared<ReplicationReceivers>();

 private:
  void deliver(uint64_t peer, std::span<const uint8_t> bytes) {
    if (auto m = decode_replication_message(peer, bytes)) receivers->route(std::move(*m));
  }
  void deliver(uint64_t peer, const Bytes& record) {
    if (auto m = decode_replication_message(peer, record)) receivers->route(std::move(*m));
  }
  // Blocking: catch-up records arrive on the node's stream inbox.
  void read_catch_up() {
    std::map<uint64_t, ChunkAssembler> assemblers;
    while (!stop_.load()) {
      auto item = inbox_->recv_timeout(std::chrono::milliseconds(200));
      if (!item) {
        if (inbox_->is_closed()) return;
        continue;
      }
      if (item->peer_node_id == 0) continue;
      if (auto record = assemblers[item->peer_node_id].add(item->event.span())) deliver(item->peer_node_id, *record);
    }
  }
  std::unique_ptr<mesh::StreamInbox> inbox_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

struct BranchSlot {
  std::weak_ptr<mesh::MeshNode> node;
  std::weak_ptr<ReplicationBranch> branch;
};
std::mutex branches_mu;
std::map<const mesh::MeshNode*, BranchSlot> branches;

}  // namespace

mesh::StreamOpenConfig catch_up_options() {
  mesh::StreamOpenConfig options;
  options.reliable = true;
  // Room for whole windows in flight: a replica keeping pace with a busy
  // leader is sent one window after another.
  options.window_bytes = kCatchUpWindowBytes;
  options.reorder_cap_bytes = kCatchUpWindowBytes;
  return options;
}

std::optional<Bytes> ChunkAssembler::add(std::span<const uint8_t> chunk) {
  if (chunk.size() < kCatchUpChunkHeader) return std::nullopt;
  const uint32_t total = le::u32(chunk.data());
  const uint32_t offset = le::u32(chunk.data() + 4);
  const auto data = chunk.subspan(kCatchUpChunkHeader);
  if (offset == 0) {
    total_ = total;
    if (total > kCatchUpMaxRecord) total_ = 0;
    // Room for the whole record up front, as far as a window in flight
    // goes: a larger one grows as its chunks come.
    buffer_ = total_ == 0 ? ByteHeap() : ByteHeap::transient(std::min<size_t>(total_, kCatchUpWindowBytes));
  }
  // A chunk out of place (a record cut short by a restart) drops the record.
  if (total_ == 0 || total != total_ || offset != buffer_.size() || data.size() > total_ - buffer_.size()) {
    buffer_ = ByteHeap();
    total_ = 0;
    return std::nullopt;
  }
  buffer_.append(data);
  if (buffer_.size() < total_) return std::nullopt;
  total_ = 0;
  Bytes record = buffer_.view(0, buffer_.size());
  buffer_ = ByteHeap();
  return record;
}

std::vector<wire::SharedBytes> cut_into_chunks(std::span<const uint8_t> record) {
  // One buffer for every chunk, each a view of its own part: a window is
  // copied once here, not once into each chunk and again for the stream.
  std::vector<wire::SharedBytes> chunks;
  const size_t count = (record.size() + kCatchUpChunk - 1) / kCatchUpChunk;
  if (count == 0) return chunks;
  const size_t total = record.size() + count * kCatchUpChunkHeader;
  std::shared_ptr<uint8_t[]> block(new uint8_t[total]);
  chunks.reserve(count);
  size_t pos = 0;
  for (size_t at = 0; at < record.size(); at += kCatchUpChunk) {
    const size_t n = std::min(kCatchUpChunk, record.size() - at);
    uint8_t* c = block.get() + pos;
    le::put32(c, uint32_t(record.size()));
    le::put32(c + 4, uint32_t(at));
    std::memcpy(c + kCatchUpChunkHeader, record.data() + at, n);
    chunks.emplace_back(block, pos, kCatchUpChunkHeader + n);
    pos += kCatchUpChunkHeader + n;
  }
  return chunks;
}

std::vector<wire::SharedBytes> chunked_sync_response(std::vector<uint8_t> frame,
                                                    std::span<const SyncEventView> events) {
  le::put32(frame.data() + 59, uint32_t(events.size()));
  const size_t size = size_t(sync_response_size(events)) + (frame.size() - kSyncResponseHeader);
  std::vector<wire::SharedBytes> chunks;
  const size_t count = (size + kCatchUpChunk - 1) / kCatchUpChunk;
  std::shared_ptr<uint8_t[]> block(new uint8_t[size + count * kCatchUpChunkHeader]);
  chunks.reserve(count);
  // Writes the record's bytes on from `at`, each chunk's header before its
  // first byte, straight into the chunks.
  size_t at = 0;
  auto write = [&](const uint8_t* p, size_t n) {
    while (n > 0) {
      const size_t in_chunk = at % kCatchUpChunk;
      uint8_t* chunk = block.get() + at / kCatchUpChunk * (kCatchUpChunk + kCatchUpChunkHeader);
      if (in_chunk == 0) {
        le::put32(chunk, uint32_t(size));
        le::put32(chunk + 4, uint32_t(at));
        chunks.emplace_back(block, size_t(chunk - block.get()),
                            kCatchUpChunkHeader + std::min(kCatchUpChunk, size - at));
      }
      const size_t m = std::min(n, kCatchUpChunk - in_chunk);
      std::memcpy(chunk + kCatchUpChunkHeader + in_chunk, p, m);
      at += m;
      p += m;
      n -= m;
    }
  };
  write(frame.data(), kSyncResponseHeader);
  for (const auto& e : events) {
    uint8_t header[kSyncEventHeader];
    le::put64(header, e.seq);
    le::put32(header + 8, uint32_t(e.payload.size()));
    write(header, sizeof header);
    write(e.payload.data(), e.payload.size());
  }
  write(frame.data() + kSyncResponseHeader, frame.size() - kSyncResponseHeader);
  return chunks;
}

std::shared_ptr<ReplicationReceivers> replication_receivers(const std::shared_ptr<mesh::MeshNode>& node) {
  std::lock_guard lock(branches_mu);
  std::erase_if(branches, [](const auto& kv) { return kv.second.node.expired(); });
  auto& slot = branches[node.get()];
  if (auto existing = slot.branch.lock(); existing && slot.node.lock() == node) return existing->receivers;
  auto branch = std::make_shared<ReplicationBranch>(node->streams().open_stream_inbox(kCatchUpStream, 4096));
  node->receive().set_subprotocol_handler(kReplicationSubprotocol, branch);
  slot = BranchSlot{node, branch};
  return branch->receivers;
}

std::optional<std::string> MeshReplicationLink::unsendable(uint64_t to) const {
  auto node = node_.lock();
  // A node that has shut down keeps its sessions and socket, but it is no
  // member any more: were its heartbeats to go on, a group it led would
  // never elect another leader.
  if (node && node->is_shut_down()) return std::string(mesh::kNodeShutDownText);
  if (!node || !node->sessions().session_of(to)) return unknown_peer_text(to);
  return std::nullopt;
}

asio::awaitable<ReplicationTransport::SendResult> MeshReplicationLink::send_chunked(
    uint64_t to, std::vector<wire::SharedBytes> chunks) {
  if (auto why = unsendable(to)) co_return std::unexpected(std::move(*why));
  co_return co_await send_on_stream(to, std::move(chunks));
}

asio::awaitable<ReplicationTransport::SendResult> MeshReplicationLink::send(uint64_t to, std::vector<uint8_t> bytes) {
  if (auto why = unsendable(to)) co_return std::unexpected(std::move(*why));
  auto node = node_.lock();
  if (!node) co_return std::unexpected(unknown_peer_text(to));
  if (bytes.size() > wire::kMaxPayloadLen) co_return co_await send_on_stream(to, cut_into_chunks(bytes));
  auto sent = co_await node->sessions().send_to_peer(to, kReplicationSubprotocol, wire::SharedBytes::copy_of(bytes));
  if (!sent) co_return std::unexpected(sent.error().to_string());
  co_return SendResult{};
}

asio::awaitable<ReplicationTransport::SendResult> MeshReplicationLink::send_on_stream(
    uint64_t to, std::vector<wire::SharedBytes> events) {
  auto node = node_.lock();
  if (!node) co_return std::unexpected(unknown_peer_text(to));
  Semaphore lock(1);
  {
    std::lock_guard guard(stream_mu_);
    lock = stream_locks_.try_emplace(to, 1).first->second;
  }
  auto permit = co_await lock.acquire();
  if (!permit) co_return std::unexpected(std::string("replication: catch-up stream closed"));
  auto stream = node->streams().open_stream(to, kCatchUpStream, catch_up_options());
  if (!stream) co_return std::unexpected(stream.error().to_string());
  // A window is sent a few packets at a time so the stream's credit paces
  // it; a record cut short by a failure is dropped whole by the receiver.
  constexpr size_t kBatch = 32;
  for (size_t at = 0; at < events.size(); at += kBatch) {
    std::vector<wire::SharedBytes> batch(events.begin() + std::ptrdiff_t(at),
                                         events.begin() + std::ptrdiff_t(std::min(events.size(), at + kBatch)));
    auto sent = co_await node->streams().send_with_retry(*stream, std::move(batch), 200);
    if (!sent) co_return std::unexpected(sent.error().text());
  }
  co_return SendResult{};
}

asio::awaitable<ReplicationTransport::SendResult> MeshReplicationLink::send_heartbeat(uint64_t to, Heartbeat m) {
  return send(to, encode_heartbeat(m));
}

asio::awaitable<ReplicationTransport::SendResult> MeshReplicationLink::send_sync_request(uint64_t to, SyncRequest m) {
  // The answer may come on the catch-up stream: this side holds a whole
  // window arriving out of order rather than dropping it past a gap.
  if (auto node = node_.lock(); node && node->sessions().session_of(to))
    (void)node->streams().open_stream(to, kCatchUpStream, catch_up_options());
  return send(to, encode_sync_request(m));
}

asio::awaitable<ReplicationTransport::SendResult> MeshReplicationLink::send_sync_response(uint64_t to, SyncWindow w) {
  std::vector<SyncEventView> views;
  views.reserve(w.events.size());
  for (const auto& [seq, payload] : w.events) views.push_back(SyncEventView{seq, payload.span()});
  // The fixed part and the extension, as the encoder lays them out around
  // no events.
  auto frame = encode_sync_response(w.channel_id, w.start_seq, w.first_retained_seq, w.request_id, {}, w.ext);
  if (sync_response_size(views) + (frame.size() - kSyncResponseHeader) > wire::kMaxPayloadLen) {
    // Bound for the catch-up stream: encoded once, into its chunks.
    co_return co_await send_chunked(to, chunked_sync_response(std::move(frame), views));
  }
  co_return co_await send(
      to, encode_sync_response(w.channel_id, w.start_seq, w.first_retained_seq, w.request_id, views, w.ext));
}

asio::awaitable<ReplicationTransport::SendResult> MeshReplicationLink::send_sync_error(uint64_t to, SyncError m) {
  return send(to, encode_sync_error(m));
}

asio::awaitable<Result<void, std::string>> MeshReplicationLink::rewrite_chain_tag(uint64_t chain_id,
                                                                                  std::optional<uint64_t> watermark) {
  auto node = node_.lock();
  if (!node) co_return std::unexpected(std::string(mesh::kNodeShutDownText));
  const behavior::CapabilitySet current = node->discovery().announcements().local_capability_set();
  behavior::CapabilitySet next;
  next.metadata() = current.metadata();
  for (const auto& tag : current.tags()) {
    if (!is_chain_tag(tag.render(), chain_id)) next.insert(tag);
  }
  if (watermark) {
    if (auto tag = behavior::Tag::parse(chain_tag_text(chain_id, *watermark))) next.insert(std::move(*tag));
  }
  auto announced = co_await node->discovery().announcements().announce_capabilities(std::move(next));
  if (!announced) co_return std::unexpected(announced.error().to_string());
  co_return Result<void, std::string>{};
}

asio::awaitable<Result<void, std::string>> MeshReplicationLink::announce_chain(uint64_t chain_id, uint64_t watermark) {
  return rewrite_chain_tag(chain_id, watermark);
}

asio::awaitable<Result<void, std::string>> MeshReplicationLink::withdraw_chain(uint64_t chain_id) {
  return rewrite_chain_tag(chain_id, std::nullopt);
}

std::optional<uint64_t> MeshReplicationLink::round_trip_ns(uint64_t node_id) const {
  auto node = node_.lock();
  if (!node) return std::nullopt;
  auto us = mesh::smallest_round_trip_us(node->sessions().round_trip_table().entries(), node_id);
  if (!us) return std::nullopt;
  return *us * 1000;
}

}  // namespace orv::redex
