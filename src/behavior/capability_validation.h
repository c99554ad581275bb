// Checking a capability document (tags and metadata) against the built-in
// capability schema. Problems are findings, not failures: the result is a
// report of errors and warnings, identical for every order of the same tags.
#pragma once

#include <string>

#include "behavior/capability_set.h"

namespace orv::behavior {

inline constexpr size_t kMetadataSoftCapBytes = 4096;

// {"errors":[...],"warnings":[...]}: compact, members of every object in
// byte order of their names, each list in byte order of its entries' text.
std::string validate_capabilities(const CapabilitySet& doc);

}  // namespace orv::behavior
