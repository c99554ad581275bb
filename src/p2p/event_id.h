// Ids of received events: two decimal numbers joined by a colon. The first
// counts the packets delivered to the event's receive queue, the second is
// the event's index in its packet, so ids are unique and increase along
// each queue whichever sender streams feed it and in whatever order their
// packets arrive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orv::p2p {

using EventIdPair = std::pair<uint64_t, uint64_t>;

// Splits at the first ':'; each side a decimal that fits 64 bits, optionally
// preceded by '+'. Anything else gives nothing.
std::optional<EventIdPair> parse_event_id(std::string_view text);

std::string format_event_id(uint64_t packet, uint64_t index);

// Whether `id` comes after `from`: as pairs when both parse, otherwise
// bytewise (a proper prefix is smaller).
bool event_id_after(std::string_view id, std::string_view from);

}  // namespace orv::p2p
