/*
 * Turns the records into JSON by appending to a string the caller passes in. Braces are added
 * directly and the fields through a JsonOut on the same string, so the statement order is the
 * output order.
 */
#include "dazade/records.h"

#include <array>

#include "dazade/json_out.h"

namespace orv::dazade {

namespace {
constexpr std::array<std::string_view, 5> kLevelNames = {"Trace", "Debug", "Info", "Warn", "Error"};
}

// Levels past the table read as "Error": 4 and 9 give the same name, and the index stays in range.
std::string_view log_level_name(uint8_t level) noexcept { return kLevelNames[level < 5 ? level : 4]; }

void AdminAuditRecord::write_json(std::string& out) const {
  JsonOut j(out);
  out += "{";
  j.key("seq").u64(seq).comma().key("committed_at_ms").u64(committed_at_ms).comma().key("event");
  // The event writes its own value right behind the key, so nothing may be appended between the
  // two.
  event.write_json(out);
  j.comma().key("operator_ids").u64_list(operator_ids).comma().key("outcome");
  // Accepted and Unverified are plain strings, while a rejection is an object such as
  // {"Rejected":{"kind":"k","message":"m"}}. Readers must handle both shapes.
  switch (outcome.kind) {
    case AdminOutcomeKind::Accepted:
      j.str("Accepted");
      break;
    case AdminOutcomeKind::Unverified:
      j.str("Unverified");
      break;
    case AdminOutcomeKind::Rejected:
      out += "{";
      j.key("Rejected");
      out += "{";
      j.key("kind").str(outcome.reject_kind).comma().key("message").str(outcome.message);
      out += "}}";
      break;
  }
  j.comma().key("chain_pending").boolean(chain_pending);
  out += "}";
}

std::string AdminAuditRecord::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

void LogRecord::write_json(std::string& out) const {
  JsonOut j(out);
  out += "{";
  j.key("seq").u64(seq).comma().key("ts_ms").u64(ts_ms).comma().key("level").str(log_level_name(level));
  j.comma().key("daemon_id").opt_u64(daemon_id).comma().key("node_id").opt_u64(node_id);
  j.comma().key("message").str(message).comma().key("chain_pending").boolean(chain_pending);
  out += "}";
}

std::string LogRecord::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

void FailureRecord::write_json(std::string& out) const {
  JsonOut j(out);
  out += "{";
  j.key("seq").u64(seq).comma().key("source").str(source).comma().key("reason").str(reason);
  j.comma().key("recorded_at_ms").u64(recorded_at_ms);
  out += "}";
}

std::string FailureRecord::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

}  // namespace orv::dazade
