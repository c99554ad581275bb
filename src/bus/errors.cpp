// Display texts of the bus's error values.
#include "bus/adapter.h"
#include "bus/event.h"

namespace orv::bus {

std::string AdapterError::to_string() const {
  switch (kind) {
    case Kind::Transient: return "transient error: " + detail;
    case Kind::Fatal: return "fatal error: " + detail;
    case Kind::Backpressure: return "backend backpressure";
    case Kind::Connection: return "connection error: " + detail;
    case Kind::Shutdown: return "adapter is shut down";
    case Kind::Serialization: return "serialization error: " + detail;
  }
  return detail;
}

AdapterResult<ShardPollResult> Adapter::poll_shard_inline(uint16_t, const std::optional<std::string>&, size_t) {
  // Callers ask polls_inline() first; an adapter without the inline form
  // is read with poll_shard.
  return fail(AdapterError::fatal("adapter cannot poll inline"));
}

std::string IngestError::to_string() const {
  switch (kind) {
    case Kind::Backpressure: return "backpressure: ring buffer full";
    case Kind::Sampled: return "event dropped due to sampling";
    case Kind::Unroutable: return "event has no routable shard";
    case Kind::ShuttingDown: return "event bus is shutting down";
    case Kind::Serialization: return "serialization error: " + detail;
  }
  return detail;
}

}  // namespace orv::bus
