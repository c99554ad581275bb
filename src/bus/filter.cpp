/*
 * Reads a parsed filter document into an immutable tree, compiles that tree into a second one made
 * for testing, and evaluates payloads against the compiled tree. Reading settles which form an
 * object has; compiling folds the two equality forms into one kind and splits the paths once, so
 * evaluation does no text parsing of the filter. Evaluation recurses through the compiled nodes,
 * handing the same payload root to the children, since paths start at the root. Nodes sit behind
 * shared_ptr to const, so copies of a filter share one tree. A bad filter comes back as an error,
 * an unreadable payload as a plain false.
 */
#include "bus/filter.h"

#include <optional>
#include <vector>

#include "common/json.h"

namespace orv::bus {

// The form decides which members carry meaning: list forms and Not fill only children, the
// equality forms only path and value.
struct Filter::Node {
  Form form;
  std::vector<std::shared_ptr<const Node>> children;  // And, Or; Not has one
  std::string path;                                   // EqWrapped, Eq
  json::Value value;
};

struct CompiledFilter::Node {
  enum class Kind : uint8_t { And, Or, Not, Eq } kind;
  std::vector<std::shared_ptr<const Node>> children;
  struct Segment {
    std::string key;
    // Set only when the key also reads as a number. Both are kept because the payload decides
    // which applies: segment "0" finds "x" in {"0":"x"} by name and in ["x"] by position.
    std::optional<size_t> index;
  };
  // Empty means the whole payload is compared with expected.
  std::vector<Segment> path;
  json::Value expected;
};

namespace {

using FilterNode = Filter::Node;
using NodePtr = std::shared_ptr<const FilterNode>;

// Reads documents as an untagged enum: each form is tried in order on the
// same object, and a form fits only when each member it names appears once.
// Documents come with every member kept (DuplicateKeys::KeepAll), so a
// repeated name is seen. Every sub-document belongs to one member of one
// object, so each is read at most once and reading stays linear in the
// document size.
class Reader {
 public:
  std::optional<NodePtr> read(const json::Value& v) { return read_uncached(v); }

 private:
  // One child that does not read rejects the whole list, which sends the caller on to its next
  // form. An empty array is accepted and gives a node without children.
  std::optional<NodePtr> read_list(Filter::Form form, const json::Value& list) {
    const auto* items = list.as_array();
    if (!items) return std::nullopt;
    auto node = std::make_shared<FilterNode>();
    node->form = form;
    node->children.reserve(items->size());
    for (const auto& item : *items) {
      auto child = read(item);
      if (!child) return std::nullopt;
      node->children.push_back(std::move(*child));
    }
    return node;
  }

  static std::optional<NodePtr> read_eq(Filter::Form form, const json::Value& obj) {
    if (!obj.is_object()) return std::nullopt;
    const auto* path = obj.find_unique("path");
    const auto* value = obj.find_unique("value");
    if (!path || !path->is_string() || !value) return std::nullopt;
    auto node = std::make_shared<FilterNode>();
    node->form = form;
    node->path = *path->as_string();
    // Payloads are read keeping a repeated name's last value; so is the
    // value they are compared with.
    node->value = json::with_last_duplicates(*value);
    return node;
  }

  std::optional<NodePtr> read_uncached(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    // A member that is present but does not read is no final failure: {"$and": 1, "$or": []} falls
    // through here and is read as Or.
    if (const auto* list = v.find_unique("$and")) {
      if (auto n = read_list(Filter::Form::And, *list)) return n;
    }
    if (const auto* list = v.find_unique("$or")) {
      if (auto n = read_list(Filter::Form::Or, *list)) return n;
    }
    if (const auto* inner = v.find_unique("$not")) {
      if (auto child = read(*inner)) {
        auto node = std::make_shared<FilterNode>();
        node->form = Filter::Form::Not;
        node->children.push_back(std::move(*child));
        return node;
      }
    }
    if (const auto* eq = v.find_unique("$eq")) {
      if (auto n = read_eq(Filter::Form::EqWrapped, *eq)) return n;
    }
    // Tried last and on the object itself, so "path" and "value" standing beside a fitting "$eq"
    // are ignored.
    return read_eq(Filter::Form::Eq, v);
  }
};

// Digits after at most one '+', leading zeros allowed, fitting size_t.
std::optional<size_t> parse_index(std::string_view s) {
  // Only one sign is removed: "+1" gives 1, while "++1" fails at its second sign and a lone "+" is
  // refused as empty.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const size_t d = static_cast<size_t>(c - '0');
    // Tests before multiplying, so v never wraps. With a 64-bit size_t, v = 1844674407370955161
    // may still take the digit 5, which gives SIZE_MAX, but not 6.
    if (v > (SIZE_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::shared_ptr<const CompiledFilter::Node> compile_node(const FilterNode& f) {
  using K = CompiledFilter::Node::Kind;
  auto out = std::make_shared<CompiledFilter::Node>();
  switch (f.form) {
    case Filter::Form::And:
    case Filter::Form::Or:
    case Filter::Form::Not:
      out->kind = f.form == Filter::Form::And ? K::And : f.form == Filter::Form::Or ? K::Or : K::Not;
      out->children.reserve(f.children.size());
      for (const auto& c : f.children) out->children.push_back(compile_node(*c));
      break;
    case Filter::Form::EqWrapped:
    case Filter::Form::Eq: {
      out->kind = K::Eq;
      out->expected = f.value;
      // Splitting an empty string would give one segment with an empty key, which looks up a
      // member named "" instead of taking the root.
      if (!f.path.empty()) {
        std::string_view rest = f.path;
        for (;;) {
          auto dot = rest.find('.');
          std::string_view seg = rest.substr(0, dot);
          // Pushed before the end test, so text after the last dot counts even when empty: "a."
          // gives "a" and "", and "a..b" gives "a", "" and "b".
          out->path.push_back({std::string(seg), parse_index(seg)});
          if (dot == std::string_view::npos) break;
          rest.remove_prefix(dot + 1);
        }
      }
      break;
    }
  }
  return out;
}

bool evaluate_node(const CompiledFilter::Node& n, const json::Value& root) {
  using K = CompiledFilter::Node::Kind;
  switch (n.kind) {
    case K::Not: return !evaluate_node(*n.children.front(), root);
    case K::And:
      // Without this line the loop would run zero times and an empty And would be true.
      if (n.children.empty()) return false;
      for (const auto& c : n.children)
        if (!evaluate_node(*c, root)) return false;
      return true;
    case K::Or:
      for (const auto& c : n.children)
        if (evaluate_node(*c, root)) return true;
      return false;
    case K::Eq: {
      const json::Value* cur = &root;
      for (const auto& seg : n.path) {
        if (const auto* obj = cur->as_object()) {
          // A repeated name keeps its last value.
          const json::Value* found = nullptr;
          for (const auto& m : *obj)
            if (m.key == seg.key) found = &m.value;
          if (!found) return false;
          cur = found;
        } else if (const auto* arr = cur->as_array()) {
          // A segment that is no number, or one past the end, is a non-match and not an error.
          if (!seg.index || *seg.index >= arr->size()) return false;
          cur = &(*arr)[*seg.index];
        } else {
          return false;
        }
      }
      // A null that is present gets this far and can equal an expected null; an absent member has
      // already returned false.
      return *cur == n.expected;
    }
  }
  return false;
}

}  // namespace

Result<Filter, std::string> Filter::from_json(const json::Value& doc) {
  Reader reader;
  auto root = reader.read(doc);
  if (!root) return fail(std::string(kFilterNoVariant));
  return Filter(std::move(*root));
}

Result<Filter, std::string> Filter::parse(std::string_view text) {
  json::ParseOptions keep_all;
  // With repeats collapsed by the parser, find_unique could not tell a repeated "path" from a
  // single one.
  keep_all.duplicates = json::DuplicateKeys::KeepAll;
  auto doc = json::parse(text, keep_all);
  if (!doc) return fail(doc.error().to_string());
  return from_json(*doc);
}

Filter::Form Filter::form() const noexcept { return root_->form; }

CompiledFilter Filter::compile() const { return CompiledFilter(compile_node(*root_)); }

bool CompiledFilter::evaluate(const json::Value& payload) const { return evaluate_node(*root_, payload); }

bool CompiledFilter::matches_payload(std::span<const uint8_t> payload) const {
  auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  // Returns before evaluation, so even a "$not" filter does not match an unreadable payload.
  if (!doc) return false;
  return evaluate(*doc);
}

}  // namespace orv::bus
