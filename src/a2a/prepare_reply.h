// The answer to a prepare: a reservation to pay against, or why there is
// none. Written as a JSON object tagged by "reply".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "a2a/brief.h"
#include "common/error.h"

namespace orv::a2a {

struct PrepareReply {
  enum class Kind : uint8_t { Reservation, Existing, Reconciliation, Retired, Busy, Rejected };

  Kind kind = Kind::Busy;
  AdmissionReservation reservation;  // Reservation
  std::string task_id;               // Existing, Reconciliation, Retired
  std::string reason;                // Rejected, already cut

  static PrepareReply reserved(AdmissionReservation r);
  static PrepareReply existing(std::string task_id);
  static PrepareReply reconciliation(std::string task_id);
  static PrepareReply retired(std::string task_id);
  static PrepareReply busy();
  // Cuts `reason` like every refusal reason.
  static PrepareReply rejected(std::string reason);

  std::string_view tag() const;
  std::string to_json() const;
  // One reply followed by nothing but whitespace; the reader's error text
  // otherwise.
  static Result<PrepareReply, std::string> parse(std::string_view text);

  bool operator==(const PrepareReply&) const = default;
};

void decode_json(const json::Node& n, PrepareReply& out);

}  // namespace orv::a2a
