#include "capi/poll_request.h"

#include <unordered_set>

#include "capi/args.h"
#include "bus/filter.h"

namespace orv::capi {
namespace {

using json::Value;

std::optional<Value> eq_object(const Value& path, const Value& value) {
  if (!path.is_string()) return std::nullopt;
  json::Object o;
  o.push_back({"path", path, {}});
  o.push_back({"value", value, {}});
  return Value(std::move(o));
}

// An equality condition: {"path": P, "value": V} or [P, V].
std::optional<Value> condition(const Value& v) {
  if (v.is_object()) {
    const Value* path = v.find_unique("path");
    const Value* value = v.find_unique("value");
    if (path == nullptr || value == nullptr) return std::nullopt;
    return eq_object(*path, *value);
  }
  if (const json::Array* a = v.as_array(); a != nullptr && a->size() == 2) return eq_object((*a)[0], (*a)[1]);
  return std::nullopt;
}

std::optional<Value> wrap(const char* key, Value inner) {
  json::Object o;
  o.push_back({key, std::move(inner), {}});
  return Value(std::move(o));
}

// The forms are tried one after another, and a one-element array tries its
// element in several ways: as a list of filters, as a filter, as a
// condition. Read afresh each time, such arrays nested n deep would cost
// Fibonacci(n) reads and a short request could hang the poll. A node is read
// again only after a way of reading it failed (the first way that works is
// taken), so remembering the failures for one request keeps reading linear.
class FilterReader {
 public:
  std::optional<Value> filter(const Value& doc) {
    if (failed_filters_.contains(&doc)) return std::nullopt;
    std::optional<Value> f = read_filter(doc);
    if (!f) failed_filters_.insert(&doc);
    return f;
  }

 private:
  std::optional<Value> list(const Value& doc) {
    if (failed_lists_.contains(&doc)) return std::nullopt;
    std::optional<Value> l = read_list(doc);
    if (!l) failed_lists_.insert(&doc);
    return l;
  }

  std::optional<Value> read_list(const Value& doc) {
    const json::Array* items = doc.as_array();
    if (items == nullptr) return std::nullopt;
    json::Array out;
    out.reserve(items->size());
    for (const Value& item : *items) {
      auto f = filter(item);
      if (!f) return std::nullopt;
      out.push_back(std::move(*f));
    }
    return Value(std::move(out));
  }

  std::optional<Value> read_filter(const Value& doc) {
    if (doc.is_object()) {
      for (const char* key : {"$and", "$or"}) {
        if (const Value* l = doc.find_unique(key)) {
          if (auto read = list(*l)) return wrap(key, std::move(*read));
        }
      }
      if (const Value* inner = doc.find_unique("$not")) {
        if (auto f = filter(*inner)) return wrap("$not", std::move(*f));
      }
      if (const Value* c = doc.find_unique("$eq")) {
        if (auto cond = condition(*c)) return wrap("$eq", std::move(*cond));
      }
      return condition(doc);
    }
    const json::Array* a = doc.as_array();
    if (a == nullptr) return std::nullopt;
    if (a->size() == 1) {
      const Value& only = (*a)[0];
      // "$and" and "$or" read the same shape, so "$and" always takes it.
      if (auto l = list(only)) return wrap("$and", std::move(*l));
      if (auto f = filter(only)) return wrap("$not", std::move(*f));
      if (auto cond = condition(only)) return wrap("$eq", std::move(*cond));
      return std::nullopt;
    }
    if (a->size() == 2) return eq_object((*a)[0], (*a)[1]);
    return std::nullopt;
  }

  std::unordered_set<const Value*> failed_filters_;
  std::unordered_set<const Value*> failed_lists_;
};

}  // namespace

std::optional<Value> canonical_filter(const Value& doc) { return FilterReader().filter(doc); }

Result<bus::PollRequest, std::string> read_poll_request(std::string_view text) {
  auto parsed = parse_json_arg(text);
  if (!parsed) return fail(parsed.error().to_string());
  const json::Object* members = parsed->as_object();
  if (members == nullptr) return fail(std::string("poll request must be a JSON object"));
  for (const json::Member& m : *members) {
    if (m.key != "limit" && m.key != "cursor" && m.key != "filter" && m.key != "ordering" && m.key != "shards") {
      return fail("unknown poll request key \"" + m.key + "\"");
    }
  }
  auto present = [&](const char* key) -> const Value* {
    const Value* v = parsed->find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  };

  bus::PollRequest req;
  if (const Value* v = present("limit")) {
    auto n = v->as_u64();
    if (!n) return fail(std::string("limit must be an unsigned integer"));
    req.limit = *n;
  }
  if (const Value* v = present("cursor")) {
    if (!v->is_string()) return fail(std::string("cursor must be a string"));
    req.cursor = *v->as_string();
  }
  if (const Value* v = present("ordering")) {
    if (!v->is_string()) return fail(std::string("ordering must be a string"));
    auto o = bus::parse_poll_ordering(*v->as_string());
    if (!o) return fail(o.error());
    req.ordering = *o;
  }
  if (const Value* v = present("filter")) {
    // Read again keeping every member: a form whose member repeats fits no
    // form, and the request's own reading kept only the last.
    json::ParseOptions keep_all;
    keep_all.duplicates = json::DuplicateKeys::KeepAll;
    keep_all.max_depth = kMaxJsonDepth;
    auto doc = json::parse(json::source_of(text, *v), keep_all);
    if (!doc) return fail(doc.error().to_string());
    auto canonical = canonical_filter(*doc);
    if (!canonical) return fail(std::string(bus::kFilterNoVariant));
    auto f = bus::Filter::from_json(*canonical);
    if (!f) return fail(f.error());
    req.filter = std::move(*f);
  }
  if (const Value* v = present("shards")) {
    const json::Array* ids = v->as_array();
    if (ids == nullptr) return fail(std::string("shards must be an array of shard ids"));
    std::vector<uint16_t> shards;
    shards.reserve(ids->size());
    for (const Value& id : *ids) {
      auto n = id.as_u64();
      if (!n || *n > UINT16_MAX) return fail(std::string("shard ids must be integers from 0 to 65535"));
      shards.push_back(static_cast<uint16_t>(*n));
    }
    req.shards = std::move(shards);
  }
  return req;
}

}  // namespace orv::capi
