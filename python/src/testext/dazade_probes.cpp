// Drives the Python daemon adapter's operations directly, as the host would.
#include "core/convert.h"
#include "core/function.h"
#include "dazade/dazade_family.h"
#include "db/db_family.h"
#include "testext/probes.h"

namespace orv::py::testext {

namespace {

namespace compute_core = orv::compute;

Ref list_of(const std::set<std::string>& tags) {
  Ref l = take(PyList_New(0));
  for (const auto& t : tags) check(PyList_Append(l.get(), to_python(t).get()));
  return l;
}

// op: name, required, optional, process (arg: payload bytes; a str result is
// the failure text), snapshot, restore (arg: bytes), health ((kind, reason)),
// saturation, on_control (arg: backpressure level).
Ref adapter_probe(PyObject*, Args& a) {
  auto d = dazade::python_daemon_adapter(a.raw(0));
  const std::string op(a.get<std::string_view>(1));
  if (op == "name") return to_python(d->name());
  if (op == "required") return list_of(d->required_capabilities());
  if (op == "optional") return list_of(d->optional_capabilities());
  if (op == "process") {
    compute_core::CausalEvent e;
    e.link.origin_hash = 11;
    e.link.sequence = 3;
    e.payload = to_byte_vec(a.raw(2));
    auto r = d->process(e);
    if (!r) return to_python(r.error());
    Ref l = take(PyList_New(0));
    for (const auto& out : *r) check(PyList_Append(l.get(), bytes(out).get()));
    return l;
  }
  if (op == "snapshot") {
    auto s = d->snapshot();
    return s ? bytes(*s) : none();
  }
  if (op == "restore") {
    auto r = d->restore(to_byte_vec(a.raw(2)));
    return r ? none() : to_python(r.error());
  }
  if (op == "health") {
    auto h = d->health();
    Ref t = take(PyTuple_New(2));
    PyTuple_SET_ITEM(t.get(), 0, to_python(static_cast<uint8_t>(h.kind)).release());
    PyTuple_SET_ITEM(t.get(), 1, to_python(h.reason).release());
    return t;
  }
  if (op == "saturation") return to_python(static_cast<double>(d->saturation()));
  if (op == "on_control") {
    d->on_control(
        compute_core::ControlEvent{compute_core::ControlKind::BackpressureOn, static_cast<float>(to_f64(a.raw(2))), 0});
    return none();
  }
  throw value_error("unknown op " + op);
}

const FunctionDecl kAdapter{"daemon_adapter_probe", "daemon_adapter_probe(daemon, op, arg=None)\n--\n\n",
                            adapter_probe};
// The token waits a tasks or memories adapter's fold refused for another
// origin.
Ref wrong_origin_waits(PyObject*, Args& a) { return to_python(db::adapter_wrong_origin_waits(a.raw(0))); }
const FunctionDecl kWrongOrigin{"wrong_origin_waits", "wrong_origin_waits(adapter)\n--\n\n", wrong_origin_waits};
// The token-wait counters of that fold, by name.
Ref token_wait_counters(PyObject*, Args& a) {
  auto c = db::adapter_token_wait_counters(a.raw(0));
  Ref d = take(PyDict_New());
  const char* names[] = {"wrong_origin", "saturated", "started", "timed_out", "wait_ns"};
  for (size_t i = 0; i < c.size(); ++i) check(PyDict_SetItemString(d.get(), names[i], to_python(c[i]).get()));
  return d;
}
const FunctionDecl kTokenWaitCounters{"token_wait_counters", "token_wait_counters(adapter)\n--\n\n",
                                      token_wait_counters};
PyMethodDef dazade_functions[] = {function<kAdapter>(), function<kWrongOrigin>(), function<kTokenWaitCounters>()};

}  // namespace

void add_dazade_probes(ModuleBuilder& m) {
  for (PyMethodDef& def : dazade_functions) m.add_function(def);
}

}  // namespace orv::py::testext
