// Why a prepare or task call was refused, as the caller reads it, and the
// cut every refusal reason gets before it goes on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv::a2a {

// Longest reason text carried whole; a longer one is cut (cut_reason).
inline constexpr std::size_t kReasonLimit = 256;

// Keeps at most kReasonLimit bytes, cut at a UTF-8 character boundary, and
// appends "… [N more bytes dropped]". A text of kReasonLimit bytes or fewer
// comes back unchanged.
std::string cut_reason(std::string text);

class TaskRefusal {
 public:
  enum class Kind : uint8_t {
    TaskIdConflict,
    UnknownService,
    RevisionRetired,
    BoundExceeded,
    NoReservation,
    ResultRetired,
    ServiceAtCapacity,
  };

  static TaskRefusal task_id_conflict(std::string task_id);
  static TaskRefusal unknown_service(std::string service);
  static TaskRefusal revision_retired(std::string served, std::string requested);
  // `bound`: "prompt_bytes", "context_refs", "tags" or "tag_bytes".
  static TaskRefusal bound_exceeded(std::string bound, uint64_t limit);
  static TaskRefusal no_reservation();
  static TaskRefusal result_retired(std::string task_id);
  static TaskRefusal service_at_capacity();

  Kind kind() const { return kind_; }
  // The text the caller reads, already cut.
  std::string reason_text() const;

  bool operator==(const TaskRefusal&) const = default;

 private:
  TaskRefusal(Kind k, std::string a = {}, std::string b = {}, uint64_t n = 0)
      : kind_(k), first_(std::move(a)), second_(std::move(b)), limit_(n) {}

  Kind kind_;
  std::string first_;   // task id, service, served revision or bound name
  std::string second_;  // requested revision
  uint64_t limit_ = 0;
};

}  // namespace orv::a2a
