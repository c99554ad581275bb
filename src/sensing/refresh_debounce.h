// Refreshes of org sensing after capability changes, at most one per target
// name per 100 ms: a request inside the window is deferred to its end, and
// further requests inside the window are absorbed by the deferred one. A
// refresh that runs when the window is over cancels a deferred one still
// pending; the deferred task learns that when it wakes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "sensing/interest.h"
#include "sensing/keys.h"

namespace orv::sensing {

class OrgSensingRefreshTable {
 public:
  static constexpr uint64_t kWindowNs = 100'000'000;
  static constexpr size_t kSweepAbove = 4096;

  struct Decision {
    enum class Kind : uint8_t { kRunNow, kRunLater, kNothing };
    Kind kind = Kind::kNothing;
    uint64_t delay_ns = 0;    // kRunLater
    uint64_t generation = 0;  // kRunLater: hand back to `take_deferred`
    Digest32 key{};
  };

  // The key of a target name: BLAKE3 of its bytes.
  static Digest32 key_of(std::string_view name);

  // What to do about a refresh of `name` asked for at monotonic `now_ns`.
  Decision request(std::string_view name, uint64_t now_ns);
  // A deferred refresh woke at `now_ns`: true when it is still wanted (it
  // then counts as the last run); false when a refresh ran meanwhile or the
  // entry was swept.
  bool take_deferred(const Digest32& key, uint64_t generation, uint64_t now_ns);

  size_t size() const;
  bool pending(std::string_view name) const;

 private:
  struct Entry {
    bool pending = false;
    uint64_t scheduled = 0;
    uint64_t last_run = 0;
    uint64_t generation = 0;
  };
  void sweep_locked(uint64_t now_ns);

  mutable std::mutex mu_;
  std::unordered_map<Digest32, Entry, KeyedHash> entries_;
};

}  // namespace orv::sensing
