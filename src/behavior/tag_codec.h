// A read-only, lazily decoded typed view of a capability set: its sorted
// tags, hardware record, models and tools. Each part is computed at most
// once, on first use, so a caller that needs only models never decodes
// hardware. One thread; the set must not change while the view lives.
#pragma once

#include <optional>
#include <vector>

#include "behavior/capability_records.h"
#include "behavior/capability_set.h"

namespace orv::behavior {

class TagCodec {
 public:
  explicit TagCodec(const CapabilitySet& set) : set_(set) {}
  TagCodec(const TagCodec&) = delete;
  TagCodec& operator=(const TagCodec&) = delete;

  // Every tag of the set, sorted by the tag order.
  const std::vector<const Tag*>& sorted_tags();
  // From the hardware-axis tags; additional GPUs and accelerators stay empty.
  const HardwareCapabilities& hardware();
  // In ascending model index.
  const std::vector<ModelCapability>& models();
  // In ascending tool index, with schemas from the metadata.
  const std::vector<ToolCapability>& tools();

 private:
  // Fills a slot once; a fill that re-enters its own slot is a bug.
  template <class T, class F>
  const T& fill(std::optional<T>& slot, bool& busy, F&& make);

  const CapabilitySet& set_;
  std::optional<std::vector<const Tag*>> sorted_;
  std::optional<HardwareCapabilities> hardware_;
  std::optional<std::vector<ModelCapability>> models_;
  std::optional<std::vector<ToolCapability>> tools_;
  bool sorted_busy_ = false, hardware_busy_ = false, models_busy_ = false, tools_busy_ = false;
};

}  // namespace orv::behavior
