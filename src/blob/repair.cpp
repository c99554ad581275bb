// Repair of a stored tree: lost data chunks of its Reed-Solomon stripes are
// rebuilt from the survivors and written back under the hash the tree
// records for them. A chunk counts as restored only once it reads back
// verified.
#include <algorithm>

#include "blob/tree_store.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::blob {
namespace {

void bump(uint64_t& counter, uint64_t by = 1) { counter = saturating_add(counter, by); }

constexpr size_t kRepairBuffersKept = 16;

// At the end of a stripe's turn, hands the buffers of its rebuilt shards on
// to the next rebuild.
struct GiveBackRebuilt {
  std::vector<std::optional<Bytes>>& slots;
  const std::vector<std::pair<size_t, bool>>& lost;
  RsBuffers& buffers;
  ~GiveBackRebuilt() {
    for (const auto& [pos, damaged] : lost) {
      if (pos < slots.size() && slots[pos]) buffers.give_back(std::move(*slots[pos]));
    }
  }
};

}  // namespace

asio::awaitable<Result<RepairReport, BlobError>> TreeStore::repair_blob(const BlobRef& ref) {
  RepairReport report;
  const TreeRef* tree = ref.as_tree();
  if (tree == nullptr) co_return report;

  // Rebuilt shards, once written back, are the buffers the next stripe's
  // rebuild writes into.
  RsBuffers rebuilt_buffers(kRepairBuffersKept);
  // Each node with the depth still left below it. A node may list one
  // child many times over, so the nodes reachable grow 128-fold per level:
  // a tree deeper than its reference claims is refused as the read walk
  // refuses it, or a few stored nodes would keep the walk going for ever.
  std::vector<std::pair<Hash, uint8_t>> stack{{tree->root_hash, tree->depth}};
  while (!stack.empty()) {
    auto [h, residual] = stack.back();
    stack.pop_back();
    auto bytes = co_await chunks_->read_chunk(h);
    if (!bytes) co_return fail(bytes.error());
    auto node = TreeNode::decode(*bytes);
    if (!node) co_return fail(node.error());
    if (const InternalNode* in = node->internal()) {
      if (residual == 0) {
        co_return fail(decode_error(
            "tree walk: internal node at residual_depth=0 — actual tree deeper than BlobRef::Tree.depth claims"));
      }
      // Pushed in child order, so the last child is visited next.
      for (const TreeChild& c : in->children) stack.emplace_back(c.hash, static_cast<uint8_t>(residual - 1));
      continue;
    }
    if (node->leaf()) {
      bump(report.replicated_leaves_skipped);
      continue;
    }
    for (const StripeBlock& stripe : node->erasure_leaf()->stripes) {
      bump(report.stripes_walked);
      if (!stripe.encoding.reed_solomon) {
        bump(report.replicated_stripes_skipped);
        continue;
      }
      const size_t k = stripe.encoding.k, m = stripe.encoding.m, total = k + m;
      if (stripe.chunks.size() != total) {
        bump(report.stripes_unrecoverable);
        continue;
      }
      std::vector<std::optional<Bytes>> slots(total);
      // Lost data positions, and whether the chunk's channel holds damaged
      // bytes (which a store-if-absent would leave in place).
      std::vector<std::pair<size_t, bool>> lost;
      GiveBackRebuilt give_back{slots, lost, rebuilt_buffers};
      size_t present = 0;
      for (size_t i = 0; i < total; ++i) {
        auto chunk = co_await chunks_->read_chunk(stripe.chunks[i].hash);
        if (chunk) {
          slots[i] = std::move(*chunk);
          ++present;
        } else if (!chunk.error().is_chunk_loss()) {
          // Unread, not lost (held elsewhere, no descriptor): counting it
          // lost would call a whole stripe unrecoverable.
          co_return fail(std::move(chunk.error()));
        } else if (i < k) {
          lost.emplace_back(i, chunk.error().is(BlobErrorKind::HashMismatch));
        }
      }
      if (lost.empty()) {
        bump(report.stripes_already_healthy);
        continue;
      }
      if (present < k) {
        bump(report.stripes_unrecoverable);
        continue;
      }
      uint64_t shard_len = 0;
      for (size_t i = k; i < total; ++i) shard_len = std::max<uint64_t>(shard_len, stripe.chunks[i].size);
      if (m == 0 || shard_len == 0) {
        bump(report.stripes_unrecoverable);
        continue;
      }
      bool shape_ok = true;
      for (auto& slot : slots) {
        if (!slot) continue;
        if (slot->size() > shard_len) shape_ok = false;
        slot->resize(shard_len, 0);
      }
      auto coder = coders_.coder(stripe.encoding.k, stripe.encoding.m);
      if (!shape_ok || !coder || !rs_reconstruct_data(**coder, slots, &rebuilt_buffers)) {
        bump(report.stripes_unrecoverable);
        continue;
      }
      bool repaired = true;
      uint64_t restored = 0;
      for (const auto& [pos, damaged] : lost) {
        const TreeChunk& c = stripe.chunks[pos];
        if (!slots[pos] || slots[pos]->size() < c.size) {
          repaired = false;
          break;
        }
        std::span<const uint8_t> rebuilt = std::span<const uint8_t>(*slots[pos]).first(c.size);
        if (hash::blake3(rebuilt) != c.hash) {
          repaired = false;
          break;
        }
        Result<void, BlobError> written;
        if (damaged) {
          written = co_await chunks_->replace_chunk(c.hash, rebuilt);
        } else {
          written = co_await chunks_->store_chunk(c.hash, rebuilt);
          // Occupied by bytes of another length: put the right ones in place.
          if (!written && written.error().is(BlobErrorKind::HashMismatch)) {
            written = co_await chunks_->replace_chunk(c.hash, rebuilt);
          }
        }
        if (!written) co_return fail(written.error());
        auto check = co_await chunks_->read_chunk(c.hash);
        if (!check && check.error().is(BlobErrorKind::HashMismatch)) {
          // Damaged bytes of the right length stood in the way of the store.
          auto replaced = co_await chunks_->replace_chunk(c.hash, rebuilt);
          if (!replaced) co_return fail(replaced.error());
          check = co_await chunks_->read_chunk(c.hash);
        }
        if (!check) {
          repaired = false;
          break;
        }
        ++restored;
      }
      if (!repaired) {
        bump(report.stripes_unrecoverable);
        continue;
      }
      bump(report.stripes_repaired);
      bump(report.chunks_restored, restored);
    }
  }
  co_return report;
}

}  // namespace orv::blob
