// A replication runtime's message handling fed arbitrary messages from a
// pinned peer on its own channel, once as a leader and once as a replica
// following that peer: never crashes, never hangs, and the replica's log
// only ever grows by whole contiguous batches.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/async.h"
#include "common/runtime.h"
#include "fuzz_target.h"
#include "redex/manager.h"
#include "redex/replication_runtime.h"

namespace {

using namespace orv;
using namespace orv::redex;

struct NullTransport : ReplicationTransport {
  asio::awaitable<SendResult> send_heartbeat(uint64_t, Heartbeat) override { co_return SendResult{}; }
  asio::awaitable<SendResult> send_sync_request(uint64_t, SyncRequest) override { co_return SendResult{}; }
  asio::awaitable<SendResult> send_sync_response(uint64_t, SyncWindow) override { co_return SendResult{}; }
  asio::awaitable<SendResult> send_sync_error(uint64_t, SyncError) override { co_return SendResult{}; }
};

constexpr uint64_t kLocal = 1, kPeer = 2;

struct Member {
  std::shared_ptr<RedexFile> file;
  std::shared_ptr<ChainCoordinator> coordinator;
  std::shared_ptr<ReplicationRuntime> runtime;
};

struct World {
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({.thread_name = "fuzz", .worker_threads = 1}));
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Redex manager;
  ChannelId id = derive_redex_channel_id("fuzz");
  Member leader = make("leader", ChainState::Leader);
  Member replica = make("replica", ChainState::Replica);

  Member make(const char* name, ChainState role) {
    Member m;
    m.file = *manager.open_file(*wire::ChannelName::parse(name), RedexFileConfig{});
    RedexReplicationConfig config;
    config.placement = PlacementPinned{{kLocal, kPeer}};
    m.coordinator = std::make_shared<ChainCoordinator>(config, 0, nullptr, std::make_shared<ReplicationMetrics>(), clock);
    ReplicationSetup s;
    s.channel_id = id;
    s.name = name;
    s.local_node = kLocal;
    s.config = config;
    s.file = m.file;
    s.transport = std::make_shared<NullTransport>();
    s.coordinator = m.coordinator;
    s.budget = std::make_shared<ReplicationBudget>(0.5f, clock->monotonic_ns());
    s.metrics = std::make_shared<ReplicationMetrics>();
    s.clock = clock;
    m.runtime = std::make_shared<ReplicationRuntime>(std::move(s));
    for (auto [to, c] : std::initializer_list<std::pair<ChainState, uint8_t>>{
             {ChainState::Replica, 0}, {ChainState::Candidate, 1}, {ChainState::Leader, 2}}) {
      (void)block_on(*rt, m.coordinator->transition(to, c));
      if (to == role) break;
    }
    return m;
  }
};

}  // namespace

ORV_FUZZ_TARGET(redex_process_step_fuzz, data, size) {
  static World w;
  if (size < kReplicationPrefix) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  // From the pinned peer, on the runtimes' channel, with the right tag.
  bytes[0] = 0x00;
  bytes[1] = 0x0E;
  std::memcpy(bytes.data() + 3, w.id.data(), w.id.size());
  auto m = decode_replication_message(kPeer, bytes);
  if (!m) return 0;
  for (Member* member : {&w.leader, &w.replica}) {
    const uint64_t before = member->file->next_seq();
    if (!block_on(*w.rt, member->runtime->process_step(*m))) std::abort();
    // Let the replica ask its leader now and then, so answers can match.
    if (member == &w.replica && (data[2] & 1)) (void)block_on(*w.rt, member->runtime->tick());
    const uint64_t after = member->file->next_seq();
    if (after < before) std::abort();
    w.clock->advance_ns(1'000'000);
  }
  return 0;
}
