// The objects a streaming Python handler works with. ResponseSinkSend never
// waits: a chunk the call cannot take (its queue is full, or the call has
// ended) is dropped, counted, and reported as False. RequestStreamRecv
// blocks its thread, the interpreter lock released, until the next item or
// the end of the upload; several threads may read at once, each item going
// to one of them.
#include <optional>
#include <utility>
#include <vector>

#include "core/convert.h"
#include "core/function.h"
#include "mesh/rpc/rpc_stream_objects.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mesh {
namespace {

// Shares ownership of the sink, so a Python object that outlives the call still has a valid one to
// send on. sink_send uses the pointer unchecked, so it must not be null.
struct SinkValue {
  std::shared_ptr<rpc::ResponseSink> sink;
};
struct RequestValue {
  std::shared_ptr<RequestSlot> slot;
  std::shared_ptr<RuntimeGuard> guard;
  RequestInfo info;
};

// Declared ahead of the definitions to break a cycle: the class objects need the method and slot
// tables, those need the functions, and request_next needs request_class.
extern const Class<SinkValue> sink_class;
extern const Class<RequestValue> request_class;

Ref sink_send(Shared<SinkValue>& self, Args& a) {
  Bytes body = a.get<Bytes>(0);
  // The body is copied into a vector of its own, so the chunk handed to the sink does not depend
  // on the Python object's memory.
  return to_python(self->sink->send(std::vector<uint8_t>(body.begin(), body.end())));
}

// Python expects an owned reference from iter(), hence the increment. A second loop over the same
// object carries on where the first stopped.
PyObject* request_stream_self_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// The stream is taken by value so that the coroutine frame owns a share of it. Another thread may
// call end() on the slot during the wait, and a reference could then dangle.
asio::awaitable<std::optional<std::vector<uint8_t>>> pull(std::shared_ptr<rpc::RequestStream> stream) {
  co_return co_await stream->next();
}

PyObject* request_next(PyObject* self) {
  return entry([&]() -> Ref {
    std::shared_ptr<RequestSlot> slot;
    std::shared_ptr<RuntimeGuard> guard;
    {
      // The borrow ends with this block, before the wait below. The copied pointers keep the slot
      // and the guard alive without it.
      auto use = request_class.borrow(self);
      slot = use->slot;
      guard = use->guard;
    }
    if (auto stream = slot->get()) {
      auto item = guard->block_on(pull(std::move(stream)));
      // Cancellation is checked again because it can arrive during the wait; an item already taken
      // is then discarded. An empty chunk still counts as an item: it comes out as b"" and does
      // not end the loop.
      if (item && !slot->cancelled()) return bytes(*item);
      // Dropping the stream makes each later next() stop at once without waiting. A reader still
      // blocked in pull keeps its own share.
      slot->end();
    }
    // The lambda has to return a Ref, so the end leaves through throw_current, with StopIteration
    // set beforehand as the pending error.
    PyErr_SetNone(PyExc_StopIteration);
    throw_current();
  });
}

Ref request_headers(Shared<RequestValue>& self) {
  // Order and duplicates are kept: two headers of the same name give two tuples, and no headers
  // give an empty list.
  const auto& headers = *self->info.headers;
  Ref list = take(PyList_New(Py_ssize_t(headers.size())));
  for (size_t i = 0; i < headers.size(); ++i) {
    Ref name = to_python(headers[i].name);
    Ref value = bytes(headers[i].value);
    // PyList_SET_ITEM steals the tuple's reference, hence release(). PyTuple_Pack takes references
    // of its own, so name and value still drop theirs.
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), take(PyTuple_Pack(2, name.get(), value.get())).release());
  }
  return list;
}
Ref request_deadline(Shared<RequestValue>& self) { return to_python(self->info.deadline_ns); }
Ref request_origin(Shared<RequestValue>& self) { return to_python(self->info.caller_origin); }
Ref request_call_id(Shared<RequestValue>& self) { return to_python(self->info.call_id); }

// CPython reads the text before the "--" marker as the signature, so its name must match the
// method's and the blank line must stay.
const MethodDecl<SinkValue> kResponseSinkSend{
    &sink_class, "send",
    "send($self, body)\n--\n\nQueue one response chunk without waiting. True when the call took it; False when "
    "it was dropped (the call's queue is full or the call has ended). Pace chunks to the caller's window rather "
    "than bursting: dropped chunks are counted in streaming_chunks_dropped_total.",
    sink_send};
// CPython keeps pointers into this table, so it needs static storage and the closing sentinel.
PyMethodDef response_sink_methods[] = {method<kResponseSinkSend>(), kMethodEnd};
const Class<SinkValue> sink_class({.name = "_orv.ResponseSinkSend",
                                   .doc = "Response chunk sink of a server-streaming or duplex handler.",
                                   .methods = response_sink_methods});

const GetterDecl<RequestValue> kHeaders{&request_class, "headers",
                                        "Initial-REQUEST headers as a list of (name, bytes) tuples; names are lower "
                                        "case.",
                                        request_headers};
const GetterDecl<RequestValue> kDeadline{&request_class, "deadline_ns",
                                         "The caller's deadline as Unix nanoseconds; 0 means none.", request_deadline};
const GetterDecl<RequestValue> kOrigin{&request_class, "caller_origin", "The caller's 64-bit origin hash.",
                                       request_origin};
const GetterDecl<RequestValue> kCallId{&request_class, "call_id", "The call id.", request_call_id};
PyMethodDef request_methods[] = {kMethodEnd};
PyGetSetDef request_getset[] = {getter<kHeaders>(), getter<kDeadline>(), getter<kOrigin>(), getter<kCallId>(),
                                kGetSetEnd};
// Iteration is wired through type slots, which is why the method table above is empty.
PyType_Slot request_slots[] = {{Py_tp_iter, reinterpret_cast<void*>(&request_stream_self_iter)},
                               {Py_tp_iternext, reinterpret_cast<void*>(&request_next)},
                               {0, nullptr}};
const Class<RequestValue> request_class(
    {.name = "_orv.RequestStreamRecv",
     .doc = "Inbound request-stream iterable for client-streaming + duplex server handlers. Use the iterator "
            "protocol (`for chunk in stream: ...` or `next(stream)`); each pull blocks its thread with the "
            "interpreter lock released. Raises ``StopIteration`` on EOF (REQUEST_END / CANCEL). An `async def` "
            "handler should pull off its event loop: `await asyncio.to_thread(next, stream, None)`.",
     .methods = request_methods,
     .getset = request_getset,
     .slots = request_slots});

}  // namespace

Ref make_response_sink(std::shared_ptr<rpc::ResponseSink> sink) { return sink_class.create(SinkValue{std::move(sink)}); }

// The slot, the guard and info.headers must not be null, since the functions above use them
// unchecked. The slot is shared, so end() called on it elsewhere also ends this object's stream.
Ref make_request_stream(std::shared_ptr<RequestSlot> slot, std::shared_ptr<RuntimeGuard> guard, RequestInfo info) {
  return request_class.create(RequestValue{std::move(slot), std::move(guard), std::move(info)});
}

void register_stream_serve_classes(ModuleBuilder& m) {
  m.add_class(sink_class);
  m.add_class(request_class);
}

}  // namespace orv::py::mesh
