// The receive side from Python: polls of the node's inbound shard queues,
// swept across every shard or read from one, on OrvMesh and AsyncOrvMesh.
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "bus/records.h"
#include "common/async.h"
#include "common/codec.h"
#include "core/awaitable.h"
#include "core/convert.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/handoff.h"
#include "mesh/mesh_calls.h"
#include "mesh/mesh_family.h"
#include "mesh/mesh_node.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mesh {

using orv::mesh::MeshNode;

namespace {

bus::EventRecord record_of(orv::mesh::ShardEvent&& e) {
  bus::EventRecord r;
  r.id = e.id();
  if (codec::valid_utf8(e.payload.span())) r.raw.assign(reinterpret_cast<const char*>(e.payload.data()), e.payload.size());
  r.insertion_ts = e.insertion_ts;
  r.shard_id = e.shard_id;
  return r;
}

// Every shard once, from a shard one further on per call, until `limit`.
std::vector<orv::mesh::ShardEvent> sweep_events(MeshNode& node, std::atomic<uint16_t>& rotation, uint64_t limit) {
  std::vector<orv::mesh::ShardEvent> out;
  const uint16_t n = std::max<uint16_t>(node.num_shards(), 1);
  const uint16_t start = uint16_t(rotation.fetch_add(1, std::memory_order_relaxed) % n);
  for (uint32_t i = 0; i < n && out.size() < limit; ++i) {
    // The shard index wraps at 2^16 before it is taken modulo the count.
    auto page = node.receive().poll_shard(uint16_t(uint16_t(i + start) % n), limit - out.size());
    for (auto& e : page.events) out.push_back(std::move(e));
  }
  return out;
}

std::vector<bus::EventRecord> records_of(std::vector<orv::mesh::ShardEvent> events) {
  std::vector<bus::EventRecord> out;
  out.reserve(events.size());
  for (auto& e : events) out.push_back(record_of(std::move(e)));
  return out;
}

std::vector<bus::EventRecord> sweep(MeshNode& node, std::atomic<uint16_t>& rotation, uint64_t limit) {
  return records_of(sweep_events(node, rotation, limit));
}

// Events an awaited poll swept, on their way to the caller: given back to
// the front of their queues unless claimed, so a poll whose awaitable was
// cancelled meanwhile loses none of them to the next. It holds the turn of
// the node's awaited polls meanwhile: a poll that swept earlier would take
// later events before these.
using Swept = Handoff<std::vector<orv::mesh::ShardEvent>>;

Swept hand_over(std::shared_ptr<MeshNode> node, std::vector<orv::mesh::ShardEvent> events,
                std::optional<orv::SemaphorePermit> turn) {
  if (events.empty()) return Swept();
  auto back = [node](std::vector<orv::mesh::ShardEvent> e) { node->receive().give_back_polled(std::move(e)); };
  return Swept(std::move(events), std::move(back), std::move(turn));
}

Ref mesh_poll(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t limit = a.get<uint64_t>(0);
  auto node = live_node(*self);
  // The sweep only takes what is queued: it keeps the interpreter lock.
  return bus::stored_event_list(sweep(*node, *self->rotation, limit));
}

Ref mesh_poll_shard(Shared<OrvMeshValue>& self, Args& a) {
  const uint16_t shard = a.get<uint16_t>(0);
  const uint64_t limit = a.get<uint64_t>(1);
  auto node = live_node(*self);
  std::vector<bus::EventRecord> events;
  for (auto& e : node->receive().poll_shard(shard, limit).events) events.push_back(record_of(std::move(e)));
  return bus::stored_event_list(events);
}

Ref mesh_num_shards(Shared<OrvMeshValue>& self, Args&) { return to_python(live_node(*self)->num_shards()); }

const MethodDecl<OrvMeshValue> kPoll{
    &orv_mesh(), "poll",
    "poll($self, limit)\n--\n\nPoll for received events across **every** shard.\n\n"
    "The sweep starts from a rotating shard, so no shard can be starved by a busier one; events are not returned "
    "in shard order.",
    mesh_poll};
const MethodDecl<OrvMeshValue> kPollShard{&orv_mesh(), "poll_shard",
                                          "poll_shard($self, shard_id, limit)\n--\n\n"
                                          "Take up to `limit` received events of one inbound shard.",
                                          mesh_poll_shard};
const MethodDecl<OrvMeshValue> kNumShards{&orv_mesh(), "num_shards",
                                          "num_shards($self)\n--\n\nThe number of inbound shards.", mesh_num_shards};

// ---- AsyncOrvMesh ----

Ref async_poll(Shared<AsyncMeshValue>& self, Args& a) {
  const uint64_t limit = a.get<uint64_t>(0);
  return spawn_awaitable(
      [](std::shared_ptr<MeshNode> node, std::shared_ptr<std::atomic<uint16_t>> rotation, orv::Semaphore polls,
         uint64_t n) -> asio::awaitable<Swept> {
        std::optional<orv::SemaphorePermit> turn;
        if (auto got = co_await polls.acquire()) turn.emplace(std::move(*got));
        std::vector<orv::mesh::ShardEvent> events = sweep_events(*node, *rotation, n);
        co_return hand_over(std::move(node), std::move(events), std::move(turn));
      }(self->node, self->rotation, self->async_polls, limit),
      [](Swept swept) {
        if (swept.empty()) return bus::stored_event_list({});
        return bus::stored_event_list(records_of(swept.claim()));
      });
}

const MethodDecl<AsyncMeshValue> kAsyncPoll{&async_orv_mesh(), "poll",
                                            "poll($self, limit)\n--\n\nPoll for received events.", async_poll};

PyMethodDef receive_methods[] = {method<kPoll>(), method<kPollShard>(), method<kNumShards>(), kMethodEnd};
PyMethodDef async_receive_methods[] = {method<kAsyncPoll>(), kMethodEnd};

}  // namespace

void register_receive_methods(ModuleBuilder&) {
  add_methods(orv_mesh().type(), receive_methods);
  add_methods(async_orv_mesh().type(), async_receive_methods);
}

}  // namespace orv::py::mesh
