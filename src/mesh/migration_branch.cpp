// The node's side of live migration: inbound messages go to the installed
// handler, its answers go out in order per peer on a reliable stream, and a
// node without a handler refuses the opening messages of a migration.
#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <deque>
#include <functional>

#include "common/le.h"
#include "mesh/mesh_node.h"
#include "mesh/node_migration.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {

namespace {

constexpr size_t kTakeSnapshotSize = 17;
constexpr size_t kSnapshotReadyHeader = 29;
constexpr uint32_t kMaxTotalChunks = 700000;
constexpr uint32_t kMaxChunk = 7000;
constexpr uint64_t kMigrationSendRetries = 400;  // backpressure waits of up to 200 ms each

}  // namespace

std::optional<std::vector<uint8_t>> migration_refusal_for(std::span<const uint8_t> m) {
  if (m.empty()) return std::nullopt;
  if (m[0] == 0) {
    if (m.size() < kTakeSnapshotSize) return std::nullopt;
  } else if (m[0] == 1) {
    // Only a SnapshotReady that decodes is refused; anything else is noise.
    if (m.size() < kSnapshotReadyHeader) return std::nullopt;
    const uint32_t index = le::u32(m.data() + 17);
    const uint32_t total = le::u32(m.data() + 21);
    const uint32_t len = le::u32(m.data() + 25);
    if (total == 0 || total > kMaxTotalChunks || index >= total || len > kMaxChunk) return std::nullopt;
    if (m.size() - kSnapshotReadyHeader < len) return std::nullopt;
  } else {
    return std::nullopt;
  }
  std::vector<uint8_t> out(11, 0);
  out[0] = 6;
  std::copy(m.begin() + 1, m.begin() + 9, out.begin() + 1);
  out[9] = 2;  // ComputeNotSupported
  return out;
}

void NodeMigration::install_migration_handler(std::shared_ptr<MigrationMessageHandler> handler) {
  std::lock_guard lock(state_.migration_install_mu_);
  state_.migration_handler_.store(std::move(handler));
}

void NodeMigration::remove_migration_handler(const MigrationMessageHandler* handler) {
  std::lock_guard lock(state_.migration_install_mu_);
  if (state_.migration_handler_.load().get() == handler) state_.migration_handler_.store(nullptr);
}

uint64_t NodeMigration::migration_messages_dropped() const {
  std::lock_guard lock(state_.migration_outbox_->mu);
  return state_.migration_outbox_->dropped;
}

uint64_t NodeMigration::migration_outbox_peak_bytes() const {
  std::lock_guard lock(state_.migration_outbox_->mu);
  return state_.migration_outbox_->peak_bytes;
}

std::optional<crypto::Key32> NodeSessions::peer_static_key(uint64_t peer_node_id) const {
  auto entry = peer(peer_node_id);
  if (!entry) return std::nullopt;
  const auto& key = entry->peer_static;
  if (std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
  return key;
}

Result<identity::EntityKeypair, identity::IdentityEnvelopeError> MeshNode::open_sealed_identity(
    const identity::IdentityEnvelope& envelope, const identity::Context32& context,
    const identity::EntityId& expected_entity) const {
  return identity::open_identity(envelope, static_keypair_.private_key, context, expected_entity);
}

void NodeMigration::receive_migration_messages(const std::vector<wire::SharedBytes>& events, uint64_t from) {
  if (events.empty() || from == 0) return;
  // One handler for the whole packet, even if it is swapped meanwhile.
  auto handler = state_.migration_handler_.load();
  for (const auto& event : events) {
    if (!handler) {
      // The refusal goes back bare on 0x0500, as a node that keeps no
      // migration state answers; a peer without a session, or one this
      // node sends nothing to, gets nothing.
      if (auto refusal = migration_refusal_for(event.span())) {
        auto out = node_.sessions().outbound_for(from);
        if (!out || node_.sessions().is_blocked(out->destination)) continue;
        node_.sessions().spawn_send(from, kMigrationSubprotocol, wire::SharedBytes::copy_of(std::span<const uint8_t>(*refusal)));
      }
      continue;
    }
    dispatch_migration_messages(handler->on_message(event.span(), from), handler);
  }
}

void NodeMigration::peer_gave_up_messages(uint64_t from) {
  if (from == 0) return;
  if (auto handler = state_.migration_handler_.load()) handler->on_peer_gave_up(from);
}

bool NodeMigration::dispatch_migration_messages(MigrationOutgoing messages,
                                                std::shared_ptr<MigrationMessageHandler> handler,
                                                const std::function<bool()>& abandoned) {
  bool all_sent = true;
  const bool may_wait = !Runtime::on_worker_thread();
  std::deque<std::pair<uint64_t, std::vector<uint8_t>>> queue(std::make_move_iterator(messages.begin()),
                                                             std::make_move_iterator(messages.end()));
  int local = 0;
  while (!queue.empty()) {
    auto [destination, bytes] = std::move(queue.front());
    queue.pop_front();
    if (destination == node_.node_id()) {
      // A handler that keeps talking to itself is cut off: its further
      // messages to itself are dropped (and counted), while what it
      // queued for its peers still goes out.
      if (++local > kMaxLocalMigrationRedeliveries) {
        std::lock_guard lock(state_.migration_outbox_->mu);
        ++state_.migration_outbox_->dropped;
        continue;
      }
      // A received packet's messages all go to the handler it was given
      // to, even if another one is installed meanwhile.
      if (!handler) handler = state_.migration_handler_.load();
      if (!handler) continue;
      for (auto& m : handler->on_message(bytes, node_.node_id())) queue.push_back(std::move(m));
      continue;
    }
    if (abandoned && abandoned()) return false;
    if (auto out = node_.sessions().outbound_for(destination); !out || node_.sessions().is_blocked(out->destination)) {
      std::lock_guard lock(state_.migration_outbox_->mu);
      ++state_.migration_outbox_->dropped;
      all_sent = false;
      continue;
    }
    bool start = false;
    bool given_up = false;
    {
      auto& box = *state_.migration_outbox_;
      std::unique_lock lock(box.mu);
      if (may_wait) {
        // Room for the message, or an empty queue (a message never waits
        // for itself). The queue is looked up afresh after every wake: its
        // drain erases it once empty. A node shutting down stops the wait;
        // so does a caller that gave up on its messages, and a destination
        // whose session went: a peer that stopped acknowledging makes no
        // room, and its session outlives its failure by many timeouts.
        for (;;) {
          auto it = box.peers.find(destination);
          if (it == box.peers.end() || it->second.bytes == 0 ||
              it->second.bytes + bytes.size() <= kMigrationOutboxBytes || node_.is_shut_down())
            break;
          lock.unlock();
          const bool gone = !node_.sessions().outbound_for(destination);
          given_up = gone || (abandoned && abandoned());
          lock.lock();
          if (given_up) {
            // Only what a lost session keeps from its peer counts as dropped.
            if (gone) box.dropped += 1 + queue.size();
            break;
          }
          box.room.wait_for(lock, std::chrono::milliseconds(100));
        }
      }
      if (given_up) return false;
      auto& q = box.peers[destination];
      q.bytes += bytes.size();
      box.peak_bytes = std::max(box.peak_bytes, q.bytes);
      q.items.push_back(std::move(bytes));
      if (!q.draining) q.draining = start = true;
    }
    // Drained from now on, not after the whole list is queued: a waiting
    // producer needs the drain running.
    if (start) drain_migration_outbox(destination);
  }
  return all_sent;
}

void NodeMigration::report_packets_given_up(uint64_t peer, std::span<const wire::SentPacketRef> packets) {
  std::vector<wire::SharedBytes> messages;
  uint64_t top = 0;
  for (const auto& p : packets) {
    if (!p) continue;
    top = std::max(top, p->sequence);
    messages.insert(messages.end(), p->events.begin(), p->events.end());
  }
  if (!messages.empty()) report_messages_given_up(peer, std::move(messages), top);
}

void NodeMigration::report_messages_given_up(uint64_t peer, std::vector<wire::SharedBytes> messages,
                                             std::optional<uint64_t> top) {
  Runtime* rt = node_.started_runtime();
  if (rt == nullptr || node_.is_shut_down() || !state_.migration_handler_.load()) return;
  asio::post(rt->io_context(), [weak = node_.weak_from_this(), peer, messages = std::move(messages), top] {
    auto node = weak.lock();
    if (!node || node->is_shut_down()) return;
    auto handler = node->migration().migration_handler();
    if (!handler) return;
    auto& state = node->migration().state_;
    const auto where = [&]() -> std::optional<MigrationNodeState::GivenUpMark> {
      auto out = node->sessions().outbound_for(peer);
      auto stats = node->streams().stream_stats(peer, kMigrationStreamId);
      if (!out || !stats) return std::nullopt;
      return MigrationNodeState::GivenUpMark{out->session->session_id(), stats->tx_seq};
    };
    if (top) {
      // Left over from moves an earlier report ended: they are not told
      // twice, and a move started since is not ended by them.
      const auto now = where();
      std::lock_guard lock(state.given_up_mu_);
      auto it = state.given_up_marks_.find(peer);
      if (now && it != state.given_up_marks_.end() && it->second.session_id == now->session_id &&
          *top < it->second.next_sequence)
        return;
    }
    handler->on_messages_given_up(peer, messages);
    if (auto now = where()) {
      std::lock_guard lock(state.given_up_mu_);
      state.given_up_marks_.insert_or_assign(peer, *now);
    }
  });
}

void NodeMigration::drain_migration_outbox(uint64_t peer) {
  Runtime* rt = node_.started_runtime();
  auto outbox = state_.migration_outbox_;
  if (rt == nullptr || node_.is_shut_down()) {
    {
      std::lock_guard lock(outbox->mu);
      if (auto it = outbox->peers.find(peer); it != outbox->peers.end()) {
        outbox->dropped += it->second.items.size();
        outbox->peers.erase(it);
      }
    }
    outbox->room.notify_all();
    return;
  }
  spawn(*rt, [](std::weak_ptr<MeshNode> weak, std::shared_ptr<MigrationOutbox> box,
                uint64_t peer) -> asio::awaitable<void> {
    for (;;) {
      std::vector<uint8_t> bytes;
      {
        std::lock_guard lock(box->mu);
        auto it = box->peers.find(peer);
        if (it == box->peers.end()) co_return;
        if (it->second.items.empty()) {
          box->peers.erase(it);
          co_return;
        }
        bytes = std::move(it->second.items.front());
        it->second.items.pop_front();
      }
      auto node = weak.lock();
      bool sent = false;
      if (node && !node->is_shut_down()) {
        StreamOpenConfig options;
        options.reliable = true;
        options.window_bytes = kMigrationWindowBytes;
        options.reorder_cap_bytes = kMigrationWindowBytes;
        if (auto stream = node->streams().open_stream(peer, kMigrationStreamId, options)) {
          std::vector<wire::SharedBytes> events;
          events.push_back(wire::SharedBytes::copy_of(std::span<const uint8_t>(bytes)));
          auto r = co_await node->streams().send_with_retry(*stream, std::move(events), kMigrationSendRetries);
          sent = bool(r);
        }
      }
      {
        // The message counts against the queue until the stream took it.
        std::lock_guard lock(box->mu);
        if (!sent) ++box->dropped;
        if (auto it = box->peers.find(peer); it != box->peers.end()) {
          it->second.bytes -= std::min<uint64_t>(it->second.bytes, bytes.size());
        }
      }
      box->room.notify_all();
      // The messages after it must not arrive as if it had.
      if (!sent && node && !node->is_shut_down()) {
        std::vector<wire::SharedBytes> lost;
        lost.push_back(wire::SharedBytes::copy_of(std::span<const uint8_t>(bytes)));
        node->migration().report_messages_given_up(peer, std::move(lost), std::nullopt);
      }
    }
  }(node_.weak_from_this(), outbox, peer));
}

}  // namespace orv::mesh
