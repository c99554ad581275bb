// Predicates from C: evaluation (plain and traced), per-clause reports over
// candidates, redaction of compared metadata values, and the "orv-where"
// header. Every input is read and every predicate rebuilt (within the
// predicate limits) before anything is evaluated; no output is written on
// failure.
#include <vector>

#include "behavior/predicate_report.h"
#include "capi/args.h"
#include "capi/boundary.h"
#include "capi/out.h"
#include "capi/status.h"
#include "common/json_record.h"
#include "orv/orv.h"

namespace {

using namespace orv::capi;
namespace core = orv::behavior;
namespace json = orv::json;

// Reads one document of type T by the C face's rules (every listed member
// required and given once, unknown members ignored, records also as arrays).
template <class T>
std::optional<T> read_document(std::string_view text) {
  auto r = json::read<T>(text, kMaxJsonDepth);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Reading takes two steps, the wire form and then the rebuilt predicate, and either can refuse.
// Both failures come back as an empty optional, so the exports report the same kInvalidArgument
// for malformed JSON and for a predicate that from_wire rejects.
std::optional<core::Predicate> read_predicate(std::string_view text) {
  auto wire = read_document<core::PredicateWire>(text);
  if (!wire) return std::nullopt;
  auto p = core::Predicate::from_wire(std::move(*wire));
  if (!p) return std::nullopt;
  return std::move(*p);
}

// Takes the texts by value so that each string can be moved into its tag. One tag that does not
// parse refuses the whole list, while an empty list succeeds with no tags.
std::optional<std::vector<core::Tag>> parse_tags(std::vector<std::string> texts) {
  std::vector<core::Tag> tags;
  tags.reserve(texts.size());
  for (std::string& t : texts) {
    auto tag = core::Tag::parse(std::move(t));
    if (!tag) return std::nullopt;
    tags.push_back(std::move(*tag));
  }
  return tags;
}

// A candidate as it stands in the JSON. Its tags are still plain texts here, because parsing them
// is a separate step that can fail after the document itself was read.
struct CandidateJson {
  std::vector<std::string> tags;
  core::CapabilitySet::Metadata metadata;
};
void decode_json(const json::Node& n, CandidateJson& out) {
  json::RecordReader r(n, "struct CtxJson", 2);
  out.tags = r.required<std::vector<std::string>>("tags");
  out.metadata = r.required<core::CapabilitySet::Metadata>("metadata");
}

std::optional<core::MetadataKeySet> read_keys(std::string_view text) {
  auto keys = read_document<std::vector<std::string>>(text);
  if (!keys) return std::nullopt;
  return core::MetadataKeySet(keys->begin(), keys->end());
}

// The predicate, tags and metadata of the two evaluation exports, or the
// status that refuses them (-2 before any document is read).
struct Evaluation {
  // Test this before using the other fields. The predicate may already be set when the status is
  // an error, for instance when the predicate was good and the tags were not, so its presence does
  // not prove success.
  int32_t status = kOk;
  std::optional<core::Predicate> predicate;
  std::vector<core::Tag> tags;
  core::CapabilitySet::Metadata metadata;
};

// The three pointers must not be null; both callers refuse null before calling.
Evaluation read_evaluation(const char* predicate_json, const char* tags_json, const char* metadata_json) {
  Evaluation e;
  const std::string_view p = c_text(predicate_json), t = c_text(tags_json), m = c_text(metadata_json);
  // All three texts are checked before the first is parsed, so metadata that is not UTF-8 gives
  // kNotUtf8 even when the predicate is malformed as well.
  if (!is_utf8(p) || !is_utf8(t) || !is_utf8(m)) {
    e.status = kNotUtf8;
    return e;
  }
  e.predicate = read_predicate(p);
  // From here each step runs only if the one before it succeeded, and otherwise passes the
  // emptiness on. With a bad tag, for example, the metadata document is never read, and the single
  // test of metadata below covers a failure in any of the four steps.
  auto texts = e.predicate ? read_document<std::vector<std::string>>(t) : std::nullopt;
  auto tags = texts ? parse_tags(std::move(*texts)) : std::nullopt;
  auto metadata = tags ? read_document<core::CapabilitySet::Metadata>(m) : std::nullopt;
  if (!metadata) {
    e.status = kInvalidArgument;
    return e;
  }
  e.tags = std::move(*tags);
  e.metadata = std::move(*metadata);
  return e;
}

}  // namespace

extern "C" ORV_API int32_t orv_predicate_evaluate(const char* predicate_json, const char* tags_json,
                                                  const char* metadata_json) {
  return ffi_boundary("orv_predicate_evaluate", [&]() -> int32_t {
    if (predicate_json == nullptr || tags_json == nullptr || metadata_json == nullptr) return kNullArgument;
    Evaluation e = read_evaluation(predicate_json, tags_json, metadata_json);
    if (e.status != kOk) return e.status;
    // The answer shares the return value with the status: 1 means the predicate held and 0 that it
    // did not, while refusals are negative. A caller must therefore not read 0 as plain success.
    return e.predicate->evaluate_node(core::PredicateContext{e.tags, e.metadata}) ? 1 : 0;
  });
}

// Unlike orv_predicate_evaluate, this returns only a status, 0 on success whether or not the
// predicate held; the verdict goes to out_matched.
extern "C" ORV_API int32_t orv_predicate_evaluate_with_trace(const char* predicate_json, const char* tags_json,
                                                             const char* metadata_json, int32_t* out_matched,
                                                             char** out_json, size_t* out_len) {
  return ffi_boundary("orv_predicate_evaluate_with_trace", [&]() -> int32_t {
    // out_matched has to be tested here, since write_c_string_out checks only the two pointers it
    // is given.
    if (predicate_json == nullptr || tags_json == nullptr || metadata_json == nullptr || out_matched == nullptr ||
        out_json == nullptr || out_len == nullptr) {
      return kNullArgument;
    }
    Evaluation e = read_evaluation(predicate_json, tags_json, metadata_json);
    if (e.status != kOk) return e.status;
    auto [held, trace] = e.predicate->evaluate_traced(core::PredicateContext{e.tags, e.metadata});
    // The text goes out first because this step can still refuse, when the trace holds a NUL byte.
    // The verdict is stored only after it succeeds, so a failure leaves all three outputs as they
    // were.
    const int32_t status = write_c_string_out(core::trace_to_json(trace), out_json, out_len);
    if (status == kOk) *out_matched = held ? 1 : 0;
    return status;
  });
}

extern "C" ORV_API int32_t orv_predicate_aggregate_debug_report(const char* predicate_json,
                                                                const char* candidates_json, char** out_json,
                                                                size_t* out_len) {
  return ffi_boundary("orv_predicate_aggregate_debug_report", [&]() -> int32_t {
    if (predicate_json == nullptr || candidates_json == nullptr || out_json == nullptr || out_len == nullptr) {
      return kNullArgument;
    }
    const std::string_view p = c_text(predicate_json), c = c_text(candidates_json);
    if (!is_utf8(p) || !is_utf8(c)) return kNotUtf8;
    auto predicate = read_predicate(p);
    if (!predicate) return kInvalidArgument;
    // Each array element is decoded by decode_json above, so one candidate without tags or
    // metadata refuses the whole array.
    auto docs = read_document<std::vector<CandidateJson>>(c);
    if (!docs) return kInvalidArgument;
    // The list is completed before the report starts: a bad tag in the last of many candidates
    // refuses the call instead of giving a report over the others. Tags and metadata are moved out
    // of docs, which must not be used after the loop.
    std::vector<core::PredicateCandidate> candidates;
    candidates.reserve(docs->size());
    for (CandidateJson& d : *docs) {
      auto tags = parse_tags(std::move(d.tags));
      if (!tags) return kInvalidArgument;
      candidates.push_back({std::move(*tags), std::move(d.metadata)});
    }
    return write_c_string_out(core::aggregate_debug_report(*predicate, candidates), out_json, out_len);
  });
}

extern "C" ORV_API int32_t orv_predicate_redact_metadata_keys(const char* report_json, const char* keys_json,
                                                              char** out_json, size_t* out_len) {
  return ffi_boundary("orv_predicate_redact_metadata_keys", [&]() -> int32_t {
    if (report_json == nullptr || keys_json == nullptr || out_json == nullptr || out_len == nullptr) {
      return kNullArgument;
    }
    const std::string_view r = c_text(report_json), k = c_text(keys_json);
    if (!is_utf8(r) || !is_utf8(k)) return kNotUtf8;
    // The report stays a generic JSON value and is not read into a record type, so whether it has
    // the shape of a report is settled only by redact_report, which can refuse it.
    auto report = parse_json_arg(r);
    if (!report) return kInvalidArgument;
    auto keys = read_keys(k);
    if (!keys) return kInvalidArgument;
    auto redacted = core::redact_report(*report, *keys);
    if (!redacted) return kInvalidArgument;
    return write_c_string_out(std::move(*redacted), out_json, out_len);
  });
}

extern "C" ORV_API int32_t orv_predicate_redact_trace_metadata_keys(const char* trace_json, const char* keys_json,
                                                                    char** out_json, size_t* out_len) {
  return ffi_boundary("orv_predicate_redact_trace_metadata_keys", [&]() -> int32_t {
    if (trace_json == nullptr || keys_json == nullptr || out_json == nullptr || out_len == nullptr) {
      return kNullArgument;
    }
    const std::string_view t = c_text(trace_json), k = c_text(keys_json);
    if (!is_utf8(t) || !is_utf8(k)) return kNotUtf8;
    // A trace nests two levels (a node and its children) per level of its
    // predicate, so the traces of the deepest predicates evaluation accepts
    // are deeper than other documents.
    auto trace = parse_json_arg(t, 2 * core::kMaxPredicateDepth);
    if (!trace) return kInvalidArgument;
    auto keys = read_keys(k);
    if (!keys) return kInvalidArgument;
    // Redacting a trace gives no failure to test, unlike redact_report; what can still be refused
    // here is a result with a NUL byte, as kInternal.
    return write_c_string_out(core::redact_trace(*trace, *keys), out_json, out_len);
  });
}

// Hands out two separate allocations, the header's name and its value, each to be released with
// orv_free_string. The host gets both or neither.
extern "C" ORV_API int32_t orv_predicate_to_where_header(const char* predicate_json, char** out_name,
                                                         size_t* out_name_len, char** out_value,
                                                         size_t* out_value_len) {
  return ffi_boundary("orv_predicate_to_where_header", [&]() -> int32_t {
    if (predicate_json == nullptr || out_name == nullptr || out_name_len == nullptr || out_value == nullptr ||
        out_value_len == nullptr) {
      return kNullArgument;
    }
    const std::string_view p = c_text(predicate_json);
    if (!is_utf8(p)) return kNotUtf8;
    auto predicate = read_predicate(p);
    if (!predicate) return kInvalidArgument;
    // A predicate that was read successfully can still have no header value, so this needs its own
    // check, made before the name is allocated.
    auto value = core::where_header_value(*predicate);
    if (!value) return kInvalidArgument;
    if (int32_t s = write_c_string_out(std::string(core::kWhereHeaderName), out_name, out_name_len); s != kOk) {
      return s;
    }
    if (int32_t s = write_c_string_out(std::move(*value), out_value, out_value_len); s != kOk) {
      // The name has already been handed out when the value is refused. A host that sees an error
      // will not expect to own anything, so the name is freed here and its outputs cleared;
      // without that it would leak, or leave a pointer to freed memory. The value's outputs need
      // no clearing, because the refused write did not touch them.
      orv_free_string(*out_name);
      *out_name = nullptr;
      *out_name_len = 0;
      return s;
    }
    return kOk;
  });
}
