/*
 * Turns a refusal into the sentence its caller reads. The factories store their arguments in slots
 * shared by all kinds, and reason_text picks the slots by kind, so a factory and its case in the
 * switch must agree on what each slot holds. The finished sentence then goes through cut_reason.
 */
#include "a2a/refusal.h"

#include <utility>

#include "wire/utf8.h"

namespace orv::a2a {

// Apply it once per text: 300 bytes become 283 with the mark, and a second pass would cut into
// that mark and add another.
std::string cut_reason(std::string text) {
  if (text.size() <= kReasonLimit) return text;
  std::size_t kept = wire::utf8::cut_on_char_boundary(text, kReasonLimit).size();
  // Counted before the resize, which discards the original length.
  std::size_t dropped = text.size() - kept;
  text.resize(kept);
  text.append("\xE2\x80\xA6 [").append(std::to_string(dropped)).append(" more bytes dropped]");
  return text;
}

TaskRefusal TaskRefusal::task_id_conflict(std::string task_id) {
  return TaskRefusal(Kind::TaskIdConflict, std::move(task_id));
}
TaskRefusal TaskRefusal::unknown_service(std::string service) {
  return TaskRefusal(Kind::UnknownService, std::move(service));
}
// The served revision goes into the first slot, the requested one into the second.
TaskRefusal TaskRefusal::revision_retired(std::string served, std::string requested) {
  return TaskRefusal(Kind::RevisionRetired, std::move(served), std::move(requested));
}
TaskRefusal TaskRefusal::bound_exceeded(std::string bound, uint64_t limit) {
  return TaskRefusal(Kind::BoundExceeded, std::move(bound), {}, limit);
}
TaskRefusal TaskRefusal::no_reservation() { return TaskRefusal(Kind::NoReservation); }
TaskRefusal TaskRefusal::result_retired(std::string task_id) {
  return TaskRefusal(Kind::ResultRetired, std::move(task_id));
}
TaskRefusal TaskRefusal::service_at_capacity() { return TaskRefusal(Kind::ServiceAtCapacity); }

std::string TaskRefusal::reason_text() const {
  std::string t;
  // There is no default case, so compilers can warn when a new kind has no text.
  switch (kind_) {
    case Kind::TaskIdConflict:
      t = "task id " + first_ +
          " already names a different brief for this submitter; re-submitting an id is idempotent only for an "
          "identical brief";
      break;
    case Kind::UnknownService: t = "no service named " + first_ + " is served here"; break;
    case Kind::RevisionRetired:
      // The caller's revision is the retired one; the served one follows.
      t = "service revision " + second_ + " is retired; this executor serves " + first_;
      break;
    case Kind::BoundExceeded:
      t = "brief exceeds the offered limit for " + first_ + ": at most " + std::to_string(limit_);
      break;
    case Kind::NoReservation: t = "no admission reservation exists for this task; prepare before submitting"; break;
    case Kind::ResultRetired: t = "task " + first_ + " already ran and its result has been retired"; break;
    case Kind::ServiceAtCapacity: t = "this service is at capacity; retry once an in-flight task finishes"; break;
  }
  return cut_reason(std::move(t));
}

}  // namespace orv::a2a
