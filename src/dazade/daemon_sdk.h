// The daemon SDK: a host program's own daemons under a DazaDE runtime on
// this node. Each registered daemon gets a bounded control queue through
// which the runtime tells it to shut down, drain, or ease off; its handle
// reads that queue, publishes log lines and leaves the registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/channel.h"
#include "compute/causal.h"
#include "dazade/runtime.h"
#include "dazade/snapshot.h"

namespace orv::dazade {

using compute::ControlEvent;
using compute::ControlKind;

inline constexpr uint64_t kDefaultControlCapacity = 8;
inline constexpr uint64_t kDefaultGraceMs = 5000;
inline constexpr std::chrono::milliseconds kGraceCheckInterval{50};

// One registered daemon's route: the sending side of its control queue and
// the count of events it lost to a full or closed queue. The queue closes
// when the last route to it goes.
struct ControlEntry {
  explicit ControlEntry(size_t capacity) : queue(capacity) {}
  ~ControlEntry() { queue.close(); }
  ControlEntry(const ControlEntry&) = delete;
  ControlEntry& operator=(const ControlEntry&) = delete;

  // Never waits: a full or closed queue counts the event as dropped.
  void offer(const ControlEvent& e);

  Channel<ControlEvent> queue;
  std::atomic<uint64_t> dropped{0};
};

// Daemon id -> route, and the routes in registration order for broadcasts.
// The two tables have their own locks and are never held together; events
// are offered after both are released.
class ControlRouter {
 public:
  void insert(uint64_t daemon, std::shared_ptr<ControlEntry> entry);
  void remove(uint64_t daemon);
  // Removes every route, closing each daemon's control channel.
  void close_all();
  // Nothing happens for a daemon without a route.
  void deliver(uint64_t daemon, const ControlEvent& e) const;
  void broadcast(const ControlEvent& e) const;
  uint64_t dropped() const;

 private:
  mutable std::shared_mutex routes_mu_;
  std::map<uint64_t, std::shared_ptr<ControlEntry>> routes_;
  mutable std::shared_mutex list_mu_;
  std::vector<std::shared_ptr<ControlEntry>> list_;
};

// Whole milliseconds from `now` to `deadline`, 0 once it has passed.
uint64_t remaining_ms(Instant deadline, Instant now) noexcept;

// The executor's dispatcher under the SDK: a StopDaemon also tells the
// daemon to shut down within what is left of its deadline; every action is
// then recorded by the logging dispatcher.
class SdkActionDispatcher final : public ActionDispatcher {
 public:
  SdkActionDispatcher(std::shared_ptr<ControlRouter> router, std::shared_ptr<LoggingDispatcher> log,
                      std::shared_ptr<Clock> clock)
      : router_(std::move(router)), log_(std::move(log)), clock_(std::move(clock)) {}
  Result<void, DispatchError> dispatch(const DazaDeAction& action) override;

 private:
  std::shared_ptr<ControlRouter> router_;
  std::shared_ptr<LoggingDispatcher> log_;
  std::shared_ptr<Clock> clock_;
};

// What a daemon sees of its node, cached in its handle.
struct DaemonMetadataView {
  std::string daemon_name;
  MaintenanceStatus maintenance;
  uint64_t node_id = 0;
  uint64_t daemon_id = 0;
  std::map<uint64_t, PeerStatus> peers;
};

// The tables every handle of one SDK shares with it.
struct SdkShared {
  std::shared_ptr<compute::DaemonRegistry> registry = std::make_shared<compute::DaemonRegistry>();
  std::shared_ptr<ControlRouter> router = std::make_shared<ControlRouter>();
};

// One registered daemon. Move-only; the one holder at a time decides when
// the daemon leaves: graceful_shutdown, unregister, or dropping the handle
// (which unregisters at once and discards queued control events).
class DazaDeDaemonHandleCore {
 public:
  DazaDeDaemonHandleCore(std::string name, uint64_t id, Channel<ControlEvent> control, SdkShared shared,
                         std::shared_ptr<DazaDeRuntime> runtime);
  ~DazaDeDaemonHandleCore();
  DazaDeDaemonHandleCore(DazaDeDaemonHandleCore&&) noexcept;
  DazaDeDaemonHandleCore& operator=(DazaDeDaemonHandleCore&&) = delete;
  DazaDeDaemonHandleCore(const DazaDeDaemonHandleCore&) = delete;

  const std::string& name() const noexcept { return name_; }
  uint64_t daemon_id() const noexcept { return id_; }
  uint64_t node_id() const noexcept { return metadata_.node_id; }
  const DaemonMetadataView& metadata() const noexcept { return metadata_; }
  // Replaces the cached maintenance state and peers from the published view.
  const DaemonMetadataView& refresh_metadata();

  // The next event; none when the queue is closed and empty or, with a
  // timeout, when it elapses. A queued event wins over an elapsed deadline.
  asio::awaitable<std::optional<ControlEvent>> next_control(std::optional<uint64_t> timeout_ms);
  std::optional<ControlEvent> try_next_control();
  // Never waits: queue_full or loop_closed with the daemon log line's texts.
  Result<void, DazaDeError> publish_log(uint8_t level, std::string_view message);

  // Tells the daemon to shut down within `grace`, waits until it leaves the
  // registry (checked every 50 ms) or the grace ends, then unregisters.
  // Cancelling the wait unregisters at once.
  static asio::awaitable<void> graceful_shutdown(DazaDeDaemonHandleCore handle, std::chrono::milliseconds grace);
  // Idempotent.
  void unregister();

 private:
  std::string name_;
  uint64_t id_ = 0;
  Channel<ControlEvent> control_;
  SdkShared shared_;
  std::shared_ptr<DazaDeRuntime> runtime_;
  DaemonMetadataView metadata_;
  bool unregistered_ = false;
  bool moved_ = false;
};

class DazaDeDaemonSdk {
 public:
  // Refuses configurations the runtime cannot run and control capacities of
  // 2^61 and more (kind invalid_config naming the key); 0 becomes 1.
  static Result<std::shared_ptr<DazaDeDaemonSdk>, DazaDeError> start(
      DazaDeConfig config, uint64_t control_capacity = kDefaultControlCapacity,
      std::shared_ptr<Clock> clock = Clock::system());

  // Kind register_failed with the registry's text when the identity's origin
  // is already registered; nothing changes then.
  Result<DazaDeDaemonHandleCore, DazaDeError> register_daemon(std::unique_ptr<compute::MeshDaemon> daemon,
                                                              std::shared_ptr<const identity::EntityKeypair> identity);
  uint64_t dropped_control_events() const { return shared_.router->dropped(); }
  // Ends the runtime (loop, then executor, each within 2 s), then closes
  // every daemon's control channel: nothing sends on them any more, and a
  // daemon waiting for its next event learns that there is none.
  Result<ShutdownResult, DazaDeError> shutdown() {
    auto r = runtime_->shutdown();
    shared_.router->close_all();
    return r;
  }

  const std::shared_ptr<DazaDeRuntime>& runtime() const noexcept { return runtime_; }
  const std::shared_ptr<compute::DaemonRegistry>& registry() const noexcept { return shared_.registry; }
  const std::shared_ptr<ControlRouter>& router() const noexcept { return shared_.router; }
  const std::shared_ptr<LoggingDispatcher>& dispatched() const noexcept { return log_; }
  uint64_t control_capacity() const noexcept { return control_capacity_; }

 private:
  DazaDeDaemonSdk() = default;
  SdkShared shared_;
  std::shared_ptr<LoggingDispatcher> log_;
  std::shared_ptr<DazaDeRuntime> runtime_;
  uint64_t control_capacity_ = kDefaultControlCapacity;
};

}  // namespace orv::dazade
