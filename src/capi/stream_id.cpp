// Stream ids derived from labels, so two parties agree on a stream without
// exchanging its id.
#include "capi/args.h"
#include "capi/boundary.h"
#include "capi/status.h"
#include "wire/stream_id.h"
#include "orv/orv.h"

extern "C" ORV_API int32_t orv_stream_id_from_label(const char* label, uint64_t* out) {
  return orv::capi::ffi_boundary("orv_stream_id_from_label", [&]() -> int32_t {
    using namespace orv::capi;
    if (label == nullptr || out == nullptr) return kNullArgument;
    std::string_view text = c_text(label);
    if (!is_utf8(text)) return kNotUtf8;
    *out = orv::wire::stream_id_from_label(text);
    return kOk;
  });
}
