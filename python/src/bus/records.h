// The read-only records the bus hands back to Python: where an ingested
// event went, the events a poll returned, and the bus counters. None of the
// classes can be instantiated from Python; each attribute read builds a fresh
// Python object from the record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/event.h"
#include "core/py_class.h"
#include "core/ref.h"

namespace orv::py::bus {

// One polled event as Python sees it. A payload that is not valid UTF-8 is
// kept as the empty text: neither replaced character by character nor
// reported.
struct EventRecord {
  std::string id;
  std::string raw;
  std::uint64_t insertion_ts = 0;
  std::uint16_t shard_id = 0;
};

// Consumes the core's event; needs no interpreter lock.
EventRecord event_record(orv::bus::StoredEvent&& event);

// One page, immutable once built: iterators and `events` copies share it.
using EventPage = std::shared_ptr<const std::vector<EventRecord>>;

PyTypeObject* stored_event_type();
PyTypeObject* ingest_result_type();
PyTypeObject* poll_response_type();
PyTypeObject* stats_type();

Ref make_stored_event(const EventRecord& record);
Ref make_ingest_result(const orv::bus::IngestResult& result);
Ref make_poll_response(EventPage events, std::optional<std::string> next_id, bool has_more,
                       std::vector<std::uint16_t> failed_shards);
Ref make_event_iterator(EventPage events);
Ref make_stats(const orv::bus::Stats& stats);

// A list of new StoredEvent objects, in page order.
Ref stored_event_list(const std::vector<EventRecord>& events);

}  // namespace orv::py::bus
