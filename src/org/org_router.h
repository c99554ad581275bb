// The org router: the one task that keeps the node's org route table in
// step with the audience registry. Each pass takes the registry's pending
// changes, hands the affected route keys to the table and, when idle,
// sleeps until the next route deadline or the next change. Repeated failed
// applies slow it down and, past eight in a row, make every pass a full
// resynchronisation until one succeeds; a fatal outcome restarts it with a
// new epoch, at most five times in 300 seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/atomic_shared_ptr.h"
#include "common/clock.h"
#include "org/audience_changes.h"
#include "org/audience_registry.h"
#include "org/org_route_host.h"
#include "org/wake_hub.h"

namespace orv::org {

struct OrgRoutingStatus {
  enum class State : uint8_t { Ready, NotReady, Stopped };
  State state = State::Stopped;
  uint64_t generation = 0;
};
using OrgRoutingStatusCell = AtomicSharedPtr<const OrgRoutingStatus>;

struct OrgRouterStats {
  std::atomic<uint64_t> epochs{0};  // the last epoch handed out
  std::atomic<uint64_t> consecutive_failures{0};
  std::atomic<uint64_t> max_consecutive_failures{0};
  std::atomic<uint64_t> degradations{0};
  std::atomic<uint64_t> restarts{0};
};

// What one pass takes: nothing, the keys that changed, or a request to
// rebuild the table from every key.
struct RouterSlot {
  enum class Kind : uint8_t { Empty, Changed, Resync };
  Kind kind = Kind::Empty;
  OrgRouteKeySet keys;  // Changed: the changed keys; Resync: every key
};

class RouterMailbox {
 public:
  virtual ~RouterMailbox() = default;
  // Takes what waits and leaves the mailbox empty.
  virtual RouterSlot take() = 0;
  // Whatever waits is replaced by a resynchronisation request.
  virtual void force_resync() = 0;
  // Every key a resynchronisation must cover.
  virtual OrgRouteKeySet all_keys() = 0;
};

// The registry's first pending change set as the router's mailbox: changed
// capability hashes become the rows of every audience that offers them, plus
// the rows the table holds for them (so vanished offers are noticed); a set
// that overflowed into everything makes every key a changed one. Only the
// router's own request rebuilds the table.
class RegistryMailbox final : public RouterMailbox {
 public:
  using TableKeys = std::function<std::vector<OrgAudienceRow>(const Digest32* capability)>;
  RegistryMailbox(OrgAudienceRegistry* registry, TableKeys table_keys)
      : registry_(registry), table_keys_(std::move(table_keys)) {}
  RouterSlot take() override;
  void force_resync() override;
  OrgRouteKeySet all_keys() override;

 private:
  OrgAudienceRegistry* registry_;
  TableKeys table_keys_;
  std::atomic<bool> resync_{false};
};

struct OrgRouterParts {
  std::shared_ptr<OrgRouteHost> table;
  std::shared_ptr<ChangeSignal> changed;
  std::shared_ptr<RouterMailbox> mailbox;
  std::shared_ptr<AudienceChanges> changes;
  std::shared_ptr<ShutdownSignal> shutdown;
  std::shared_ptr<OrgRouterStats> stats;
  std::shared_ptr<OrgRoutingStatusCell> status;
  std::shared_ptr<std::atomic<bool>> claim;  // held while a router runs
  std::shared_ptr<const Clock> clock;
  // Sleeps unless shutdown comes first (false then); the shutdown signal's
  // own sleep when empty.
  std::function<bool(std::chrono::nanoseconds)> pause;
};

// The failure pause after `failures` consecutive failed applies.
std::chrono::milliseconds failure_pause(uint32_t failures);

// The router as a task of the node's runtime: runs until it stops for
// good (or is cancelled); the end shows only as Stopped in the status cell.
asio::awaitable<void> org_router_task(OrgRouterParts parts);

// The same on the calling thread, over a private one-thread runtime.
void run_org_router(OrgRouterParts parts);

}  // namespace orv::org
