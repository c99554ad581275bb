// The task brief a caller hands a provider, the digests that bind paid work
// to an offer and an admission, and the reservation values derived from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/offer.h"
#include "a2a/refusal.h"
#include "common/error.h"

namespace orv::a2a {

// The largest JSON text of a brief that one request packet carries.
inline constexpr std::size_t kBriefWireLimit = 1387;

struct TaskBrief {
  std::string task_id;
  std::string prompt;
  std::vector<std::string> context_refs;  // order is significant
  std::vector<std::string> tags;          // order is significant
  std::optional<std::string> service;
  std::optional<std::string> revision;
  bool operator==(const TaskBrief&) const = default;
};

// Compact JSON; context_refs and tags are always written, service and
// revision only when present.
std::string to_json(const TaskBrief& brief);
void write_json(json::Writer& w, const TaskBrief& brief);
void decode_json(const json::Node& n, TaskBrief& out);

// Reads a request body holding exactly one brief, whitespace after it
// allowed. The error is the reader's message, with " at line L column C"
// when the fault has a position.
Result<TaskBrief, std::string> decode_task_brief(std::string_view body);

// The offer the brief names, its bounds checked: UnknownService,
// RevisionRetired or BoundExceeded otherwise. The returned pointer is into
// `catalog`.
Result<const A2aOffer*, TaskRefusal> resolve_offer(const A2aCatalog& catalog, const TaskBrief& brief);

// The task commitment: what a reservation admits. The offer's service id and
// revision stand in for the brief's own (resolution made them equal).
std::string compute_commitment(const A2aOffer& offer, const TaskBrief& brief);

// The purchase hash: what a payment for one admission is bound to. An
// absent admission id is passed as the empty string.
std::string compute_purchase_hash(std::string_view admission_id, std::string_view commitment);

// A reservation granted at prepare, as the prepare reply carries it.
struct AdmissionReservation {
  std::string task_id;
  std::string admission_id;  // empty when the admission has none
  std::string commitment;
  std::string purchase_hash;
  std::string capability;  // "<node id>/orv.a2a.task/<service id>"
  std::optional<std::string> pricing_terms;
  uint64_t expires_at = 0;  // Unix seconds
  bool operator==(const AdmissionReservation&) const = default;
};
// Its fields in any order, pricing_terms optional.
void decode_json(const json::Node& n, AdmissionReservation& out);

// What a reservation is derived from: the admission record's own values.
struct ReservationBasis {
  std::string_view task_id;
  std::optional<std::string_view> admission_id;
  std::string_view commitment;
  std::string_view service_id;
};

// Copies and derives the reservation's values; never fails.
AdmissionReservation build_admission_reservation(uint64_t node_id, const ReservationBasis& record,
                                                 const A2aOffer& offer, uint64_t expires_at);

// "<node id>/orv.a2a.task/<service id>", the node id in plain decimal.
std::string task_capability(uint64_t node_id, std::string_view service_id);

}  // namespace orv::a2a
