/*
 * Turns JSON text from C callers into the filters, inputs and options of the database models, in
 * two steps. The text is first read into a plain record by the decode_json overload for that
 * record, and the record is then converted, where words such as a status or an order are checked.
 * A refusal at either step comes out as an empty optional without a reason. Nothing is kept
 * between calls.
 */
#include "capi/db_document.h"

#include "common/json_record.h"

namespace orv::capi {
namespace {

// Holds the members as they were written. The status and the order are still free text here and
// are judged in read_tasks_filter.
struct TasksFilterDoc {
  std::optional<std::string> status, title_contains;
  std::optional<uint64_t> created_after_ns, created_before_ns, updated_after_ns, updated_before_ns;
  std::optional<std::string> order_by;
  std::optional<uint32_t> limit;
};

struct MemoriesFilterDoc {
  std::optional<std::string> source, content_contains, tag;
  std::optional<std::vector<std::string>> any_tag, all_tags;
  std::optional<bool> pinned;
  std::optional<uint64_t> created_after_ns, created_before_ns, updated_after_ns, updated_before_ns;
  std::optional<std::string> order_by;
  std::optional<uint32_t> limit;
};

// Wrapping the options in a type of this file gives them a decode_json overload of their own
// beside the others.
struct OrvDbConfigDoc {
  db::OrvDbOptions options;
};

void decode_json(const json::Node& n, TasksFilterDoc& out) {
  // The count passed here equals the number of reads below, and the reads follow the order of the
  // array form: order_by is the seventh element, for instance. A new member changes both.
  json::RecordReader r(n, "struct TasksFilterJson", 8);
  out.status = r.optional<std::string>("status");
  out.title_contains = r.optional<std::string>("title_contains");
  out.created_after_ns = r.optional<uint64_t>("created_after_ns");
  out.created_before_ns = r.optional<uint64_t>("created_before_ns");
  out.updated_after_ns = r.optional<uint64_t>("updated_after_ns");
  out.updated_before_ns = r.optional<uint64_t>("updated_before_ns");
  out.order_by = r.optional<std::string>("order_by");
  out.limit = r.optional<uint32_t>("limit");
  r.deny_repeated_unknown();
}

void decode_json(const json::Node& n, MemoriesFilterDoc& out) {
  // Twelve members, again read in array order, so moving a line would change what an array
  // document means.
  json::RecordReader r(n, "struct MemoriesFilterJson", 12);
  out.source = r.optional<std::string>("source");
  out.content_contains = r.optional<std::string>("content_contains");
  out.tag = r.optional<std::string>("tag");
  out.any_tag = r.optional<std::vector<std::string>>("any_tag");
  out.all_tags = r.optional<std::vector<std::string>>("all_tags");
  out.pinned = r.optional<bool>("pinned");
  out.created_after_ns = r.optional<uint64_t>("created_after_ns");
  out.created_before_ns = r.optional<uint64_t>("created_before_ns");
  out.updated_after_ns = r.optional<uint64_t>("updated_after_ns");
  out.updated_before_ns = r.optional<uint64_t>("updated_before_ns");
  out.order_by = r.optional<std::string>("order_by");
  out.limit = r.optional<uint32_t>("limit");
  r.deny_repeated_unknown();
}

}  // namespace

// This overload and the next stand outside the unnamed namespace because their records do: lookup
// by argument type searches the record's own namespace and does not enter an unnamed one inside
// it.
void decode_json(const json::Node& n, MemoryStoreDoc& out) {
  json::RecordReader r(n, "struct MemoryStoreInput", 5);
  out.id = r.required<uint64_t>("id");
  out.content = r.required<std::string>("content");
  out.tags = r.required<std::vector<std::string>>("tags");
  out.source = r.required<std::string>("source");
  out.now_ns = r.required<uint64_t>("now_ns");
  r.deny_repeated_unknown();
}

void decode_json(const json::Node& n, MemoryRetagDoc& out) {
  json::RecordReader r(n, "struct MemoryRetagInput", 3);
  out.id = r.required<uint64_t>("id");
  out.tags = r.required<std::vector<std::string>>("tags");
  out.now_ns = r.required<uint64_t>("now_ns");
  r.deny_repeated_unknown();
}

namespace {

void decode_json(const json::Node& n, OrvDbConfigDoc& out) {
  json::RecordReader r(n, "struct OrvDbOpenConfigJson", 4);
  // Only the origin must be given; the three switches below fall back to their default when
  // absent.
  out.options.origin_hash = r.required<uint64_t>("origin_hash");
  out.options.persistent = r.or_default<bool>("persistent");
  out.options.with_tasks = r.or_default<bool>("with_tasks");
  out.options.with_memories = r.or_default<bool>("with_memories");
  r.deny_repeated_unknown();
}

template <class T>
std::optional<T> read_doc(std::string_view text) {
  // The reader's error is dropped here, so callers can tell that a document was refused but not
  // why.
  auto doc = json::read<T>(text, 128);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The order word, or a refusal; absent stays absent.
bool read_order(const std::optional<std::string>& word, std::optional<db::ListOrder>& out) {
  // No word is a success that leaves the order unset; a word that is not known is a failure. The
  // return value is what separates the two, since the order is empty in both.
  if (!word) return true;
  out = db::parse_order(*word);
  return out.has_value();
}

// The members both filters have: the four times, the order and the limit.
template <class Doc, class Filter>
bool copy_common(const Doc& doc, Filter& f) {
  f.created_after_ns = doc.created_after_ns;
  f.created_before_ns = doc.created_before_ns;
  f.updated_after_ns = doc.updated_after_ns;
  f.updated_before_ns = doc.updated_before_ns;
  // Assigned only when given, so the filter's own starting limit stands otherwise.
  if (doc.limit) f.limit = *doc.limit;
  return read_order(doc.order_by, f.order_by);
}

}  // namespace

std::optional<db::TasksFilter> read_tasks_filter(std::string_view text) {
  auto doc = read_doc<TasksFilterDoc>(text);
  if (!doc) return std::nullopt;
  db::TasksFilter f;
  if (doc->status) {
    f.status = db::parse_task_status(*doc->status);
    // Without this check an unknown word would leave the status empty, which is the same as not
    // filtering by status.
    if (!f.status) return std::nullopt;
  }
  if (doc->title_contains) f.title_contains.emplace(*doc->title_contains);
  if (!copy_common(*doc, f)) return std::nullopt;
  return f;
}

std::optional<db::MemoriesFilter> read_memories_filter(std::string_view text) {
  auto doc = read_doc<MemoriesFilterDoc>(text);
  if (!doc) return std::nullopt;
  db::MemoriesFilter f;
  // The strings and lists are moved out of the record. copy_common still reads the record
  // afterwards, but only its times, order and limit, which have not been moved.
  f.source = std::move(doc->source);
  if (doc->content_contains) f.content_contains.emplace(*doc->content_contains);
  f.tag = std::move(doc->tag);
  f.any_tag = std::move(doc->any_tag);
  f.all_tags = std::move(doc->all_tags);
  f.pinned = doc->pinned;
  if (!copy_common(*doc, f)) return std::nullopt;
  return f;
}

std::optional<MemoryStoreDoc> read_memory_store(std::string_view text) { return read_doc<MemoryStoreDoc>(text); }
std::optional<MemoryRetagDoc> read_memory_retag(std::string_view text) { return read_doc<MemoryRetagDoc>(text); }

std::optional<db::OrvDbOptions> read_orvdb_config(std::string_view text) {
  auto doc = read_doc<OrvDbConfigDoc>(text);
  if (!doc) return std::nullopt;
  return doc->options;
}

}  // namespace orv::capi
