// The typed records a capability set is built from and read back into. The
// set itself holds only tags and metadata; these records are the input of its
// builder steps and the output of the tag codec. Absent facts are 0, empty
// texts or empty lists; only the std::optional fields can be absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::behavior {

enum class GpuVendor : uint8_t { Unknown = 0, Nvidia = 1, Amd = 2, Intel = 3, Apple = 4, Qualcomm = 5 };
inline constexpr std::string_view kGpuVendorNames[] = {"unknown", "nvidia", "amd", "intel", "apple", "qualcomm"};
inline std::string_view gpu_vendor_name(GpuVendor v) { return kGpuVendorNames[static_cast<uint8_t>(v)]; }
// Exact lower-case names of the five vendors; anything else is Unknown.
GpuVendor gpu_vendor_from_name(std::string_view text);
// ASCII letters folded to lower case first (host documents, the C face).
GpuVendor gpu_vendor_from_host_text(std::string_view text);

enum class AcceleratorKind : uint8_t { Other = 0, Tpu = 1, Npu = 2, Fpga = 3, Asic = 4, Dsp = 5 };

enum class Modality : uint8_t { Text = 0, Image = 1, Audio = 2, Video = 3, Code = 4, Embedding = 5, ToolUse = 6 };
inline constexpr std::string_view kModalityNames[] = {"text", "image", "audio", "video", "code", "embedding", "tool_use"};
inline std::string_view modality_name(Modality m) { return kModalityNames[static_cast<uint8_t>(m)]; }
// The exact wire name, or nullopt.
std::optional<Modality> modality_from_name(std::string_view text);

struct GpuInfo {
  GpuVendor vendor = GpuVendor::Unknown;
  std::string model;
  uint32_t vram_gb = 0;
  uint16_t compute_units = 0;
  uint16_t tensor_cores = 0;
  uint32_t fp16_tflops_x10 = 0;  // tenths of a TFLOPS
  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

struct AcceleratorInfo {
  AcceleratorKind kind = AcceleratorKind::Other;
  std::string model;
  uint32_t memory_gb = 0;
  uint16_t tops_x10 = 0;  // tenths of a TOPS
  friend bool operator==(const AcceleratorInfo&, const AcceleratorInfo&) = default;
};

struct HardwareCapabilities {
  uint16_t cpu_cores = 0;
  uint16_t cpu_threads = 0;
  uint32_t memory_gb = 0;
  std::optional<GpuInfo> gpu;
  std::vector<GpuInfo> additional_gpus;
  uint64_t storage_gb = 0;
  uint32_t network_gbps = 0;
  std::vector<AcceleratorInfo> accelerators;
  friend bool operator==(const HardwareCapabilities&, const HardwareCapabilities&) = default;
};

using NameVersion = std::pair<std::string, std::string>;

struct SoftwareCapabilities {
  std::string os;
  std::string os_version;
  std::vector<NameVersion> runtimes;
  std::vector<NameVersion> frameworks;
  std::optional<std::string> cuda_version;
  std::vector<NameVersion> drivers;
  friend bool operator==(const SoftwareCapabilities&, const SoftwareCapabilities&) = default;
};

struct ModelCapability {
  std::string model_id;
  std::string family;
  uint32_t parameters_b_x10 = 0;  // tenths of a billion
  uint32_t context_length = 0;
  std::optional<std::string> quantization;
  std::vector<Modality> modalities;  // no repeats, in the order added
  uint32_t tokens_per_sec = 0;
  bool loaded = false;
  friend bool operator==(const ModelCapability&, const ModelCapability&) = default;
};

struct ToolCapability {
  std::string tool_id;
  std::string name;
  std::string version;
  std::vector<std::string> requirements;  // "requires" in documents and tags
  std::optional<std::string> input_schema;   // JSON schema kept as text
  std::optional<std::string> output_schema;  // JSON schema kept as text
  uint32_t estimated_time_ms = 0;
  bool stateless = false;
  friend bool operator==(const ToolCapability&, const ToolCapability&) = default;
};

// Zero means "not stated".
struct ResourceLimits {
  uint32_t max_concurrent_requests = 0;
  uint32_t max_tokens_per_request = 0;
  uint32_t rate_limit_rpm = 0;
  uint32_t max_batch_size = 0;
  uint32_t max_input_bytes = 0;
  uint32_t max_output_bytes = 0;
  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

}  // namespace orv::behavior
