// The channel-membership messages of subprotocol 0x0A00: Subscribe,
// Unsubscribe and Ack, one message per event of a packet. Byte layouts are
// shared by every node of the mesh (integers little-endian, byte 0 the type):
//   Subscribe   0, nonce u64, name len u8 (1..255), name, token len u16
//               (0 = none), token, [group len u8, group]
//   Unsubscribe 1, nonce u64, name len u8, name (nothing after)
//   Ack         2, nonce u64, ack byte (0/1), reason byte (0 = none)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "wire/channel_name.h"

namespace orv::wire {

inline constexpr uint16_t kMembershipSubprotocol = 0x0A00;

// Wire byte = index + 1; 0 means no reason.
enum class AckReason : uint8_t {
  Unauthorized = 1,
  UnknownChannel = 2,
  RateLimited = 3,
  TooManyChannels = 4,
  IdentityNotEstablished = 5,
};
std::string_view ack_reason_name(AckReason r) noexcept;
// "Some(Unauthorized)" or "None": the form hosts see in a rejection.
std::string ack_reason_debug(std::optional<AckReason> r);

struct SubscribeMsg {
  uint64_t nonce = 0;
  ChannelName channel{std::string_view("x")};
  std::optional<std::vector<uint8_t>> token;
  std::optional<std::string> queue_group;
  bool operator==(const SubscribeMsg&) const = default;
};
struct UnsubscribeMsg {
  uint64_t nonce = 0;
  ChannelName channel{std::string_view("x")};
  bool operator==(const UnsubscribeMsg&) const = default;
};
struct AckMsg {
  uint64_t nonce = 0;
  bool ack = false;
  std::optional<AckReason> reason;
  bool operator==(const AckMsg&) const = default;
};
using MembershipMessage = std::variant<SubscribeMsg, UnsubscribeMsg, AckMsg>;

enum class MembershipDecodeErrorKind { Malformed, Truncated, InvalidName, BadByte };

struct MembershipDecodeError {
  MembershipDecodeErrorKind kind = MembershipDecodeErrorKind::Malformed;
  std::string text;          // Malformed
  size_t needed = 0;         // Truncated
  size_t available = 0;      // Truncated
  ChannelNameError name;     // InvalidName
  uint8_t byte = 0;          // BadByte

  std::string to_string() const;
  bool operator==(const MembershipDecodeError&) const = default;
};

// The writer: the token length is always written, the group only when
// named, its length capped at 255 bytes (and only that many bytes follow).
std::vector<uint8_t> encode_membership(const MembershipMessage& msg);

// The reader. An empty payload yields no message and no error.
Result<std::optional<MembershipMessage>, MembershipDecodeError> decode_membership(std::span<const uint8_t> payload);

}  // namespace orv::wire
