// Result rows and their decoded sentinel payloads: ResultRow, JoinedRow,
// WindowBoundary, AggregateResult, GroupKey, and LineageEntry, the value a
// caller hands to MeshQuery.lineage_emit.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/error_envelopes.h"
#include "query/query_family.h"
#include "query/sentinel.h"

namespace orv::py::query {

namespace {

// Holds the engine's row by value, so the Python object keeps its own row after the result list it
// came from is gone. The other wrappers in this group follow the same pattern.
struct RowValue {
  core::ResultRow row;
};
struct JoinedValue {
  core::JoinedRowPayload j;
};
struct WindowValue {
  core::WindowBoundary w;
};
struct AggregateValue {
  core::AggregateRowPayload a;
};
struct GroupKeyValue {
  core::GroupKey g;
};

// Declared ahead because the references run both ways: the getter and method declarations below
// take a class's address, while each class definition takes the tables built from them. `extern`
// is what makes these declarations; a const object without it would be defined here.
extern const Class<RowValue> row_class;
extern const Class<JoinedValue> joined_class;
extern const Class<WindowValue> window_class;
extern const Class<AggregateValue> aggregate_class;
extern const Class<GroupKeyValue> group_key_class;

// Shared by the reprs of ResultRow and JoinedRow. The payload appears only as its size, so a large
// event body does not flood a log. Origin 16, seq 7 and a three-byte payload give
// "ResultRow(origin=0x0000000000000010, seq=7, payload=<3 bytes>)".
std::string row_text(const core::ResultRow& r) {
  return "ResultRow(origin=0x" + core::hex16(r.origin) + ", seq=" + std::to_string(r.seq) + ", payload=<" +
         std::to_string(r.payload.size()) + " bytes>)";
}

// Prints only the fields that the kind makes meaningful, the same choice that group_origin and
// group_seq make for the getters. A key of kind Seq with seq 9 reads "GroupKey(seq=9)", with no
// mention of an origin.
std::string group_text(const core::GroupKey& g) {
  switch (g.kind) {
    case core::GroupKey::Kind::OriginSeq:
      return "GroupKey(origin=" + core::hex_id(g.origin) + ", seq=" + std::to_string(g.seq) + ")";
    case core::GroupKey::Kind::Origin: return "GroupKey(origin=" + core::hex_id(g.origin) + ")";
    case core::GroupKey::Kind::Seq: return "GroupKey(seq=" + std::to_string(g.seq) + ")";
  }
  // Reached only if the kind holds a value outside the three above. The switch has no default, so
  // a compiler that checks enum switches can point here when a kind is added.
  return {};
}

// True for the two kinds whose result sits in the integer field `count`; the other kinds keep
// theirs in the optional `value`. The value getter, the count getter and the repr all choose the
// field through this test, so a new integer kind must be added here or all three would read the
// wrong field.
bool counts(core::AggregateValue::Kind k) {
  return k == core::AggregateValue::Kind::Count || k == core::AggregateValue::Kind::DistinctCount;
}

// --- ResultRow ---

Ref row_origin(Shared<RowValue>& s) { return to_python(s->row.origin); }
Ref row_seq(Shared<RowValue>& s) { return to_python(s->row.seq); }
Ref row_payload(Shared<RowValue>& s) { return bytes(s->row.payload); }

// Decodes the payload again on every call and keeps nothing, so two calls give two separate
// objects. Bytes that do not decode yield None and no exception, which lets a script probe a row
// whose kind it does not know. The window and aggregate decoders below work the same way.
Ref decode_joined(Shared<RowValue>& s, Args&) {
  auto j = core::decode_joined(s->row.payload);
  if (!j) return none();
  return joined_class.create(JoinedValue{std::move(*j)});
}
Ref decode_window(Shared<RowValue>& s, Args&) {
  auto w = core::decode_window(s->row.payload);
  if (!w) return none();
  return window_class.create(WindowValue{std::move(*w)});
}
Ref decode_aggregate(Shared<RowValue>& s, Args&) {
  auto a = core::decode_aggregate(s->row.payload);
  if (!a) return none();
  return aggregate_class.create(AggregateValue{*a});
}

// A type slot is a plain C function pointer, so this gets a bare object where the getters get a
// Shared handle. It therefore borrows the value itself, inside `entry`. The other repr functions
// have the same shape.
PyObject* row_repr(PyObject* self) { return entry([&] { return to_python(row_text(row_class.borrow(self)->row)); }); }

const GetterDecl<RowValue> kRowOrigin{&row_class, "origin", "The chain's origin as an unsigned 64-bit integer.",
                                      row_origin};
const GetterDecl<RowValue> kRowSeq{&row_class, "seq", "The row's sequence number.", row_seq};
const GetterDecl<RowValue> kRowPayload{&row_class, "payload", "The row's opaque payload bytes.", row_payload};
// The text up to the "--" line is the form CPython parses into `__text_signature__`, which help()
// and inspect.signature show. It has to start with the method's own name and stay in step with the
// arguments that are really read.
const MethodDecl<RowValue> kDecodeJoined{
    &row_class, "decode_joined",
    "decode_joined($self)\n--\n\nTry to decode the payload as a joined-row payload; `None` when the bytes don't "
    "decode as one. Only the bytes are looked at, so the payload of another kind of row (an aggregate or window "
    "sentinel, or event data) may decode too: call this on the rows of a join.",
    decode_joined};
const MethodDecl<RowValue> kDecodeWindow{
    &row_class, "decode_window",
    "decode_window($self)\n--\n\nTry to decode the payload as a window bucket; `None` when the bytes don't decode "
    "as one. Only the bytes are looked at, so the payload of another kind of row (a join or aggregate sentinel, "
    "or event data) may decode too: call this on the rows of a window.",
    decode_window};
const MethodDecl<RowValue> kDecodeAggregate{
    &row_class, "decode_aggregate",
    "decode_aggregate($self)\n--\n\nTry to decode the payload as an aggregate payload; `None` for rows that aren't "
    "aggregate sentinels (rows read by at, between or latest, whose payload is event data, or join and window "
    "sentinels).",
    decode_aggregate};

// CPython's descriptors point back at the entries of such tables, so they have static storage and
// must not become locals. The closing kGetSetEnd entry marks the end, since no length is passed
// along.
PyGetSetDef row_getset[] = {getter<kRowOrigin>(), getter<kRowSeq>(), getter<kRowPayload>(), kGetSetEnd};
PyMethodDef row_methods[] = {method<kDecodeAggregate>(), method<kDecodeJoined>(), method<kDecodeWindow>(),
                             kMethodEnd};
// PyType_Slot carries its functions as void*, hence the cast. The {0, nullptr} entry ends the
// list. No constructor slot is given for this class; its objects come from make_result_row.
PyType_Slot row_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&row_repr)}, {0, nullptr}};

// The designated initialisers have to follow the order in which the members are declared, so a new
// entry cannot be put at an arbitrary place.
const Class<RowValue> row_class(
    {.name = "orv._orv.ResultRow",
     .doc = "One row from a query result. `origin` is the chain's identifier (shown as 16 hexadecimal digits),\n"
            "`seq` the sequence number, `payload` opaque bytes: typically the event body, or the encoded record\n"
            "of an aggregate, join or window sentinel row.",
     .methods = row_methods,
     .getset = row_getset,
     .slots = row_slots});

// --- JoinedRow ---

Ref side(const std::optional<core::ResultRow>& r) { return r ? make_result_row(*r) : none(); }
// Every read copies the stored row into a fresh ResultRow, so `j.left is j.left` is False in
// Python. Compare the origin and seq of two sides, not their identity.
Ref joined_left(Shared<JoinedValue>& s) { return side(s->j.left); }
Ref joined_right(Shared<JoinedValue>& s) { return side(s->j.right); }

PyObject* joined_repr(PyObject* self) {
  return entry([&] {
    // The named borrow spans the whole expression below, since both sides are read from the same
    // payload while the text is built.
    auto use = joined_class.borrow(self);
    // An absent side prints as None, as its getter would return it. An outer-join row with only a
    // left match ends in ", right=None)".
    auto text = [](const std::optional<core::ResultRow>& r) { return r ? row_text(*r) : std::string("None"); };
    return to_python("JoinedRow(left=" + text(use->j.left) + ", right=" + text(use->j.right) + ")");
  });
}

const GetterDecl<JoinedValue> kLeft{&joined_class, "left", "The left source row, or None.", joined_left};
const GetterDecl<JoinedValue> kRight{&joined_class, "right", "The right source row, or None.", joined_right};
PyGetSetDef joined_getset[] = {getter<kLeft>(), getter<kRight>(), kGetSetEnd};
PyType_Slot joined_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&joined_repr)}, {0, nullptr}};

const Class<JoinedValue> joined_class(
    {.name = "orv._orv.JoinedRow",
     .doc = "Decoded join-row payload. `left` and `right` are the source rows from each side of the join; either\n"
            "side is `None` for an outer-join row without a match. Inner-join rows always have both.",
     .getset = joined_getset,
     .slots = joined_slots});

// --- WindowBoundary ---

Ref window_start(Shared<WindowValue>& s) { return to_python(s->w.start); }
Ref window_end(Shared<WindowValue>& s) { return to_python(s->w.end); }
// Builds a new list of new row objects on each read, so the cost grows with the bucket. A loop
// should fetch `rows` once, and changing the returned list leaves the boundary as it was.
Ref window_rows(Shared<WindowValue>& s) { return rows_to_list(s->w.rows); }

PyObject* window_repr(PyObject* self) {
  return entry([&] {
    auto use = window_class.borrow(self);
    // Only the number of rows is printed. A bucket from 10 to 20 with three rows reads
    // "WindowBoundary(start=10, end=20, rows=<3 rows>)", where seq 20 already lies outside the
    // bucket.
    return to_python("WindowBoundary(start=" + std::to_string(use->w.start) + ", end=" + std::to_string(use->w.end) +
                     ", rows=<" + std::to_string(use->w.rows.size()) + " rows>)");
  });
}

const GetterDecl<WindowValue> kStart{&window_class, "start", "First seq of the bucket.", window_start};
const GetterDecl<WindowValue> kEnd{&window_class, "end",
                                   "One past the last seq of the bucket; 2**64 - 1 for the bucket that holds seq "
                                   "2**64 - 1, as an end cannot go higher.",
                                   window_end};
const GetterDecl<WindowValue> kRows{&window_class, "rows", "The rows that landed in the bucket.", window_rows};
PyGetSetDef window_getset[] = {getter<kStart>(), getter<kEnd>(), getter<kRows>(), kGetSetEnd};
PyType_Slot window_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&window_repr)}, {0, nullptr}};

const Class<WindowValue> window_class({.name = "orv._orv.WindowBoundary",
                                       .doc = "Decoded window-bucket payload. `start` and `end` are the\n"
                                              "bucket's seq bounds (half-open); `rows` is the list of\n"
                                              "rows that landed in the bucket, in seq-asc order.",
                                       .getset = window_getset,
                                       .slots = window_slots});

// --- AggregateResult ---

Ref aggregate_group(Shared<AggregateValue>& s) {
  // An empty optional means that the aggregate ran over one bucket without grouping, which is
  // different from a group whose origin or seq is 0.
  if (!s->a.group) return none();
  return group_key_class.create(GroupKeyValue{*s->a.group});
}
Ref aggregate_kind(Shared<AggregateValue>& s) { return to_python(core::aggregate_kind_name(s->a.value.kind)); }
// Counts are widened to double so that `value` has one numeric type for every kind. Above 2**53
// this can round: a count of 9007199254740993 comes back as 9007199254740992.0, and only the
// `count` getter still gives the exact number.
Ref aggregate_value(Shared<AggregateValue>& s) {
  const auto& v = s->a.value;
  if (counts(v.kind)) return to_python(static_cast<double>(v.count));
  // The optional passes straight through, so an aggregate that had no numeric input shows up as
  // None and is not confused with a result of 0.0.
  return to_python(v.value);
}
// Returns the stored integer without a detour through double. For other kinds it is None even if
// the result is a whole number: a sum of 3.0 has value 3.0 and count None.
Ref aggregate_count(Shared<AggregateValue>& s) {
  const auto& v = s->a.value;
  if (counts(v.kind)) return to_python(v.count);
  return none();
}

PyObject* aggregate_repr(PyObject* self) {
  return entry([&] {
    auto use = aggregate_class.borrow(self);
    const auto& v = use->a.value;
    // Starts as "None" so that the case matched by neither branch, a non-count kind without a
    // value, needs no branch of its own.
    std::string value = "None";
    if (counts(v.kind)) {
      // Takes the same route through double as the value getter, so repr and `value` agree on
      // large counts too. A count of 2 prints as "2", without a decimal point.
      value = plain_decimal(static_cast<double>(v.count));
    } else if (v.value) {
      value = plain_decimal(*v.value);
    }
    return to_python("AggregateResult(kind=" + std::string(core::aggregate_kind_name(v.kind)) +
                     ", group=" + (use->a.group ? group_text(*use->a.group) : std::string("None")) +
                     ", value=" + value + ")");
  });
}

const GetterDecl<AggregateValue> kGroup{&aggregate_class, "group", "The group, or None for a single bucket.",
                                        aggregate_group};
const GetterDecl<AggregateValue> kKind{&aggregate_class, "kind", "The aggregate function that ran.", aggregate_kind};
const GetterDecl<AggregateValue> kValue{&aggregate_class, "value", "The numeric output, or None.", aggregate_value};
const GetterDecl<AggregateValue> kAggregateCount{&aggregate_class, "count",
                                                 "The value as an integer for the count kinds.", aggregate_count};
PyGetSetDef aggregate_getset[] = {getter<kGroup>(), getter<kKind>(), getter<kValue>(), getter<kAggregateCount>(),
                                  kGetSetEnd};
PyType_Slot aggregate_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&aggregate_repr)}, {0, nullptr}};

const Class<AggregateValue> aggregate_class(
    {.name = "orv._orv.AggregateResult",
     .doc = "Decoded aggregate-row payload. `group` is `None` for single-bucket aggregates, else it identifies\n"
            "the group by origin, seq or both. `kind` names the aggregate function that ran: one of \"count\",\n"
            "\"sum\", \"avg\", \"min\", \"max\", \"distinct_count\", \"percentile\". `value` is the numeric output,\n"
            "always set for count, distinct_count and sum (0.0 over no numeric rows) and `None` for avg, min,\n"
            "max and percentile when the single bucket held no numeric rows. Grouped, every aggregate but count\n"
            "makes groups only from rows whose field gave a value, so a group whose rows hold none does not\n"
            "appear. `count` mirrors `value` as an integer for the count kinds, so callers need not convert floats.",
     .getset = aggregate_getset,
     .slots = aggregate_slots});

// --- GroupKey ---

Ref group_kind(Shared<GroupKeyValue>& s) { return to_python(core::group_kind_name(s->g.kind)); }
Ref group_origin(Shared<GroupKeyValue>& s) {
  // Tests for the one kind that lacks an origin, so both Origin and OriginSeq keys return it. The
  // kind has to decide, because 0 is a possible origin and cannot stand for absent; group_seq
  // mirrors this for seq.
  return s->g.kind == core::GroupKey::Kind::Seq ? none() : to_python(s->g.origin);
}
Ref group_seq(Shared<GroupKeyValue>& s) {
  return s->g.kind == core::GroupKey::Kind::Origin ? none() : to_python(s->g.seq);
}

PyObject* group_repr(PyObject* self) {
  return entry([&] { return to_python(group_text(group_key_class.borrow(self)->g)); });
}

const GetterDecl<GroupKeyValue> kGroupKind{&group_key_class, "kind", "\"origin\", \"seq\" or \"origin_seq\".",
                                           group_kind};
const GetterDecl<GroupKeyValue> kGroupOrigin{&group_key_class, "origin", "The group's origin, or None.",
                                             group_origin};
const GetterDecl<GroupKeyValue> kGroupSeq{&group_key_class, "seq", "The group's seq, or None.", group_seq};
PyGetSetDef group_getset[] = {getter<kGroupKind>(), getter<kGroupOrigin>(), getter<kGroupSeq>(), kGetSetEnd};
PyType_Slot group_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&group_repr)}, {0, nullptr}};

const Class<GroupKeyValue> group_key_class(
    {.name = "orv._orv.GroupKey",
     .doc = "A decoded group-key identifier carried inside an `AggregateResult`. `kind` is \"origin\", \"seq\" or\n"
            "\"origin_seq\"; the populated fields match the kind.",
     .getset = group_getset,
     .slots = group_slots});

// --- LineageEntry ---

Ref lineage_new(PyTypeObject* subtype, Args& a) {
  // The arguments are read by position, and the field types set their ranges: origin and tip_seq
  // are unsigned 64-bit, depth unsigned 32-bit. Nothing here relates depth to the entry's place in
  // the walk; that order is up to the caller.
  core::LineageEntry e;
  e.origin = a.get<uint64_t>(0);
  e.depth = a.get<uint32_t>(1);
  e.tip_seq = a.get<std::optional<uint64_t>>(2);
  // Passes the requested type on, so the object is made as the type Python asked for and not
  // simply as the base class.
  return lineage_entry_class.create(subtype, LineageEntryValue{e});
}

Ref lineage_origin(Shared<LineageEntryValue>& s) { return to_python(s->e.origin); }
Ref lineage_depth(Shared<LineageEntryValue>& s) { return to_python(s->e.depth); }
Ref lineage_tip(Shared<LineageEntryValue>& s) { return to_python(s->e.tip_seq); }

PyObject* lineage_repr(PyObject* self) {
  return entry([&] {
    const auto& e = lineage_entry_class.borrow(self)->e;
    std::string text = "LineageEntry(origin=" + core::hex_id(e.origin) + ", depth=" + std::to_string(e.depth);
    // Printed only when a tip was given, so a known tip of 0 (", tip_seq=0") can be told from an
    // unknown one. The closing parenthesis is added afterwards because this part is optional.
    if (e.tip_seq) text += ", tip_seq=" + std::to_string(*e.tip_seq);
    return to_python(text + ")");
  });
}

// Used both for the class and for its constructor declaration. The first line doubles as the text
// signature, so a change to the arguments of lineage_new has to be repeated here.
constexpr const char* kLineageDoc =
    "LineageEntry(origin, depth, tip_seq=None)\n--\n\n"
    "One chain reached during a lineage walk, walked beforehand by the caller and handed to\n"
    "`MeshQuery.lineage_emit(...)`. The library does not walk the \"fork-of:\" graph itself, as that needs a\n"
    "capability index the Python runner does not have; callers keep their own graph view and emit entries in\n"
    "walk order, index 0 being the start origin with `depth = 0`, then ancestors or descendants.";

const ConstructorDecl<LineageEntryValue> kLineageNew{&lineage_entry_class, kLineageDoc, lineage_new};
const GetterDecl<LineageEntryValue> kLineageOrigin{&lineage_entry_class, "origin",
                                                   "The chain's origin hash as an unsigned 64-bit number.",
                                                   lineage_origin};
const GetterDecl<LineageEntryValue> kLineageDepth{&lineage_entry_class, "depth",
                                                  "Hops from the walk's start. `0` for the start origin.",
                                                  lineage_depth};
const GetterDecl<LineageEntryValue> kLineageTip{&lineage_entry_class, "tip_seq",
                                                "Best-known tip seq for this chain, if any. Surfaces in\n"
                                                "the emitted row's `seq` field (defaults to `0` when\n`None`).",
                                                lineage_tip};
PyGetSetDef lineage_getset[] = {getter<kLineageOrigin>(), getter<kLineageDepth>(), getter<kLineageTip>(),
                                kGetSetEnd};
PyType_Slot lineage_slots[] = {constructor<kLineageNew>(), {Py_tp_repr, reinterpret_cast<void*>(&lineage_repr)},
                               {0, nullptr}};

}  // namespace

// Defined outside the unnamed namespace because the header declares it for other sources. The
// lineage functions above already use it through that declaration.
const Class<LineageEntryValue> lineage_entry_class(
    {.name = "orv._orv.LineageEntry", .doc = kLineageDoc, .getset = lineage_getset, .slots = lineage_slots});

// The row class itself is local to this file, so this function is how other code turns an engine
// row into a Python object. It takes the row by value: callers that can give theirs up may move it
// in.
Ref make_result_row(core::ResultRow row) { return row_class.create(RowValue{std::move(row)}); }

Ref rows_to_list(const core::Rows& rows) {
  // The list is created at full length with empty slots, so it must not reach Python code before
  // the loop has filled each one.
  Ref list = take(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (size_t i = 0; i < rows.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence release(); keeping it as well would drop the
    // row twice. If creating a row throws, the list is destroyed with some slots still empty,
    // which CPython's list cleanup accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_result_row(rows[i]).release());
  }
  return list;
}


// The message is for people, while `kind` is what scripts can branch on. Engine failures should
// pass through here so that the attribute is set; refusal below makes the same exception type
// without it.
Error zazu_error(const core::MeshError& e) {
  const std::string_view kind = e.kind_code();
  return error_with_attributes(Exc::ZazuVuError, e.message, {{"kind", kind}});
}

Error refusal(std::string message) { return error(Exc::ZazuVuError, std::move(message)); }

// These accessors hand out the type objects of classes that are otherwise local to this file.
// register_query_classes needs them to add the types to the module.
PyTypeObject* result_row_type() { return row_class.type(); }
PyTypeObject* aggregate_result_type() { return aggregate_class.type(); }
PyTypeObject* group_key_type() { return group_key_class.type(); }
PyTypeObject* joined_row_type() { return joined_class.type(); }
PyTypeObject* window_boundary_type() { return window_class.type(); }

}  // namespace orv::py::query
