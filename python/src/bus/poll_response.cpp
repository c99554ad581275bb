// PollResponse: one page of a bus poll, with the cursor that continues it.
#include <cstdio>

#include "bus/records.h"
#include "core/convert.h"
#include "core/function.h"

namespace orv::py::bus {
namespace {

// What one PollResponse holds. The events sit behind a shared pointer that must not be null, as
// the getter, length and representation all dereference it; an empty page is an empty vector. An
// unset next_id reads as None in Python.
struct Page {
  EventPage events;
  std::optional<std::string> next_id;
  bool has_more = false;
  std::vector<std::uint16_t> failed_shards;
};

extern const Class<Page> poll_response_class;

// A text as the representation shows it: in double quotes, with quote,
// backslash and control characters escaped.
std::string quoted_id(std::string_view text) {
  // For example, the four characters a, quote, tab, b come out as "a\"\tb", outer quotes included.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

Ref events_of(Shared<Page>& self) { return stored_event_list(*self->events); }
Ref next_id_of(Shared<Page>& self) { return to_python(self->next_id); }
Ref has_more_of(Shared<Page>& self) { return to_python(self->has_more); }
// Widens the 16-bit shard numbers to 64 bits in a temporary vector before conversion; the order is
// kept.
Ref failed_shards_of(Shared<Page>& self) {
  return to_python(std::vector<std::uint64_t>(self->failed_shards.begin(), self->failed_shards.end()));
}

// A page of three events with cursor 7-0 and more to come shows as PollResponse(events=[...3],
// next_id=Some("7-0"), has_more=true). Failed shards are not shown, so an incomplete page can't be
// told from this text.
PyObject* poll_repr(PyObject* self) {
  return entry([&] {
    auto use = poll_response_class.borrow(self);
    std::string cursor = use->next_id ? "Some(" + quoted_id(*use->next_id) + ")" : "None";
    return to_python("PollResponse(events=[..." + std::to_string(use->events->size()) + "], next_id=" + cursor +
                     ", has_more=" + (use->has_more ? "true" : "false") + ")");
  });
}

// The count leaves through n because it is a Py_ssize_t, while the lambda hands entry_int a plain
// status. If the body fails before n is set, the -1 remains, which Python reads as an error. As
// the type has no boolean slot, this length also decides truth: an empty page is false, even when
// has_more is true.
Py_ssize_t length(PyObject* self) {
  Py_ssize_t n = -1;
  entry_int([&] {
    auto use = poll_response_class.borrow(self);
    n = static_cast<Py_ssize_t>(use->events->size());
    return 0;
  });
  return n;
}

// The iterator gets its own share of the page, so it keeps working after the response object is
// gone, and no events are copied to start it.
PyObject* iter(PyObject* self) {
  return entry([&] {
    auto use = poll_response_class.borrow(self);
    return make_event_iterator(use->events);
  });
}

const GetterDecl<Page> kEvents{&poll_response_class, "events", "The events of this page (a new list on every read).",
                               events_of};
const GetterDecl<Page> kNextId{&poll_response_class, "next_id", "Cursor that continues after this page, or None.",
                               next_id_of};
const GetterDecl<Page> kHasMore{&poll_response_class, "has_more", "Whether more events were available.",
                                has_more_of};

const GetterDecl<Page> kFailedShards{
    &poll_response_class, "failed_shards",
    "Shards that could not be read for this page (a new list on every read). They keep their place in next_id, "
    "and has_more is True while any is listed.",
    failed_shards_of};

// CPython walks this table up to the end marker, so new getters go before kGetSetEnd.
PyGetSetDef poll_getset[] = {getter<kEvents>(), getter<kNextId>(), getter<kHasMore>(), getter<kFailedShards>(),
                             kGetSetEnd};
PyType_Slot poll_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&poll_repr)},
                            {Py_sq_length, reinterpret_cast<void*>(&length)},
                            {Py_tp_iter, reinterpret_cast<void*>(&iter)},
                            {0, nullptr}};

const Class<Page> poll_response_class({.name = "_orv.PollResponse",
                                       .doc = "Poll response containing events and cursor.",
                                       .getset = poll_getset,
                                       .slots = poll_slots});

}  // namespace

PyTypeObject* poll_response_type() { return poll_response_class.type(); }

// Takes its arguments by value and moves them on. The initialisers follow the field order of Page,
// so reordering the fields means changing this line too.
Ref make_poll_response(EventPage events, std::optional<std::string> next_id, bool has_more,
                       std::vector<std::uint16_t> failed_shards) {
  return poll_response_class.create(Page{std::move(events), std::move(next_id), has_more, std::move(failed_shards)});
}

}  // namespace orv::py::bus
