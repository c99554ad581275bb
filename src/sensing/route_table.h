// Sensing route rows: one row per interest this node has asked its peers to
// serve, with one registrant per local party that needs it. The row asks for
// the shortest interval any registrant requested; removing a registrant tells
// the caller how the row changed, so it can announce the change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/error.h"
#include "sensing/duration.h"
#include "sensing/interest.h"
#include "sensing/keys.h"

namespace orv::sensing {

struct SensingRouteKey {
  enum class Kind : uint8_t { kPlain = 0, kOrgScoped = 1 };
  Kind kind = Kind::kPlain;
  Digest32 first{};          // plain: first value; org-scoped: the audience root
  Digest32 second{};         // plain: second value; org-scoped: the interest digest
  uint64_t target = 0;       // org-scoped: the peer asked to deliver

  static SensingRouteKey plain(const Digest32& a, const Digest32& b) { return {Kind::kPlain, a, b, 0}; }
  static SensingRouteKey org_scoped(uint64_t target, const Digest32& audience_root, const Digest32& interest_digest) {
    return {Kind::kOrgScoped, audience_root, interest_digest, target};
  }
  friend bool operator==(const SensingRouteKey&, const SensingRouteKey&) = default;
};

struct RouteKeyHash {
  KeyedHash h;
  size_t operator()(const SensingRouteKey& k) const {
    size_t a = h(std::pair<uint64_t, Digest32>{k.target, k.first});
    size_t b = h(std::pair<uint64_t, Digest32>{static_cast<uint64_t>(k.kind) ^ a, k.second});
    return b;
  }
};

struct RouteRegistration {
  SensingRouteKey key;
  uint64_t registrant = 0;
};

struct SensingRouteRow {
  Duration row_interval;
  std::shared_ptr<const SensingInterest> handle;
  std::unordered_map<uint64_t, Duration> registrants;
  uint64_t creator = 0;
  bool attested = false;
};

struct RouteRowChange {
  enum class Kind : uint8_t { kUnchanged, kIntervalChanged, kRemoved, kCreated };
  Kind kind = Kind::kUnchanged;
  std::shared_ptr<const SensingInterest> handle;  // every kind but kUnchanged
  Duration interval;                              // kIntervalChanged, kCreated
};

// A producer's withdrawal applied to one row: registrants that asked for a
// shorter interval than the producer now serves are taken off.
struct RouteFloorOutcome {
  enum class Kind : uint8_t { kUnchanged, kChanged, kGone };
  Kind kind = Kind::kUnchanged;
  std::vector<uint64_t> removed;                  // registrant ids, ascending
  std::shared_ptr<const SensingInterest> handle;  // kChanged, kGone
  Duration interval;                              // kChanged: the row's new interval
};

// Why an insertion is refused (the detail of a route-table decline).
// kBelowFloor: the producer withdrew every interval shorter than its
// floor for the key.
enum class RouteTableRefusal : uint8_t { kTableFull = 0, kRowFull = 1, kIdsExhausted = 2, kBelowFloor = 3 };

// The first half of adding a registrant: checked under the table's mutex,
// with a registrant id taken, before the route hook is asked.
struct PreparedRegistrant {
  uint64_t registrant = 0;
  bool row_present = false;
  bool attested = false;               // the existing row's flag
  RouteRowChange change;               // kCreated, kIntervalChanged or kUnchanged
  Duration row_interval_before;        // the existing row's interval
};

// The rows under the table's own mutex; every operation takes it for its
// own duration only.
class SensingRouteTable {
 public:
  static constexpr size_t kMaxRows = 256;
  static constexpr size_t kMaxRegistrants = 64;

  explicit SensingRouteTable(uint64_t first_registrant_id = 0) : sequence_(first_registrant_id) {}

  // Checks the limits and takes a registrant id (used up even when the
  // registrant is never added). A new row's change carries `handle`.
  Result<PreparedRegistrant, RouteTableRefusal> prepare(const SensingRouteKey& key, Duration requested_interval,
                                                        std::shared_ptr<const SensingInterest> handle);
  // The second half: adds the prepared registrant, creating the row when it
  // is still absent. Answers the row's creator.
  uint64_t insert(const SensingRouteKey& key, uint64_t registrant, Duration requested_interval,
                  std::shared_ptr<const SensingInterest> handle, bool attested);
  // The next registrant id; none once the sequence has reached its end.
  std::optional<uint64_t> next_registrant_id();

  uint64_t table_full_refusals() const noexcept { return table_full_.load(); }
  uint64_t row_full_refusals() const noexcept { return row_full_.load(); }
  uint64_t id_exhaustion_refusals() const noexcept { return ids_exhausted_.load(); }

  RouteRowChange remove_registrant(const RouteRegistration& reg);
  RouteRowChange preview_removal(const RouteRegistration& reg) const;
  // Removes the row's registrants whose requested interval is below
  // `period`; the row goes with its last registrant. While a row existed,
  // `period` also becomes the key's floor: later registrants asking for
  // less are refused until `until` (then the producer may be asked again),
  // or until the producer restarts (`clear_floors`).
  RouteFloorOutcome withdraw_below(const SensingRouteKey& key, Duration period, Instant until);
  void clear_floors(uint64_t target);
  void expire_floors(Instant now);
  std::optional<Duration> floor(const SensingRouteKey& key) const;
  std::optional<uint64_t> registrant_owner(const RouteRegistration& reg) const;
  std::optional<SensingRouteRow> row(const SensingRouteKey& key) const;
  size_t size() const;

 private:
  RouteRowChange removal(const RouteRegistration& reg, bool apply);

  mutable std::mutex lock_;
  std::unordered_map<SensingRouteKey, SensingRouteRow, RouteKeyHash> rows_;
  // Bounded: a floor not kept costs one registration the producer refuses.
  static constexpr size_t kMaxFloors = 4 * kMaxRows;
  struct Floor {
    Duration period;
    Instant until;
  };
  std::unordered_map<SensingRouteKey, Floor, RouteKeyHash> floors_;
  std::atomic<uint64_t> sequence_;
  std::atomic<uint64_t> table_full_{0};
  std::atomic<uint64_t> row_full_{0};
  std::atomic<uint64_t> ids_exhausted_{0};
};

}  // namespace orv::sensing
