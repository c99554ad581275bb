// The library-wide error of the node's core paths, one kind per condition,
// each with its fixed display text. Its four stream kinds name the same
// conditions as StreamError's, in the short form of the paths that report
// through this type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mesh/stream/stream_types.h"
#include "wire/membership.h"

namespace orv::mesh {

struct CoreError {
  enum class Kind : uint8_t {
    Shutdown = 0,
    Ingestion = 1,
    Sampled = 2,
    NoRoutableShard = 3,
    Poll = 4,
    Adapter = 5,
    Serialization = 6,
    InvalidConfig = 7,
    MeshTransportUnavailable = 8,
    StreamBackpressure = 9,
    StreamNotConnected = 10,
    StreamSessionSuperseded = 11,
    StreamEventTooLarge = 12,
    ChannelMembershipRejected = 13,
  };
  Kind kind = Kind::Shutdown;
  std::string detail;   // Ingestion, Poll, Adapter, Serialization (that error's text), InvalidConfig
  uint64_t length = 0;  // StreamEventTooLarge
  uint64_t limit = 0;
  std::optional<wire::AckReason> reason;  // ChannelMembershipRejected

  static CoreError of(Kind kind, std::string detail = {}) { return CoreError{kind, std::move(detail), 0, 0, {}}; }
  static CoreError event_too_large(uint64_t length, uint64_t limit) {
    return CoreError{Kind::StreamEventTooLarge, {}, length, limit, {}};
  }
  static CoreError membership_rejected(std::optional<wire::AckReason> reason) {
    return CoreError{Kind::ChannelMembershipRejected, {}, 0, 0, reason};
  }
  // The stream kinds; nothing for a transport failure, which has no kind
  // of its own here.
  static std::optional<CoreError> from_stream(const StreamError& e);

  uint8_t tag() const { return uint8_t(kind); }
  std::string to_string() const;
};

}  // namespace orv::mesh
