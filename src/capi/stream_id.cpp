// Stream ids derived from labels, so two parties agree on a stream without
// exchanging its id.
#include "capi/args.h"
#include "capi/boundary.h"
#include "capi/status.h"
#include "common/hash.h"
#include "orv/orv.h"

namespace {

// Bit 49 marks a label-derived id; bits 0-47 carry the label's hash.
constexpr uint64_t kLabelIdTag = uint64_t{1} << 49;
constexpr uint64_t kLabelHashMask = (uint64_t{1} << 48) - 1;

}  // namespace

extern "C" ORV_API int32_t orv_stream_id_from_label(const char* label, uint64_t* out) {
  return orv::capi::ffi_boundary("orv_stream_id_from_label", [&]() -> int32_t {
    using namespace orv::capi;
    if (label == nullptr || out == nullptr) return kNullArgument;
    std::string_view text = c_text(label);
    if (!is_utf8(text)) return kNotUtf8;
    *out = kLabelIdTag | (orv::hash::xxh3_64(orv::hash::as_bytes(text)) & kLabelHashMask);
    return kOk;
  });
}
