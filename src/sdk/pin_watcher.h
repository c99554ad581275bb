// Pushes changes of the approved pins of a pin file, whichever process made
// them: the directory holding the file is watched through inotify, bursts
// of events are coalesced over 120 ms, and each change is the difference
// between the approved set of the last good read and the file now.
//
// Nothing is dropped in silence: an overflow of the kernel's event queue
// triggers a full re-read and diff like any other change, and any other
// failure of the watch is reported by next() as an error.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async_semaphore.h"
#include "common/channel.h"
#include "common/error.h"
#include "sdk/capability_id.h"
#include "sdk/pin_store.h"

namespace orv::sdk {

struct PinChange {
  std::vector<std::string> added;    // display ids now approved, sorted
  std::vector<std::string> removed;  // display ids no longer approved, sorted
};

enum class PinWatchSignal : std::uint8_t { Changed = 0, Error = 1 };

// One report of the notification service: an error, or an event naming the
// full paths it concerns (possibly none).
struct PinWatchReport {
  bool error = false;
  std::vector<std::string> paths;
};

// The last component of a path when it is an ordinary name: trailing
// slashes and inner "." are ignored; none for "", "/", "." or "..".
std::optional<std::string_view> path_final_name(std::string_view path);

// The notification callback: decides whether a report concerns the pin file
// (by final name only, byte for byte) and sends at most one signal for it.
// A closed channel swallows the signal.
struct PinWatchCallback {
  std::optional<std::string> watched_name;
  Channel<PinWatchSignal> sender;

  // Whether `report` yields a signal, and which.
  std::optional<PinWatchSignal> classify(const PinWatchReport& report) const;
  void on_watch_event(const PinWatchReport& report) const;
};

// A new unbounded signal channel: sending never waits and never drops.
Channel<PinWatchSignal> make_pin_watch_channel();

class PinWatcher {
 public:
  struct State;
  explicit PinWatcher(std::shared_ptr<State> s) : state_(std::move(s)) {}
  ~PinWatcher();
  PinWatcher(const PinWatcher&) = delete;
  PinWatcher& operator=(const PinWatcher&) = delete;

  // Subscribes to changes of the pin file at `path` (creating its directory
  // when missing), then reads the approved set of a snapshot: a change the
  // snapshot lacks arrives later, nothing falls between.
  static Result<std::pair<std::vector<CapabilityId>, std::shared_ptr<PinWatcher>>, PinStoreError> watch(
      const std::filesystem::path& path);

  // The next change of the approved set; nullopt when the stream is over.
  // Calls are served one at a time. A failure of the watch is an error.
  asio::awaitable<Result<std::optional<PinChange>, PinStoreError>> next();

  // A change on its way to a caller that may still refuse it, such as an
  // asynchronous wait cancelled while its result travelled. It keeps the
  // watcher's turn until taken or dropped: dropped untaken, it is given
  // back, and the next wait reports it again together with whatever has
  // changed since.
  class Claim {
   public:
    Claim(std::shared_ptr<State> s, SemaphorePermit turn, PinChange change,
          std::vector<std::pair<std::string, std::string>> added,
          std::vector<std::pair<std::string, std::string>> removed);
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    ~Claim();
    PinChange take();

   private:
    SemaphorePermit turn_;  // declared first: given up last
    std::shared_ptr<State> state_;
    PinChange change_;
    std::vector<std::pair<std::string, std::string>> added_, removed_;
  };
  // As next(), with the change held as a claim.
  asio::awaitable<Result<std::optional<Claim>, PinStoreError>> next_claim();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orv::sdk
