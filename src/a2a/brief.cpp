#include "a2a/brief.h"

#include "a2a/read_text.h"
#include "a2a/canonical_hash.h"
#include "common/json.h"
#include "common/json_record.h"

namespace orv::a2a {

void write_json(json::Writer& w, const TaskBrief& b) {
  w.begin_object();
  w.key("task_id").value(b.task_id);
  w.key("prompt").value(b.prompt);
  w.key("context_refs").begin_array();
  for (const std::string& r : b.context_refs) w.value(r);
  w.end_array();
  w.key("tags").begin_array();
  for (const std::string& t : b.tags) w.value(t);
  w.end_array();
  if (b.service) w.key("service").value(*b.service);
  if (b.revision) w.key("revision").value(*b.revision);
  w.end_object();
}

std::string to_json(const TaskBrief& brief) {
  std::string out;
  json::Writer w(out);
  write_json(w, brief);
  return out;
}

void decode_json(const json::Node& n, TaskBrief& out) {
  json::RecordReader r(n, "struct TaskBrief", 6);
  out.task_id = r.required<std::string>("task_id");
  out.prompt = r.required<std::string>("prompt");
  out.context_refs = r.or_default<std::vector<std::string>>("context_refs");
  out.tags = r.or_default<std::vector<std::string>>("tags");
  out.service = r.optional<std::string>("service");
  out.revision = r.optional<std::string>("revision");
}

void decode_json(const json::Node& n, AdmissionReservation& out) {
  json::RecordReader r(n, "struct AdmissionReservation", 7);
  out.task_id = r.required<std::string>("task_id");
  out.admission_id = r.required<std::string>("admission_id");
  out.commitment = r.required<std::string>("commitment");
  out.purchase_hash = r.required<std::string>("purchase_hash");
  out.capability = r.required<std::string>("capability");
  out.pricing_terms = r.optional<std::string>("pricing_terms");
  out.expires_at = r.required<uint64_t>("expires_at");
}

Result<TaskBrief, std::string> decode_task_brief(std::string_view body) { return read_text<TaskBrief>(body); }

Result<const A2aOffer*, TaskRefusal> resolve_offer(const A2aCatalog& catalog, const TaskBrief& brief) {
  std::string_view name = brief.service ? std::string_view(*brief.service) : std::string_view();
  auto it = catalog.find(name);
  if (it == catalog.end()) return fail(TaskRefusal::unknown_service(std::string(name)));
  const A2aOffer& offer = it->second.offer;
  std::string_view revision = brief.revision ? std::string_view(*brief.revision) : std::string_view();
  if (revision != offer.revision) {
    return fail(TaskRefusal::revision_retired(offer.revision, std::string(revision)));
  }
  const A2aBounds& b = offer.bounds;
  if (brief.prompt.size() > b.max_prompt_bytes) {
    return fail(TaskRefusal::bound_exceeded("prompt_bytes", b.max_prompt_bytes));
  }
  if (brief.context_refs.size() > b.max_context_refs) {
    return fail(TaskRefusal::bound_exceeded("context_refs", b.max_context_refs));
  }
  if (brief.tags.size() > b.max_tags) return fail(TaskRefusal::bound_exceeded("tags", b.max_tags));
  for (const std::string& tag : brief.tags) {
    if (tag.size() > b.max_tag_bytes) return fail(TaskRefusal::bound_exceeded("tag_bytes", b.max_tag_bytes));
  }
  return &offer;
}

std::string compute_commitment(const A2aOffer& offer, const TaskBrief& brief) {
  // The offer hash is finished first: it is a member of this text.
  char offer_hash[64];
  offer_hash_hex(offer, offer_hash);
  CanonicalHasher h;
  h.begin_object();
  h.key("object").string("orv.a2a.commitment@1");
  h.key("offer_hash").string(std::string_view(offer_hash, sizeof offer_hash));
  h.key("service_id").string(offer.service_id);
  h.key("revision").string(offer.revision);
  h.key("task_id").string(brief.task_id);
  h.key("prompt").string(brief.prompt);
  h.key("context_refs").strings(brief.context_refs);
  h.key("tags").strings(brief.tags);
  h.end_object();
  return h.hex();
}

std::string compute_purchase_hash(std::string_view admission_id, std::string_view commitment) {
  CanonicalHasher h;
  h.begin_object();
  h.key("object").string("orv.a2a.purchase@1");
  h.key("admission_id").string(admission_id);
  h.key("commitment").string(commitment);
  h.end_object();
  return h.hex();
}

std::string task_capability(uint64_t node_id, std::string_view service_id) {
  std::string out = std::to_string(node_id);
  out.append("/orv.a2a.task/").append(service_id);
  return out;
}

AdmissionReservation build_admission_reservation(uint64_t node_id, const ReservationBasis& record,
                                                 const A2aOffer& offer, uint64_t expires_at) {
  AdmissionReservation r;
  r.task_id = std::string(record.task_id);
  r.admission_id = record.admission_id ? std::string(*record.admission_id) : std::string();
  r.commitment = std::string(record.commitment);
  r.purchase_hash = compute_purchase_hash(r.admission_id, r.commitment);
  r.capability = task_capability(node_id, record.service_id);
  r.pricing_terms = offer.pricing_terms;
  r.expires_at = expires_at;
  return r;
}

}  // namespace orv::a2a
