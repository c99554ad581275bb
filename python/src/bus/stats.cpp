// Stats: a snapshot of the bus's three counters.
#include "bus/records.h"
#include "core/convert.h"
#include "core/function.h"

namespace orv::py::bus {
namespace {

using orv::bus::Stats;

// The core's own Stats is the record, without a wrapper, so a field renamed there has to be
// followed in the getters and the representation here.
extern const Class<Stats> stats_class;

// The getters read the record held by this object, not the running bus, so progress shows only by
// comparing two snapshots.
Ref ingested_of(Shared<Stats>& self) { return to_python(self->events_ingested); }
Ref dropped_of(Shared<Stats>& self) { return to_python(self->events_dropped); }
Ref batches_of(Shared<Stats>& self) { return to_python(self->batches_dispatched); }

// Shows all three counters, for example Stats(events_ingested=5, events_dropped=1,
// batches_dispatched=2).
PyObject* stats_repr(PyObject* self) {
  return entry([&] {
    auto use = stats_class.borrow(self);
    return to_python("Stats(events_ingested=" + std::to_string(use->events_ingested) +
                     ", events_dropped=" + std::to_string(use->events_dropped) +
                     ", batches_dispatched=" + std::to_string(use->batches_dispatched) + ")");
  });
}

const GetterDecl<Stats> kIngested{&stats_class, "events_ingested", "Events accepted into a ring buffer.",
                                  ingested_of};
// Ingested and dropped are not two halves of a total: under drop_oldest an event can be accepted
// into a ring, and counted there, then be pushed out and counted here.
const GetterDecl<Stats> kDropped{
    &stats_class, "events_dropped",
    "Events lost: refused (full ring under drop_newest or fail_producer, no routable shard), pushed out of a full "
    "ring under drop_oldest, or not delivered to the adapter; with a point-to-point peer also events sent that the "
    "peer may never have had, and events from the peer that did not fit this side's receive queue.",
    dropped_of};
const GetterDecl<Stats> kBatches{&stats_class, "batches_dispatched",
                                 "Batches handed to the adapter.\n\nThe direct observer of dispatch progress.",
                                 batches_of};

PyGetSetDef stats_getset[] = {getter<kIngested>(), getter<kDropped>(), getter<kBatches>(), kGetSetEnd};
PyType_Slot stats_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&stats_repr)}, {0, nullptr}};

const Class<Stats> stats_class(
    {.name = "_orv.Stats", .doc = "Ingestion statistics.", .getset = stats_getset, .slots = stats_slots});

}  // namespace

PyTypeObject* stats_type() { return stats_class.type(); }

// The one place here that creates a Stats object; the caller's counters are taken by const
// reference and stay as they are.
Ref make_stats(const Stats& stats) { return stats_class.create(stats); }

}  // namespace orv::py::bus
