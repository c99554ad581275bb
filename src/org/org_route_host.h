// What the org router drives: a route table keyed by org-audience rows,
// owned by one router instance at a time (the one whose epoch attached
// last), brought up to date in bounded batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

#include "org/org_audience_provider.h"

namespace orv::org {

using OrgRouteKeySet = std::set<OrgAudienceRow, OrgAudienceRowLess>;

struct RouteUpdate {
  enum class Kind : uint8_t { None = 0, Changed = 1, Full = 2 };
  Kind kind = Kind::None;
  OrgRouteKeySet keys;  // Changed: the keys that changed; Full: every key known to exist
  bool include_pending = false;
};

// Applied: the batch committed and nothing is left pending. Pending: it
// committed and keys are left. Failed: stale epoch, or the batch was
// refused or its commit failed. Fatal: the router must restart (no table
// of ours returns it).
enum class ApplyOutcome : uint8_t { Applied, Pending, Failed, Fatal };

class OrgRouteHost {
 public:
  virtual ~OrgRouteHost() = default;
  virtual ApplyOutcome apply(uint64_t epoch, const RouteUpdate& update) = 0;
  virtual void attach(uint64_t epoch) = 0;
  virtual void detach(uint64_t epoch) = 0;
  // The earliest route deadline (Unix seconds), 2^64-1 not counted.
  virtual std::optional<uint64_t> next_expiry() = 0;
  // Clears every route whose deadline is at or before `now`; how many.
  virtual size_t expire(uint64_t now) = 0;
};

}  // namespace orv::org
