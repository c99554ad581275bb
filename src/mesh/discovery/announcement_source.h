// Where the node takes its own signed announcement from: the announcement
// service, set by whoever builds the node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv::mesh {

// The node's own signed announcement, as the announcement service gives it.
struct OwnAnnouncement {
  std::string json;
  std::vector<std::vector<uint8_t>> org_scoped;
};
class AnnouncementSource {
 public:
  virtual ~AnnouncementSource() = default;
  // Nothing when the node has no current announcement.
  virtual std::optional<OwnAnnouncement> current(uint64_t now_secs) = 0;
};

}  // namespace orv::mesh
