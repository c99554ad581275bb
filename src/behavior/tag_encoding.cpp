// Flattening the hardware, software and limits records into tags. The three
// steps own disjoint parts of the tag space (hardware except limits; software
// except models and tools; hardware limits), so each replaces exactly what
// its previous application wrote.
#include <string>
#include <vector>

#include "behavior/capability_set.h"

namespace orv::behavior {

namespace {

template <class U>
void number_tag(std::vector<std::string>& out, std::string_view prefix, U value) {
  // A zero writes no tag, and TagCodec reads a missing hardware number back as 0. The prefix is
  // expected to end in '='.
  if (value != 0) out.push_back(std::string(prefix) + std::to_string(value));
}

// A name that would change how the tag parses is left out.
bool usable_pair_name(std::string_view name) {
  // With family "runtime" and version "1", the name "a=b" would give "software.runtime.a=b=1",
  // which reads back as key "runtime.a" and value "b=1".
  return !name.empty() && name.find_first_of(".:=") == std::string_view::npos;
}

void pair_tags(std::vector<std::string>& out, std::string_view family, const std::vector<NameVersion>& pairs) {
  for (const auto& [name, version] : pairs) {
    // The version needs no such check, since everything after the first separator belongs to the
    // value.
    if (usable_pair_name(name)) out.push_back("software." + std::string(family) + "." + name + "=" + version);
  }
}

}  // namespace

CapabilitySet& CapabilitySet::with_hardware(const HardwareCapabilities& hw) {
  // The "limits." keys on this axis belong to with_limits; without the exception, setting the
  // hardware would drop limits set earlier.
  erase_axis_tags(TagAxis::Hardware, [](std::string_view key) { return !key.starts_with("limits."); });
  std::vector<std::string> t;
  number_tag(t, "hardware.cpu_cores=", hw.cpu_cores);
  number_tag(t, "hardware.cpu_threads=", hw.cpu_threads);
  number_tag(t, "hardware.memory_gb=", hw.memory_gb);
  if (hw.gpu) {
    const GpuInfo& g = *hw.gpu;
    // The bare tag keeps the GPU visible even when each field below is zero, empty or unknown and
    // writes nothing.
    t.push_back("hardware.gpu");
    if (g.vendor != GpuVendor::Unknown) t.push_back("hardware.gpu.vendor=" + std::string(gpu_vendor_name(g.vendor)));
    if (!g.model.empty()) t.push_back("hardware.gpu.model=" + g.model);
    number_tag(t, "hardware.gpu.vram_gb=", g.vram_gb);
    number_tag(t, "hardware.gpu.compute_units=", g.compute_units);
    number_tag(t, "hardware.gpu.tensor_cores=", g.tensor_cores);
    number_tag(t, "hardware.gpu.fp16_tflops_x10=", g.fp16_tflops_x10);
  }
  number_tag(t, "hardware.storage_gb=", hw.storage_gb);
  number_tag(t, "hardware.network_gbps=", hw.network_gbps);
  // Insertion has to follow the erase above, which would otherwise match the new tags as well.
  for (std::string& text : t) insert_parsed(std::move(text));
  return *this;
}

CapabilitySet& CapabilitySet::with_software(const SoftwareCapabilities& sw) {
  // Model and tool tags lie on the software axis too but are not part of this record, so they have
  // to survive the replacement.
  erase_axis_tags(TagAxis::Software,
                  [](std::string_view key) { return !key.starts_with("model.") && !key.starts_with("tool."); });
  std::vector<std::string> t;
  if (!sw.os.empty()) t.push_back("software.os=" + sw.os);
  if (!sw.os_version.empty()) t.push_back("software.os_version=" + sw.os_version);
  pair_tags(t, "runtime", sw.runtimes);
  pair_tags(t, "framework", sw.frameworks);
  // Written whenever the optional holds a value, even an empty one, unlike os and os_version.
  if (sw.cuda_version) t.push_back("software.cuda_version=" + *sw.cuda_version);
  pair_tags(t, "driver", sw.drivers);
  for (std::string& text : t) insert_parsed(std::move(text));
  return *this;
}

CapabilitySet& CapabilitySet::with_limits(const ResourceLimits& l) {
  // This condition is the exact opposite of the one in with_hardware, so the two can be applied in
  // either order. Setting a limit back to zero removes it: after rate_limit_rpm 60, a record with
  // 0 erases the old tag and writes no new one.
  erase_axis_tags(TagAxis::Hardware, [](std::string_view key) { return key.starts_with("limits."); });
  std::vector<std::string> t;
  number_tag(t, "hardware.limits.max_concurrent_requests=", l.max_concurrent_requests);
  number_tag(t, "hardware.limits.max_tokens_per_request=", l.max_tokens_per_request);
  number_tag(t, "hardware.limits.rate_limit_rpm=", l.rate_limit_rpm);
  number_tag(t, "hardware.limits.max_batch_size=", l.max_batch_size);
  number_tag(t, "hardware.limits.max_input_bytes=", l.max_input_bytes);
  number_tag(t, "hardware.limits.max_output_bytes=", l.max_output_bytes);
  for (std::string& text : t) insert_parsed(std::move(text));
  return *this;
}

}  // namespace orv::behavior
