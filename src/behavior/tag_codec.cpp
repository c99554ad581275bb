/*
 * Turns the flat tags of a capability set back into typed records. The hardware, model and tool
 * decoders each walk sorted_tags(), whose pointers refer into the set, and cache their result
 * through fill(). A number that cannot be read becomes 0 and an unknown field is skipped, so one
 * bad tag does not fail the whole decoding. If two tags set the same field, the later one in tag
 * order wins.
 */
#include "behavior/tag_codec.h"

#include <algorithm>
#include <map>

#include "behavior/decimal.h"
#include "common/error.h"

namespace orv::behavior {

namespace {

// Splits "<index>.<field>"; nullopt when the index is missing or unreadable.
std::optional<std::pair<uint32_t, std::string_view>> indexed_field(std::string_view rest) {
  // Only the first dot splits: "0.id" gives 0 and "id", "0.a.b" gives 0 and "a.b", and a bare "0"
  // gives nothing.
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto index = parse_unsigned<uint32_t>(rest.substr(0, dot));
  if (!index) return std::nullopt;
  return std::pair{*index, rest.substr(dot + 1)};
}

template <class U>
U number_or_zero(std::string_view v) {
  // An unreadable value ends up the same as 0, which is also the value the encoder leaves out.
  return parse_unsigned<U>(v).value_or(0);
}

// Keeps empty pieces: "a,,b" gives three strings, and an empty text gives one empty string, not an
// empty list.
std::vector<std::string> split_commas(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = v.find(',', start);
    out.emplace_back(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Visits the software-axis tags under "<family>.<index>.<field>" in sorted
// order: visit(index, field, value).
template <class F>
void for_each_indexed(const std::vector<const Tag*>& sorted, std::string_view family, F&& visit) {
  // The family must be passed with its trailing dot, so that what follows it starts with the
  // index: "model.0.id" under "model." is visited as 0, "id". Tag order is textual, so index 10
  // comes before index 2; callers that need numeric order must restore it.
  for (const Tag* t : sorted) {
    if (!t->is_namespaced_or_kv() || t->axis() != TagAxis::Software) continue;
    std::string_view key = t->key();
    if (!key.starts_with(family)) continue;
    auto f = indexed_field(key.substr(family.size()));
    if (!f) continue;
    visit(f->first, f->second, t->value());
  }
}

}  // namespace

// Returns the cached value, or runs make once and stores its result. The busy flag catches a make
// that asks for its own slot, which would otherwise recurse without end. Nesting different slots
// is fine: hardware() fills sorted_ while its own flag is set.
template <class T, class F>
const T& TagCodec::fill(std::optional<T>& slot, bool& busy, F&& make) {
  if (slot) return *slot;
  if (busy) bug("reentrant init");
  busy = true;
  slot.emplace(make());
  busy = false;
  return *slot;
}

const std::vector<const Tag*>& TagCodec::sorted_tags() {
  return fill(sorted_, sorted_busy_, [&] {
    std::vector<const Tag*> v;
    v.reserve(set_.tags().size());
    for (const Tag& t : set_.tags()) v.push_back(&t);
    // Compares the tags themselves; sorting the bare pointers would order them by address, and
    // which of two competing tags wins would then depend on memory layout.
    std::sort(v.begin(), v.end(), [](const Tag* a, const Tag* b) { return *a < *b; });
    return v;
  });
}

const HardwareCapabilities& TagCodec::hardware() {
  return fill(hardware_, hardware_busy_, [&] {
    HardwareCapabilities hw;
    // Creates the GPU record on first use, so a lone "hardware.gpu.vram_gb=24" is enough to report
    // a GPU. A "gpu." key with an unknown field also creates it, through the last branch below.
    auto gpu = [&hw]() -> GpuInfo& {
      if (!hw.gpu) hw.gpu.emplace();
      return *hw.gpu;
    };
    for (const Tag* t : sorted_tags()) {
      // Limits share this axis, but their "limits." keys match no branch below and leave the
      // record alone.
      if (!t->is_namespaced_or_kv() || t->axis() != TagAxis::Hardware) continue;
      const std::string_view key = t->key(), v = t->value();
      if (key == "cpu_cores") hw.cpu_cores = number_or_zero<uint16_t>(v);
      else if (key == "cpu_threads") hw.cpu_threads = number_or_zero<uint16_t>(v);
      else if (key == "memory_gb") hw.memory_gb = number_or_zero<uint32_t>(v);
      else if (key == "storage_gb") hw.storage_gb = number_or_zero<uint64_t>(v);
      else if (key == "network_gbps") hw.network_gbps = number_or_zero<uint32_t>(v);
      else if (key == "gpu") gpu();
      else if (key == "gpu.model") gpu().model = std::string(v);
      else if (key == "gpu.vendor") gpu().vendor = gpu_vendor_from_name(v);
      else if (key == "gpu.vram_gb") gpu().vram_gb = number_or_zero<uint32_t>(v);
      else if (key == "gpu.compute_units") gpu().compute_units = number_or_zero<uint16_t>(v);
      else if (key == "gpu.tensor_cores") gpu().tensor_cores = number_or_zero<uint16_t>(v);
      else if (key == "gpu.fp16_tflops_x10") gpu().fp16_tflops_x10 = number_or_zero<uint32_t>(v);
      else if (key.starts_with("gpu.")) gpu();
    }
    return hw;
  });
}

const std::vector<ModelCapability>& TagCodec::models() {
  return fill(models_, models_busy_, [&] {
    // The map puts index 2 before index 10 again. Gaps close up in the result: indices 0 and 5
    // become positions 0 and 1.
    std::map<uint32_t, ModelCapability> by_index;
    for_each_indexed(sorted_tags(), "model.", [&](uint32_t index, std::string_view field, std::string_view v) {
      // The record is created before the field is looked at, so a tag with an unknown field still
      // adds a model.
      ModelCapability& m = by_index[index];
      if (field == "id") m.model_id = std::string(v);
      else if (field == "family") m.family = std::string(v);
      else if (field == "quantization") m.quantization = std::string(v);
      else if (field == "parameters_b_x10") m.parameters_b_x10 = number_or_zero<uint32_t>(v);
      else if (field == "context_length") m.context_length = number_or_zero<uint32_t>(v);
      else if (field == "tokens_per_sec") m.tokens_per_sec = number_or_zero<uint32_t>(v);
      else if (field == "loaded") m.loaded = v == "true";
      else if (field == "modalities") {
        // A further modalities tag replaces the list instead of extending it. An unknown name is
        // read as Text, so the number of entries is kept.
        m.modalities.clear();
        for (const std::string& piece : split_commas(v)) {
          m.modalities.push_back(modality_from_name(piece).value_or(Modality::Text));
        }
      }
    });
    std::vector<ModelCapability> out;
    out.reserve(by_index.size());
    for (auto& [_, m] : by_index) out.push_back(std::move(m));
    return out;
  });
}

const std::vector<ToolCapability>& TagCodec::tools() {
  return fill(tools_, tools_busy_, [&] {
    std::map<uint32_t, ToolCapability> by_index;
    for_each_indexed(sorted_tags(), "tool.", [&](uint32_t index, std::string_view field, std::string_view v) {
      // An empty "requires" value is handled apart below, because split_commas would turn it into
      // one requirement with an empty name.
      ToolCapability& t = by_index[index];
      if (field == "tool_id") t.tool_id = std::string(v);
      else if (field == "name") t.name = std::string(v);
      else if (field == "version") t.version = std::string(v);
      else if (field == "requires") t.requirements = v.empty() ? std::vector<std::string>{} : split_commas(v);
      else if (field == "estimated_time_ms") t.estimated_time_ms = number_or_zero<uint32_t>(v);
      else if (field == "stateless") t.stateless = v == "true";
    });
    std::vector<ToolCapability> out;
    out.reserve(by_index.size());
    // Schemas are looked up after the walk because their metadata key contains the tool id, and
    // "estimated_time_ms", for one, sorts before "tool_id". A tool with id "calc" looks for
    // "tool::calc::input_schema".
    for (auto& [_, t] : by_index) {
      const auto& md = set_.metadata();
      if (auto it = md.find("tool::" + t.tool_id + "::input_schema"); it != md.end()) t.input_schema = it->second;
      if (auto it = md.find("tool::" + t.tool_id + "::output_schema"); it != md.end()) t.output_schema = it->second;
      out.push_back(std::move(t));
    }
    return out;
  });
}

}  // namespace orv::behavior
