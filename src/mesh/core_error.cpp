/*
 * Turns stream failures into core errors and core errors into display text, each by a switch over
 * the kind with no default, so a compiler's switch warning can point at an enumerator left out.
 */
#include "mesh/core_error.h"

namespace orv::mesh {

std::optional<CoreError> CoreError::from_stream(const StreamError& e) {
  switch (e.kind) {
    case StreamError::Kind::Backpressure: return of(Kind::StreamBackpressure);
    case StreamError::Kind::NotConnected: return of(Kind::StreamNotConnected);
    case StreamError::Kind::SessionSuperseded: return of(Kind::StreamSessionSuperseded);
    // The one stream kind with numbers to carry: through of() both would stay 0 and the text would
    // lose them.
    case StreamError::Kind::EventTooLarge: return event_too_large(e.length, e.limit);
    case StreamError::Kind::TransportFailure: break;
  }
  return std::nullopt;
}

std::string CoreError::to_string() const {
  switch (kind) {
    case Kind::Shutdown: return "node has been shut down";
    case Kind::Ingestion: return "ingestion failed: " + detail;
    case Kind::Sampled: return "event dropped due to sampling";
    case Kind::NoRoutableShard: return "event has no routable shard";
    case Kind::Poll: return "poll failed: " + detail;
    case Kind::Adapter: return "adapter error: " + detail;
    case Kind::Serialization: return "serialization error: " + detail;
    case Kind::InvalidConfig: return "invalid configuration: " + detail;
    case Kind::MeshTransportUnavailable: return "mesh transport not available";
    case Kind::StreamBackpressure: return "stream backpressure: queue full";
    case Kind::StreamNotConnected: return "stream not connected";
    case Kind::StreamSessionSuperseded: return "stream's session has been replaced by a successor";
    case Kind::StreamEventTooLarge:
      return "stream event of " + std::to_string(length) + " bytes exceeds the " + std::to_string(limit) +
             "-byte per-event limit";
    // The reason is optional: an absent one prints as None, RateLimited as Some(RateLimited).
    case Kind::ChannelMembershipRejected: return "channel membership rejected: " + wire::ack_reason_debug(reason);
  }
  // Every listed kind has returned by now; only a value outside the enumerators gets here, and its
  // detail is shown bare.
  return detail;
}

}  // namespace orv::mesh
