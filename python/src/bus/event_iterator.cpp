// EventIterator: walks one poll page. Its class is made the first time a
// page is iterated and is not part of the module's namespace.
#include "bus/records.h"
#include "core/convert.h"
#include "core/function.h"

namespace orv::py::bus {
namespace {

struct Cursor {
  EventPage events;
  std::size_t position = 0;
};

extern const Class<Cursor> event_iterator_class;

PyObject* self_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* next(PyObject* self) {
  return entry([&]() -> Ref {
    auto use = event_iterator_class.borrow_mut(self);
    if (use->position >= use->events->size()) {
      PyErr_SetNone(PyExc_StopIteration);
      return Ref();
    }
    return make_stored_event((*use->events)[use->position++]);
  });
}

PyType_Slot iterator_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&self_iter)}, {Py_tp_iternext, reinterpret_cast<void*>(&next)}, {0, nullptr}};

const Class<Cursor> event_iterator_class({.name = "_orv.EventIterator", .slots = iterator_slots});

}  // namespace

Ref make_event_iterator(EventPage events) { return event_iterator_class.create(Cursor{std::move(events), 0}); }

}  // namespace orv::py::bus
