/*
 * Builds the possible replies to a prepare call and converts them to and from JSON. One
 * PrepareReply type carries all variants: kind says which one it is, and only the fields belonging
 * to that kind are written or read. The factory functions set kind and its fields together,
 * to_json switches on kind, and decode_json recovers kind from the "reply" tag before reading the
 * rest.
 */
#include "a2a/prepare_reply.h"

#include "a2a/read_text.h"
#include "common/json.h"
#include "common/json_record.h"

namespace orv::a2a {

namespace {

// The order must match the enumerators of Kind, because tag() indexes this table by kind and
// decode_json casts a table position back to Kind. "retired" is at position 3, so Kind::Retired
// must have the value 3.
constexpr std::string_view kReplyTags[] = {"reservation", "existing", "reconciliation", "retired", "busy", "rejected"};

}  // namespace

PrepareReply PrepareReply::reserved(AdmissionReservation r) {
  PrepareReply p;
  p.kind = Kind::Reservation;
  p.reservation = std::move(r);
  return p;
}

PrepareReply PrepareReply::existing(std::string task_id) {
  PrepareReply p;
  p.kind = Kind::Existing;
  p.task_id = std::move(task_id);
  return p;
}

PrepareReply PrepareReply::reconciliation(std::string task_id) {
  PrepareReply p;
  p.kind = Kind::Reconciliation;
  p.task_id = std::move(task_id);
  return p;
}

PrepareReply PrepareReply::retired(std::string task_id) {
  PrepareReply p;
  p.kind = Kind::Retired;
  p.task_id = std::move(task_id);
  return p;
}

// Sets no kind, so it depends on a default-constructed PrepareReply being the busy one.
PrepareReply PrepareReply::busy() { return PrepareReply{}; }

PrepareReply PrepareReply::rejected(std::string reason) {
  PrepareReply p;
  p.kind = Kind::Rejected;
  // The text passes through cut_reason before it is stored, so to_json writes the result of that
  // call, not the caller's string.
  p.reason = cut_reason(std::move(reason));
  return p;
}

std::string_view PrepareReply::tag() const { return kReplyTags[static_cast<std::size_t>(kind)]; }

std::string PrepareReply::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // The tag shares one object with the variant's own fields, as in
  // {"reply":"existing","task_id":"t1"}; a busy reply is just {"reply":"busy"}.
  w.key("reply").value(tag());
  switch (kind) {
    case Kind::Reservation: {
      const AdmissionReservation& r = reservation;
      w.key("task_id").value(r.task_id);
      w.key("admission_id").value(r.admission_id);
      w.key("commitment").value(r.commitment);
      w.key("purchase_hash").value(r.purchase_hash);
      w.key("capability").value(r.capability);
      if (r.pricing_terms) w.key("pricing_terms").value(*r.pricing_terms);
      w.key("expires_at").value(r.expires_at);
      break;
    }
    case Kind::Existing:
    case Kind::Reconciliation:
    case Kind::Retired: w.key("task_id").value(task_id); break;
    case Kind::Busy: break;
    case Kind::Rejected: w.key("reason").value(reason); break;
  }
  w.end_object();
  return out;
}

void decode_json(const json::Node& n, PrepareReply& out) {
  auto t = n.tagged("reply", "internally tagged enum PrepareReply", kReplyTags);
  // Without a recognised tag, out keeps whatever it held before.
  if (!t) return;
  // Resetting first keeps fields of an earlier variant from surviving in a reused object.
  out = PrepareReply{};
  out.kind = static_cast<PrepareReply::Kind>(t->variant);
  switch (out.kind) {
    case PrepareReply::Kind::Reservation: decode_json(t->content, out.reservation); break;
    case PrepareReply::Kind::Existing: {
      json::RecordReader r(t->content, "struct variant PrepareReply::Existing", 1);
      out.task_id = r.required<std::string>("task_id");
      break;
    }
    case PrepareReply::Kind::Reconciliation: {
      json::RecordReader r(t->content, "struct variant PrepareReply::Reconciliation", 1);
      out.task_id = r.required<std::string>("task_id");
      break;
    }
    case PrepareReply::Kind::Retired: {
      json::RecordReader r(t->content, "struct variant PrepareReply::Retired", 1);
      out.task_id = r.required<std::string>("task_id");
      break;
    }
    case PrepareReply::Kind::Busy: {
      // Nothing is read through r, so its whole effect comes from being constructed and destroyed
      // with a member count of 0; it is not a leftover variable.
      json::RecordReader r(t->content, "unit variant PrepareReply", 0);
      break;
    }
    case PrepareReply::Kind::Rejected: {
      json::RecordReader r(t->content, "struct variant PrepareReply::Rejected", 1);
      out.reason = r.required<std::string>("reason");
      break;
    }
  }
}

Result<PrepareReply, std::string> PrepareReply::parse(std::string_view text) { return read_text<PrepareReply>(text); }

}  // namespace orv::a2a
