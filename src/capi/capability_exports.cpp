// Capability documents checked against the schema, and GPU vendor names.
// Neither needs a node or a runtime.
#include "behavior/capability_validation.h"
#include "capi/args.h"
#include "capi/boundary.h"
#include "capi/out.h"
#include "capi/status.h"
#include "common/json_record.h"
#include "orv/orv.h"

namespace {

using namespace orv::capi;
namespace core = orv::behavior;

// The document a host hands in: a capability set whose members, known or
// not, each occur once.
struct ValidationDocument {
  core::CapabilitySet set;
};
void decode_json(const orv::json::Node& n, ValidationDocument& out) {
  out.set = n.as<core::CapabilitySet>();
  orv::json::RecordReader r(n, "struct CapabilitySet", 2);
  r.skip("tags");
  r.skip("metadata");
  r.deny_repeated_unknown();
}

}  // namespace

extern "C" ORV_API int32_t orv_validate_capabilities(const char* doc_json, char** out_json, size_t* out_len) {
  return ffi_boundary("orv_validate_capabilities", [&]() -> int32_t {
    if (doc_json == nullptr || out_json == nullptr || out_len == nullptr) return kNullArgument;
    const std::string_view text = c_text(doc_json);
    if (!is_utf8(text)) return kNotUtf8;
    auto doc = orv::json::read<ValidationDocument>(text, kMaxJsonDepth);
    if (!doc) return kInvalidArgument;
    return write_c_string_out(core::validate_capabilities(doc->set), out_json, out_len);
  });
}

extern "C" ORV_API int32_t orv_normalize_gpu_vendor(const char* vendor, char** out_name, size_t* out_len) {
  return ffi_boundary("orv_normalize_gpu_vendor", [&]() -> int32_t {
    if (vendor == nullptr || out_name == nullptr || out_len == nullptr) return kNullArgument;
    const std::string_view text = c_text(vendor);
    if (!is_utf8(text)) return kNotUtf8;
    return write_c_string_out(std::string(core::gpu_vendor_name(core::gpu_vendor_from_host_text(text))), out_name,
                              out_len);
  });
}
