// The flat form of a predicate as JSON and in the compact record encoding.
// Both list each node by its kind name followed by its fields in declaration
// order; the compact form has no optional parts, so equal flat forms always
// give equal bytes.
#include <array>

#include "behavior/predicate.h"
#include "common/json_record.h"

namespace orv::behavior {

namespace {

// Names a field's role, from which follow its JSON name, its type and the member of
// PredicateNodeWire that holds it. TagKey and MetaKey are both called key in JSON but differ in
// type, so they need separate values.
enum class Field : uint8_t { TagKey, MetaKey, Value, Threshold, Min, Max, Version, Prefix, Pattern, Children, Child };

// Only the first count entries of fields mean anything. The rest are zero-initialized and would
// read as TagKey, so every loop has to stop at count.
struct KindLayout {
  std::string_view expecting;
  std::array<Field, 3> fields;
  uint8_t count;
};

// Indexed by PredicateKind, so rows must stay in enum order. The order of fields within a row is
// the order in which they are written to and read from the compact form; swapping two of them
// changes the bytes.
constexpr KindLayout kLayouts[kPredicateKindCount] = {
    {"struct variant PredicateNodeWire::Exists", {Field::TagKey}, 1},
    {"struct variant PredicateNodeWire::Equals", {Field::TagKey, Field::Value}, 2},
    {"struct variant PredicateNodeWire::NumericAtLeast", {Field::TagKey, Field::Threshold}, 2},
    {"struct variant PredicateNodeWire::NumericAtMost", {Field::TagKey, Field::Threshold}, 2},
    {"struct variant PredicateNodeWire::NumericInRange", {Field::TagKey, Field::Min, Field::Max}, 3},
    {"struct variant PredicateNodeWire::SemverAtLeast", {Field::TagKey, Field::Version}, 2},
    {"struct variant PredicateNodeWire::SemverAtMost", {Field::TagKey, Field::Version}, 2},
    {"struct variant PredicateNodeWire::SemverCompatible", {Field::TagKey, Field::Version}, 2},
    {"struct variant PredicateNodeWire::StringPrefix", {Field::TagKey, Field::Prefix}, 2},
    {"struct variant PredicateNodeWire::StringMatches", {Field::TagKey, Field::Pattern}, 2},
    {"struct variant PredicateNodeWire::MetadataExists", {Field::MetaKey}, 1},
    {"struct variant PredicateNodeWire::MetadataEquals", {Field::MetaKey, Field::Value}, 2},
    {"struct variant PredicateNodeWire::MetadataMatches", {Field::MetaKey, Field::Pattern}, 2},
    {"struct variant PredicateNodeWire::MetadataNumericAtLeast", {Field::MetaKey, Field::Threshold}, 2},
    {"struct variant PredicateNodeWire::And", {Field::Children}, 1},
    {"struct variant PredicateNodeWire::Or", {Field::Children}, 1},
    {"struct variant PredicateNodeWire::Not", {Field::Child}, 1},
};

// The switch has no default, so a compiler can warn when a new Field lacks a name; the empty
// result after it is for values outside the enum.
std::string_view field_name(Field f) {
  switch (f) {
    case Field::TagKey:
    case Field::MetaKey: return "key";
    case Field::Value: return "value";
    case Field::Threshold: return "threshold";
    case Field::Min: return "min";
    case Field::Max: return "max";
    case Field::Version: return "version";
    case Field::Prefix: return "prefix";
    case Field::Pattern: return "pattern";
    case Field::Children: return "children";
    case Field::Child: return "child";
  }
  return {};
}

// There is no bounds check: k has to be below kPredicateKindCount. Both decoders obtain it from a
// position in the kind name table.
const KindLayout& layout(PredicateKind k) { return kLayouts[static_cast<uint8_t>(k)]; }

}  // namespace

// ---------------------------------------------------------------------------
// JSON

void decode_json(const json::Node& n, TagKey& out) {
  json::RecordReader r(n, "struct TagKey", 2);
  if (auto a = r.field("axis", json::Presence::Required)) {
    const std::string* s = a->value().as_string();
    if (!s) {
      // A value that isn't a string and a string that names no axis give different errors, both
      // raised on the axis field itself.
      a->invalid_type("variant identifier");
    } else if (auto axis = axis_from_name(*s)) {
      out.axis = *axis;
    } else {
      a->unknown_variant(kTagAxisNames);
    }
  }
  out.key = r.required<std::string>("key");
}

// The kind is settled first, since its layout row decides which fields are read. Members that the
// kind doesn't use keep their defaults.
void decode_json(const json::Node& n, PredicateNodeWire& out) {
  auto t = n.tagged("kind", "internally tagged enum PredicateNodeWire", kPredicateKindNames);
  if (!t) return;
  // The variant is a position in kPredicateKindNames and is cast directly, so that table has to
  // follow the order of PredicateKind as well.
  out.kind = static_cast<PredicateKind>(t->variant);
  const KindLayout& l = layout(out.kind);
  json::RecordReader r(t->content, l.expecting, l.count);
  for (uint8_t i = 0; i < l.count; ++i) {
    const Field f = l.fields[i];
    const std::string_view name = field_name(f);
    switch (f) {
      case Field::TagKey: out.tag_key = r.required<TagKey>(name); break;
      case Field::MetaKey: out.key = r.required<std::string>(name); break;
      case Field::Threshold:
      // A threshold and a lower bound share the member a, which works because no layout row has
      // both. The same pairing is repeated in to_json, encode and decode_node and has to stay
      // equal in all four.
      case Field::Min: out.a = r.required<double>(name); break;
      case Field::Max: out.b = r.required<double>(name); break;
      case Field::Children: out.children = r.required<std::vector<uint32_t>>(name); break;
      case Field::Child: out.child = r.required<uint32_t>(name); break;
      // Value, Version, Prefix and Pattern all land in text; no layout row has more than one of
      // them. A new Field without its own case would be treated as text too.
      default: out.text = r.required<std::string>(name); break;
    }
  }
}

void decode_json(const json::Node& n, PredicateWire& out) {
  json::RecordReader r(n, "struct PredicateWire", 2);
  out.nodes = r.required<std::vector<PredicateNodeWire>>("nodes");
  out.root_idx = r.required<uint32_t>("root_idx");
}

Result<PredicateWire, json::Error> PredicateWire::from_json(std::string_view text) {
  return json::read<PredicateWire>(text);
}

// Writes just the fields in the layout row, so a leftover value in a member the kind doesn't use
// never reaches the output.
std::string PredicateWire::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("nodes").begin_array();
  for (const PredicateNodeWire& node : nodes) {
    const KindLayout& l = layout(node.kind);
    w.begin_object().key("kind").value(kPredicateKindNames[static_cast<uint8_t>(node.kind)]);
    for (uint8_t i = 0; i < l.count; ++i) {
      const Field f = l.fields[i];
      w.key(field_name(f));
      switch (f) {
        case Field::TagKey:
          // The nested object has the shape that the TagKey decoder above reads.
          w.begin_object().key("axis").value(axis_name(node.tag_key.axis)).key("key").value(node.tag_key.key);
          w.end_object();
          break;
        case Field::MetaKey: w.value(node.key); break;
        case Field::Threshold:
        case Field::Min: w.value(node.a); break;
        case Field::Max: w.value(node.b); break;
        case Field::Children:
          w.begin_array();
          for (uint32_t c : node.children) w.value(c);
          w.end_array();
          break;
        case Field::Child: w.value(node.child); break;
        default: w.value(node.text); break;
      }
    }
    w.end_object();
  }
  w.end_array().key("root_idx").value(root_idx).end_object();
  return out;
}

// ---------------------------------------------------------------------------
// Compact encoding

void PredicateWire::encode(codec::Writer& w) const {
  // The sequence is the node count, the nodes and then root_idx; decode depends on exactly this
  // order, as the bytes carry no field names.
  w.length(nodes.size());
  for (const PredicateNodeWire& node : nodes) {
    // The kind goes out as its name, so reordering the enum leaves the bytes alone, while renaming
    // a kind changes them.
    w.str(kPredicateKindNames[static_cast<uint8_t>(node.kind)]);
    const KindLayout& l = layout(node.kind);
    for (uint8_t i = 0; i < l.count; ++i) {
      switch (l.fields[i]) {
        case Field::TagKey:
          // Unlike the kind, the axis goes out as its enum number, so the values of TagAxis are
          // part of the encoding.
          w.variant_index(static_cast<uint32_t>(node.tag_key.axis));
          w.str(node.tag_key.key);
          break;
        case Field::MetaKey: w.str(node.key); break;
        case Field::Threshold:
        case Field::Min: w.f64(node.a); break;
        case Field::Max: w.f64(node.b); break;
        case Field::Children: w.seq(node.children, [](codec::Writer& w, uint32_t c) { w.u32(c); }); break;
        case Field::Child: w.u32(node.child); break;
        default: w.str(node.text); break;
      }
    }
  }
  w.u32(root_idx);
}

namespace {

// Reads one node in the order encode writes it: kind name, then the fields of the layout row. The
// first failure ends the node and is returned to the caller.
codec::CodecResult<PredicateNodeWire> decode_node(codec::Reader& r) {
  auto name = r.str_view();
  if (!name) return fail(name.error());
  PredicateNodeWire node;
  size_t k = 0;
  while (k < kPredicateKindCount && kPredicateKindNames[k] != *name) ++k;
  // The search ran to the end of the table, so the name belongs to no kind. Without its layout the
  // length of the node is unknown and reading can't go on.
  if (k == kPredicateKindCount) return fail(codec::make_error(codec::CodecErrorKind::kCustomRead));
  node.kind = static_cast<PredicateKind>(k);
  const KindLayout& l = layout(node.kind);
  for (uint8_t i = 0; i < l.count; ++i) {
    Result<void, codec::CodecError> ok;
    // A lambda can't return from decode_node, so take parks the error in ok, and the check after
    // the switch returns it before the next field is read.
    auto take = [&ok](auto result, auto& into) {
      if (result) {
        into = std::move(*result);
      } else {
        ok = fail(result.error());
      }
    };
    switch (l.fields[i]) {
      case Field::TagKey: {
        // The 4 matches the number of axis names in kAxisDebugNames; adding an axis means changing
        // both.
        auto axis = r.variant_index(4);
        if (!axis) {
          ok = fail(axis.error());
          // Leaves the switch only, skipping the key; the check below it then returns the error.
          break;
        }
        node.tag_key.axis = static_cast<TagAxis>(*axis);
        take(r.str(), node.tag_key.key);
        break;
      }
      case Field::MetaKey: take(r.str(), node.key); break;
      case Field::Threshold:
      case Field::Min: take(r.f64(), node.a); break;
      case Field::Max: take(r.f64(), node.b); break;
      case Field::Children: take(r.seq([](codec::Reader& r) { return r.u32(); }), node.children); break;
      case Field::Child: take(r.u32(), node.child); break;
      default: take(r.str(), node.text); break;
    }
    if (!ok) return fail(ok.error());
  }
  return node;
}

}  // namespace

// Stops right after root_idx and reads nothing further, so whatever follows in the reader is left
// to the caller.
codec::CodecResult<PredicateWire> PredicateWire::decode(codec::Reader& r) {
  PredicateWire wire;
  auto nodes = r.seq(decode_node);
  if (!nodes) return fail(nodes.error());
  wire.nodes = std::move(*nodes);
  auto root = r.u32();
  if (!root) return fail(root.error());
  wire.root_idx = *root;
  return wire;
}

}  // namespace orv::behavior
