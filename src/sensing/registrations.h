// The node's sensing registrations as the hooks read them (a table under its
// own mutex, written by the sensing layer), and the queue of org audiences
// that must be installed again before they lapse: one due instant for the
// whole queue instead of one timer per audience.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "sensing/duration.h"
#include "sensing/interest.h"

namespace orv::sensing {

// One registration's identity: local (the two digests) or remote (the
// holder's node id, then the digests). The form takes part in equality.
struct SensingInterestKey {
  enum class Form : uint8_t { kLocal = 0, kRemote = 1 };
  Form form = Form::kLocal;
  uint64_t holder = 0;  // remote only
  Digest32 interest_digest{};
  Digest32 constraints_digest{};

  static SensingInterestKey local(const Digest32& interest, const Digest32& constraints) {
    return {Form::kLocal, 0, interest, constraints};
  }
  static SensingInterestKey remote(uint64_t holder, const Digest32& interest, const Digest32& constraints) {
    return {Form::kRemote, holder, interest, constraints};
  }
  friend bool operator==(const SensingInterestKey&, const SensingInterestKey&) = default;
  friend auto operator<=>(const SensingInterestKey&, const SensingInterestKey&) = default;
};

// What one registration names: its interest, the owner root its rows are
// filed under (the interest's), the org audience it was made for (all zero
// for none) and the holder it was made for.
struct SensingRegistrationData {
  SensingInterest interest;   // its owner_root is the registration's owner root
  Digest32 audience_digest{};  // the org audience it was made for; zero for none
  uint64_t holder = 0;
};

struct SensingRegistration {
  Duration period;
  std::shared_ptr<const SensingRegistrationData> data;
  uint64_t generation = 0;
  bool audience_restricted = false;
};

class SensingRegistrationTable {
 public:
  void put(const SensingInterestKey& key, SensingRegistration registration);
  bool remove(const SensingInterestKey& key);
  // A copy with its own reference to the shared data.
  std::optional<SensingRegistration> get(const SensingInterestKey& key) const;
  // The shared data and the period only.
  std::optional<std::pair<std::shared_ptr<const SensingRegistrationData>, Duration>> handle(
      const SensingInterestKey& key) const;

 private:
  mutable std::mutex mu_;
  std::map<SensingInterestKey, SensingRegistration> rows_;
};

struct OrgAudienceJob {
  SensingInterestKey key;
  uint64_t member = 0;
  uint64_t generation = 0;
  uint64_t carried = 0;  // passed back to the installer, never read here
};

enum class AudienceQueueOutcome : uint8_t { kQueued = 0, kNotAdmitted = 1, kClosed = 2 };

// The audience part of the node's interest schedule. The caller serialises
// calls with the rest of its schedule; the registration table is read
// between separate holds of the queue's lock, never under it.
class AudienceQueue {
 public:
  using Admitted = std::function<bool(const SensingInterestKey&, uint64_t member)>;

  struct Push {
    AudienceQueueOutcome outcome = AudienceQueueOutcome::kQueued;
    bool wake = false;  // the interest task must look at its due instants again
  };

  AudienceQueue(size_t soft_cap, Admitted admitted) : soft_cap_(soft_cap), admitted_(std::move(admitted)) {}

  // `earliest`: the earliest instant the interest task is already waiting
  // for, if any. The job is due half the refresh period after `now`, at
  // least 1 ms.
  Push refresh(const OrgAudienceJob& job, bool skip_purge, Instant now, Duration refresh_period,
               const SensingRegistrationTable& registrations, std::optional<Instant> earliest);

  // Empties the queue for the interest task.
  std::deque<OrgAudienceJob> drain();
  void close();

  size_t size() const;
  std::optional<Instant> due() const;

  static Duration half_period(Duration refresh_period);

 private:
  void purge(const SensingRegistrationTable& registrations);

  mutable std::mutex mu_;
  std::deque<OrgAudienceJob> queue_;
  std::optional<Instant> due_;
  bool closed_ = false;
  size_t soft_cap_;
  Admitted admitted_;
};

}  // namespace orv::sensing
