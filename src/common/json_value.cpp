/*
 * Reads, edits and compares JSON values held in the variant v_. The typed accessors give nullopt
 * for kinds they do not cover, and lookups return pointers into the object, not copies. An object
 * is a list of members scanned in order that may hold a key twice, so the lookups differ in how
 * they treat duplicates. Comparison recurses through operator== and objects_equal and ignores
 * source spans.
 */
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "common/json.h"

namespace orv::json {

std::optional<bool> Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

// Strict: a Signed value gives nullopt even when it is not negative.
std::optional<uint64_t> Value::as_u64() const {
  if (auto* u = std::get_if<uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<int64_t> Value::as_i64() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* u = std::get_if<uint64_t>(&v_)) {
    // The bound is checked before the cast: 9223372036854775807 converts, 9223372036854775808
    // gives nullopt instead of turning negative.
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

// Takes any number kind, but integers beyond 2^53 may round to the nearest double.
std::optional<double> Value::as_f64() const {
  switch (kind()) {
    case Kind::Unsigned: return static_cast<double>(std::get<uint64_t>(v_));
    case Kind::Signed: return static_cast<double>(std::get<int64_t>(v_));
    case Kind::Float: return std::get<double>(v_);
    default: return std::nullopt;
  }
}

// The first member with the key wins. Null means either no such key or not an object.
const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  for (const Member& m : *o) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const Value* Value::find_unique(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  const Value* found = nullptr;
  for (const Member& m : *o) {
    if (m.key != key) continue;
    // A second match makes the key ambiguous, so the caller gets the same null as for a missing
    // key.
    if (found) return nullptr;
    found = &m.value;
  }
  return found;
}

// Rebuilds the tree with one member per key: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}. The key
// keeps its first position and key_span and takes the last value.
Value with_last_duplicates(const Value& v) {
  if (const Array* a = v.as_array()) {
    Array out;
    out.reserve(a->size());
    for (const Value& item : *a) out.push_back(with_last_duplicates(item));
    Value copy(std::move(out));
    copy.set_span(v.span());
    return copy;
  }
  const Object* o = v.as_object();
  if (!o) return v;
  Object out;
  out.reserve(o->size());
  std::unordered_map<std::string_view, std::size_t> at;  // views into *o
  for (const Member& m : *o) {
    // emplace leaves an existing entry alone, so `it` then gives the index in `out` of the key's
    // first occurrence.
    auto [it, fresh] = at.emplace(m.key, out.size());
    if (fresh) {
      out.push_back(Member{m.key, with_last_duplicates(m.value), m.key_span});
    } else {
      out[it->second].value = with_last_duplicates(m.value);
    }
  }
  Value copy(std::move(out));
  copy.set_span(v.span());
  return copy;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

Value& Value::set(std::string key, Value v) {
  // A null value becomes an object on its first set, so callers can build one from an empty Value.
  if (is_null()) v_ = Object{};
  Object* o = as_object();
  if (!o) bug("json::Value::set on a value that is not an object");
  for (Member& m : *o) {
    if (m.key == key) {
      m.value = std::move(v);
      return m.value;
    }
  }
  // A member added by code has no place in a source text, hence the empty Span. Adding another
  // member later may move this one and invalidate the returned reference.
  o->push_back(Member{std::move(key), std::move(v), Span{}});
  return o->back().value;
}

namespace {

bool objects_equal(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  // Member order does not count. Small objects use a nested scan, at most 256 key comparisons, and
  // need no allocation; larger ones sort pointers to their members and compare pairwise.
  if (a.size() <= 16) {
    for (const Member& m : a) {
      const Member* hit = nullptr;
      for (const Member& n : b) {
        if (n.key == m.key) {
          hit = &n;
          break;
        }
      }
      if (!hit || !(hit->value == m.value)) return false;
    }
    return true;
  }
  auto sorted = [](const Object& o) {
    std::vector<const Member*> v;
    v.reserve(o.size());
    for (const Member& m : o) v.push_back(&m);
    std::stable_sort(v.begin(), v.end(), [](const Member* x, const Member* y) { return x->key < y->key; });
    return v;
  };
  auto sa = sorted(a), sb = sorted(b);
  for (std::size_t k = 0; k < sa.size(); ++k) {
    if (sa[k]->key != sb[k]->key || !(sa[k]->value == sb[k]->value)) return false;
  }
  return true;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  // Kinds must match before values do: Unsigned 1 and Float 1.0 are not equal.
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return std::get<bool>(a.v_) == std::get<bool>(b.v_);
    case Value::Kind::Unsigned: return std::get<uint64_t>(a.v_) == std::get<uint64_t>(b.v_);
    case Value::Kind::Signed: return std::get<int64_t>(a.v_) == std::get<int64_t>(b.v_);
    case Value::Kind::Float: return std::get<double>(a.v_) == std::get<double>(b.v_);
    case Value::Kind::String: return std::get<std::string>(a.v_) == std::get<std::string>(b.v_);
    case Value::Kind::Array: {
      const Array& x = std::get<Array>(a.v_);
      const Array& y = std::get<Array>(b.v_);
      if (x.size() != y.size()) return false;
      for (std::size_t k = 0; k < x.size(); ++k) {
        if (!(x[k] == y[k])) return false;
      }
      return true;
    }
    case Value::Kind::Object: return objects_equal(std::get<Object>(a.v_), std::get<Object>(b.v_));
  }
  return false;
}

std::string_view source_of(std::string_view source, const Value& v) {
  Span s = v.span();
  // These checks keep substr in range; an unknown, empty or out-of-range span gives an empty view.
  if (!s.known() || s.end > source.size() || s.begin >= s.end) return {};
  return source.substr(s.begin, s.end - s.begin);
}

std::string Error::to_string() const {
  if (line == 0) return message;
  std::string out = message;
  out.append(" at line ").append(std::to_string(line)).append(" column ").append(std::to_string(column));
  return out;
}

}  // namespace orv::json
