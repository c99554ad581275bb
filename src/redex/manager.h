// The manager of one process's (or one host object's) channels: every
// channel is reached through Redex::open_file, which hands out the one
// shared RedexFile of its name, recovering a persistent channel from disk on
// its first open and starting its background tasks.
//
// The file registry is split into shards, each with its own reader-writer
// lock; a first open holds its shard's write lock across recovery, so two
// concurrent first opens of one name build one channel. Entries are never
// removed: a closed channel stays registered and later opens get it back.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/runtime.h"
#include "redex/config.h"
#include "redex/error.h"
#include "redex/file.h"
#include "redex/gravity.h"
#include "wire/channel_name.h"

namespace orv::mesh {
class MeshNode;
}

namespace orv::redex {

struct ReplicationWiring;

// Who the manager presents itself as to a channel guard.
struct RedexSubject {
  uint64_t kind = 1;
  uint64_t value = 0;
};
// Whether (subject, channel name) may be opened.
using ChannelGuard = std::function<bool(const RedexSubject&, std::string_view)>;

struct RedexOptions {
  std::optional<std::filesystem::path> persistent_dir;
  std::shared_ptr<Clock> clock;  // the system clock when empty
  // The runtime that background tasks run on, asked for only when an open
  // starts one. Without it, a policy that needs a flush task is a programming
  // error, and retention acts only when enforce_retention is called (a
  // channel opened with trim_on_append otherwise trims in the background).
  std::function<Runtime&()> runtime;
  ChannelGuard guard;  // none: every channel may be opened
};

class Redex {
 public:
  explicit Redex(RedexOptions options = {});
  ~Redex();
  Redex(const Redex&) = delete;
  Redex& operator=(const Redex&) = delete;

  const std::optional<std::filesystem::path>& persistent_dir() const noexcept { return options_.persistent_dir; }

  // The channel of `name`, opened with `config` on first use; later opens
  // return the same channel, refusing one that asks for more (replication,
  // durability) than the channel was opened with.
  Result<std::shared_ptr<RedexFile>, RedexError> open_file(const wire::ChannelName& name, RedexFileConfig config);
  // The channel of `name` when it is open in this manager or, with
  // `persistent`, when its directory exists under the persistent root
  // (recovered by open_file with `config`); nothing otherwise. Never creates
  // a channel, a file or a directory.
  Result<std::shared_ptr<RedexFile>, RedexError> open_existing(const wire::ChannelName& name, RedexFileConfig config);

  // Carries replicated channels over `mesh` from now on. Once only: a later
  // call keeps the first mesh. The node routes inbound replication to this
  // manager's channels from now on, in place of any manager enabled on it
  // before. A shut-down node is taken like any other; its channels then
  // replicate nothing.
  void enable_replication(std::shared_ptr<mesh::MeshNode> mesh);
  bool replication_enabled() const;
  // Replicated channels with a running runtime (0 before enable_replication).
  uint64_t replication_runtime_count() const;
  // The node's role for a replicated channel and how often its log was
  // found to differ from its leader's and was repaired from it
  // (diagnostics); nothing for an unreplicated name. Leader only while its
  // group confirms it, so at most one node reads as leader at a time; one
  // that stands for the lead unconfirmed reads as Candidate.
  struct ReplicationStatus {
    uint8_t role = 3;  // 0 Leader, 1 Replica, 2 Candidate, 3 Idle
    uint64_t diverged = 0;
  };
  std::optional<ReplicationStatus> replication_status(std::string_view name) const;
  // Every replicated channel's metrics as Prometheus text; "" before
  // enable_replication.
  std::string replication_prometheus_text() const;

  // The greedy runtime installed on this manager, if any.
  std::shared_ptr<GreedyRuntimeHandle> greedy() const;
  // Installs a greedy runtime (no-op when one is installed); `remove_greedy`
  // takes it out, ending its gravity task with its last reference.
  void install_greedy(std::shared_ptr<GreedyRuntime> runtime);
  // Under the greedy slot's write lock: when the slot is empty, stores what
  // `make` builds (nothing stored when it gives nullptr) and returns true;
  // false when a runtime was installed already (`make` is not called).
  bool install_greedy_with(const std::function<std::shared_ptr<GreedyRuntimeHandle>()>& make);
  void remove_greedy();

  // Installs (or replaces) data gravity on the installed greedy runtime and
  // (re)starts its tick task; the checks run in the order of their errors and
  // a refusal changes nothing.
  Result<void, GravityConfigError> enable_gravity_for_greedy(std::shared_ptr<HeatEmitter> emitter,
                                                             GravityConfig config, Duration tick_interval);
  void disable_gravity_for_greedy();

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<RedexFile>> files;
  };
  Shard& shard_of(std::string_view name);
  Result<void, RedexError> reopen_check(const RedexFile& file, const RedexFileConfig& requested) const;
  Result<std::shared_ptr<RedexFile>, RedexError> create_file(const wire::ChannelName& name, RedexFileConfig config);
  Runtime& task_runtime() const;
  std::shared_ptr<ReplicationWiring> wiring() const;
  Result<void, RedexError> replication_reopen_check(const std::string& name,
                                                    const std::optional<RedexReplicationConfig>& requested) const;
  void attach_replication(const std::string& name, const std::shared_ptr<RedexFile>& file,
                          const RedexReplicationConfig& config);

  RedexOptions options_;
  RedexSubject subject_;
  uint64_t hash_seed_;
  std::vector<Shard> shards_;
  mutable std::shared_mutex replication_mu_;
  std::shared_ptr<ReplicationWiring> replication_;
  mutable std::shared_mutex greedy_mu_;
  std::shared_ptr<GreedyRuntimeHandle> greedy_;
};

}  // namespace orv::redex
