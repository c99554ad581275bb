/*
 * Turns the journal's in-memory state into JSON text and back. Reading runs in two stages: the
 * text is decoded by the decode_json overloads into plain vectors that keep repeats and file
 * order, and journal_from_text then folds those into keyed maps, where clashes between records are
 * judged. Writing walks the maps and lets the write_json overloads nest inside each other. Each
 * reader's order of field calls is also the position of those fields when a record is given as an
 * array, so readers, their field counts and the writers have to change together.
 */
#include "a2a/journal/journal_codec.h"

#include <array>

#include "common/json_record.h"

namespace orv::a2a::journal {

namespace {

// The index of a name is cast to AdmissionOwner::Kind when reading, and the kind indexes this
// table when writing, so the order must match the enum's values.
constexpr std::array<std::string_view, 3> kOwnerKinds{"local", "peer", "entity"};
// The index is cast to AdmissionKind when reading. Writing takes its tag from kind_name instead,
// so these spellings must agree with that function or written states would not read back.
constexpr std::array<std::string_view, 5> kAdmissionKinds{"reserved", "paid", "launched", "terminal", "reconcile"};
// Gives 0 to 15, or -1 for a character that is not a hex digit; 'c' and 'C' both give 12.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the bytes as an array of numbers, so a byte of 255 appears as 255 and not as a character
// or hex pair.
void write_payer(json::Writer& w, const Payer& p) {
  w.begin_array();
  for (uint8_t b : p) w.value(static_cast<uint64_t>(b));
  w.end_array();
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading

void decode_json(const json::Node& n, AdmissionOwner& out) {
  // No tag means the kind was missing, repeated or unknown. The fault travels with the decoding,
  // and out keeps what it held.
  auto t = n.tagged("kind", "internally tagged enum Repr", kOwnerKinds);
  if (!t) return;
  // Clears members that belong to another variant, such as a node left over from an earlier value.
  out = AdmissionOwner{};
  out.kind = static_cast<AdmissionOwner::Kind>(t->variant);
  switch (out.kind) {
    case AdmissionOwner::Kind::Local: {
      json::RecordReader r(t->content, "unit variant Repr::Local", 0);
      break;
    }
    case AdmissionOwner::Kind::Peer: {
      json::RecordReader r(t->content, "struct variant Repr::Peer", 1);
      out.node = r.required<uint64_t>("node");
      break;
    }
    case AdmissionOwner::Kind::Entity: {
      json::RecordReader r(t->content, "struct variant Repr::Entity", 1);
      // Fetches the node instead of a finished string because the hex check below has to raise its
      // own fault on that same node.
      auto f = r.field("entity", json::Presence::Required);
      if (!f) break;
      std::string hex = f->as<std::string>();
      // A value that is not a string has already failed; stopping here keeps the hex message from
      // being raised on top of it.
      if (f->failed()) break;
      // The length test comes first because the loop reads up to index 2 * 31 + 1 = 63.
      bool ok = hex.size() == 64;
      for (size_t i = 0; ok && i < 32; ++i) {
        int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
          ok = false;
          break;
        }
        // The pair "a0" gives 10 * 16 + 0 = 160. Bytes before a bad digit are already stored by
        // then, so out means nothing once the decoding has failed.
        out.entity[i] = static_cast<uint8_t>(hi * 16 + lo);
      }
      if (!ok) f->custom("entity is not 32 hex bytes");
      break;
    }
  }
}

void decode_json(const json::Node& n, AdmissionState& out) {
  auto t = n.tagged("admission", "internally tagged enum AdmissionState", kAdmissionKinds);
  if (!t) return;
  out = AdmissionState{};
  out.kind = static_cast<AdmissionKind>(t->variant);
  switch (out.kind) {
    case AdmissionKind::Reserved: {
      json::RecordReader r(t->content, "struct variant AdmissionState::Reserved", 1);
      out.expires_at = r.required<uint64_t>("expires_at");
      break;
    }
    case AdmissionKind::Paid: {
      json::RecordReader r(t->content, "struct variant AdmissionState::Paid", 2);
      // Paid needs both members, while Launched and Terminal below accept a state with neither.
      // With both missing, quote_id is the one reported, because it is asked for first.
      out.quote_id = r.required<std::string>("quote_id");
      out.payer = r.required<Payer>("payer");
      break;
    }
    case AdmissionKind::Launched: {
      json::RecordReader r(t->content, "struct variant AdmissionState::Launched", 2);
      out.quote_id = r.optional<std::string>("quote_id");
      out.payer = r.optional<Payer>("payer");
      break;
    }
    case AdmissionKind::Terminal: {
      json::RecordReader r(t->content, "struct variant AdmissionState::Terminal", 3);
      out.quote_id = r.optional<std::string>("quote_id");
      out.payer = r.optional<Payer>("payer");
      out.state = r.required<TaskState>("state");
      break;
    }
    case AdmissionKind::Reconcile: {
      json::RecordReader r(t->content, "struct variant AdmissionState::Reconcile", 3);
      out.reason = r.required<std::string>("reason");
      // The JSON name differs here: a reconcile state keeps its claimed quote in the same quote_id
      // field the other kinds use, and the writer reverses the renaming.
      out.quote_id = r.optional<std::string>("claimed_quote_id");
      out.payer = r.optional<Payer>("payer");
      break;
    }
  }
}

void decode_json(const json::Node& n, AttemptNote& out) {
  json::RecordReader r(n, "struct AttemptNote", 3);
  out.at = r.required<uint64_t>("at");
  out.reason = r.required<std::string>("reason");
  out.claimed_quote_id = r.optional<std::string>("claimed_quote_id");
}

// The calls below follow the array positions, and 15 is their number. A field put in the middle
// would shift every later position for records written as arrays.
void decode_json(const json::Node& n, AdmissionRecord& out) {
  json::RecordReader r(n, "struct AdmissionRecord", 15);
  out.owner = r.required<AdmissionOwner>("owner");
  out.task_id = r.required<std::string>("task_id");
  out.service_id = r.required<std::string>("service_id");
  out.revision = r.required<std::string>("revision");
  out.admission_id = r.optional<std::string>("admission_id");
  out.commitment = r.required<std::string>("commitment");
  out.brief = r.required<TaskBrief>("brief");
  out.paid = r.or_default<bool>("paid", false);
  // The defaults fill in for members a document leaves out: 3600 seconds is one hour, and 604800
  // on the next line is seven days (7 * 86400).
  out.retention_secs = r.or_default<uint64_t>("retention_secs", 3600);
  out.reservation_retention_secs = r.or_default<uint64_t>("reservation_retention_secs", 604800);
  out.state = r.required<AdmissionState>("state");
  out.updated_at = r.required<uint64_t>("updated_at");
  out.attempts = r.or_default<std::vector<AttemptNote>>("attempts");
  out.generation = r.or_default<uint64_t>("generation", 0);
  out.deciding = r.or_default<bool>("deciding", false);
}

void decode_json(const json::Node& n, LaunchLedgerEntry& out) {
  json::RecordReader r(n, "struct LaunchLedgerEntry", 6);
  out.owner = r.required<AdmissionOwner>("owner");
  out.task_id = r.required<std::string>("task_id");
  out.admission_id = r.optional<std::string>("admission_id");
  out.commitment = r.required<std::string>("commitment");
  out.quote_id = r.optional<std::string>("quote_id");
  out.launched_at = r.required<uint64_t>("launched_at");
}

namespace {

// The document as written, before its arrays become maps.
struct JournalFileDoc {
  // Vectors, not maps, so that two records under one key both survive decoding and can be compared
  // afterwards.
  std::vector<AdmissionRecord> records;
  std::vector<LaunchLedgerEntry> ledger;
  std::vector<AdmissionRecord> detached;
  uint64_t next_generation = 0;
  std::map<std::string, uint64_t> slot_floor;
};

// Every member has a default, so an empty object reads as an empty journal. The version is read
// first to use up array position 0 and to be checked as a u32; its value is then dropped.
void decode_json(const json::Node& n, JournalFileDoc& out) {
  json::RecordReader r(n, "struct JournalFile", 6);
  (void)r.or_default<uint32_t>("version", 0);
  out.records = r.or_default<std::vector<AdmissionRecord>>("records");
  out.ledger = r.or_default<std::vector<LaunchLedgerEntry>>("ledger");
  out.detached = r.or_default<std::vector<AdmissionRecord>>("detached");
  out.next_generation = r.or_default<uint64_t>("next_generation", 0);
  out.slot_floor = r.or_default<std::map<std::string, uint64_t>>("slot_floor");
}

// The array value of a document member (object form: its last occurrence;
// array form: its position), for positions of faults found after decoding.
const json::Value* document_member(const json::Value& root, std::string_view name, size_t index) {
  // The result points into root, which must outlive it. Null means the member is absent, and
  // callers then report their fault without a position.
  if (const json::Object* o = root.as_object()) {
    const json::Value* found = nullptr;
    for (const auto& m : *o) {
      if (m.key == name) found = &m.value;
    }
    return found;
  }
  if (const json::Array* a = root.as_array(); a && a->size() > index) return &(*a)[index];
  return nullptr;
}

// Adds the place where the given element starts, or returns the message unchanged when the array,
// the element or its span is not available.
std::string positioned(std::string_view text, std::string message, const json::Value* array, size_t element) {
  if (array && array->is_array() && element < array->as_array()->size()) {
    const json::Value& v = (*array->as_array())[element];
    if (v.span().known()) {
      json::Position p = json::position_of(text, v.span().begin);
      message += " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
    }
  }
  return message;
}

// A later record replacing an earlier one under the same key is tolerated
// only when nothing of value goes with the earlier one: dropping a paid,
// launched or reconciling record would lose a charge in silence.
std::string duplicate_message(const AdmissionRecord& dropped, std::string_view list) {
  // The task id is quoted with escapes, so a line break inside an id cannot split the message.
  return "duplicate " + std::string(list) + " record for task " + quote_task_id(dropped.task_id) + " of " +
         dropped.owner.key() + ": the earlier one is " + std::string(kind_name(dropped.state.kind)) +
         " and may carry a charge";
}

}  // namespace

// A syntax error is handed to the decoding before anything is read from the root, so d.error() is
// the one place where both syntax and decoding faults come out. It must be checked before doc is
// used, since a failed decoding may leave doc half filled.
Result<JournalState, std::string> journal_from_text(std::string_view text) {
  json::detail::PartialParse p = json::detail::parse_partial(text, json::record_parse_options(128));
  json::Decoding d(text);
  if (p.error) d.set_syntax_error(std::move(*p.error), p.error_offset);
  JournalFileDoc doc;
  if (p.has_root) decode_json(d.root(p.root), doc);
  if (auto e = d.error()) return fail(e->to_string());

  JournalState s;
  uint64_t highest = 0;
  const json::Value* records_value = document_member(p.root, "records", 1);
  for (size_t i = 0; i < doc.records.size(); ++i) {
    AdmissionRecord& r = doc.records[i];
    // Taken before r is moved from, and for replaced records too, so the counter covers every
    // generation found in the file.
    highest = std::max(highest, r.generation);
    RecordKey k = record_key(r.owner, r.task_id);
    auto it = s.records.find(k);
    if (it != s.records.end()) {
      if (unresolved_financial(it->second.state)) {
        // The message describes the earlier record, but the position is that of element i, the
        // later one that clashes with it.
        return fail(positioned(text, duplicate_message(it->second, "live"), records_value, i));
      }
      it->second = std::move(r);
    } else {
      s.records.emplace(std::move(k), std::move(r));
    }
  }
  // Ledger entries have no such check: for a repeated key the last entry in the file stands.
  for (LaunchLedgerEntry& e : doc.ledger) {
    RecordKey k = record_key(e.owner, e.task_id);
    s.ledger.insert_or_assign(std::move(k), std::move(e));
  }
  const json::Value* detached_value = document_member(p.root, "detached", 3);
  for (size_t i = 0; i < doc.detached.size(); ++i) {
    AdmissionRecord& r = doc.detached[i];
    highest = std::max(highest, r.generation);
    // The generation is part of this key, so one task may have several detached records; only an
    // equal owner, task and generation count as a duplicate.
    DetachedKey k{r.owner.key(), r.task_id, r.generation};
    auto it = s.detached.find(k);
    if (it != s.detached.end()) {
      if (unresolved_financial(it->second.state)) {
        return fail(positioned(text, duplicate_message(it->second, "retained"), detached_value, i));
      }
      it->second = std::move(r);
    } else {
      s.detached.emplace(std::move(k), std::move(r));
    }
  }
  // Raises a stored counter that lags behind the records: with next_generation 3 and a detached
  // record of generation 9, the result is 9.
  s.next_generation = (doc.records.empty() && doc.detached.empty()) ? doc.next_generation
                                                                     : std::max(doc.next_generation, highest);
  s.slot_floor = std::move(doc.slot_floor);
  return s;
}

// ---------------------------------------------------------------------------
// Writing

void write_json(json::Writer& w, const AdmissionOwner& v) {
  w.begin_object();
  w.key("kind").value(kOwnerKinds[static_cast<size_t>(v.kind)]);
  if (v.kind == AdmissionOwner::Kind::Peer) w.key("node").value(v.node);
  // Cuts the seven characters of "entity:" from key() and leaves the 64 hex digits the reader
  // expects. A different prefix in key() would break the written id.
  if (v.kind == AdmissionOwner::Kind::Entity) w.key("entity").value(v.key().substr(7));
  w.end_object();
}

void write_json(json::Writer& w, const AdmissionState& v) {
  w.begin_object();
  w.key("admission").value(kind_name(v.kind));
  switch (v.kind) {
    case AdmissionKind::Reserved:
      w.key("expires_at").value(v.expires_at);
      break;
    // These kinds share one form. A Paid state must hold both values when it gets here: they are
    // skipped if absent, and the reader refuses a paid state without them.
    case AdmissionKind::Paid:
    case AdmissionKind::Launched:
    case AdmissionKind::Terminal:
      if (v.quote_id) w.key("quote_id").value(*v.quote_id);
      if (v.payer) {
        w.key("payer");
        write_payer(w, *v.payer);
      }
      if (v.kind == AdmissionKind::Terminal) {
        w.key("state");
        write_json(w, v.state);
      }
      break;
    case AdmissionKind::Reconcile:
      w.key("reason").value(v.reason);
      if (v.quote_id) w.key("claimed_quote_id").value(*v.quote_id);
      if (v.payer) {
        w.key("payer");
        write_payer(w, *v.payer);
      }
      break;
  }
  w.end_object();
}

void write_json(json::Writer& w, const AttemptNote& v) {
  w.begin_object();
  w.key("at").value(v.at);
  w.key("reason").value(v.reason);
  if (v.claimed_quote_id) w.key("claimed_quote_id").value(*v.claimed_quote_id);
  w.end_object();
}

void write_json(json::Writer& w, const AdmissionRecord& v) {
  w.begin_object();
  w.key("owner");
  write_json(w, v.owner);
  w.key("task_id").value(v.task_id);
  w.key("service_id").value(v.service_id);
  w.key("revision").value(v.revision);
  if (v.admission_id) w.key("admission_id").value(*v.admission_id);
  w.key("commitment").value(v.commitment);
  w.key("brief");
  write_json(w, v.brief);
  w.key("paid").value(v.paid);
  w.key("retention_secs").value(v.retention_secs);
  w.key("reservation_retention_secs").value(v.reservation_retention_secs);
  w.key("state");
  write_json(w, v.state);
  w.key("updated_at").value(v.updated_at);
  // Written even when empty, as [], unlike the optional members, which are left out.
  w.key("attempts").begin_array();
  for (const auto& a : v.attempts) write_json(w, a);
  w.end_array();
  w.key("generation").value(v.generation);
  w.key("deciding").value(v.deciding);
  w.end_object();
}

void write_json(json::Writer& w, const LaunchLedgerEntry& v) {
  w.begin_object();
  w.key("owner");
  write_json(w, v.owner);
  w.key("task_id").value(v.task_id);
  if (v.admission_id) w.key("admission_id").value(*v.admission_id);
  w.key("commitment").value(v.commitment);
  if (v.quote_id) w.key("quote_id").value(*v.quote_id);
  w.key("launched_at").value(v.launched_at);
  w.end_object();
}

std::string record_to_compact_json(const AdmissionRecord& r) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  write_json(w, r);
  return out;
}

// Map keys are not written. The reader rebuilds them from owner, task id and, for detached
// records, generation, so a map entry must sit under the key its own fields give or it will come
// back elsewhere.
std::string journal_to_text(const JournalState& s) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  w.key("version").value(uint64_t{1});
  w.key("records").begin_array();
  for (const auto& [k, r] : s.records) write_json(w, r);
  w.end_array();
  w.key("ledger").begin_array();
  for (const auto& [k, e] : s.ledger) write_json(w, e);
  w.end_array();
  w.key("detached").begin_array();
  for (const auto& [k, r] : s.detached) write_json(w, r);
  w.end_array();
  w.key("next_generation").value(s.next_generation);
  w.key("slot_floor").begin_object();
  for (const auto& [service, t] : s.slot_floor) w.key(service).value(t);
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace orv::a2a::journal
