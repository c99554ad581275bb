// The tasks and memories models opened together over one manager and one
// origin, closed together, and snapshotted as one bundle: for tasks, then
// memories, a presence byte (0 absent; 1 present, then the model snapshot
// as length-prefixed bytes and its last_seq as an option of varint).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/memories.h"
#include "db/tasks.h"

namespace orv::db {

struct OrvDbOptions {
  uint64_t origin_hash = 0;
  bool persistent = false;
  bool with_tasks = false;
  bool with_memories = false;
};

enum class OrvDbErrorKind : uint8_t { Daduzo, Snapshot };

struct OrvDbError {
  OrvDbErrorKind kind = OrvDbErrorKind::Snapshot;
  DaduzoError daduzo;
  std::string text;  // Snapshot
  std::string to_string() const {
    return kind == OrvDbErrorKind::Daduzo ? "daduzo: " + daduzo.to_string() : "snapshot: " + text;
  }
};

struct OrvDbBundle {
  std::optional<ModelSnapshot> tasks;
  std::optional<ModelSnapshot> memories;

  std::vector<uint8_t> encode() const;
  static Result<OrvDbBundle, OrvDbError> decode(std::span<const uint8_t> bytes);
};

class OrvDb {
 public:
  static Result<OrvDb, OrvDbError> open(redex::Redex& redex, const OrvDbOptions& options, Runtime& rt);
  // A model whose entry is absent (or with no bundle) opens plainly.
  static Result<OrvDb, OrvDbError> open_from_bundle(redex::Redex& redex, const OrvDbBundle* bundle,
                                                    const OrvDbOptions& options, Runtime& rt);

  const std::optional<TasksAdapter>& tasks() const noexcept { return tasks_; }
  const std::optional<MemoriesAdapter>& memories() const noexcept { return memories_; }
  Result<std::vector<uint8_t>, OrvDbError> snapshot() const;
  // Stops both folds and, off a runtime thread, waits up to `bound` until
  // their tasks have let the channels go, so that the directory can be
  // opened again at once once the other holders are gone. False when the
  // wait ran out first (the folds still stop, later).
  bool close(std::chrono::milliseconds bound = kReleaseBound) const;

 private:
  std::optional<TasksAdapter> tasks_;
  std::optional<MemoriesAdapter> memories_;
};

}  // namespace orv::db
