/*
 * Turns names into enum values by their place in the name tables, so tables and enums must keep
 * the same order.
 */
#include "behavior/capability_records.h"

#include <string>

namespace orv::behavior {

GpuVendor gpu_vendor_from_name(std::string_view text) {
  // Starts at 1, so a text matching entry 0, or none, gives Unknown.
  for (uint8_t i = 1; i < 6; ++i) {
    if (text == kGpuVendorNames[i]) return static_cast<GpuVendor>(i);
  }
  return GpuVendor::Unknown;
}

GpuVendor gpu_vendor_from_host_text(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return gpu_vendor_from_name(lower);
}

std::optional<Modality> modality_from_name(std::string_view text) {
  for (uint8_t i = 0; i < 7; ++i) {
    if (text == kModalityNames[i]) return static_cast<Modality>(i);
  }
  return std::nullopt;
}

}  // namespace orv::behavior
