// StoredEvent: one event read back by a poll.
#include "bus/records.h"
#include "common/codec.h"
#include "core/convert.h"
#include "core/function.h"

namespace orv::py::bus {
namespace {

// Wraps EventRecord, the plain form that event_record builds, so the getters never touch the
// core's event.
extern const Class<EventRecord> stored_event_class;

Ref id_of(Shared<EventRecord>& self) { return to_python(self->id); }
Ref raw_of(Shared<EventRecord>& self) { return to_python(self->raw); }
Ref insertion_ts_of(Shared<EventRecord>& self) { return to_python(self->insertion_ts); }
Ref event_shard_id(Shared<EventRecord>& self) { return to_python(self->shard_id); }

// Parses afresh on each call and keeps nothing, so two calls give separate objects and changing
// one leaves raw alone. The result is whatever json.loads makes of the text: [1] gives a list. For
// a payload that was not valid UTF-8, raw is empty and json.loads raises its decode error.
Ref parse(Shared<EventRecord>& self, Args&) {
  Ref json = take(PyImport_ImportModule("json"));
  Ref text = to_python(self->raw);
  return take(PyObject_CallMethod(json.get(), "loads", "O", text.get()));
}

// The payload is left out; an event reads like StoredEvent(id='7-0', shard_id=3, insertion_ts=12).
PyObject* event_repr(PyObject* self) {
  return entry([&] {
    auto use = stored_event_class.borrow(self);
    // The id goes between the quotes as it is: it comes from the adapter.
    return to_python("StoredEvent(id='" + use->id + "', shard_id=" + std::to_string(use->shard_id) +
                     ", insertion_ts=" + std::to_string(use->insertion_ts) + ")");
  });
}

const GetterDecl<EventRecord> kId{&stored_event_class, "id", "Event id.", id_of};
const GetterDecl<EventRecord> kRaw{&stored_event_class, "raw", "Raw JSON payload.", raw_of};
const GetterDecl<EventRecord> kInsertionTs{&stored_event_class, "insertion_ts", "Insertion timestamp (nanoseconds).",
                                           insertion_ts_of};
const GetterDecl<EventRecord> kEventShardId{&stored_event_class, "shard_id", "Shard that held the event.",
                                            event_shard_id};
const MethodDecl<EventRecord> kParse{&stored_event_class, "parse",
                                     "parse($self)\n--\n\nParse the raw JSON into a Python dict.", parse};

PyMethodDef event_methods[] = {method<kParse>(), kMethodEnd};
PyGetSetDef event_getset[] = {getter<kId>(), getter<kRaw>(), getter<kInsertionTs>(), getter<kEventShardId>(),
                              kGetSetEnd};
PyType_Slot event_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&event_repr)}, {0, nullptr}};

const Class<EventRecord> stored_event_class({.name = "_orv.StoredEvent",
                                             .doc = "A stored event returned from polling.",
                                             .methods = event_methods,
                                             .getset = event_getset,
                                             .slots = event_slots});

}  // namespace

EventRecord event_record(orv::bus::StoredEvent&& event) {
  EventRecord r;
  r.id = std::move(event.id);
  // This is a view into the event's payload, so the copy into r.raw must be done before the reset
  // below.
  std::span<const std::uint8_t> payload = event.payload.span();
  // The bytes are checked as a whole: a single stray 0xff leaves raw empty, while id, timestamp
  // and shard are still filled in.
  if (orv::codec::valid_utf8(payload)) r.raw.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
  r.insertion_ts = event.insertion_ts;
  r.shard_id = event.shard_id;
  // Gives up the event's hold on its payload now instead of when the caller's event is destroyed.
  event.payload.reset();
  return r;
}

PyTypeObject* stored_event_type() { return stored_event_class.type(); }

// Takes the record as const because it usually sits in a page shared with iterators, so nothing
// may be moved out of it.
Ref make_stored_event(const EventRecord& record) { return stored_event_class.create(record); }

Ref stored_event_list(const std::vector<EventRecord>& events) {
  Ref list = take(PyList_New(static_cast<Py_ssize_t>(events.size())));
  for (std::size_t i = 0; i < events.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence release(); without it the object would be
    // freed while the list still pointed to it. The macro neither checks bounds nor drops an old
    // item, which suits a new list whose slots are still empty. If creating an event fails midway,
    // the list is destroyed with its remaining slots null, which CPython accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_stored_event(events[i]).release());
  }
  return list;
}

}  // namespace orv::py::bus
