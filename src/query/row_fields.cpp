#include "query/row_fields.h"

#include <algorithm>

#include "common/json.h"
#include "common/le.h"

namespace orv::query {

namespace {

using behavior::Predicate;
using behavior::PredicateKind;

std::optional<json::Value> parse_payload(const std::vector<uint8_t>& payload) {
  // "-0" is an integer literal as any other: its text is "0".
  json::ParseOptions options;
  options.negative_zero_is_integer = true;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), options);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// A number's text in the view and in projections: 64-bit integers in
// decimal, everything else in the shortest form that reads back.
void append_number(std::string& out, const json::Value& v) {
  if (auto u = v.as_u64()) {
    out += std::to_string(*u);
  } else if (v.is_signed()) {
    out += std::to_string(*v.as_i64());
  } else {
    json::append_float(out, *v.as_f64());
  }
}

const json::Value* walk(const json::Value& root, std::string_view path) {
  const json::Value* cur = &root;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!cur->is_object()) return nullptr;
    cur = cur->find(seg);
    if (!cur) return nullptr;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

// `name` is the member's full name; the payload object itself has none (a
// member may be named by the empty text, which is still a name).
void flatten(const json::Value& v, const std::string* name, RowView& view) {
  switch (v.kind()) {
    case json::Value::Kind::Object: {
      std::vector<const json::Member*> members;
      for (const auto& m : *v.as_object()) members.push_back(&m);
      // Keys are unique: the parse keeps the last of a repeated key.
      std::sort(members.begin(), members.end(),
                [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      for (const json::Member* m : members) {
        const std::string child = name ? *name + "." + m->key : m->key;
        flatten(m->value, &child, view);
      }
      return;
    }
    case json::Value::Kind::String:
      if (name) view.tags.emplace_back(*name, *v.as_string());
      return;
    case json::Value::Kind::Bool:
      if (name) view.tags.emplace_back(*name, *v.as_bool() ? "true" : "false");
      return;
    case json::Value::Kind::Unsigned:
    case json::Value::Kind::Signed:
    case json::Value::Kind::Float:
      if (name) {
        std::string text;
        append_number(text, v);
        view.tags.emplace_back(*name, std::move(text));
      }
      return;
    default: return;  // null and arrays give nothing
  }
}

void append_le(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

bool evaluate_leaf(const Predicate& p, const RowView& view) {
  if (behavior::is_metadata_leaf(p.kind())) {
    const std::string* v = view.metadata(p.metadata_key());
    if (!v) return false;
    return p.kind() == PredicateKind::MetadataExists || p.value_matches(*v);
  }
  // Every tag of the view is on the duzarirad axis.
  if (p.tag_key().axis != behavior::TagAxis::Duzarirad) return false;
  for (const auto& [key, value] : view.tags) {
    if (key != p.tag_key().key) continue;
    if (p.kind() == PredicateKind::Exists || p.value_matches(value)) return true;
  }
  return false;
}

}  // namespace

const std::string* RowView::metadata(std::string_view key) const {
  for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

RowView synthetic_row_view(const ResultRow& row) {
  RowView view;
  view.tags.reserve(8);
  view.tags.emplace_back("origin", hex16(row.origin));
  view.tags.emplace_back("seq", std::to_string(row.seq));
  if (auto v = parse_payload(row.payload); v && v->is_object()) flatten(*v, nullptr, view);
  return view;
}

std::optional<std::string> project_field_string(const ResultRow& row, std::string_view path) {
  if (path == "seq") return std::to_string(row.seq);
  if (path == "origin") return hex16(row.origin);
  auto root = parse_payload(row.payload);
  if (!root) return std::nullopt;
  const json::Value* v = walk(*root, path);
  if (!v) return std::nullopt;
  if (v->is_number()) {
    std::string out;
    append_number(out, *v);
    return out;
  }
  return json::to_string(*v, {.style = json::Style::Compact, .sorted_keys = true});
}

std::optional<double> extract_numeric(const ResultRow& row, std::string_view path) {
  if (path == "origin") return static_cast<double>(row.origin);
  if (path == "seq") return static_cast<double>(row.seq);
  auto root = parse_payload(row.payload);
  if (!root) return std::nullopt;
  const json::Value* v = walk(*root, path);
  if (!v) return std::nullopt;
  if (v->is_number()) return v->as_f64();
  if (v->is_bool()) return *v->as_bool() ? 1.0 : 0.0;
  return std::nullopt;
}

std::optional<std::string> join_key_bytes(const ResultRow& row, const JoinKeyMode& mode) {
  JoinKeyMode::Kind kind = mode.kind;
  if (kind == JoinKeyMode::Kind::Field) {
    if (mode.path == "origin") {
      kind = JoinKeyMode::Kind::Origin;
    } else if (mode.path == "seq") {
      kind = JoinKeyMode::Kind::Seq;
    } else if (mode.path == "origin,seq") {
      kind = JoinKeyMode::Kind::OriginSeq;
    } else {
      return project_field_string(row, mode.path);
    }
  }
  std::string key;
  if (kind != JoinKeyMode::Kind::Seq) append_le(key, row.origin);
  if (kind != JoinKeyMode::Kind::Origin) append_le(key, row.seq);
  return key;
}

bool evaluate_on_view(const Predicate& p, const RowView& view) {
  switch (p.kind()) {
    case PredicateKind::Not: return !evaluate_on_view(*p.children()[0], view);
    case PredicateKind::And:
      // Predicates are at most kMaxPredicateDepth deep once rebuilt, so
      // recursion here is bounded.
      return std::all_of(p.children().begin(), p.children().end(),
                         [&](const behavior::PredicatePtr& c) { return evaluate_on_view(*c, view); });
    case PredicateKind::Or:
      return std::any_of(p.children().begin(), p.children().end(),
                         [&](const behavior::PredicatePtr& c) { return evaluate_on_view(*c, view); });
    default: return evaluate_leaf(p, view);
  }
}

QueryResult<Rows> rebuild_filter(Rows rows, const behavior::PredicateWire& wire) {
  auto predicate = Predicate::from_wire(wire);
  if (!predicate) return fail(MeshError::planner("Filter predicate rebuild failed: " + predicate.error().to_string()));
  Rows kept;
  for (auto& row : rows) {
    if (evaluate_on_view(*predicate, synthetic_row_view(row))) kept.push_back(std::move(row));
  }
  return kept;
}

}  // namespace orv::query
