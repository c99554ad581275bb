// Tokens an identity handle issues, and the cache of tokens it has received.
#include "capi/args.h"
#include "capi/boundary.h"
#include "capi/identity_handle.h"
#include "capi/out.h"
#include "capi/status.h"
#include "orv/orv.h"

namespace {

using namespace orv::capi;
namespace ident = orv::identity;

constexpr size_t kEntityIdSize = ident::EntityId::kSize;

// Used for both issued and looked-up tokens, so callers get the same encoded form from each.
// Neither pointer is tested here; the exports refuse null ones first.
void hand_out_token(const ident::PermissionToken& token, uint8_t** out, size_t* out_len) {
  auto wire = token.to_bytes();
  *out = hand_out_bytes(wire);
  *out_len = wire.size();
}

}  // namespace

// Null arguments do not share one status: a null handle or output gives kNullArgument, a null
// subject kIdentityInvalid, and a null scope or channel kNotUtf8. On any of these the outputs are
// left unwritten.
extern "C" ORV_API int32_t orv_identity_issue_token(OrvIdentityHandle* handle, const uint8_t* subject,
                                                    size_t subject_len, const char* scope_json, const char* channel,
                                                    uint32_t ttl_secs, uint8_t delegation_depth, uint8_t** out,
                                                    size_t* out_len) {
  return ffi_boundary("orv_identity_issue_token", [&]() -> int32_t {
    if (!handle_of_kind(handle) || out == nullptr || out_len == nullptr) return kNullArgument;
    if (subject == nullptr || subject_len != kEntityIdSize) return kIdentityInvalid;
    ident::EntityId subject_id(std::span<const uint8_t, kEntityIdSize>(subject, kEntityIdSize));
    // The null test must stay on the left of the ||, since it keeps c_text from being called with
    // a null pointer.
    if (scope_json == nullptr || !is_utf8(c_text(scope_json))) return kNotUtf8;
    auto scope = parse_scope_text(c_text(scope_json));
    if (!scope) return kIdentityInvalid;
    if (channel == nullptr || !is_utf8(c_text(channel))) return kNotUtf8;
    auto channel_hash = channel_hash_of(c_text(channel));
    if (!channel_hash) return kIdentityInvalid;

    // Entered only after the arguments are read, and tested before handle->identity is touched. A
    // closed handle ends the call with kClosed.
    HandleEntry entry(handle);
    if (!entry) return kClosed;
    // The lifetime and depth are passed on without a range check here; if the identity refuses
    // them, its error becomes the status through token_status.
    auto token = handle->identity->issue_token(subject_id, *scope, *channel_hash, ttl_secs, delegation_depth);
    if (!token) return token_status(token.error().kind);
    hand_out_token(*token, out, out_len);
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_identity_install_token(OrvIdentityHandle* handle, const uint8_t* token,
                                                      ptrdiff_t token_len) {
  return ffi_boundary("orv_identity_install_token", [&]() -> int32_t {
    if (!handle_of_kind(handle) || token == nullptr) return kNullArgument;
    if (token_len < 0) return kInvalidArgument;
    // The span below is built with kTokenSize and not with token_len, so this equality is what
    // keeps the read inside the caller's buffer. A length of 0 ends here as kTokenInvalidFormat, a
    // negative one above as kInvalidArgument.
    if (static_cast<size_t>(token_len) != ident::kTokenSize) return kTokenInvalidFormat;
    HandleEntry entry(handle);
    if (!entry) return kClosed;
    auto installed = handle->identity->install_token({token, ident::kTokenSize});
    if (!installed) return token_status(installed.error().kind);
    return kOk;
  });
}

// The lookup is by subject and channel hash together, so the channel text must be the one the
// token was issued for. Finding nothing is not an error: callers must test *out for null even when
// the status is kOk.
extern "C" ORV_API int32_t orv_identity_lookup_token(OrvIdentityHandle* handle, const uint8_t* subject,
                                                     size_t subject_len, const char* channel, uint8_t** out,
                                                     size_t* out_len) {
  return ffi_boundary("orv_identity_lookup_token", [&]() -> int32_t {
    if (!handle_of_kind(handle) || out == nullptr || out_len == nullptr) return kNullArgument;
    if (subject == nullptr || subject_len != kEntityIdSize) return kIdentityInvalid;
    ident::EntityId subject_id(std::span<const uint8_t, kEntityIdSize>(subject, kEntityIdSize));
    if (channel == nullptr || !is_utf8(c_text(channel))) return kNotUtf8;
    auto channel_hash = channel_hash_of(c_text(channel));
    if (!channel_hash) return kIdentityInvalid;

    HandleEntry entry(handle);
    if (!entry) return kClosed;
    auto token = handle->identity->lookup_token(subject_id, *channel_hash);
    // Both outputs are set on a miss, so the caller cannot mistake values left from an earlier
    // call for a token.
    if (!token) {
      *out = nullptr;
      *out_len = 0;
      return kOk;
    }
    hand_out_token(*token, out, out_len);
    return kOk;
  });
}
