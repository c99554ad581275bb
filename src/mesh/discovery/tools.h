// The tools the mesh publishes: read back from the tags and metadata of
// every entry of the capability fold, listed one descriptor per
// (tool_id, version) slot with the number of nodes publishing it, and
// watched for changes of that list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "behavior/capability_records.h"
#include "behavior/fold.h"
#include "behavior/query_model.h"
#include "common/channel.h"
#include "common/error.h"

namespace orv::mesh {

class MeshNode;
}  // namespace orv::mesh
namespace orv {
class Runtime;
}
namespace orv::mesh {

using ToolJson = behavior::ToolCapability;

// The tools a list of tag texts describes, by ascending index. Defaults:
// version "1.0.0", stateless true; schemas are never read from tags.
std::vector<ToolJson> tools_from_tags(std::span<const std::string> tag_texts);

struct ToolDescriptor {
  std::string tool_id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::string> input_schema;
  std::optional<std::string> output_schema;
  std::vector<std::string> requires_;
  uint32_t estimated_time_ms = 0;
  bool stateless = true;
  bool streaming = false;
  std::vector<std::string> tags;
  std::optional<std::string> pricing_terms;
  uint32_t node_count = 0;
  friend bool operator==(const ToolDescriptor&, const ToolDescriptor&) = default;
};

// Keys in declared order, or in byte order with `sorted_keys`.
void write_descriptor(json::Writer& w, const ToolDescriptor& d, bool sorted_keys);
// The listing as a compact JSON array.
std::string tools_json(const std::vector<ToolDescriptor>& tools);

// Sorted by tool_id, then version (bytes). Fails for a matcher this build
// cannot evaluate, before reading anything.
Result<std::vector<ToolDescriptor>, std::string> list_tools(const behavior::Fold& capability_fold,
                                                            const std::optional<behavior::TagMatcher>& matcher);

struct ToolListChange {
  enum class Kind : uint8_t { Added, Removed, NodeCountChanged };
  Kind kind = Kind::Added;
  ToolDescriptor descriptor;
  uint32_t prev_node_count = 0;  // NodeCountChanged only
  std::string to_json() const;
};

// The differences from `before` to `after`: added, then removed, then
// node-count changes.
std::vector<ToolListChange> diff_tools(const std::vector<ToolDescriptor>& before,
                                       const std::vector<ToolDescriptor>& after);

inline constexpr size_t kToolWatchCapacity = 256;

// The consumer's end of a tools watch. Closing it ends the watch task at
// its next wait; changes already queued stay readable.
class ToolWatch {
 public:
  ToolWatch(Channel<ToolListChange> changes, Channel<uint8_t> wake) : changes_(changes), wake_(wake) {}
  // The next change; ChannelClosed once the task has ended and all queued
  // changes were read.
  asio::awaitable<Result<ToolListChange, ChannelClosed>> next() const { return changes_.receive(); }
  Result<ToolListChange, TryReceiveError> try_next() const { return changes_.try_receive(); }
  void close() const;
  size_t queued() const { return changes_.size(); }

 private:
  Channel<ToolListChange> changes_;
  Channel<uint8_t> wake_;
};

// Subscribes to the node's fold changes, takes the first snapshot, and
// spawns the task that re-lists the tools on every change (and on every
// interval tick when `interval_ms` is above 0).
ToolWatch start_tools_watch(Runtime& rt, const std::shared_ptr<MeshNode>& node, std::optional<uint64_t> interval_ms);

}  // namespace orv::mesh
