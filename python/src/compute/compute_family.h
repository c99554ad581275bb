// The compute family of the module: the daemon runtime and its awaitable
// twin, causal events and daemon handles, migration handles, the daemon
// groups, and the bridge that hosts a Python object as a daemon.
//
// Lock order: the interpreter lock before a factory-table shard lock, never
// while one is held; a group's lock before the interpreter lock, so no
// method waits for a group lock while it holds the interpreter lock.
#pragma once

#include <array>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "compute/daemon_groups.h"
#include "compute/daemon_runtime.h"
#include "core/error.h"
#include "core/function.h"
#include "core/module_builder.h"
#include "core/ref.h"
#include "core/runtime_guard.h"

namespace orv::py::compute {

namespace core = orv::compute;

// Kind -> Python factory, shared by a runtime, its twins and the factories
// it hands the core. Shards are read-write locked; no Python code runs
// under a shard lock.
class PyFactoryTable {
 public:
  // False when the kind is taken.
  bool insert(const std::string& kind, Ref factory);
  // A new reference to the kind's factory (the caller holds the interpreter
  // lock); null when there is none.
  Ref find(const std::string& kind) const;
  bool contains(const std::string& kind) const;
  void remove(const std::string& kind);
  // Empties every shard; may run without the interpreter lock (the
  // references are released later).
  void clear();

 private:
  static constexpr size_t kShards = 8;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, HeldRef> entries;
  };
  Shard& shard(const std::string& kind) const;
  mutable std::array<Shard, kShards> shards_;
};

// The core's factory for a kind: it looks the Python factory up at every
// call and always gives a daemon (one that fails every call when the build
// did not succeed).
core::DaemonFactory py_daemon_factory(std::string kind, std::shared_ptr<PyFactoryTable> table);
// The strict build of spawning: raises DaemonError (or a capability
// reader's exception) instead. Needs the interpreter lock.
std::unique_ptr<core::MeshDaemon> make_daemon_bridge(const PyFactoryTable& table, const std::string& kind);
// The per-daemon configuration dict (absent or None: the defaults).
core::DaemonHostConfig parse_daemon_config(PyObject* config);

// What both runtime classes share.
struct RuntimeParts {
  std::shared_ptr<core::DaemonRuntime> core;
  std::shared_ptr<PyFactoryTable> factories;
};
struct DaemonRuntimeValue {
  RuntimeParts parts;
  std::shared_ptr<RuntimeGuard> guard;
};
const Class<DaemonRuntimeValue>& daemon_runtime_class();

// "daemon: <text>", and the migration forms "daemon: migration: <body>".
Error daemon_error(std::string_view text);
Error daemon_error_to_python(const core::DaemonRuntimeError& e);
Error group_error_to_python(const core::GroupFailure& f);

// A new CausalEvent.
Ref make_causal_event(uint64_t origin, uint64_t sequence, std::span<const uint8_t> payload);
// The origin, sequence and a copy of the payload of a CausalEvent argument.
core::CausalEvent causal_event_argument(Args& a, size_t index);
Ref make_daemon_handle(std::shared_ptr<core::DaemonRuntime> runtime, const core::DaemonHandle& handle);
Ref make_migration_handle(core::MigrationHandle handle, std::shared_ptr<RuntimeGuard> guard);
Ref make_async_migration_handle(core::MigrationHandle handle);

// Test setting of a DaemonRuntime: its node answers every snapshot as not
// ready (TypeError for another object).
ORV_PY_API void force_not_ready(PyObject* runtime, bool on);

// DaemonRuntime .. AsyncMigrationHandle.
void register_compute_classes(ModuleBuilder& m);
// ReplicaGroup, ForkGroup, StandbyGroup.
void register_group_classes(ModuleBuilder& m);

// Parts of one registration step, each in its own file.
void register_value_classes(ModuleBuilder& m);
void register_migration_classes(ModuleBuilder& m);

}  // namespace orv::py::compute
