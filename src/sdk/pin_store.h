// The machine-wide consent record: one JSON file of capability pins, each
// "pending" (asked for) or "approved" (granted by an operator), shared by
// every process of the machine that asks for or grants consent.
//
// A PinStore is a snapshot: reads load a fresh one each time; every change
// is one transaction (lock companion file, load, one verb, save, unlock), so
// a stale snapshot never overwrites another writer. Saves replace the file
// atomically and durably: a reader sees the old or the new complete file,
// and a transaction that returned is on stable storage.
//
// The file decides who may invoke what, so it is kept owner-only: the store
// directory is created 0700, the file 0600; a store file, directory or lock
// file that another user owns or that group or others can write, a symbolic
// link at the file's name or anything but a regular file is refused, checked
// on the open handle.
#pragma once

#include <asio/awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/file_io.h"
#include "sdk/capability_id.h"

namespace orv::sdk {

enum class PinState : std::uint8_t { Pending, Approved };
// "pending" / "approved".
std::string_view pin_state_text(PinState s);

enum class PinStoreErrorKind : std::uint8_t { Io, Corrupt };

struct PinStoreError {
  PinStoreErrorKind kind = PinStoreErrorKind::Io;
  std::string path;
  std::string message;

  static PinStoreError io(const std::filesystem::path& p, std::string message);
  static PinStoreError corrupt(const std::filesystem::path& p, std::string message);
  // "pin store I/O error at {path}: {message}" or
  // "pin store at {path} is corrupt: {message}".
  std::string to_string() const;
};

using PinMap = std::map<std::string, PinState>;

// The file's text as written: pretty-printed, entries in key order.
std::string serialize_pin_file(const PinMap& pins);
// The map a file's text holds; the error is the reader's message with its
// position ("... at line L column C").
Result<PinMap, std::string> parse_pin_file(std::string_view text);

// The temporary file of a save: the pin file name followed by ".tmp.<pid>".
std::filesystem::path pin_temp_path(const std::filesystem::path& pin_path, long pid);
// The lock companion file: the pin path with ".lock" appended.
std::filesystem::path pin_lock_path(const std::filesystem::path& pin_path);
// "<local app-data>/orv-mesh/mcp-pins.json", falling back to the home
// folder; none when neither resolves. Creates nothing.
std::optional<std::filesystem::path> default_pin_store_path();

struct PinStore {
  std::filesystem::path path;
  PinMap pins;

  // A missing file is an empty store (nothing is created).
  static Result<PinStore, PinStoreError> load(const std::filesystem::path& path);
  // Replaces the file with this snapshot's map; never merges.
  Result<void, PinStoreError> save() const;

  // A pending entry when none exists; the entry's state afterwards.
  PinState request(const CapabilityId& id);
  // Whether the stored state changed.
  bool approve(const CapabilityId& id);
  // Whether an entry was removed.
  bool reject(const CapabilityId& id);
  bool is_approved(const CapabilityId& id) const;
  std::optional<PinState> state(const CapabilityId& id) const;
  // Entries whose key parses as an id, sorted by display form; keys that do
  // not parse are left out here but kept in the file.
  std::vector<CapabilityId> ids_in_state(PinState s) const;
  // (display id, state), sorted by display id then state text.
  std::vector<std::pair<std::string, PinState>> list() const;
};

// The held cross-process lock of one transaction: closing it unlocks.
class PinStoreLock {
 public:
  // The first pause after a refused attempt, and the pause after `delay`:
  // doubled, at most 50 ms, so a transaction waits at most that long after
  // the holder lets go.
  static constexpr std::chrono::milliseconds kFirstRetry{1};
  static constexpr std::chrono::milliseconds kMaxRetry{50};
  static std::chrono::milliseconds next_retry(std::chrono::milliseconds delay) {
    return std::min(delay * 2, kMaxRetry);
  }
  // One attempt: nullopt while another handle holds the lock.
  static Result<std::optional<PinStoreLock>, PinStoreError> try_acquire(const std::filesystem::path& pin_path);
  // Retries after 1, 2, 4 ... 50, 50 ms until the lock is free (this thread
  // sleeps meanwhile).
  static Result<PinStoreLock, PinStoreError> acquire_blocking(const std::filesystem::path& pin_path);
  // The same, waiting on the calling task's runtime timer.
  static asio::awaitable<Result<PinStoreLock, PinStoreError>> acquire(std::filesystem::path pin_path);

 private:
  explicit PinStoreLock(fio::File f) : file_(std::move(f)) {}
  fio::File file_;
};

enum class PinVerb : std::uint8_t { Request, Approve, Reject };

struct PinVerbResult {
  PinState state = PinState::Pending;  // request: the entry's state afterwards
  bool changed = false;                // approve: state changed; reject: removed
};

// Applies one verb to a loaded store (used inside a transaction).
PinVerbResult apply_pin_verb(PinStore& store, PinVerb verb, const CapabilityId& id);

// One transaction on this thread: lock, load, verb, save, unlock.
Result<PinVerbResult, PinStoreError> transact_blocking(const std::filesystem::path& path, PinVerb verb,
                                                       const CapabilityId& id);
// The same as a task: the lock is waited for on the runtime's timer, the file
// work runs on the blocking pool. Cancelling it while it waits for the lock
// changes nothing.
asio::awaitable<Result<PinVerbResult, PinStoreError>> transact(std::filesystem::path path, PinVerb verb,
                                                               CapabilityId id);

}  // namespace orv::sdk
