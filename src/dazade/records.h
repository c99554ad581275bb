// The records the loop keeps in its rings and the deck reads: admin audit
// records, daemon log lines and failure records, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dazade/admin_event.h"

namespace orv::dazade {

enum class AdminOutcomeKind : uint8_t { Accepted = 0, Rejected = 1, Unverified = 2 };

struct AdminOutcome {
  // Starts as Unverified, so an outcome that was never set does not read as accepted.
  AdminOutcomeKind kind = AdminOutcomeKind::Unverified;
  std::string reject_kind;  // Rejected only
  std::string message;      // Rejected only
  static AdminOutcome accepted() { return {AdminOutcomeKind::Accepted, {}, {}}; }
  static AdminOutcome unverified() { return {AdminOutcomeKind::Unverified, {}, {}}; }
  static AdminOutcome rejected(std::string kind, std::string message) {
    return {AdminOutcomeKind::Rejected, std::move(kind), std::move(message)};
  }
  // Compares the texts too, so two rejections with different messages are unequal.
  friend bool operator==(const AdminOutcome&, const AdminOutcome&) = default;
};

// A new field joins the defaulted comparison by itself, but reaches the JSON only when write_json
// is extended as well.
struct AdminAuditRecord {
  uint64_t seq = 0;
  uint64_t committed_at_ms = 0;
  AdminEvent event;
  std::vector<uint64_t> operator_ids;
  AdminOutcome outcome;
  bool chain_pending = false;

  // Appends without clearing out, which lets a caller build a larger document around the record.
  // to_json starts from an empty string.
  void write_json(std::string& out) const;
  std::string to_json() const;
  friend bool operator==(const AdminAuditRecord&, const AdminAuditRecord&) = default;
};

// The values index the name table in log_level_name, so a new level needs a name there and a
// higher bound.
enum class LogLevel : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };
std::string_view log_level_name(uint8_t level) noexcept;  // "Trace" .. "Error"

struct LogRecord {
  uint64_t seq = 0;
  uint64_t ts_ms = 0;
  // Held as a raw byte, so it can exceed LogLevel; the JSON then says "Error" and the number is
  // lost.
  uint8_t level = 0;
  std::optional<uint64_t> daemon_id;
  std::optional<uint64_t> node_id;
  std::string message;
  bool chain_pending = false;

  void write_json(std::string& out) const;
  std::string to_json() const;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

struct FailureRecord {
  uint64_t seq = 0;
  std::string source;
  std::string reason;
  uint64_t recorded_at_ms = 0;

  void write_json(std::string& out) const;
  std::string to_json() const;
  friend bool operator==(const FailureRecord&, const FailureRecord&) = default;
};

}  // namespace orv::dazade
