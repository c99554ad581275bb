// A signed announcement as this node holds it for relaying (its hop count
// already raised) and serves it in catch-ups.
#pragma once

#include <cstdint>
#include <string>

namespace orv::mesh {

struct RelayedCopy {
  std::string json;
  uint64_t version = 0;
  uint64_t timestamp_ns = 0;
  uint32_t ttl_secs = 0;
};

}  // namespace orv::mesh
