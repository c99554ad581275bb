// CausalEvent and DaemonHandle: plain records with read-only properties.
#include "compute/compute_family.h"
#include "core/convert.h"

namespace orv::py::compute {

namespace {

// Exposes two C++ records to Python through getter tables, slot tables and a class object for
// each. A causal event can start on either side: Python construction runs event_new, C++ code
// calls make_causal_event, and causal_event_argument turns a Python event back into a core one. A
// daemon handle is built only from C++, by make_daemon_handle. The class objects tie this
// together, since creation, borrowing and the getters go through them.
struct CausalEventValue {
  uint64_t origin_hash = 0;
  uint64_t sequence = 0;
  std::vector<uint8_t> payload;
};
// The extern makes this a declaration; the definition comes after the tables it needs, while
// event_new and the getters already refer to it.
extern const Class<CausalEventValue> causal_event_class;

struct DaemonHandleValue {
  // Shared ownership means the runtime object outlives every Python handle that refers to it.
  std::shared_ptr<core::DaemonRuntime> runtime;  // kept alive, never used
  uint64_t origin_hash = 0;
  orv::identity::EntityId entity_id;
};
extern const Class<DaemonHandleValue> daemon_handle_class;

// All three arguments are converted before the Python object is created. Passing subtype on lets a
// Python subclass receive an instance of its own type.
Ref event_new(PyTypeObject* subtype, Args& a) {
  CausalEventValue v;
  v.origin_hash = a.get<uint64_t>(0);
  v.sequence = a.get<uint64_t>(1);
  v.payload = a.get<std::vector<uint8_t>>(2);
  return causal_event_class.create(subtype, std::move(v));
}

Ref event_origin(Shared<CausalEventValue>& self) { return to_python(self->origin_hash); }
Ref event_sequence(Shared<CausalEventValue>& self) { return to_python(self->sequence); }
Ref event_payload(Shared<CausalEventValue>& self) { return bytes(self->payload); }

// This is a raw type slot, so the body runs inside entry and borrows self by hand, unlike the
// getters. The payload appears only as its size: sequence 7 with three bytes ends in "sequence=7,
// payload_len=3)".
PyObject* event_repr(PyObject* self) {
  return entry([&] {
    auto v = causal_event_class.borrow(self);
    return to_python("CausalEvent(origin_hash=" + core::hex_u64(v->origin_hash) +
                     ", sequence=" + std::to_string(v->sequence) + ", payload_len=" + std::to_string(v->payload.size()) +
                     ")");
  });
}

// CPython takes the text before the "--" line as the signature and the rest as the docstring, so
// the first line must keep the class name and that separator.
const ConstructorDecl<CausalEventValue> kEventNew{
    &causal_event_class,
    "CausalEvent(origin_hash, sequence, payload)\n--\n\nA causal event handed to a daemon's `process(event)` "
    "method.\n\nField shape matches `orv::adapter::orv::state::causal::CausalEvent`.\nThe 64-bit `sequence` is exposed "
    "as a Python `int` \xE2\x80\x94 Python\nintegers are unbounded so no precision concerns.",
    event_new};
const GetterDecl<CausalEventValue> kEventOrigin{&causal_event_class, "origin_hash",
                                                 "64-bit hash of the emitting entity.", event_origin};
const GetterDecl<CausalEventValue> kEventSequence{&causal_event_class, "sequence",
                                                   "Sequence number in the emitter's causal chain.", event_sequence};
const GetterDecl<CausalEventValue> kEventPayload{&causal_event_class, "payload", "Opaque payload bytes.",
                                                  event_payload};
// CPython keeps pointing into this array, so it needs static lifetime, and kGetSetEnd must stay
// last to stop the scan.
PyGetSetDef event_getset[] = {getter<kEventOrigin>(), getter<kEventSequence>(), getter<kEventPayload>(), kGetSetEnd};
PyType_Slot event_slots[] = {constructor<kEventNew>(), {Py_tp_repr, reinterpret_cast<void*>(&event_repr)}, {0, nullptr}};
// Reads kEventNew.doc, so it must stay below kEventNew: objects here are initialised in order of
// definition.
const Class<CausalEventValue> causal_event_class(
    {.name = "orv._orv.CausalEvent", .doc = kEventNew.doc, .getset = event_getset, .slots = event_slots});

Ref handle_origin(Shared<DaemonHandleValue>& self) { return to_python(self->origin_hash); }
Ref handle_entity(Shared<DaemonHandleValue>& self) { return bytes(self->entity_id.bytes); }

PyObject* handle_repr(PyObject* self) {
  return entry([&] {
    return to_python("DaemonHandle(origin_hash=" + core::hex_u64(daemon_handle_class.borrow(self)->origin_hash) + ")");
  });
}

const GetterDecl<DaemonHandleValue> kHandleOrigin{&daemon_handle_class, "origin_hash",
                                                   "64-bit hash of the daemon's identity.", handle_origin};
const GetterDecl<DaemonHandleValue> kHandleEntity{
    &daemon_handle_class, "entity_id",
    "Full 32-byte `EntityId` (ed25519 public key). Returned as\n`bytes` to match the convention used by "
    "`Identity.entity_id`.",
    handle_entity};
PyGetSetDef handle_getset[] = {getter<kHandleOrigin>(), getter<kHandleEntity>(), kGetSetEnd};
// No constructor entry, unlike event_slots; the zero entry ends the list.
PyType_Slot handle_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&handle_repr)}, {0, nullptr}};
const Class<DaemonHandleValue> daemon_handle_class(
    {.name = "orv._orv.DaemonHandle",
     .doc = "Handle to a running daemon. Identifies a specific daemon by\nits `origin_hash`; cloning the Python object "
            "shares the same\nunderlying daemon. Dropping the handle does NOT stop the\ndaemon \xE2\x80\x94 callers "
            "must call `stop(handle.origin_hash)`.",
     .getset = handle_getset,
     .slots = handle_slots});

}  // namespace

// Copies the span, so the caller may reuse its buffer afterwards; an empty span gives an empty
// payload.
Ref make_causal_event(uint64_t origin, uint64_t sequence, std::span<const uint8_t> payload) {
  return causal_event_class.create(CausalEventValue{origin, sequence, {payload.begin(), payload.end()}});
}

// Fills only the two link fields and the payload; anything else in the result keeps its default.
// The payload is not moved out, so the Python event stays intact and can be passed again.
core::CausalEvent causal_event_argument(Args& a, size_t index) {
  auto v = a.borrow(index, causal_event_class);
  core::CausalEvent e;
  e.link.origin_hash = v->origin_hash;
  e.link.sequence = v->sequence;
  e.payload = v->payload;
  return e;
}

// The hash and entity id are copied at creation, so later property reads never consult the
// runtime.
Ref make_daemon_handle(std::shared_ptr<core::DaemonRuntime> runtime, const core::DaemonHandle& handle) {
  return daemon_handle_class.create(DaemonHandleValue{std::move(runtime), handle.origin_hash, handle.entity_id});
}

void register_value_classes(ModuleBuilder& m) {
  m.add_class(causal_event_class);
  m.add_class(daemon_handle_class);
}

}  // namespace orv::py::compute
