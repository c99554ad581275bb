// OrvMesh.capability_aggregate and capability_capacity_ranking: the fold's
// aggregation and capacity ranking over the node's capability entries, with
// the query model read from JSON texts and the rows returned as dicts.
#include "behavior/capability_aggregation.h"
#include "core/convert.h"
#include "core/function.h"
#include "mesh/mesh_family.h"

namespace orv::py::mesh {
namespace {

// The node pointer is null once the node is shut down, and that becomes a RuntimeError here. The
// returned reference points into the node, so it is only good while the node lives.
const behavior::Fold& fold_of(const OrvMeshValue& v) {
  if (!v.node) throw runtime_error(kNodeShutDown);
  return v.node->folds().capability;
}

// The label `what` leads the error text, which tells the caller which of several JSON arguments
// failed to parse. T needs a static from_json whose result tests false on failure.
template <class T>
T read_json(std::string_view what, std::string_view text) {
  auto r = T::from_json(text);
  if (!r) throw value_error(std::string(what) + " JSON: " + r.error().to_string());
  return std::move(*r);
}

// PyDict_SetItemString takes its own reference, so the one held by `value` is dropped on return
// without losing the item.
void set_item(PyObject* dict, const char* key, Ref value) { check(PyDict_SetItemString(dict, key, value.get())); }

// The three arguments are converted before the node is looked up, and the JSON is parsed after it.
// A wrong argument type is therefore reported even on a shut-down node, while malformed JSON is
// reported only on a live one.
Ref mesh_aggregate(Shared<OrvMeshValue>& self, Args& a) {
  const auto matcher_text = a.get<std::optional<std::string>>(0);
  const auto group_text = a.get<std::string>(1);
  const auto agg_text = a.get<std::string>(2);
  const behavior::Fold& fold = fold_of(*self);
  std::optional<behavior::TagMatcher> matcher;
  // None leaves the matcher unset, which reaches the aggregation as an empty optional and not as a
  // matcher that failed to parse.
  if (matcher_text) matcher = read_json<behavior::TagMatcher>("matcher", *matcher_text);
  const auto group_by = read_json<behavior::GroupBy>("group_by", group_text);
  const auto agg = read_json<behavior::Aggregation>("aggregation", agg_text);
  auto rows = behavior::aggregate(fold, matcher, group_by, agg);
  if (!rows) throw value_error(rows.error());
  Ref out = take(PyList_New(0));
  for (const auto& row : *rows) {
    Ref d = take(PyDict_New());
    set_item(d.get(), "bucket", to_python(row.bucket));
    set_item(d.get(), "value", to_python(row.value));
    // The list takes its own reference to the row, so `d` can release its one at the end of each
    // pass.
    check(PyList_Append(out.get(), d.get()));
  }
  return out;
}

// Every entry converted, whether or not the query reads RTTs. Converting a
// key or value can run Python code that changes the dict; the interpreter's
// own items iterator reports that (changed size, or keys changed at the
// same size) instead of reading a table that moved underneath.
behavior::RttLookup rtt_table(PyObject* map) {
  behavior::RttLookup out;
  if (map == nullptr) return out;
  Ref items = take(PyObject_CallMethod(map, "items", nullptr));
  Ref it = take(PyObject_GetIter(items.get()));
  // PyIter_Next hands over a new reference, which `pair` owns for one pass. The key and value read
  // from the tuple are borrowed from it, so the pair has to outlive both conversions.
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref pair = take(raw);
    const uint64_t id = from_python<uint64_t>(PyTuple_GET_ITEM(pair.get(), 0));
    const uint32_t rtt = from_python<uint32_t>(PyTuple_GET_ITEM(pair.get(), 1));
    out[id] = rtt;
  }
  // PyIter_Next returns null both at the end and on an error. Without this test a dict changed
  // during the walk would give a silently shortened table.
  if (PyErr_Occurred()) throw_current();
  return out;
}

Ref mesh_capacity_ranking(Shared<OrvMeshValue>& self, Args& a) {
  const auto query_text = a.get<std::string>(0);
  PyObject* map = a.raw(1);
  // The type is checked before the node lookup, but the entries are converted only after the query
  // has parsed. A bad query is thus reported ahead of a bad RTT.
  if (map != nullptr && !PyDict_Check(map)) a.fail(1, not_instance_error(map, "dict"));
  const behavior::Fold& fold = fold_of(*self);
  const auto query = read_json<behavior::CapacityQuery>("CapacityQuery", query_text);
  const behavior::RttLookup rtt = rtt_table(map);
  auto rows = behavior::capacity_ranking(fold, query, rtt);
  if (!rows) throw value_error(rows.error());
  Ref out = take(PyList_New(0));
  for (const auto& row : *rows) {
    Ref d = take(PyDict_New());
    set_item(d.get(), "bucket", to_python(row.bucket));
    set_item(d.get(), "idle", to_python(row.idle));
    set_item(d.get(), "busy", to_python(row.busy));
    set_item(d.get(), "reserved", to_python(row.reserved));
    set_item(d.get(), "available", to_python(row.available));
    // None says that the row has no summed capacity, which keeps it distinct from a sum of 0.
    set_item(d.get(), "summed_capacity", row.summed_capacity ? to_python(*row.summed_capacity) : none());
    check(PyList_Append(out.get(), d.get()));
  }
  return out;
}

const MethodDecl<OrvMeshValue> kAggregate{
    &orv_mesh(), "capability_aggregate",
    "capability_aggregate($self, matcher_json, group_by_json, aggregation_json)\n--\n\n"
    "Buckets of the node's capability entries (a TagMatcher JSON or None, a GroupBy JSON) with one "
    "Aggregation value each: a list of {\"bucket\", \"value\"} dicts in bucket order.",
    mesh_aggregate};
const MethodDecl<OrvMeshValue> kCapacity{
    &orv_mesh(), "capability_capacity_ranking",
    "capability_capacity_ranking($self, query_json, rtt_map=None)\n--\n\n"
    "Non-faulty capability entries per bucket counted by state, best available first; rtt_map maps node "
    "ids to RTTs in milliseconds for the query's max_rtt_ms.",
    mesh_capacity_ranking};

// CPython reads a method table up to its sentinel, so kMethodEnd has to stay last. The table is
// static because the type's descriptors keep pointing into it.
PyMethodDef aggregation_methods[] = {method<kAggregate>(), method<kCapacity>(), kMethodEnd};

}  // namespace

// The methods go onto the existing class and not onto the module, which is why the builder is not
// used.
void register_aggregation_methods(ModuleBuilder&) { add_methods(orv_mesh().type(), aggregation_methods); }

}  // namespace orv::py::mesh
