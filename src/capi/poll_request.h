// The request document of orv_poll: at most the keys "limit", "cursor",
// "filter", "ordering" and "shards"; a key holding null counts as absent and
// any other key refuses the request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bus/poll.h"
#include "common/error.h"
#include "common/json.h"

namespace orv::capi {

// The filter document with every array-written form turned into its object
// form, or nothing when the document fits no form. Forms are tried in the
// order "$and", "$or", "$not", "$eq", then a bare {"path", "value"}; each may
// also be written as the array of its field values: [[F, ...]] for "$and"
// and "$or", [F] for "$not", [C] for "$eq" (C being {"path", "value"} or
// [P, V]), and [P, V] for the bare form.
std::optional<json::Value> canonical_filter(const json::Value& doc);

// Reads the request text (already checked to be UTF-8). The error says which
// rule refused it; orv_poll reports only -3.
Result<bus::PollRequest, std::string> read_poll_request(std::string_view text);

}  // namespace orv::capi
