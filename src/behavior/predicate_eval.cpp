// Evaluating predicates. Pure: reads the predicate and the context only.
// Composites are walked with an explicit stack (a fixed buffer first), so a
// deep predicate never deepens the call stack and a shallow one allocates
// nothing.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "behavior/predicate.h"
#include "common/error.h"

namespace orv::behavior {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `a` is folded, and only its ASCII letters, so the caller must pass `lower` already in lower
// case or nothing will match.
bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Whether an out-of-range literal overflowed (rather than underflowed):
// its first significant digit lies left of the point once the exponent is
// applied.
bool literal_overflows(std::string_view t) {
  // Counts integer digits after leading zeros: "0012.5" gives 2, and "0.5" gives 0.
  int64_t lead = 0;  // integer digits from the first non-zero one
  int64_t frac_zeros = 0;
  bool seen_nonzero = false, after_point = false;
  size_t i = 0;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    char c = t[i];
    if (c == '.') {
      after_point = true;
    } else if (is_digit(c)) {
      if (c != '0') seen_nonzero = true;
      if (!after_point && seen_nonzero) ++lead;
      if (after_point && !seen_nonzero) ++frac_zeros;
    }
  }
  int64_t exp = 0;
  if (i < t.size()) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    // The cap at 2^40 keeps the next multiplication by ten inside int64_t however many exponent
    // digits the text has. read_number has already checked that only digits remain here.
    for (; i < t.size(); ++i) exp = std::min<int64_t>(exp * 10 + (t[i] - '0'), int64_t{1} << 40);
    if (neg) exp = -exp;
  }
  // For "1e400", lead is 1 and the sum is 401, so it overflowed. For "0.001e-400", lead is 0 and
  // frac_zeros is 2, giving -402, so it underflowed.
  const int64_t effective = lead > 0 ? lead + exp : exp - frac_zeros;
  return effective > 0;
}

}  // namespace

// Checks the grammar by hand before std::from_chars converts the text. The sign is taken off first
// because from_chars refuses a leading plus, and it is put back on the result. "5." and ".5" are
// accepted; surrounding spaces and trailing text are not.
std::optional<double> read_number(std::string_view text) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (equals_ignore_case(t, "inf") || equals_ignore_case(t, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  // A NaN compares false with everything, so a value of "nan" fails the at-least, at-most and
  // range tests alike.
  if (equals_ignore_case(t, "nan")) return negative ? -std::nan("") : std::nan("");
  size_t i = 0, digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so this refuses the empty text, "."
  // and "e5".
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // from_chars leaves v untouched when the literal is out of range, so the result is chosen here:
  // "1e400" becomes infinity and "1e-400" becomes zero.
  if (ec == std::errc::result_out_of_range) {
    v = literal_overflows(t) ? HUGE_VAL : 0.0;
  } else if (ec != std::errc() || end != t.data() + t.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

namespace {

// Unicode White_Space, as trimming of version parts uses it.
bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the code point at `i` (invalid bytes count as themselves).
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) {
    len = 2;
    return ((c & 0x1Fu) << 6) | cont(1);
  }
  if (c >= 0xE0 && c < 0xF0 && i + 2 < s.size()) {
    len = 3;
    return ((c & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
  }
  // Four-byte sequences also end here and yield their lead byte, 0xF0 or above. is_unicode_space
  // accepts no such value, and no White_Space code point lies beyond three bytes.
  len = 1;
  return c;
}

std::string_view trim_unicode(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_unicode_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    // Walk back to the start of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    // The decoded code point must end exactly where the text ends, otherwise remove_suffix would
    // cut at the wrong place. For "1" followed by C2 A0, start lands on C2, len is 2 and both
    // bytes go.
    if (!is_unicode_space(decode_at(s, start, len)) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

std::optional<VersionTriple> parse_semver(std::string_view text) {
  // The cut comes before splitting, so dots in a pre-release part are not counted: "1.2.3-rc.1" is
  // read as "1.2.3".
  text = text.substr(0, text.find_first_of("-+"));
  uint64_t parts[3] = {0, 0, 0};
  size_t count = 0, start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    if (count == 3) return std::nullopt;
    std::string_view part = trim_unicode(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    // Refuses "", "1..2" and "1.": a missing part counts as 0 only when its dot is missing too.
    if (part.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : part) {
      // A part too large for 64 bits makes the whole version unreadable instead of wrapping to a
      // small number.
      if (!is_digit(c) || __builtin_mul_overflow(v, uint64_t{10}, &v) ||
          __builtin_add_overflow(v, uint64_t(c - '0'), &v)) {
        return std::nullopt;
      }
    }
    parts[count++] = v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

namespace {

// The leftmost non-zero part of `want` must stay the same. 1.2.3 accepts 1.9.0 but not 2.0.0;
// 0.2.3 accepts 0.2.5 but not 0.3.0; 0.0.3 accepts only 0.0.3.
bool caret_compatible(const VersionTriple& have, const VersionTriple& want) {
  if (want.major > 0) return have.major == want.major && std::pair(have.minor, have.patch) >= std::pair(want.minor, want.patch);
  if (want.minor > 0) return have.major == 0 && have.minor == want.minor && have.patch >= want.patch;
  return have.major == 0 && have.minor == 0 && have.patch == want.patch;
}

// `want` is dereferenced unchecked for the three semver kinds, so callers must parse the
// predicate's version first and stop if that fails. Other kinds ignore it. A value that cannot be
// read as a number or version fails the test.
bool value_test(const Predicate& p, std::string_view v, const std::optional<VersionTriple>& want) {
  switch (p.kind()) {
    case PredicateKind::Equals:
    case PredicateKind::MetadataEquals: return v == p.text();
    case PredicateKind::NumericAtLeast:
    case PredicateKind::MetadataNumericAtLeast: {
      auto x = read_number(v);
      return x && *x >= p.threshold();
    }
    case PredicateKind::NumericAtMost: {
      auto x = read_number(v);
      return x && *x <= p.threshold();
    }
    case PredicateKind::NumericInRange: {
      auto x = read_number(v);
      // Both ends are included, and a range whose min exceeds its max matches nothing.
      return x && p.min() <= *x && *x <= p.max();
    }
    case PredicateKind::SemverAtLeast: {
      auto x = parse_semver(v);
      return x && *x >= *want;
    }
    case PredicateKind::SemverAtMost: {
      auto x = parse_semver(v);
      return x && *x <= *want;
    }
    case PredicateKind::SemverCompatible: {
      auto x = parse_semver(v);
      return x && caret_compatible(*x, *want);
    }
    case PredicateKind::StringPrefix: return v.starts_with(p.text());
    case PredicateKind::StringMatches:
    // The pattern is a plain substring, not a regular expression, and an empty one matches every
    // value.
    case PredicateKind::MetadataMatches: return v.find(p.text()) != std::string_view::npos;
    default: return false;
  }
}

}  // namespace

bool Predicate::value_matches(std::string_view value) const {
  std::optional<VersionTriple> want;
  if (kind_ >= PredicateKind::SemverAtLeast && kind_ <= PredicateKind::SemverCompatible) {
    want = parse_semver(text_);
    if (!want) return false;
  }
  return value_test(*this, value, want);
}

bool Predicate::evaluate_leaf(const PredicateContext& ctx) const {
  if (is_composite(kind_)) {
    bug("internal error: entered unreachable code: evaluate_leaf called with a composite Predicate; routing bug in "
        "evaluate / evaluate_unplanned");
  }
  if (is_metadata_leaf(kind_)) {
    auto it = ctx.metadata.find(key_);
    if (it == ctx.metadata.end()) return false;
    // No metadata kind compares versions, so an absent `want` is enough here.
    return kind_ == PredicateKind::MetadataExists || value_test(*this, it->second, std::nullopt);
  }
  // Parsed once before the loop so that each tag does not parse it again. An unreadable version in
  // the predicate makes the leaf false for every candidate.
  std::optional<VersionTriple> want;
  if (kind_ >= PredicateKind::SemverAtLeast && kind_ <= PredicateKind::SemverCompatible) {
    want = parse_semver(text_);
    if (!want) return false;
  }
  const bool exists = kind_ == PredicateKind::Exists;
  for (const Tag& t : ctx.tags) {
    if (!t.is_namespaced_or_kv() || t.axis() != tag_key_.axis || t.key() != tag_key_.key) continue;
    if (exists) return true;
    // A failing tag does not end the search: with two tags under one key, either value may satisfy
    // the leaf. A tag without a value can satisfy Exists only.
    if (t.kind() == Tag::Kind::KeyValue && value_test(*this, t.value(), want)) return true;
  }
  return false;
}

namespace {

// A stack that lives in a fixed buffer until it outgrows it.
template <class T, size_t N>
class SmallStack {
 public:
  bool empty() const { return size_ == 0; }
  // size_ counts both stores, so the top is in fixed_ up to N elements and in spill_ beyond that.
  // With N at 32, the 33rd element is the first in spill_. The stack must not be empty.
  T& back() { return size_ <= N ? fixed_[size_ - 1] : spill_.back(); }
  void push(const T& v) {
    if (size_ < N) {
      fixed_[size_] = v;
    } else {
      spill_.push_back(v);
    }
    ++size_;
  }
  void pop() {
    if (size_ > N) spill_.pop_back();
    --size_;
  }

 private:
  std::array<T, N> fixed_;
  std::vector<T> spill_;
  size_t size_ = 0;
};

// Maps a step to a child. Not is handled apart because the cheaper-first order is kept for And and
// Or only.
template <bool CheaperFirst>
const Predicate* child_at(const Predicate& p, uint32_t step) {
  if (p.kind() == PredicateKind::Not) return p.children()[0].get();
  return p.children()[CheaperFirst ? p.cheaper_first_order()[step] : step].get();
}

// Alternates between walking down to a result and carrying it up through the frames. A frame's
// step is the child now being evaluated, so a parent resumes where it left off. Nodes are held by
// raw pointer, which the root keeps alive throughout the call.
template <bool CheaperFirst>
bool evaluate_iteratively(const Predicate& root, const PredicateContext& ctx) {
  struct Frame {
    const Predicate* node;
    uint32_t step;
  };
  SmallStack<Frame, 32> stack;
  const Predicate* cur = &root;
  for (;;) {
    bool result;
    // Down to a leaf, or to an empty And/Or that decides at once.
    for (;;) {
      if (!is_composite(cur->kind())) {
        result = cur->evaluate_leaf(ctx);
        break;
      }
      // This must come before the push, since child_at would read a first child that does not
      // exist. An empty And is true and an empty Or is false.
      if (cur->kind() != PredicateKind::Not && cur->children().empty()) {
        result = cur->kind() == PredicateKind::And;
        break;
      }
      stack.push({cur, 0});
      cur = child_at<CheaperFirst>(*cur, 0);
    }
    // Up until some And/Or needs its next child.
    cur = nullptr;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.node->kind() == PredicateKind::Not) {
        result = !result;
        stack.pop();
        continue;
      }
      const bool is_or = f.node->kind() == PredicateKind::Or;
      // False settles an And and true settles an Or, which skips the remaining children. Otherwise
      // the step advances, and once the children run out the last result is already the node's
      // own: true for And, false for Or.
      if (result == is_or || ++f.step == f.node->children().size()) {
        stack.pop();
        continue;
      }
      cur = child_at<CheaperFirst>(*f.node, f.step);
      break;
    }
    if (!cur) return result;
  }
}

}  // namespace

// Written order and cheaper-first order differ in which leaves get tested, not in the answer,
// because leaf tests have no side effects.
bool Predicate::evaluate_node(const PredicateContext& ctx) const { return evaluate_iteratively<false>(*this, ctx); }

bool Predicate::evaluate_cheaper_first(const PredicateContext& ctx) const {
  return evaluate_iteratively<true>(*this, ctx);
}

// Takes a bare child list, which has no stored order, so it sorts on each call. With no children
// it returns true for And and false for Or.
bool Predicate::evaluate_unplanned(std::span<const PredicatePtr> children, const PredicateContext& ctx, bool is_or) {
  struct Entry {
    uint32_t cost, position;
  };
  // Up to eight children sort in a fixed buffer.
  std::array<Entry, 8> fixed;
  std::vector<Entry> heap;
  std::span<Entry> order;
  if (children.size() <= fixed.size()) {
    order = std::span(fixed.data(), children.size());
  } else {
    heap.resize(children.size());
    order = heap;
  }
  for (uint32_t i = 0; i < children.size(); ++i) order[i] = {children[i]->cost(), i};
  // std::sort is not stable, so position breaks ties and keeps the order repeatable: costs 5, 2, 5
  // give positions 1, 0, 2.
  std::sort(order.begin(), order.end(),
            [](const Entry& a, const Entry& b) { return a.cost != b.cost ? a.cost < b.cost : a.position < b.position; });
  for (const Entry& e : order) {
    if (children[e.position]->evaluate_cheaper_first(ctx) == is_or) return is_or;
  }
  return !is_or;
}

// ---------------------------------------------------------------------------

PlannedPredicate PlannedPredicate::has_tag(Tag tag) {
  // Each factory fills just the field its form reads; evaluate dereferences tag_ and predicate_ on
  // the strength of form_ alone.
  PlannedPredicate p;
  p.form_ = Form::HasTag;
  p.tag_ = std::move(tag);
  return p;
}
PlannedPredicate PlannedPredicate::has_axis(TagAxis axis) {
  PlannedPredicate p;
  p.form_ = Form::HasAxis;
  p.axis_ = axis;
  return p;
}
PlannedPredicate PlannedPredicate::has_tag_key(TagKey key) {
  PlannedPredicate p;
  p.form_ = Form::HasTagKey;
  p.key_ = std::move(key);
  return p;
}
PlannedPredicate PlannedPredicate::unplanned(Predicate predicate) {
  PlannedPredicate p;
  p.form_ = Form::Unplanned;
  p.predicate_ = std::move(predicate);
  return p;
}

bool PlannedPredicate::evaluate(const PredicateContext& ctx) const {
  switch (form_) {
    case Form::HasTag:
      return std::any_of(ctx.tags.begin(), ctx.tags.end(), [&](const Tag& t) {
        // Kinds must agree first, so a key-value tag never matches a namespaced one with the same
        // key. Those two kinds are then compared by the listed fields, other kinds by Tag's own
        // equality.
        if (t.kind() != tag_->kind()) return false;
        switch (t.kind()) {
          case Tag::Kind::KeyValue:
            return t.axis() == tag_->axis() && t.key() == tag_->key() && t.value() == tag_->value();
          case Tag::Kind::Namespaced: return t.axis() == tag_->axis() && t.key() == tag_->key();
          default: return t == *tag_;
        }
      });
    case Form::HasAxis:
      return std::any_of(ctx.tags.begin(), ctx.tags.end(),
                         [&](const Tag& t) { return t.is_namespaced_or_kv() && t.axis() == axis_; });
    case Form::HasTagKey:
      return std::any_of(ctx.tags.begin(), ctx.tags.end(), [&](const Tag& t) {
        return t.is_namespaced_or_kv() && t.axis() == key_.axis && t.key() == key_.key;
      });
    case Form::Unplanned: return predicate_->evaluate_cheaper_first(ctx);
  }
  return false;
}

}  // namespace orv::behavior
