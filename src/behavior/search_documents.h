// The JSON documents a host searches with: a capability filter, a weighted
// requirement and a scope. Objects only; unknown members skipped, a member
// given twice or text after the object refused; "or null" members read null
// as absent, list members refuse it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "behavior/capability_filter.h"
#include "common/json.h"

namespace orv::behavior {

// Unknown modality names are refused; unknown GPU vendors are the unknown
// vendor (and still require a GPU).
Result<CapabilityFilter, json::Error> capability_filter_from_document(std::string_view text);
// Weights clamped into [0, 1].
Result<CapabilityRequirement, json::Error> capability_requirement_from_document(std::string_view text);

struct ScopeDocument {
  std::string kind;
  std::optional<std::string> tenant;
  std::optional<std::vector<std::string>> tenants;
  std::optional<std::string> region;
  std::optional<std::vector<std::string>> regions;
};
// Refused without "kind".
Result<ScopeDocument, json::Error> scope_document(std::string_view text);
// The scope a document names; an unknown kind, or a kind without the
// non-empty value it needs, gives the reason.
Result<ScopeFilter, std::string> to_scope_filter(const ScopeDocument& doc);

}  // namespace orv::behavior
