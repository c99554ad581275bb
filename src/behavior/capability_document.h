// The capability document a host hands to the announcement call: hardware,
// software, models, tools, tags and limits in one JSON value, turned into a
// capability set by fixed rules. Records may be objects (unknown members
// skipped) or arrays by position; nesting is bounded by the JSON reader.
#pragma once

#include <string_view>

#include "behavior/capability_set.h"
#include "common/json.h"

namespace orv::behavior {

// The set the document describes, or the reader's message for the first
// fault (a bad type or number, a duplicate member, a short or long array
// form, an unknown modality).
Result<CapabilitySet, json::Error> capability_set_from_document(std::string_view text);

// A modality as hosts name it: ASCII case folded, "tool-use" and "tooluse"
// for tool_use; none for any other text.
std::optional<Modality> host_modality(std::string_view word);

}  // namespace orv::behavior
