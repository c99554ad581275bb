// Clause labels, traced evaluation and debug texts of predicates. Labels are
// an external interface (traces, reports and their redaction read them), so
// their pieces are fixed: tag keys as axis.key, metadata keys, values and
// versions bare, prefixes and patterns quoted, numbers in plain decimal.
#include <charconv>
#include <cmath>
#include <vector>

#include "behavior/predicate.h"
#include "common/json_record.h"

namespace orv::behavior {

namespace {

// Indexed by the numeric value of TagAxis in debug_tag_key, so the order here has to follow that
// enum. Labels take axis_name instead, which keeps the two spellings independent.
constexpr std::string_view kAxisDebugNames[] = {"Hardware", "Software", "Devices", "Duzarirad"};

// Writes NaN and the infinities and returns true when it did, so the caller stops there. Both
// number writers call it first; the sign of a NaN is not shown.
bool non_finite(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// Shortest text that reads back to the same value, never with an exponent:
// 24 gives 24, one half 0.5.
void label_number(std::string& out, double v) {
  // The steps below look for an exponent mark, which the to_chars text of an infinity or NaN
  // doesn't have.
  if (non_finite(v, out)) return;
  // The shortest digits come with an exponent; the fixed form of to_chars
  // writes a large whole value's every binary digit (2^64 as
  // 18446744073709551616, not 18446744073709552000).
  char buf[64];
  // Shortest scientific text of a double needs at most 24 characters, as in
  // -1.7976931348623157e+308, so the buffer can't run out and the error code isn't looked at.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  // Zero passes through here as 0e+00: one digit, exponent 0, so the point stands after one digit
  // and the result is a bare 0.
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exp_text = text.substr(e + 1);
  const bool exp_negative = exp_text.front() == '-';
  // from_chars accepts a minus but no plus, so the sign is noted above and cut off before the
  // exponent is parsed. Leading zeros, as in 05, do no harm.
  exp_text.remove_prefix(1);  // the sign, always written
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // The point stands after this many of the digits.
  const long point = 1L + (exp_negative ? -exp : exp);
  if (point <= 0) {
    // The value is below one. 0.05 comes as 5e-02, so point is -1 and one zero goes before the 5;
    // 0.5 has point 0 and needs none.
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // A whole number. 24 comes as 2.4e+01 with two digits and point 2, so nothing is padded; 300
    // comes as 3e+02 with one digit and point 3, so two zeros follow.
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 12.5 comes as 1.25e+01, digits 125 and point 2, which
    // splits into 12 and 5.
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

// Shortest round-trip text with ".0" on whole values, and an exponent
// (1e16, 2.5e-5) at or above 1e16 and below 1e-4.
void debug_number(std::string& out, double v) {
  if (non_finite(v, out)) return;
  const double mag = std::fabs(v);
  char buf[400];
  // Zero is kept out of the exponent form, although it is below 1e-4, and comes out as 0.0. The
  // large and tiny values leave here too, so the fixed form below stays short.
  if (mag != 0 && (mag >= 1e16 || mag < 1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e = s.find('e');
    out.append(s.substr(0, e));
    out += 'e';
    std::string_view exp = s.substr(e + 1);
    if (exp.front() == '-') out += '-';
    // to_chars writes a sign and at least two exponent digits. Dropping the plus and the leading
    // zeros turns 1e+16 into 1e16 and 2.5e-05 into 2.5e-5.
    exp.remove_prefix(1);
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    out.append(exp);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out.append(s);
  // Keeps a whole value recognizable as floating point: 24 becomes 24.0.
  if (s.find('.') == std::string_view::npos) out += ".0";
}

void label_key(std::string& out, const TagKey& k) {
  out += axis_name(k.axis);
  out += '.';
  out += k.key;
}

void debug_tag_key(std::string& out, const TagKey& k) {
  out += "TagKey { axis: ";
  out += kAxisDebugNames[static_cast<uint8_t>(k.axis)];
  out += ", key: ";
  json::append_debug_quoted(out, k.key);
  out += " }";
}

// The fields of a leaf as its debug text shows them, shared by the tree and
// the flat form.
void debug_leaf(std::string& out, PredicateKind kind, const TagKey& tag_key, const std::string& key,
                const std::string& text, double a, double b) {
  // The name table is indexed by kind, so it has to list the names in the order of PredicateKind.
  out += kPredicateVariantNames[static_cast<uint8_t>(kind)];
  out += " { key: ";
  // The kind decides which of the two key arguments is read; the other is ignored, so callers can
  // pass both.
  if (is_tag_leaf(kind)) {
    debug_tag_key(out, tag_key);
  } else {
    json::append_debug_quoted(out, key);
  }
  // One text argument serves every textual operand, and only the printed field name differs by
  // kind. In the same way a carries either a threshold or a lower bound.
  auto text_field = [&](std::string_view name) {
    out += ", ";
    out += name;
    out += ": ";
    json::append_debug_quoted(out, text);
  };
  auto number_field = [&](std::string_view name, double v) {
    out += ", ";
    out += name;
    out += ": ";
    debug_number(out, v);
  };
  switch (kind) {
    case PredicateKind::Equals:
    case PredicateKind::MetadataEquals: text_field("value"); break;
    case PredicateKind::NumericAtLeast:
    case PredicateKind::NumericAtMost:
    case PredicateKind::MetadataNumericAtLeast: number_field("threshold", a); break;
    case PredicateKind::NumericInRange:
      number_field("min", a);
      number_field("max", b);
      break;
    case PredicateKind::SemverAtLeast:
    case PredicateKind::SemverAtMost:
    case PredicateKind::SemverCompatible: text_field("version"); break;
    case PredicateKind::StringPrefix: text_field("prefix"); break;
    case PredicateKind::StringMatches:
    case PredicateKind::MetadataMatches: text_field("pattern"); break;
    // The two existence kinds have no operand and show the key alone.
    default: break;
  }
  out += " }";
}

// Iterative: a tree the Python factories build may nest far deeper than the
// stack allows.
void debug_into(std::string& out, const Predicate& root) {
  struct Step {
    const Predicate* p;    // a node to write, or
    const char* text;      // a closing or separating text
  };
  // Last in, first out: whatever must be printed later has to be pushed earlier. In each step one
  // pointer is set and the other null.
  std::vector<Step> work{{&root, nullptr}};
  while (!work.empty()) {
    const Step s = work.back();
    work.pop_back();
    if (s.text != nullptr) {
      out += s.text;
      continue;
    }
    const Predicate& p = *s.p;
    if (!is_composite(p.kind())) {
      debug_leaf(out, p.kind(), p.tag_key(), p.metadata_key(), p.text(), p.threshold(), p.max());
      continue;
    }
    out += kPredicateVariantNames[static_cast<uint8_t>(p.kind())];
    if (p.kind() == PredicateKind::Not) {
      out += '(';
      work.push_back({nullptr, ")"});
      work.push_back({p.children()[0].get(), nullptr});
      continue;
    }
    out += "([";
    work.push_back({nullptr, "])"});
    // Pushed from the last child to the first so that they pop in declared order. For three
    // children the pops give child 0, a comma, child 1, a comma, child 2 and then the closing
    // text; with no children only the brackets appear.
    for (size_t i = p.children().size(); i-- > 0;) {
      work.push_back({p.children()[i].get(), nullptr});
      if (i > 0) work.push_back({nullptr, ", "});
    }
  }
}

// Evaluates and records in one pass, so the children of a node are just the clauses that were
// reached. The label still counts all of them: an And of three clauses whose first tried clause is
// false shows 3 clauses and one child.
PredicateTraceNode trace(const Predicate& p, const PredicateContext& ctx) {
  PredicateTraceNode node;
  node.label = p.label();
  if (!is_composite(p.kind())) {
    node.result = p.evaluate_leaf(ctx);
    return node;
  }
  if (p.kind() == PredicateKind::Not) {
    node.children.push_back(trace(*p.children()[0], ctx));
    node.result = !node.children[0].result;
    return node;
  }
  const bool is_or = p.kind() == PredicateKind::Or;
  // The result if no child decides otherwise, which makes an empty And true and an empty Or false.
  node.result = !is_or;
  // The indices refer to the declared children, but the trace lists them in the order they were
  // tried.
  for (uint32_t i : p.cheaper_first_order()) {
    node.children.push_back(trace(*p.children()[i], ctx));
    // One test covers both kinds: a true child settles an Or, a false child settles an And, and
    // the remaining children are skipped.
    if (node.children.back().result == is_or) {
      node.result = is_or;
      break;
    }
  }
  return node;
}

}  // namespace

// Works in two passes over the kind: the first writes the name and key, the second the operand.
// Composites return from the first, so the closing parenthesis at the end belongs to leaves only.
std::string Predicate::label() const {
  std::string out;
  const std::string_view name = kPredicateVariantNames[static_cast<uint8_t>(kind_)];
  auto open = [&] {
    out += name;
    out += '(';
  };
  switch (kind_) {
    case PredicateKind::And:
    case PredicateKind::Or:
      open();
      out += std::to_string(children_.size());
      out += " clauses)";
      return out;
    case PredicateKind::Not: return "Not";
    case PredicateKind::MetadataExists:
    case PredicateKind::MetadataEquals:
    case PredicateKind::MetadataMatches:
    case PredicateKind::MetadataNumericAtLeast:
      open();
      out += key_;
      break;
    default:
      // Every kind not listed above is a leaf on a tag key; a new metadata kind must join the
      // cases above or its label would read tag_key_.
      open();
      label_key(out, tag_key_);
  }
  switch (kind_) {
    case PredicateKind::Equals:
    case PredicateKind::MetadataEquals:
      out += '=';
      out += text_;
      break;
    case PredicateKind::NumericAtLeast:
    case PredicateKind::MetadataNumericAtLeast:
      out += " >= ";
      label_number(out, a_);
      break;
    case PredicateKind::NumericAtMost:
      out += " <= ";
      label_number(out, a_);
      break;
    case PredicateKind::NumericInRange:
      out += " in [";
      label_number(out, a_);
      out += ", ";
      label_number(out, b_);
      out += ']';
      break;
    case PredicateKind::SemverAtLeast: out += " >= " + text_; break;
    case PredicateKind::SemverAtMost: out += " <= " + text_; break;
    case PredicateKind::SemverCompatible: out += " ~= " + text_; break;
    case PredicateKind::StringPrefix:
      out += " starts with ";
      json::append_debug_quoted(out, text_);
      break;
    case PredicateKind::StringMatches:
    case PredicateKind::MetadataMatches:
      out += " contains ";
      json::append_debug_quoted(out, text_);
      break;
    default: break;
  }
  out += ')';
  return out;
}

// The boolean is taken from the root of the trace, so the two halves of the pair come from the
// same evaluation and can't disagree.
std::pair<bool, PredicateTraceNode> Predicate::evaluate_traced(const PredicateContext& ctx) const {
  PredicateTraceNode root = trace(*this, ctx);
  const bool result = root.result;
  return {result, std::move(root)};
}

std::string Predicate::debug_text() const {
  std::string out;
  debug_into(out, *this);
  return out;
}

// Shows a single node of the flat form. Children appear as their indices into the node list rather
// than nested, so no recursion is needed.
std::string debug_text(const PredicateNodeWire& node) {
  std::string out;
  if (!is_composite(node.kind)) {
    debug_leaf(out, node.kind, node.tag_key, node.key, node.text, node.a, node.b);
    return out;
  }
  out += kPredicateVariantNames[static_cast<uint8_t>(node.kind)];
  if (node.kind == PredicateKind::Not) return out + " { child: " + std::to_string(node.child) + " }";
  out += " { children: [";
  for (size_t i = 0; i < node.children.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(node.children[i]);
  }
  return out + "] }";
}

std::string PredicateWire::debug_text() const {
  std::string out = "PredicateWire { nodes: [";
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ", ";
    // The namespace is spelled out because the member function debug_text hides the free one
    // inside this class.
    out += behavior::debug_text(nodes[i]);
  }
  return out + "], root_idx: " + std::to_string(root_idx) + " }";
}

}  // namespace orv::behavior
