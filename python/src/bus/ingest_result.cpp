// IngestResult: the shard and insertion timestamp an ingested event got.
#include "bus/records.h"
#include "core/convert.h"
#include "core/function.h"

namespace orv::py::bus {
namespace {

using orv::bus::IngestResult;

// Declared ahead of its definition because the repr and the getters below refer to it, while its
// own initializer needs the tables built from them.
extern const Class<IngestResult> ingest_result_class;

Ref shard_id_of(Shared<IngestResult>& self) { return to_python(self->shard_id); }
Ref timestamp_of(Shared<IngestResult>& self) { return to_python(self->timestamp); }

// A raw type slot receives a plain PyObject, so it borrows the C++ value itself, where the getters
// are handed a Shared. Shard 3 with timestamp 1700 prints as IngestResult(shard_id=3,
// timestamp=1700).
PyObject* ingest_repr(PyObject* self) {
  return entry([&] {
    auto use = ingest_result_class.borrow(self);
    return to_python("IngestResult(shard_id=" + std::to_string(use->shard_id) +
                     ", timestamp=" + std::to_string(use->timestamp) + ")");
  });
}

// Only the address of the class object is stored here, so this may come before that object's
// definition.
const GetterDecl<IngestResult> kShardId{&ingest_result_class, "shard_id", "Shard that received the event.",
                                        shard_id_of};
const GetterDecl<IngestResult> kTimestamp{&ingest_result_class, "timestamp", "Insertion timestamp (nanoseconds).",
                                          timestamp_of};

// The end marker must stay last, since Python walks the table until it meets it.
PyGetSetDef ingest_getset[] = {getter<kShardId>(), getter<kTimestamp>(), kGetSetEnd};
PyType_Slot ingest_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&ingest_repr)}, {0, nullptr}};

const Class<IngestResult> ingest_result_class({.name = "_orv.IngestResult",
                                               .doc = "Result of an ingestion operation.",
                                               .getset = ingest_getset,
                                               .slots = ingest_slots});

}  // namespace

PyTypeObject* ingest_result_type() { return ingest_result_class.type(); }

// Orv's single-event ingest calls this only once the bus has accepted the event; a failure is
// raised there instead.
Ref make_ingest_result(const IngestResult& result) { return ingest_result_class.create(result); }

}  // namespace orv::py::bus
