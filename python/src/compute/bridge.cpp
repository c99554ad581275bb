// A Python object as a hosted daemon. The object's process, snapshot,
// restore and capability attributes are read once, when the daemon is
// built; each later call takes the interpreter lock on whatever thread the
// core runs it and never lets a Python exception into the core.
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>

#include "behavior/capability_set.h"
#include "common/runtime.h"
#include "compute/compute_family.h"
#include "core/convert.h"
#include "core/daemon_calls.h"
#include "core/gil.h"
#include "mesh/discovery/dict_checks.h"

namespace orv::py::compute {

namespace {

using orv::py::mesh::capabilities_from_dict;

// An AttributeError or None: the empty set; a dict: read; anything else a
// DaemonError naming the attribute. Other exceptions pass on unchanged.
behavior::CapabilitySet read_capability_attribute(PyObject* instance, const char* name) {
  // A null return means that a Python exception is pending, and the branch below must either clear
  // it or carry it on.
  PyObject* v = PyObject_GetAttrString(instance, name);
  if (v == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      // Without this the AttributeError would stay pending and surface in some later, unrelated
      // interpreter call.
      PyErr_Clear();
      return {};
    }
    throw_current();
  }
  // value owns the new reference from here on, so v stays valid through the checks below and is
  // released on each way out.
  Ref value = Ref::steal(v);
  if (v == Py_None) return {};
  if (PyDict_Check(v)) return capabilities_from_dict(v);
  throw daemon_error(std::string("daemon `") + name + "` must be a dict (CapabilitySet shape)");
}

// The texts are copied into strings of the set's own, so the result does not depend on the
// capability set staying alive.
std::set<std::string> tag_texts(const behavior::CapabilitySet& set) {
  std::set<std::string> out;
  for (auto t : set.sorted_texts()) out.emplace(t);
  return out;
}

// A daemon's method runs holding the daemon, whose lock is taken once: a
// blocking call it made into the runtime would wait on that very daemon (a
// deliver or snapshot of itself, a shutdown), so blocking calls are refused
// there, as on a runtime worker.
class RefuseBlocking {
 public:
  RefuseBlocking() {
    // On a thread with no current runtime scope_ stays empty and nothing is refused.
    if (orv::Runtime* rt = orv::Runtime::current()) scope_.emplace(*rt);
  }

 private:
  std::optional<orv::WorkerScope> scope_;
};

// Kind and capabilities are plain C++ values filled in at build time, so the core can ask for them
// on a thread that does not hold the interpreter lock. Just process, snapshot and restore reach
// into Python.
class PyDaemonBridge final : public core::MeshDaemon {
 public:
  std::string kind;
  // Destroyed through the daemon base, whose destructor lets no unwind
  // through: held so (ref.h).
  HeldRef process_, snapshot_, restore_;
  // Filled by the two build functions after bridge_of has returned; until then both sets are
  // empty.
  behavior::CapabilitySet required, optional;
  ~PyDaemonBridge() noexcept override = default;

  std::string name() const override { return kind; }
  std::set<std::string> required_capabilities() const override { return tag_texts(required); }
  std::set<std::string> optional_capabilities() const override { return tag_texts(optional); }

  Result<std::vector<std::vector<uint8_t>>, std::string> process(const core::CausalEvent& event) override {
    // Tested before the lock is requested, because a thread that asks for the interpreter lock
    // during finalization may hang or be ended.
    if (!interpreter_usable()) return std::unexpected(std::string("process raised: the interpreter is shutting down"));
    RefuseBlocking refuse;
    // Declared before ev and result, so both references are released while the lock is still held.
    Gil gil;
    Ref ev;
    try {
      ev = make_causal_event(event.link.origin_hash, event.link.sequence, event.payload);
    } catch (Error& e) {
      // Failures go back as the error value; the prefix tells a failed wrap from an exception
      // raised by the daemon's own method.
      return std::unexpected("failed to wrap event: " + error_text(e));
    }
    Ref result;
    try {
      result = take(PyObject_CallOneArg(process_.get(), ev.get()));
    } catch (Error& e) {
      return std::unexpected("process raised: " + error_text(e));
    }
    return process_outputs(result.get(), "process must return a list/iterable of bytes; got ");
  }

  std::optional<std::vector<uint8_t>> snapshot() const override {
    RefuseBlocking refuse;
    // The lock is not taken here, unlike in process; the work is left to call_snapshot, and the
    // two texts are its message prefixes.
    return call_snapshot(snapshot_.get(), "PyDaemonBridge::snapshot: callable raised: ",
                         "PyDaemonBridge::snapshot: return value is not bytes: ");
  }

  Result<void, std::string> restore(std::span<const uint8_t> state) override {
    RefuseBlocking refuse;
    return call_restore(restore_.get(), state);
  }
};

// Stands in for a daemon the core asked for but Python could not build.
class UnbuiltDaemon final : public core::MeshDaemon {
 public:
  UnbuiltDaemon(std::string kind, std::string reason) : kind_(std::move(kind)), reason_(std::move(reason)) {}
  std::string name() const override { return kind_; }
  // The event is ignored; the answer is the stored build failure.
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const core::CausalEvent&) override {
    return std::unexpected(text("process"));
  }
  Result<void, std::string> restore(std::span<const uint8_t>) override { return std::unexpected(text("restore")); }

 private:
  std::string text(const char* op) const {
    // For kind echo with no factory, process answers "reconstruction failed for daemon kind 'echo'
    // on process: no factory registered for this kind".
    return "reconstruction failed for daemon kind '" + kind_ + "' on " + op + ": " + reason_;
  }
  const std::string kind_, reason_;
};

// A bridge holding the instance's process, snapshot and restore (its
// capabilities are read by the caller); the lookup error of process passes on.
std::unique_ptr<PyDaemonBridge> bridge_of(const std::string& kind, PyObject* instance) {
  auto b = std::make_unique<PyDaemonBridge>();
  b->kind = kind;
  PyObject* process = PyObject_GetAttrString(instance, "process");
  if (process == nullptr) throw_current();
  // For an ordinary method this is a bound method, which itself references the instance. That
  // keeps the Python object alive after the builder drops its own reference.
  b->process_ = Ref::steal(process);
  b->snapshot_ = optional_attribute(instance, "snapshot");
  b->restore_ = optional_attribute(instance, "restore");
  return b;
}

}  // namespace

// ---------------------------------------------------------------- table

PyFactoryTable::Shard& PyFactoryTable::shard(const std::string& kind) const {
  // The same text hashes to the same shard within a process, so one shard lock covers all work on
  // a kind. A hash of 21 selects shard 5.
  return shards_[std::hash<std::string>{}(kind) % kShards];
}

bool PyFactoryTable::insert(const std::string& kind, Ref factory) {
  auto& s = shard(kind);
  std::unique_lock lock(s.mu);
  // try_emplace leaves factory untouched when the kind exists. The refused reference then dies
  // with the parameter, after the lock, so a finalizer it triggers does not run under the shard
  // lock.
  return s.entries.try_emplace(kind, std::move(factory)).second;
}

Ref PyFactoryTable::find(const std::string& kind) const {
  auto& s = shard(kind);
  std::shared_lock lock(s.mu);
  auto it = s.entries.find(kind);
  // The clone is taken while the shared lock is held; otherwise a concurrent remove could drop the
  // last reference between lookup and copy.
  return it == s.entries.end() ? Ref() : it->second.clone();
}

bool PyFactoryTable::contains(const std::string& kind) const {
  auto& s = shard(kind);
  // No reference is copied, so no reference count is touched. The answer can be out of date once
  // the lock is gone.
  std::shared_lock lock(s.mu);
  return s.entries.count(kind) > 0;
}

void PyFactoryTable::remove(const std::string& kind) {
  // Declared ahead of the lock and released after it: dropping the last reference may run Python
  // code that comes back to this table.
  Ref dropped;
  auto& s = shard(kind);
  std::unique_lock lock(s.mu);
  if (auto it = s.entries.find(kind); it != s.entries.end()) {
    // Moved out first, so that erase destroys an empty reference.
    dropped = std::move(it->second);
    s.entries.erase(it);
  }
  lock.unlock();
}

void PyFactoryTable::clear() {
  for (auto& s : shards_) {
    std::unordered_map<std::string, HeldRef> dropped;
    std::unique_lock lock(s.mu);
    // The entries leave under the lock and are destroyed after it. Shards are emptied one after
    // another, so a kind inserted into a shard already passed survives the call.
    dropped.swap(s.entries);
    lock.unlock();
  }
}

// ---------------------------------------------------------------- builds

std::unique_ptr<core::MeshDaemon> make_daemon_bridge(const PyFactoryTable& table, const std::string& kind) {
  // The owned reference keeps the factory alive even if the kind is removed while the factory
  // runs.
  Ref factory = table.find(kind);
  if (!factory) throw daemon_error("no factory registered for kind '" + kind + "'");
  Ref instance;
  try {
    instance = take(PyObject_CallNoArgs(factory.get()));
  } catch (Error& e) {
    throw daemon_error("factory for kind '" + kind + "' raised: " + error_text(e));
  }
  std::unique_ptr<PyDaemonBridge> b;
  try {
    b = bridge_of(kind, instance.get());
  } catch (Error& e) {
    throw daemon_error("factory return for kind '" + kind + "' has no `process` method: " + error_text(e));
  }
  // Outside the try blocks on purpose of the error contract: what the capability reader raises
  // reaches the caller without a factory prefix.
  b->required = read_capability_attribute(instance.get(), "required_capabilities");
  b->optional = read_capability_attribute(instance.get(), "optional_capabilities");
  return b;
}

namespace {

std::unique_ptr<core::MeshDaemon> build_bridge_from_factory(const PyFactoryTable& table, const std::string& kind) {
  if (!interpreter_usable()) return std::make_unique<UnbuiltDaemon>(kind, "the interpreter is shutting down");
  Gil gil;
  std::string reason;
  Ref factory = table.find(kind);
  if (!factory) {
    reason = "no factory registered for this kind";
  } else {
    Ref instance;
    try {
      instance = take(PyObject_CallNoArgs(factory.get()));
    } catch (Error& e) {
      reason = "Python factory raised: " + error_text(e);
    }
    if (instance) {
      std::unique_ptr<PyDaemonBridge> b;
      try {
        b = bridge_of(kind, instance.get());
      } catch (Error& e) {
        reason = "factory instance has no `process` attribute: " + error_text(e);
      }
      if (b) {
        const char* which = "required_capabilities";
        try {
          b->required = read_capability_attribute(instance.get(), which);
          // Switched between the two reads so that the handler names the attribute that failed.
          which = "optional_capabilities";
          b->optional = read_capability_attribute(instance.get(), which);
          return b;
        } catch (Error& e) {
          reason = std::string("`") + which + "` extraction failed: " + error_text(e);
        }
      }
    }
  }
  stderr_line("build_bridge_from_factory: kind '" + kind + "': " + reason);
  return std::make_unique<UnbuiltDaemon>(kind, std::move(reason));
}

}  // namespace

core::DaemonFactory py_daemon_factory(std::string kind, std::shared_ptr<PyFactoryTable> table) {
  // The closure shares ownership of the table, which therefore lives as long as the core keeps
  // this factory.
  return [kind = std::move(kind), table = std::move(table)]() { return build_bridge_from_factory(*table, kind); };
}

core::DaemonHostConfig parse_daemon_config(PyObject* config) {
  core::DaemonHostConfig c;
  if (config == nullptr || config == Py_None) return c;
  auto read = [&](const char* key, auto convert, const char* what) {
    Ref name = take(PyUnicode_FromString(key));
    // The result is borrowed, and null has two meanings: with an exception pending the lookup
    // failed, without one the key is absent and the default stays.
    PyObject* v = PyDict_GetItemWithError(config, name.get());
    if (v == nullptr) {
      if (PyErr_Occurred()) throw_current();
      return;
    }
    try {
      convert(v);
    } catch (Error& e) {
      // A text given for max_log_entries raises "daemon: max_log_entries must be int: " followed
      // by the conversion's own message.
      throw daemon_error(std::string(what) + " must be int: " + error_text(e));
    }
  };
  read("auto_snapshot_interval", [&](PyObject* v) { c.auto_snapshot_interval = from_python<uint64_t>(v); },
       "auto_snapshot_interval");
  read(
      "max_log_entries",
      [&](PyObject* v) { c.max_log_entries = from_python<uint32_t>(v); },
      "max_log_entries");
  return c;
}

}  // namespace orv::py::compute
