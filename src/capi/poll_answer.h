// The texts orv_poll writes: the answer to a poll, and the note that replaces
// it when the caller's buffer is too small.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bus/poll.h"

namespace orv::capi {

// {"events":[...],"next_id":...,"has_more":...,"count":N,"parse_errors":N}.
// A payload that is one JSON value (whitespace around it allowed) goes in as
// its own text without that whitespace; another UTF-8 payload as a JSON
// string; any other payload is left out. Both of the latter count as parse
// errors.
std::string render_poll_answer(const bus::PollResponse& response);

// {"buffer_too_small":true,"count":0,"events":[],"events_dropped":<polled>,
// "has_more":true,"next_id":<the cursor sent, or null>,"parse_errors":0}:
// the caller repeats the same request with a larger buffer.
std::string render_buffer_too_small(uint64_t polled, const std::optional<std::string>& sent_cursor);

}  // namespace orv::capi
