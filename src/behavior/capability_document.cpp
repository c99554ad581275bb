/*
 * Turns a JSON description of a node's hardware, software, models, tools, tags and limits into a
 * CapabilitySet. Reading happens in two stages: the decode_json overloads fill plain structs that
 * mirror the document, then build() converts the complete result. Errors arise only in the first
 * stage; the second replaces absent values with defaults, narrows numbers by clamping and drops
 * unusable list entries. The optionals in the intermediate structs carry the difference between
 * absent and given from one stage to the other.
 */
#include "behavior/capability_document.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record.h"

namespace orv::behavior {

namespace {

using json::Presence;
using json::RecordReader;

struct GpuJson {
  std::optional<std::string> vendor;
  std::string model;
  uint32_t vram_gb = 0;
  std::optional<uint32_t> compute_units, tensor_cores, fp16_tflops_x10;
};
void decode_json(const json::Node& n, GpuJson& out) {
  // The count passed here equals the number of fields read below, as in the other decoders; keep
  // the two in step when adding a field.
  RecordReader r(n, "struct GpuJson", 6);
  r.object_only();
  out.vendor = r.optional<std::string>("vendor");
  out.model = r.or_default<std::string>("model");
  out.vram_gb = r.or_default<uint32_t>("vram_gb");
  out.compute_units = r.optional<uint32_t>("compute_units");
  out.tensor_cores = r.optional<uint32_t>("tensor_cores");
  out.fp16_tflops_x10 = r.optional<uint32_t>("fp16_tflops_x10");
  r.deny_repeated_unknown();
}

// kind stays free text at this stage, so an unfamiliar word is not a decoding error; it becomes
// Other during conversion.
struct AcceleratorJson {
  std::string kind, model;
  std::optional<uint32_t> memory_gb, tops_x10;
};
void decode_json(const json::Node& n, AcceleratorJson& out) {
  RecordReader r(n, "struct AcceleratorJson", 4);
  r.object_only();
  out.kind = r.or_default<std::string>("kind");
  out.model = r.or_default<std::string>("model");
  out.memory_gb = r.optional<uint32_t>("memory_gb");
  out.tops_x10 = r.optional<uint32_t>("tops_x10");
  r.deny_repeated_unknown();
}

struct HardwareJson {
  // The core count has to stay optional: hardware_record() treats an absent count differently from
  // a given 0.
  std::optional<uint32_t> cpu_cores, cpu_threads, memory_gb;
  std::optional<GpuJson> gpu;
  std::vector<GpuJson> additional_gpus;
  std::optional<uint64_t> storage_gb;
  std::optional<uint32_t> network_gbps;
  std::vector<AcceleratorJson> accelerators;
};
void decode_json(const json::Node& n, HardwareJson& out) {
  RecordReader r(n, "struct HardwareJson", 8);
  r.object_only();
  out.cpu_cores = r.optional<uint32_t>("cpu_cores");
  out.cpu_threads = r.optional<uint32_t>("cpu_threads");
  out.memory_gb = r.optional<uint32_t>("memory_gb");
  out.gpu = r.optional<GpuJson>("gpu");
  out.additional_gpus = r.or_default<std::vector<GpuJson>>("additional_gpus");
  out.storage_gb = r.optional<uint64_t>("storage_gb");
  out.network_gbps = r.optional<uint32_t>("network_gbps");
  out.accelerators = r.or_default<std::vector<AcceleratorJson>>("accelerators");
  r.deny_repeated_unknown();
}

struct SoftwareJson {
  std::optional<std::string> os, os_version;
  // Each inner list is meant as name and version, but its length is not checked while decoding;
  // pairs() sorts that out later.
  std::vector<std::vector<std::string>> runtimes, frameworks;
  std::optional<std::string> cuda_version;
  std::vector<std::vector<std::string>> drivers;
};
void decode_json(const json::Node& n, SoftwareJson& out) {
  RecordReader r(n, "struct SoftwareJson", 6);
  r.object_only();
  out.os = r.optional<std::string>("os");
  out.os_version = r.optional<std::string>("os_version");
  out.runtimes = r.or_default<std::vector<std::vector<std::string>>>("runtimes");
  out.frameworks = r.or_default<std::vector<std::vector<std::string>>>("frameworks");
  out.cuda_version = r.optional<std::string>("cuda_version");
  out.drivers = r.or_default<std::vector<std::vector<std::string>>>("drivers");
  r.deny_repeated_unknown();
}

// Changes only the bytes A to Z, so the result does not depend on the locale and multi-byte UTF-8
// text passes through untouched.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Ignores ASCII case. Tool use has three accepted spellings and is handled ahead of the table
// lookup.
std::optional<Modality> host_modality_of(const std::string& word) {
  const std::string w = ascii_lower(word);
  if (w == "tool-use" || w == "tooluse" || w == "tool_use") return Modality::ToolUse;
  for (uint8_t i = 0; i < 6; ++i) {
    // The index is cast straight to the enum, so the first six names must stand in the order of
    // the enum values.
    if (w == kModalityNames[i]) return static_cast<Modality>(i);
  }
  return std::nullopt;
}

// Text first, then each named modality once, in document order.
struct ModalityList {
  // Starting with Text means that a model without a modalities field still ends up with one
  // modality.
  std::vector<Modality> list{Modality::Text};
};
void decode_json(const json::Node& n, ModalityList& out) {
  if (!n.value().is_array()) {
    n.invalid_type("a sequence");
    return;
  }
  for (std::size_t i = 0; i < n.size(); ++i) {
    json::Node e = n.element(i);
    auto word = e.as<std::string>();
    // If the element was not a string, word holds nothing usable; stopping here keeps the first
    // error from being followed by a misleading one about an unknown modality.
    if (n.failed()) return;
    auto m = host_modality_of(word);
    if (!m) {
      // Reported on the element, not the list, and with the word as it was written, before
      // lower-casing. One unknown word fails the whole document.
      e.custom("unknown modality `" + word +
               "`, expected one of `text`, `image`, `audio`, `video`, `code`, `embedding`, `tool_use`");
      return;
    }
    // ["image","text","IMAGE"] gives Text, Image: Text is already in the list, and the second
    // image differs only in case.
    if (std::find(out.list.begin(), out.list.end(), *m) == out.list.end()) out.list.push_back(*m);
  }
}

struct ModelJson {
  std::string model_id, family;
  std::optional<uint32_t> parameters_b_x10, context_length;
  std::optional<std::string> quantization;
  ModalityList modalities;
  std::optional<uint32_t> tokens_per_sec;
  std::optional<bool> loaded;
};
void decode_json(const json::Node& n, ModelJson& out) {
  RecordReader r(n, "struct ModelJson", 8);
  r.object_only();
  out.model_id = r.or_default<std::string>("model_id");
  out.family = r.or_default<std::string>("family");
  out.parameters_b_x10 = r.optional<uint32_t>("parameters_b_x10");
  out.context_length = r.optional<uint32_t>("context_length");
  out.quantization = r.optional<std::string>("quantization");
  // Goes through the ModalityList overload above, which is where words are checked and duplicates
  // dropped.
  out.modalities = r.or_default<ModalityList>("modalities");
  out.tokens_per_sec = r.optional<uint32_t>("tokens_per_sec");
  out.loaded = r.optional<bool>("loaded");
  r.deny_repeated_unknown();
}

struct ToolJson {
  std::string tool_id, name;
  std::optional<std::string> version, input_schema, output_schema;
  std::vector<std::string> requirements;
  std::optional<uint32_t> estimated_time_ms;
  std::optional<bool> stateless;
};
void decode_json(const json::Node& n, ToolJson& out) {
  RecordReader r(n, "struct ToolJson", 8);
  r.object_only();
  out.tool_id = r.or_default<std::string>("tool_id");
  out.name = r.or_default<std::string>("name");
  out.version = r.optional<std::string>("version");
  out.input_schema = r.optional<std::string>("input_schema");
  out.output_schema = r.optional<std::string>("output_schema");
  // The field is called requires in the document; that is a keyword in C++20 and cannot name a
  // member.
  out.requirements = r.or_default<std::vector<std::string>>("requires");
  out.estimated_time_ms = r.optional<uint32_t>("estimated_time_ms");
  out.stateless = r.optional<bool>("stateless");
  r.deny_repeated_unknown();
}

// Kept as an array whose positions carry the meaning: kNames in the decoder and the assignments at
// the end of build() must use the same order.
struct LimitsJson {
  std::optional<uint32_t> v[6];
};
void decode_json(const json::Node& n, LimitsJson& out) {
  static constexpr const char* kNames[6] = {"max_concurrent_requests", "max_tokens_per_request", "rate_limit_rpm",
                                            "max_batch_size",          "max_input_bytes",        "max_output_bytes"};
  RecordReader r(n, "struct LimitsJson", 6);
  r.object_only();
  for (int i = 0; i < 6; ++i) out.v[i] = r.optional<uint32_t>(kNames[i]);
  r.deny_repeated_unknown();
}

struct CapabilitySetJson {
  std::optional<HardwareJson> hardware;
  std::optional<SoftwareJson> software;
  std::vector<ModelJson> models;
  std::vector<ToolJson> tools;
  std::vector<std::string> tags;
  std::optional<LimitsJson> limits;
};
// The nested records are decoded by their own overloads, so an error inside one of them fails the
// whole document and build() is not reached.
void decode_json(const json::Node& n, CapabilitySetJson& out) {
  RecordReader r(n, "struct CapabilitySetJson", 6);
  out.hardware = r.or_default<std::optional<HardwareJson>>("hardware");
  out.software = r.or_default<std::optional<SoftwareJson>>("software");
  out.models = r.or_default<std::vector<ModelJson>>("models");
  out.tools = r.or_default<std::vector<ToolJson>>("tools");
  out.tags = r.or_default<std::vector<std::string>>("tags");
  out.limits = r.or_default<std::optional<LimitsJson>>("limits");
  r.deny_repeated_unknown();
}

// Saturates instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464.
uint16_t clamp16(uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 65535)); }

GpuInfo gpu_info(const GpuJson& g) {
  GpuInfo out;
  // A missing vendor is Unknown; a given one is interpreted by gpu_vendor_from_host_text().
  out.vendor = g.vendor ? gpu_vendor_from_host_text(*g.vendor) : GpuVendor::Unknown;
  out.model = g.model;
  out.vram_gb = g.vram_gb;
  out.compute_units = clamp16(g.compute_units.value_or(0));
  out.tensor_cores = clamp16(g.tensor_cores.value_or(0));
  // Copied at full width, unlike the two counts above, which are clamped to 16 bits.
  out.fp16_tflops_x10 = g.fp16_tflops_x10.value_or(0);
  return out;
}

AcceleratorKind accelerator_kind(const std::string& text) {
  static constexpr std::string_view kKinds[] = {"tpu", "npu", "fpga", "asic", "dsp"};
  const std::string k = ascii_lower(text);
  for (uint8_t i = 0; i < 5; ++i) {
    // The table starts at enum value 1, hence the offset: npu has index 1 and becomes value 2.
    // Words outside the table, an empty one included, fall through to Other.
    if (k == kKinds[i]) return static_cast<AcceleratorKind>(i + 1);
  }
  return AcceleratorKind::Other;
}

HardwareCapabilities hardware_record(const HardwareJson& h) {
  HardwareCapabilities hw;
  // Threads are looked at only when a core count is given, and default to it: 8 cores without a
  // thread count give 8 threads. Without cores both keep the defaults of the record.
  if (h.cpu_cores) {
    hw.cpu_cores = clamp16(*h.cpu_cores);
    hw.cpu_threads = h.cpu_threads ? clamp16(*h.cpu_threads) : hw.cpu_cores;
  }
  // From here on an absent amount and a given 0 can no longer be told apart.
  hw.memory_gb = h.memory_gb.value_or(0);
  hw.network_gbps = h.network_gbps.value_or(0);
  hw.storage_gb = h.storage_gb.value_or(0);
  if (h.gpu) hw.gpu = gpu_info(*h.gpu);
  for (const GpuJson& g : h.additional_gpus) hw.additional_gpus.push_back(gpu_info(g));
  for (const AcceleratorJson& a : h.accelerators) {
    AcceleratorInfo info;
    info.kind = accelerator_kind(a.kind);
    info.model = a.model;
    info.memory_gb = a.memory_gb.value_or(0);
    info.tops_x10 = clamp16(a.tops_x10.value_or(0));
    hw.accelerators.push_back(std::move(info));
  }
  return hw;
}

// Takes the first two strings of each list. ["a","1","x"] gives a with version 1, and ["a"] is
// skipped without an error.
std::vector<NameVersion> pairs(const std::vector<std::vector<std::string>>& entries) {
  std::vector<NameVersion> out;
  for (const auto& e : entries) {
    if (e.size() >= 2) out.emplace_back(e[0], e[1]);
  }
  return out;
}

// Cannot report an error, so whatever must be rejected has to be caught while decoding. For absent
// hardware, software or limits the matching setter is not called, and the set keeps its own
// defaults.
CapabilitySet build(const CapabilitySetJson& doc) {
  CapabilitySet set;
  if (doc.hardware) set.with_hardware(hardware_record(*doc.hardware));
  if (doc.software) {
    const SoftwareJson& s = *doc.software;
    SoftwareCapabilities sw;
    sw.os = s.os.value_or("");
    sw.os_version = s.os_version.value_or("");
    sw.runtimes = pairs(s.runtimes);
    sw.frameworks = pairs(s.frameworks);
    // Passed on as an optional, so a missing version stays missing, whereas os and os_version
    // become empty strings.
    sw.cuda_version = s.cuda_version;
    sw.drivers = pairs(s.drivers);
    set.with_software(sw);
  }
  for (const ModelJson& m : doc.models) {
    ModelCapability model;
    model.model_id = m.model_id;
    model.family = m.family;
    model.parameters_b_x10 = m.parameters_b_x10.value_or(0);
    model.context_length = m.context_length.value_or(0);
    model.quantization = m.quantization;
    model.modalities = m.modalities.list;
    model.tokens_per_sec = m.tokens_per_sec.value_or(0);
    // A model counts as not loaded unless the document says otherwise.
    model.loaded = m.loaded.value_or(false);
    set.add_model(model);
  }
  for (const ToolJson& t : doc.tools) {
    ToolCapability tool;
    tool.tool_id = t.tool_id;
    tool.name = t.name;
    // Tools without a version are recorded as 1.0.0 and, further down, as stateless unless the
    // document says otherwise.
    tool.version = t.version.value_or("1.0.0");
    tool.requirements = t.requirements;
    tool.input_schema = t.input_schema;
    tool.output_schema = t.output_schema;
    tool.estimated_time_ms = t.estimated_time_ms.value_or(0);
    tool.stateless = t.stateless.value_or(true);
    set.add_tool(tool);
  }
  // Tags with these prefixes are routed to the scope setters instead of add_tag(), so
  // scope:tenant:blue sets the tenant scope blue.
  static constexpr std::string_view kTenant = "scope:tenant:", kRegion = "scope:region:";
  for (const std::string& tag : doc.tags) {
    std::string_view t = tag;
    if (t == "scope:subnet-local") {
      set.mark_subnet_local();
    } else if (t.starts_with(kTenant)) {
      // The length check is nested, not part of the condition above: a bare scope:tenant: is
      // dropped here and does not fall through to add_tag(). The region branch works the same way.
      if (t.size() > kTenant.size()) set.with_tenant_scope(t.substr(kTenant.size()));
    } else if (t.starts_with(kRegion)) {
      if (t.size() > kRegion.size()) set.with_region_scope(t.substr(kRegion.size()));
    } else {
      set.add_tag(tag);
    }
  }
  if (doc.limits) {
    const auto& v = doc.limits->v;
    ResourceLimits l;
    // The indices follow kNames in the LimitsJson decoder. Once a limits object is present, each
    // limit it leaves out is set to 0.
    l.max_concurrent_requests = v[0].value_or(0);
    l.max_tokens_per_request = v[1].value_or(0);
    l.rate_limit_rpm = v[2].value_or(0);
    l.max_batch_size = v[3].value_or(0);
    l.max_input_bytes = v[4].value_or(0);
    l.max_output_bytes = v[5].value_or(0);
    set.with_limits(l);
  }
  return set;
}

}  // namespace

// Conversion starts only after the whole document has decoded, so a caller gets either a complete
// set or the reader's error, never a partly filled set.
Result<CapabilitySet, json::Error> capability_set_from_document(std::string_view text) {
  auto doc = json::read<CapabilitySetJson>(text);
  if (!doc) return fail(std::move(doc.error()));
  return build(*doc);
}

// Uses the same lookup as the document decoder, so both accept the same spellings; unknown words
// give nullopt here instead of an error.
std::optional<Modality> host_modality(std::string_view word) { return host_modality_of(std::string(word)); }

}  // namespace orv::behavior
