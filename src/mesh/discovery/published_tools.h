// The node's own published tools, by tool id: every announcement lists them
// in its tools and describes each with an "ai-tool:{tool_id}" tag and its
// "tool::{tool_id}::..." metadata.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "behavior/capability_set.h"
#include "mesh/discovery/tools.h"

namespace orv::mesh {

class PublishedTools {
 public:
  // Replaces a descriptor of the same tool id.
  void publish(ToolDescriptor descriptor);
  // False when no tool of that id was published.
  bool withdraw(const std::string& tool_id);
  // The descriptors in tool-id order; shared until the table changes.
  std::shared_ptr<const std::vector<ToolDescriptor>> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ToolDescriptor> tools_;
  mutable std::shared_ptr<const std::vector<ToolDescriptor>> cached_;
};

// Appends the descriptors to the tools `set` already describes, then adds
// each one's tag and metadata.
void add_published_tools(behavior::CapabilitySet& set, const std::vector<ToolDescriptor>& tools);

}  // namespace orv::mesh
