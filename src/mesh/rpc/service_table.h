// The node's table of served services: service name -> the handler id of its
// request-channel handler and its audience class (0 open, 1 same-org, 2
// granted). The generation moves only when a service leaves or an existing
// entry changes to a non-zero class, which is what makes an announcement
// built before it stale; every change of the table moves the change version.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::mesh {

class ServiceTable {
 public:
  struct Entry {
    uint64_t handler_id = 0;
    uint8_t audience = 0;
  };
  void register_service(std::string_view service, uint64_t handler_id, uint8_t audience);
  // Removes the entry only while it still carries `handler_id`.
  bool unregister_service(std::string_view service, uint64_t handler_id);
  std::optional<Entry> get(std::string_view service) const;
  // Names with their audience class, in name order.
  std::vector<std::pair<std::string, uint8_t>> services() const;
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  uint64_t change_version() const { return changes_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> map_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> changes_{0};
};

}  // namespace orv::mesh
