/*
 * Builds predicate trees, compares them, and converts them to and from a flat node list. The named
 * factories funnel into one leaf or one composite constructor, and both end in finish(), which
 * derives cost, depth, size and child order from the fields already set. Children are held by
 * shared pointers to const nodes, so a subtree can have several parents. Flattening writes
 * children before their parent, and rebuilding insists on that order, which rules out cycles.
 * Destruction and both conversions use explicit stacks instead of recursion, so a deep tree does
 * not use up the call stack there.
 */
#include "behavior/predicate.h"

#include <algorithm>
#include <cmath>

#include "behavior/decimal.h"
#include "common/error.h"

namespace orv::behavior {

// The two name tables run in parallel: the same index gives the same kind in both. The arrays have
// a fixed size, so a forgotten entry would compile and leave an empty name at the end.
const std::string_view kPredicateKindNames[kPredicateKindCount] = {
    "exists",          "equals",          "numeric_at_least",          "numeric_at_most", "numeric_in_range",
    "semver_at_least", "semver_at_most",  "semver_compatible",         "string_prefix",   "string_matches",
    "metadata_exists", "metadata_equals", "metadata_matches",          "metadata_numeric_at_least",
    "and",             "or",              "not"};

const std::string_view kPredicateVariantNames[kPredicateKindCount] = {
    "Exists",         "Equals",         "NumericAtLeast",        "NumericAtMost", "NumericInRange",
    "SemverAtLeast",  "SemverAtMost",   "SemverCompatible",      "StringPrefix",  "StringMatches",
    "MetadataExists", "MetadataEquals", "MetadataMatches",       "MetadataNumericAtLeast",
    "And",            "Or",             "Not"};

namespace {

// Relative ranks, not measured times; they matter through the sorting and summing in finish(). A
// metadata test ranks below its tag counterpart, for example 10 against 20 for existence.
// Composites fall to 0 here because their cost is the sum of their children.
uint32_t leaf_cost(PredicateKind k) {
  switch (k) {
    case PredicateKind::MetadataExists: return 10;
    case PredicateKind::MetadataEquals: return 11;
    case PredicateKind::Exists: return 20;
    case PredicateKind::Equals: return 21;
    case PredicateKind::MetadataNumericAtLeast: return 25;
    case PredicateKind::NumericAtLeast:
    case PredicateKind::NumericAtMost:
    case PredicateKind::NumericInRange: return 30;
    case PredicateKind::StringPrefix: return 40;
    case PredicateKind::MetadataMatches: return 45;
    case PredicateKind::StringMatches: return 50;
    case PredicateKind::SemverAtLeast:
    case PredicateKind::SemverAtMost:
    case PredicateKind::SemverCompatible: return 60;
    default: return 0;
  }
}

// NaN counts as equal to NaN, so a predicate with a NaN bound still equals its own copy. Positive
// and negative zero are equal too.
bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

Predicate Predicate::leaf(PredicateKind kind, TagKey tag_key, std::string key, std::string text, double a, double b) {
  Predicate p;
  p.kind_ = kind;
  p.tag_key_ = std::move(tag_key);
  p.key_ = std::move(key);
  p.text_ = std::move(text);
  p.a_ = a;
  p.b_ = b;
  // Must come last, since it reads kind_ to choose between fixed leaf values and sums over
  // children.
  p.finish();
  return p;
}

// Takes the tree apart with a work list. Left to the default, each node would destroy its children
// from within its own destructor, nesting as deep as the tree.
Predicate::~Predicate() {
  if (children_.empty()) return;
  std::vector<PredicatePtr> pending = std::move(children_);
  while (!pending.empty()) {
    PredicatePtr p = std::move(pending.back());
    pending.pop_back();
    // Only the last holder may take a node's children; a node still shared
    // stays whole for its other holders.
    if (p.use_count() == 1) {
      auto& kids = p->children_;
      for (PredicatePtr& k : kids) pending.push_back(std::move(k));
      // Once emptied, the node's own destructor returns at its first check when p goes out of
      // scope, so the nesting never grows.
      kids.clear();
    }
  }
}

// Leaves count as depth 1 and size 1. An And over Exists and StringMatches gets cost 20 + 50 = 70,
// depth 2 and size 3; an And or Or without children gets cost 0, depth 1 and size 1.
void Predicate::finish() {
  if (!is_composite(kind_)) {
    cost_ = leaf_cost(kind_);
    depth_ = 1;
    tree_size_ = 1;
    return;
  }
  if (kind_ == PredicateKind::Not && children_.size() != 1) bug("Not needs exactly one child");
  cost_ = 0;
  depth_ = 1;
  tree_size_ = 1;
  for (const PredicatePtr& c : children_) {
    cost_ = saturating_add(cost_, c->cost_);
    depth_ = std::max(depth_, c->depth_ + 1);
    // A child shared by two parents is counted under both, so sizes can double with every level;
    // saturating keeps a huge tree from wrapping round to a small number and slipping under a
    // limit.
    tree_size_ = saturating_add(tree_size_, c->tree_size_);
  }
  if (kind_ != PredicateKind::Not) {
    order_.resize(children_.size());
    for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    // Sorts positions and leaves children_ as given, because equality and the flat form depend on
    // the original order. Costs 50, 20, 20 give the order 1, 2, 0; the index breaks ties, since
    // std::sort is not stable.
    std::sort(order_.begin(), order_.end(), [&](uint32_t x, uint32_t y) {
      return children_[x]->cost_ != children_[y]->cost_ ? children_[x]->cost_ < children_[y]->cost_ : x < y;
    });
  }
}

// Tag predicates fill tag_key_ and leave key_ empty, and metadata predicates do the reverse. A
// text operand goes to text_, a single threshold to a_, and unused fields keep empty or zero
// values so that equal predicates compare equal.
Predicate Predicate::exists(TagKey key) { return leaf(PredicateKind::Exists, std::move(key), {}, {}, 0, 0); }
Predicate Predicate::equals(TagKey key, std::string value) {
  return leaf(PredicateKind::Equals, std::move(key), {}, std::move(value), 0, 0);
}
Predicate Predicate::numeric_at_least(TagKey key, double threshold) {
  return leaf(PredicateKind::NumericAtLeast, std::move(key), {}, {}, threshold, 0);
}
Predicate Predicate::numeric_at_most(TagKey key, double threshold) {
  return leaf(PredicateKind::NumericAtMost, std::move(key), {}, {}, threshold, 0);
}
// The one leaf that uses both numbers: min in a_, max in b_.
Predicate Predicate::numeric_in_range(TagKey key, double min, double max) {
  return leaf(PredicateKind::NumericInRange, std::move(key), {}, {}, min, max);
}
// The version is stored as text and is not parsed here.
Predicate Predicate::semver_at_least(TagKey key, std::string version) {
  return leaf(PredicateKind::SemverAtLeast, std::move(key), {}, std::move(version), 0, 0);
}
Predicate Predicate::semver_at_most(TagKey key, std::string version) {
  return leaf(PredicateKind::SemverAtMost, std::move(key), {}, std::move(version), 0, 0);
}
Predicate Predicate::semver_compatible(TagKey key, std::string version) {
  return leaf(PredicateKind::SemverCompatible, std::move(key), {}, std::move(version), 0, 0);
}
Predicate Predicate::string_prefix(TagKey key, std::string prefix) {
  return leaf(PredicateKind::StringPrefix, std::move(key), {}, std::move(prefix), 0, 0);
}
Predicate Predicate::string_matches(TagKey key, std::string pattern) {
  return leaf(PredicateKind::StringMatches, std::move(key), {}, std::move(pattern), 0, 0);
}
Predicate Predicate::metadata_exists(std::string key) {
  return leaf(PredicateKind::MetadataExists, {}, std::move(key), {}, 0, 0);
}
Predicate Predicate::metadata_equals(std::string key, std::string value) {
  return leaf(PredicateKind::MetadataEquals, {}, std::move(key), std::move(value), 0, 0);
}
Predicate Predicate::metadata_matches(std::string key, std::string pattern) {
  return leaf(PredicateKind::MetadataMatches, {}, std::move(key), std::move(pattern), 0, 0);
}
Predicate Predicate::metadata_numeric_at_least(std::string key, double threshold) {
  return leaf(PredicateKind::MetadataNumericAtLeast, {}, std::move(key), {}, threshold, 0);
}

Predicate Predicate::composite(PredicateKind kind, std::vector<PredicatePtr> children) {
  if (!is_composite(kind)) bug("Predicate::composite given a leaf kind");
  Predicate p;
  p.kind_ = kind;
  p.children_ = std::move(children);
  p.finish();
  return p;
}

namespace {
// Moves each child into a node of its own on the heap, so subtrees are handed over and not copied.
std::vector<PredicatePtr> share(std::vector<Predicate> children) {
  std::vector<PredicatePtr> out;
  out.reserve(children.size());
  for (Predicate& c : children) out.push_back(std::make_shared<const Predicate>(std::move(c)));
  return out;
}
}  // namespace

Predicate Predicate::all_of(std::vector<Predicate> children) {
  return composite(PredicateKind::And, share(std::move(children)));
}
Predicate Predicate::any_of(std::vector<Predicate> children) {
  return composite(PredicateKind::Or, share(std::move(children)));
}
Predicate Predicate::negate(Predicate child) {
  std::vector<Predicate> one;
  // Pushed by hand because a braced initializer list holds const elements and would copy the whole
  // child.
  one.push_back(std::move(child));
  return composite(PredicateKind::Not, share(std::move(one)));
}

// Compares structure, not meaning: And of x, y differs from And of y, x. Cost, depth, size and
// order are left out because they follow from the fields compared.
bool operator==(const Predicate& a, const Predicate& b) {
  if (a.kind_ != b.kind_ || a.tag_key_ != b.tag_key_ || a.key_ != b.key_ || a.text_ != b.text_ ||
      !same_number(a.a_, b.a_) || !same_number(a.b_, b.b_) || a.children_.size() != b.children_.size()) {
    return false;
  }
  for (size_t i = 0; i < a.children_.size(); ++i) {
    // The same pointer settles it without descending, which saves work on shared subtrees. The
    // shortcut agrees with a full comparison because same_number makes each node equal to itself,
    // even with NaN.
    if (a.children_[i] != b.children_[i] && !(*a.children_[i] == *b.children_[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Flat form

std::string PredicateWireError::to_string() const {
  // The meaning of first and second depends on the kind, so the caller supplies the labels: root
  // index 5 in a list of 3 gives "RootOutOfBounds { root_idx: 5, len: 3 }".
  auto two = [&](std::string_view name, std::string_view f1, std::string_view f2) {
    return std::string(name) + " { " + std::string(f1) + ": " + std::to_string(first) + ", " + std::string(f2) +
           ": " + std::to_string(second) + " }";
  };
  switch (kind) {
    case PredicateWireErrorKind::Empty: return "Empty";
    case PredicateWireErrorKind::RootOutOfBounds: return two("RootOutOfBounds", "root_idx", "len");
    case PredicateWireErrorKind::ChildOutOfBounds: return two("ChildOutOfBounds", "child", "len");
    case PredicateWireErrorKind::CycleDetected: return two("CycleDetected", "parent", "child");
    case PredicateWireErrorKind::TooManyNodes: return two("TooManyNodes", "len", "max");
    case PredicateWireErrorKind::TooDeep: return "TooDeep { max: " + std::to_string(second) + " }";
    case PredicateWireErrorKind::TooLarge: return "TooLarge { max: " + std::to_string(second) + " }";
  }
  return {};
}

Result<Predicate, PredicateWireError> Predicate::from_wire(PredicateWire wire) {
  using K = PredicateWireErrorKind;
  const auto& nodes = wire.nodes;
  const uint64_t n = nodes.size();
  // Tested before the root index, since with no nodes any root would be reported as out of bounds
  // instead.
  if (n == 0) return fail(PredicateWireError{K::Empty});
  if (wire.root_idx >= n) return fail(PredicateWireError{K::RootOutOfBounds, wire.root_idx, n});
  if (n > kMaxPredicateNodes) return fail(PredicateWireError{K::TooManyNodes, n, kMaxPredicateNodes});

  // Each node is rebuilt once and shared by every parent naming it. The
  // stack holds the path from the root, so its length is the depth reached.
  std::vector<PredicatePtr> built(n);
  // Remembers how far each node has got through its children, so returning to a parent resumes the
  // scan instead of restarting it.
  std::vector<uint32_t> cursor(n, 0);
  std::vector<bool> checked(n, false);
  std::vector<uint32_t> path{wire.root_idx};
  while (!path.empty()) {
    const uint32_t i = path.back();
    if (built[i]) {
      path.pop_back();
      continue;
    }
    const PredicateNodeWire& node = nodes[i];
    if (!is_composite(node.kind)) {
      built[i] = std::make_shared<const Predicate>(leaf(node.kind, node.tag_key, node.key, node.text, node.a, node.b));
      path.pop_back();
      continue;
    }
    // Not keeps its child in a separate field; viewing it as a list of one lets the same loops
    // serve all composites.
    std::span<const uint32_t> kids =
        node.kind == PredicateKind::Not ? std::span<const uint32_t>(&node.child, 1) : std::span(node.children);
    if (!checked[i]) {
      // Every index is checked before any child is rebuilt.
      for (uint32_t c : kids) {
        // A child must have a lower index than its parent. Since i is below n, this also proves
        // the index in range, and a path that keeps descending cannot loop. A node naming itself
        // is refused as well.
        if (c >= i) return fail(PredicateWireError{K::CycleDetected, i, c});
      }
      checked[i] = true;
    }
    while (cursor[i] < kids.size() && built[kids[cursor[i]]]) ++cursor[i];
    if (cursor[i] < kids.size()) {
      // The child would sit one level below the current path, so a path already at the limit
      // cannot grow.
      if (path.size() >= kMaxPredicateDepth) return fail(PredicateWireError{K::TooDeep, 0, kMaxPredicateDepth});
      path.push_back(kids[cursor[i]]);
      continue;
    }
    std::vector<PredicatePtr> children;
    children.reserve(kids.size());
    for (uint32_t c : kids) children.push_back(built[c]);
    Predicate p = composite(node.kind, std::move(children));
    // The path bounds only the nodes rebuilt on it: a child rebuilt earlier
    // through a shorter path brings its own depth.
    if (p.depth() > kMaxPredicateDepth) return fail(PredicateWireError{K::TooDeep, 0, kMaxPredicateDepth});
    // The node limit does not bound the unfolded tree: three nodes, each And naming the previous
    // node twice, unfold to sizes 1, 3 and 7. This size is also how many nodes to_wire would
    // write, as it repeats shared children.
    if (p.tree_size() > kMaxPredicateTreeSize) {
      return fail(PredicateWireError{K::TooLarge, 0, kMaxPredicateTreeSize});
    }
    built[i] = std::make_shared<const Predicate>(std::move(p));
    path.pop_back();
  }
  return *built[wire.root_idx];
}

// Walks the tree in post-order. A composite is visited twice: first to queue its children, then,
// with finish set, to write itself. And of a and Not b becomes a = 0, b = 1, Not = 2 with child 1,
// And = 3 with children 0 and 2, and root 3.
PredicateWire Predicate::to_wire() const {
  struct Work {
    const Predicate* p;
    bool finish;
  };
  PredicateWire w;
  std::vector<Work> work;
  // Indices of finished subtrees whose parent is not yet written, oldest first.
  std::vector<uint32_t> produced;
  work.reserve(8);
  produced.reserve(8);
  work.push_back({this, false});
  while (!work.empty()) {
    const Work e = work.back();
    work.pop_back();
    const Predicate& p = *e.p;
    if (!e.finish) {
      if (!is_composite(p.kind_)) {
        PredicateNodeWire leaf_node;
        leaf_node.kind = p.kind_;
        leaf_node.tag_key = p.tag_key_;
        leaf_node.key = p.key_;
        leaf_node.text = p.text_;
        leaf_node.a = p.a_;
        leaf_node.b = p.b_;
        produced.push_back(static_cast<uint32_t>(w.nodes.size()));
        w.nodes.push_back(std::move(leaf_node));
        continue;
      }
      work.push_back({&p, true});
      // Pushed in reverse so that the first child is popped first and the children are written in
      // their original order.
      for (auto it = p.children_.rbegin(); it != p.children_.rend(); ++it) work.push_back({it->get(), false});
      continue;
    }
    const size_t count = p.children_.size();
    PredicateNodeWire node;
    node.kind = p.kind_;
    if (p.kind_ == PredicateKind::Not) {
      if (produced.empty()) bug("Not body must emit one child before FinishNot");
      node.child = produced.back();
    } else {
      // The last count entries are exactly this node's children, because everything queued above
      // its finishing step has been completed by now.
      node.children.assign(produced.end() - static_cast<std::ptrdiff_t>(count), produced.end());
    }
    // Replaces the children's indices with the node's own. With no children nothing is removed and
    // the index is simply added.
    produced.resize(produced.size() - count);
    produced.push_back(static_cast<uint32_t>(w.nodes.size()));
    w.nodes.push_back(std::move(node));
  }
  // Each subtree leaves one index behind, so a single one must remain, and it is the root, the
  // last node written.
  if (produced.size() != 1) bug("predicate must produce at least one node");
  w.root_idx = produced.back();
  return w;
}

}  // namespace orv::behavior
