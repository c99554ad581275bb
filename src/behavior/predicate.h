// Predicates: boolean conditions over a candidate's tags and metadata.
//
// In memory a predicate is a tree of immutable nodes whose children are
// shared pointers, so a node that several parents name is held once. Outside
// memory it travels flat (PredicateWire): a list of nodes where composites
// name their children by index and children come before their parents.
//
// Flat forms come from outside (C documents, request headers, query plans),
// so rebuilding bounds what a small document may cost: at most
// kMaxPredicateNodes listed nodes, a tree at most kMaxPredicateDepth deep,
// and at most kMaxPredicateTreeSize nodes once shared nodes are counted once
// per reference (the work an evaluation may do). Rebuilding, flattening and
// evaluation use explicit stacks, never recursion on the input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "behavior/capability_set.h"
#include "behavior/tag.h"
#include "common/codec.h"
#include "common/json.h"

namespace orv::json {
class Node;
}

namespace orv::behavior {

// In declaration order: the order of the compact encoding's names and of
// the tables below.
enum class PredicateKind : uint8_t {
  Exists,
  Equals,
  NumericAtLeast,
  NumericAtMost,
  NumericInRange,
  SemverAtLeast,
  SemverAtMost,
  SemverCompatible,
  StringPrefix,
  StringMatches,
  MetadataExists,
  MetadataEquals,
  MetadataMatches,
  MetadataNumericAtLeast,
  And,
  Or,
  Not,
};
inline constexpr std::size_t kPredicateKindCount = 17;

// Names in the flat form ("exists", ..., "not").
extern const std::string_view kPredicateKindNames[kPredicateKindCount];
// Variant names in debug texts ("Exists", ..., "Not").
extern const std::string_view kPredicateVariantNames[kPredicateKindCount];

inline constexpr uint32_t kMaxPredicateNodes = 65536;
inline constexpr uint32_t kMaxPredicateDepth = 128;
inline constexpr uint64_t kMaxPredicateTreeSize = 65536;

inline bool is_tag_leaf(PredicateKind k) { return k <= PredicateKind::StringMatches; }
inline bool is_metadata_leaf(PredicateKind k) {
  return k >= PredicateKind::MetadataExists && k <= PredicateKind::MetadataNumericAtLeast;
}
inline bool is_composite(PredicateKind k) { return k >= PredicateKind::And; }

class Predicate;
using PredicatePtr = std::shared_ptr<const Predicate>;

// What a predicate is evaluated against; borrowed for one call.
struct PredicateContext {
  std::span<const Tag> tags;
  const CapabilitySet::Metadata& metadata;
};

struct PredicateTraceNode {
  std::string label;
  bool result = false;
  std::vector<PredicateTraceNode> children;  // in the order evaluated
};

struct PredicateWire;
struct PredicateWireError;

class Predicate {
 public:
  Predicate(const Predicate&) = default;
  Predicate(Predicate&&) noexcept = default;
  Predicate& operator=(const Predicate&) = default;
  Predicate& operator=(Predicate&&) noexcept = default;
  // Takes apart the children it alone holds one level at a time: a tree the
  // Python factories nest far deeper than the stack would overrun it if
  // freed by recursion.
  ~Predicate();

  static Predicate exists(TagKey key);
  static Predicate equals(TagKey key, std::string value);
  static Predicate numeric_at_least(TagKey key, double threshold);
  static Predicate numeric_at_most(TagKey key, double threshold);
  static Predicate numeric_in_range(TagKey key, double min, double max);
  static Predicate semver_at_least(TagKey key, std::string version);
  static Predicate semver_at_most(TagKey key, std::string version);
  static Predicate semver_compatible(TagKey key, std::string version);
  static Predicate string_prefix(TagKey key, std::string prefix);
  static Predicate string_matches(TagKey key, std::string pattern);
  static Predicate metadata_exists(std::string key);
  static Predicate metadata_equals(std::string key, std::string value);
  static Predicate metadata_matches(std::string key, std::string pattern);
  static Predicate metadata_numeric_at_least(std::string key, double threshold);
  static Predicate all_of(std::vector<Predicate> children);
  static Predicate any_of(std::vector<Predicate> children);
  static Predicate negate(Predicate child);
  // And, Or (any number of children) or Not (exactly one), sharing them.
  static Predicate composite(PredicateKind kind, std::vector<PredicatePtr> children);

  // Rebuilds the tree a flat form describes (see the top of the file).
  static Result<Predicate, PredicateWireError> from_wire(PredicateWire wire);
  // The post-order flat form: one node per tree node (shared nodes once per
  // reference), root last.
  PredicateWire to_wire() const;

  PredicateKind kind() const noexcept { return kind_; }
  const TagKey& tag_key() const noexcept { return tag_key_; }
  const std::string& metadata_key() const noexcept { return key_; }
  // The value, version, prefix or pattern of a leaf.
  const std::string& text() const noexcept { return text_; }
  double threshold() const noexcept { return a_; }
  double min() const noexcept { return a_; }
  double max() const noexcept { return b_; }
  const std::vector<PredicatePtr>& children() const noexcept { return children_; }

  // Orders And/Or children cheaper-first; composites sum their children.
  uint32_t cost() const noexcept { return cost_; }
  uint32_t depth() const noexcept { return depth_; }
  // Nodes counted once per reference, saturating.
  uint64_t tree_size() const noexcept { return tree_size_; }
  // And/Or: child positions by (cost, position).
  std::span<const uint32_t> cheaper_first_order() const noexcept { return order_; }

  // A leaf's test; a composite here is a bug.
  bool evaluate_leaf(const PredicateContext& ctx) const;
  // A value leaf's test of one value text, for callers that keep their own
  // tag views (false for Exists, MetadataExists and composites).
  bool value_matches(std::string_view value) const;
  // Children in written order.
  bool evaluate_node(const PredicateContext& ctx) const;
  // Children cheaper-first, leading Nots stripped and applied at the end.
  bool evaluate_cheaper_first(const PredicateContext& ctx) const;
  // The children of an And (is_or false) or Or, cheaper-first.
  static bool evaluate_unplanned(std::span<const PredicatePtr> children, const PredicateContext& ctx, bool is_or);
  // Cheaper-first, recording each evaluated clause with its label.
  std::pair<bool, PredicateTraceNode> evaluate_traced(const PredicateContext& ctx) const;

  // The clause label of this node ("Exists(hardware.gpu)", "And(2 clauses)").
  std::string label() const;
  // The debug text: NumericAtLeast { key: TagKey { axis: Hardware, key: "k" }, threshold: 24.0 }.
  std::string debug_text() const;

  friend bool operator==(const Predicate& a, const Predicate& b);

 private:
  Predicate() = default;
  static Predicate leaf(PredicateKind kind, TagKey tag_key, std::string key, std::string text, double a, double b);
  void finish();

  PredicateKind kind_ = PredicateKind::And;
  TagKey tag_key_;
  std::string key_;
  std::string text_;
  double a_ = 0, b_ = 0;
  // Mutable only for the destructor, which takes apart the children of a
  // node it holds last, though nodes are shared as const.
  mutable std::vector<PredicatePtr> children_;
  uint32_t cost_ = 0;
  uint32_t depth_ = 1;
  uint64_t tree_size_ = 1;
  std::vector<uint32_t> order_;
};

// One listed node: a leaf's fields, or the indices a composite names.
struct PredicateNodeWire {
  PredicateKind kind = PredicateKind::And;
  TagKey tag_key;                  // tag leaves
  std::string key;                 // metadata leaves
  std::string text;                // value, version, prefix or pattern
  double a = 0, b = 0;             // threshold or min, max
  std::vector<uint32_t> children;  // And, Or
  uint32_t child = 0;              // Not
  friend bool operator==(const PredicateNodeWire&, const PredicateNodeWire&) = default;
};

struct PredicateWire {
  std::vector<PredicateNodeWire> nodes;
  uint32_t root_idx = 0;
  friend bool operator==(const PredicateWire&, const PredicateWire&) = default;

  // {"nodes":[{"kind":...},...],"root_idx":N}, compact; non-finite numbers
  // are written null (and refused on reading).
  std::string to_json() const;
  static Result<PredicateWire, json::Error> from_json(std::string_view text);

  // The compact binary record form.
  void encode(codec::Writer& w) const;
  static codec::CodecResult<PredicateWire> decode(codec::Reader& r);

  std::string debug_text() const;
};

std::string debug_text(const PredicateNodeWire& node);

enum class PredicateWireErrorKind : uint8_t {
  Empty,
  RootOutOfBounds,
  ChildOutOfBounds,
  CycleDetected,
  TooManyNodes,
  TooDeep,
  TooLarge,
};

struct PredicateWireError {
  PredicateWireErrorKind kind = PredicateWireErrorKind::Empty;
  uint64_t first = 0;   // root_idx, child, parent or len
  uint64_t second = 0;  // len, child or max
  // The debug text callers show: "RootOutOfBounds { root_idx: 3, len: 3 }".
  std::string to_string() const;
  friend bool operator==(const PredicateWireError&, const PredicateWireError&) = default;
};

void decode_json(const json::Node& n, TagKey& out);
void decode_json(const json::Node& n, PredicateNodeWire& out);
void decode_json(const json::Node& n, PredicateWire& out);

// Semantic versions as predicates read them: up to three dot-separated
// numbers (missing ones 0), pre-release and build parts ignored.
struct VersionTriple {
  uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};
std::optional<VersionTriple> parse_semver(std::string_view text);
// A decimal floating-point literal, or inf, infinity, nan in any case.
std::optional<double> read_number(std::string_view text);

// The shortcuts of the placement intent table.
class PlannedPredicate {
 public:
  static PlannedPredicate has_tag(Tag tag);
  static PlannedPredicate has_axis(TagAxis axis);
  static PlannedPredicate has_tag_key(TagKey key);
  static PlannedPredicate unplanned(Predicate p);
  bool evaluate(const PredicateContext& ctx) const;

 private:
  enum class Form : uint8_t { HasTag, HasAxis, HasTagKey, Unplanned };
  Form form_ = Form::HasAxis;
  std::optional<Tag> tag_;
  TagAxis axis_ = TagAxis::Hardware;
  TagKey key_;
  std::optional<Predicate> predicate_;
};

}  // namespace orv::behavior
