#include "redex/manager.h"

#include <limits>
#include <mutex>

#include "common/file_io.h"
#include "common/fs.h"
#include "common/hash.h"
#include "common/random.h"
#include "redex/background.h"
#include "redex/disk.h"

namespace orv::redex {
namespace {

constexpr size_t kShards = 16;

// A policy that flushes nothing in the background.
bool flushes_nothing(const FsyncPolicy& p) { return !needs_flush_task(p); }

// Whether a channel opened with `original` flushes at least as often as
// `requested` asks.
bool flushes_as_often(const FsyncPolicy& original, const FsyncPolicy& requested) {
  if (flushes_nothing(requested) || original == requested) return true;
  auto* on = std::get_if<FsyncEveryN>(&original);
  auto* rn = std::get_if<FsyncEveryN>(&requested);
  if (on && rn) return std::max<uint64_t>(on->n, 1) <= std::max<uint64_t>(rn->n, 1);
  auto* oi = std::get_if<FsyncInterval>(&original);
  auto* ri = std::get_if<FsyncInterval>(&requested);
  if (oi && ri) return oi->interval.count() > 0 && oi->interval <= ri->interval;
  return false;
}

}  // namespace

Redex::Redex(RedexOptions options) : options_(std::move(options)), hash_seed_(random::u64()), shards_(kShards) {
  if (!options_.clock) options_.clock = Clock::system();
  // Channels opened later, their generation switches and the checkpoints
  // beside them all name files from this directory again: a relative one
  // would follow the host's later changes of directory and scatter the
  // channels of one manager over several trees.
  if (options_.persistent_dir) options_.persistent_dir = orv::fs::absolute_now(*options_.persistent_dir);
  // Each open persistent channel holds several descriptors, and channels
  // stay open while the manager lives.
  if (options_.persistent_dir) fio::raise_open_files_limit();
}

Redex::~Redex() = default;

Redex::Shard& Redex::shard_of(std::string_view name) {
  return shards_[hash::xxh3_64(hash::as_bytes(name), hash_seed_) % shards_.size()];
}

Runtime& Redex::task_runtime() const {
  if (!options_.runtime) bug("Redex: a channel needs a background task but the manager has no runtime");
  return options_.runtime();
}

Result<void, RedexError> Redex::reopen_check(const RedexFile& file, const RedexFileConfig& requested) const {
  // A later open may ask for less than the channel has, never for more: a
  // caller asking for durability must not silently get memory only.
  const RedexFileConfig& original = file.config();
  const std::string& name = file.name();
  if (auto r = replication_reopen_check(name, requested.replication); !r) return r;
  if (requested.persistent && !original.persistent) {
    return fail(RedexError::channel("reopen of '" + name +
                                    "' asked for persistent=true; the original opened in memory only"));
  }
  if (requested.persistent && !flushes_as_often(original.fsync_policy, requested.fsync_policy)) {
    return fail(RedexError::channel("reopen of '" + name + "' asked for fsync policy " +
                                    describe(requested.fsync_policy) + "; the original opened with " +
                                    describe(original.fsync_policy)));
  }
  return {};
}

Result<std::shared_ptr<RedexFile>, RedexError> Redex::open_file(const wire::ChannelName& name,
                                                                RedexFileConfig config) {
  if (options_.guard && !options_.guard(subject_, name.str())) return fail(RedexError::unauthorized());
  if (config.replication) {
    if (auto v = config.replication->validate(); !v) {
      return fail(RedexError::channel("replication config invalid: " + v.error()));
    }
    if (!replication_enabled()) {
      return fail(RedexError::channel("RedexFileConfig::replication requires Redex::enable_replication(mesh)"));
    }
  }
  std::string key(name.str());
  Shard& shard = shard_of(key);
  {
    std::shared_lock lock(shard.mu);
    if (auto it = shard.files.find(key); it != shard.files.end()) {
      if (auto ok = reopen_check(*it->second, config); !ok) return fail(std::move(ok.error()));
      return it->second;
    }
  }
  std::shared_ptr<RedexFile> file;
  {
    std::unique_lock lock(shard.mu);
    if (auto it = shard.files.find(key); it != shard.files.end()) {
      if (auto ok = reopen_check(*it->second, config); !ok) return fail(std::move(ok.error()));
      return it->second;
    }
    std::optional<RedexReplicationConfig> replication = config.replication;
    auto made = create_file(name, std::move(config));
    if (!made) return made;
    file = *made;
    // The runtime and its gate come first: nobody is handed the channel
    // before its appends wait for the group's confirmed leader, and a
    // reopen finds the runtime to compare with.
    if (replication) attach_replication(key, file, *replication);
    shard.files.emplace(key, file);
  }
  return file;
}

Result<std::shared_ptr<RedexFile>, RedexError> Redex::open_existing(const wire::ChannelName& name,
                                                                    RedexFileConfig config) {
  {
    Shard& shard = shard_of(name.str());
    std::shared_lock lock(shard.mu);
    if (shard.files.contains(std::string(name.str()))) {
      lock.unlock();
      return open_file(name, std::move(config));
    }
  }
  if (!config.persistent) return std::shared_ptr<RedexFile>();
  // A persistent channel on a manager without a directory fails as its open
  // does: answering "absent" would pass a misconfigured holder off as one
  // that lacks the data.
  if (!options_.persistent_dir) return open_file(name, std::move(config));
  std::error_code ec;
  if (!std::filesystem::is_directory(channel_dir(*options_.persistent_dir, name.str()), ec)) {
    return std::shared_ptr<RedexFile>();
  }
  return open_file(name, std::move(config));
}

Result<std::shared_ptr<RedexFile>, RedexError> Redex::create_file(const wire::ChannelName& name,
                                                                  RedexFileConfig config) {
  RedexFile::Parts parts;
  parts.name = name.shared();
  parts.clock = options_.clock;
  bool flush_task = false;
  if (config.persistent) {
    if (!options_.persistent_dir) {
      return fail(RedexError::channel("config.persistent=true requires Redex::with_persistent_dir(...)"));
    }
    auto [count, bytes] = flush_thresholds(config.fsync_policy);
    auto rec = RedexDisk::open(*options_.persistent_dir, name.str(), count, bytes, options_.clock->wall_ns());
    if (!rec) return fail(std::move(rec.error()));
    // Past every seq the files show was given out. An index ending on the
    // largest seq leaves it there: its successor would wrap to 0 and number
    // new events like old ones, so appends are refused instead.
    parts.next_seq = rec->next_seq;
    if (!rec->timestamps || rec->timestamps->size() != rec->entries.size()) {
      parts.timestamps = std::vector<uint64_t>(rec->entries.size(), options_.clock->wall_ns());
    } else {
      parts.timestamps = std::move(*rec->timestamps);
    }
    parts.segment = RedexSegment(rec->disk, rec->dat_len, config.heap_capacity);
    parts.index = std::move(rec->entries);
    parts.retained_cost = rec->retained_cost;
    parts.disk = std::move(rec->disk);
    parts.lost = std::move(rec->lost);
    parts.damaged_first = rec->damaged_first;
    flush_task = needs_flush_task(config.fsync_policy);
  } else {
    parts.segment = RedexSegment(static_cast<size_t>(std::min(config.heap_capacity, kDefaultHeapCapacity)));
  }
  // Without a runtime, retention acts only when enforce_retention is called.
  bool retention_task = config.trim_on_append && config.has_retention() && options_.runtime;
  parts.config = std::move(config);
  auto file = std::make_shared<RedexFile>(std::move(parts));
  if (flush_task) start_flush_task(task_runtime(), file->config().fsync_policy, file->disk(), file->stop_token());
  if (file->disk() && !flush_task && options_.runtime) start_mark_task(task_runtime(), file->disk(), file->stop_token());
  if (retention_task) start_retention_task(task_runtime(), file, file->retention_notifier(), file->stop_token());
  return file;
}

std::shared_ptr<GreedyRuntimeHandle> Redex::greedy() const {
  std::shared_lock lock(greedy_mu_);
  return greedy_;
}

void Redex::install_greedy(std::shared_ptr<GreedyRuntime> runtime) {
  std::unique_lock lock(greedy_mu_);
  if (!greedy_) greedy_ = std::make_shared<GreedyRuntimeHandle>(std::move(runtime));
}

bool Redex::install_greedy_with(const std::function<std::shared_ptr<GreedyRuntimeHandle>()>& make) {
  std::unique_lock lock(greedy_mu_);
  if (greedy_) return false;
  greedy_ = make();
  return true;
}

void Redex::remove_greedy() {
  std::shared_ptr<GreedyRuntimeHandle> taken;
  {
    std::unique_lock lock(greedy_mu_);
    taken = std::move(greedy_);
  }
}

Result<void, GravityConfigError> Redex::enable_gravity_for_greedy(std::shared_ptr<HeatEmitter> emitter,
                                                                  GravityConfig config, Duration tick_interval) {
  if (auto v = validate_gravity(config, tick_interval); !v) return v;
  auto handle = greedy();
  if (!handle) return fail(GravityConfigError{GravityConfigErrorKind::GreedyNotEnabled, 0});
  handle->runtime->set_gravity(std::make_shared<GravityState>(config, std::move(emitter)));
  handle->replace_task(start_gravity_task(task_runtime(), handle->runtime, tick_interval));
  return {};
}

void Redex::disable_gravity_for_greedy() {
  auto handle = greedy();
  if (!handle) return;
  handle->replace_task(std::nullopt);
  handle->runtime->set_gravity(nullptr);
}

}  // namespace orv::redex
