// Test helpers: capability sets from tag texts, and their sorted texts.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "behavior/capability_set.h"

namespace orv::behavior::testing {

inline CapabilitySet set_of(std::initializer_list<const char*> texts) {
  CapabilitySet s;
  for (const char* t : texts) s.insert_parsed(t);
  return s;
}

inline std::vector<std::string> texts(const CapabilitySet& s) {
  auto v = s.sorted_texts();
  return {v.begin(), v.end()};
}

}  // namespace orv::behavior::testing
