/*
 * Starts background tasks that remove or restore a daemon's channel subscriptions. Each entry
 * point checks its arguments and takes the node's started runtime; with no runtime it does
 * nothing. The coroutines own their entries and hold the node weakly between subscriptions,
 * locking it again for each one, so a pending list does not keep a node alive and a shutdown ends
 * the task at the next entry.
 */
#include "compute/channel_rebind.h"

#include <cstdio>

#include "common/async.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/mesh_node.h"

namespace orv::compute {

namespace {

// A stored permission token has exactly this size; anything else is
// subscribed without one.
constexpr size_t kPermissionTokenSize = 169;

// Text and newline go out in a single call, so that the line is not written in two pieces.
void write_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The entries are taken by value because the coroutine outlives the call that spawned it, and b
// refers into its frame across each co_await.
asio::awaitable<void> teardown(std::weak_ptr<mesh::MeshNode> weak, std::vector<SubscriptionBinding> entries) {
  for (auto& b : entries) {
    auto node = weak.lock();
    if (!node || node->is_shut_down()) co_return;
    mesh::MembershipRequest request{b.publisher, b.channel, false, std::nullopt, std::nullopt};
    auto r = co_await mesh::membership_request(node, std::move(request));
    if (!r) {
      write_line("channel re-bind teardown failed: channel=" + std::string(b.channel.str()) +
                 " publisher=" + hex_u64(b.publisher) + " error=" + r.error().to_string());
    }
  }
}

asio::awaitable<void> replay(std::weak_ptr<mesh::MeshNode> weak, std::shared_ptr<DaemonRegistry> registry,
                             uint64_t origin) {
  // This is the list the task works through. Bindings are not read again, while the cell fetched
  // next is compared before each subscription.
  auto entries = registry->bindings_of(origin);
  if (!entries) co_return;
  const auto cell = registry->get(origin);
  for (auto& b : *entries) {
    // A daemon stopped or replaced meanwhile is no longer this task's.
    if (!cell || registry->get(origin) != cell) co_return;
    auto node = weak.lock();
    if (!node || node->is_shut_down()) co_return;
    mesh::MeshResult<void> r;
    if (b.token && b.token->size() == kPermissionTokenSize) {
      // The one-token chain: a count byte, then the token.
      std::vector<uint8_t> chain;
      // One count byte and 169 token bytes make 170, reserved at once.
      chain.reserve(1 + kPermissionTokenSize);
      chain.push_back(1);
      chain.insert(chain.end(), b.token->begin(), b.token->end());
      r = co_await mesh::subscribe_with_token(node, b.publisher, b.channel, std::move(chain), true);
    } else {
      mesh::MembershipRequest request{b.publisher, b.channel, true, std::nullopt, std::nullopt};
      r = co_await mesh::membership_request(node, std::move(request));
    }
    if (!r) {
      write_line("channel re-bind replay failed: daemon=" + hex_u64(origin) + " channel=" +
                 std::string(b.channel.str()) + " publisher=" + hex_u64(b.publisher) +
                 " error=" + r.error().to_string());
    }
  }
}

}  // namespace

void spawn_rebind_teardown(const std::shared_ptr<mesh::MeshNode>& node, std::vector<SubscriptionBinding> entries) {
  if (!node || entries.empty()) return;
  // The runtime is null when the node has none started; there is then nowhere to run the task and
  // the request is dropped.
  Runtime* rt = node->started_runtime();
  if (rt == nullptr) return;
  spawn(*rt, teardown(node, std::move(entries)));
}

void spawn_rebind_replay(const std::shared_ptr<mesh::MeshNode>& node, std::shared_ptr<DaemonRegistry> registry,
                         uint64_t origin) {
  if (!node || !registry) return;
  Runtime* rt = node->started_runtime();
  if (rt == nullptr) return;
  spawn(*rt, replay(node, std::move(registry), origin));
}

}  // namespace orv::compute
