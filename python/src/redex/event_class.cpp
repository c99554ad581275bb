// RedexEvent: one event as read back or tailed, owning a copy of its payload
// so that it never pins the channel's memory.
#include <cstdio>
#include <vector>

#include "core/convert.h"
#include "core/function.h"
#include "redex/redex_family.h"

namespace orv::py::redex {
namespace {

// The wrapped value owns everything it reports, so an event object stays valid after the channel
// evicts the record or closes.
struct EventValue {
  std::vector<uint8_t> payload;
  uint64_t seq = 0;
  uint32_t checksum = 0;
  bool is_inline = false;
};

// Declared ahead of its definition because the references run in a circle: the class needs the
// getter table, the table needs the getter declarations, and those take the address of the class.
extern const Class<EventValue> event_class;

Ref seq_of(Shared<EventValue>& self) { return to_python(self->seq); }
Ref payload_of(Shared<EventValue>& self) { return bytes(self->payload); }
Ref checksum_of(Shared<EventValue>& self) { return to_python(self->checksum); }
Ref is_inline_of(Shared<EventValue>& self) { return to_python(self->is_inline); }

// CPython calls this slot directly with a bare object, so the body runs inside entry() and borrows
// the value through event_class before reading it.
PyObject* event_repr(PyObject* self) {
  return entry([&] {
    auto use = event_class.borrow(self);
    char buf[160];
    // The text is at most 112 characters, with two 20-digit numbers and "false", so it fits the
    // 160-byte buffer with its terminator. The cast makes the argument match %llu where uint64_t
    // is a plain unsigned long. A checksum of 0x1a prints as 0x0000001a.
    std::snprintf(buf, sizeof buf, "RedexEvent(seq=%llu, payload=<%zu bytes>, checksum=0x%08x, is_inline=%s)",
                  static_cast<unsigned long long>(use->seq), use->payload.size(), use->checksum,
                  use->is_inline ? "true" : "false");
    return to_python(buf);
  });
}

const GetterDecl<EventValue> kSeq{&event_class, "seq", nullptr, seq_of};
const GetterDecl<EventValue> kPayload{&event_class, "payload", nullptr, payload_of};
const GetterDecl<EventValue> kChecksum{&event_class, "checksum",
                                       "Low-28-bit xxh3 truncation of the payload at append time.", checksum_of};
const GetterDecl<EventValue> kIsInline{&event_class, "is_inline",
                                       "True if the payload was stored inline in the 20-byte entry.", is_inline_of};

PyGetSetDef getset[] = {getter<kSeq>(), getter<kPayload>(), getter<kChecksum>(), getter<kIsInline>(), kGetSetEnd};
PyType_Slot event_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&event_repr)}, {0, nullptr}};

const Class<EventValue> event_class({.name = "_orv.RedexEvent",
                                     .doc = "A materialized RedEX event: `seq` + `payload` + checksum / inline\n"
                                            "flag. Clone is O(payload size).",
                                     .getset = getset,
                                     .slots = event_slots});

}  // namespace

PyTypeObject* redex_event_type() { return event_class.type(); }

// The payload is copied out through its span, so the caller may drop the source event as soon as
// this returns. An empty span gives an empty vector.
Ref make_redex_event(const orv::redex::RedexEvent& event) {
  auto span = event.payload.span();
  return event_class.create(
      EventValue{std::vector<uint8_t>(span.begin(), span.end()), event.seq(), event.checksum(), event.is_inline()});
}

}  // namespace orv::py::redex
