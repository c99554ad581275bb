// Stateless exports over encoded permission tokens and detached signatures,
// and re-delegation of a token with an identity handle.
#include <string>

#include "capi/args.h"
#include "capi/boundary.h"
#include "capi/identity_handle.h"
#include "capi/out.h"
#include "capi/status.h"
#include "common/hex.h"
#include "identity/scope_names.h"
#include "orv/orv.h"

namespace {

using namespace orv::capi;
namespace ident = orv::identity;

// Both exports that take a raw id compare its length with this before they build a fixed-extent
// span. Giving such a span any other count is undefined behaviour, so the check has to stay ahead
// of the EntityId construction.
constexpr size_t kIdSize = ident::EntityId::kSize;

// -3 for a negative length, -121 for one other than 169, else 0 and the token.
int32_t read_token(const uint8_t* token, ptrdiff_t token_len, ident::PermissionToken& out) {
  // The sign is tested before the cast below: a length of -1 cast to size_t becomes the largest
  // size_t value, and the span would claim that many bytes.
  if (token_len < 0) return kInvalidArgument;
  auto parsed = ident::PermissionToken::from_bytes({token, static_cast<size_t>(token_len)});
  if (!parsed) return token_status(parsed.error().kind);
  // The token is written only on success. After a non-zero status the caller's object still holds
  // what it held before.
  out = *parsed;
  return kOk;
}

// Builds the JSON by plain concatenation with no escaping. That holds for hex digits and decimal
// numbers, and it requires every text from scope_names to be free of quotes, backslashes and
// control characters.
std::string token_json(const ident::PermissionToken& t) {
  std::string s;
  s.reserve(420);
  s += "{\"issuer_hex\":\"" + t.issuer.to_hex() + "\",\"subject_hex\":\"" + t.subject.to_hex() + "\",\"scope\":[";
  // The comma goes before every name but the first, so no trailing comma can appear and an empty
  // scope gives "scope":[].
  bool first = true;
  for (std::string_view name : ident::scope_names(t.scope)) {
    if (!first) s += ',';
    first = false;
    s += '"';
    s += name;
    s += '"';
  }
  // The integers are written as bare decimal numbers. A reader that keeps JSON numbers as doubles
  // loses digits above 2^53, so it needs a 64-bit integer reading for large values such as the
  // channel hash.
  s += "],\"channel_hash\":" + std::to_string(t.channel_hash);
  s += ",\"not_before\":" + std::to_string(t.not_before);
  s += ",\"not_after\":" + std::to_string(t.not_after);
  s += ",\"delegation_depth\":" + std::to_string(t.delegation_depth);
  s += ",\"issuer_generation\":" + std::to_string(t.issuer_generation);
  s += ",\"nonce\":" + std::to_string(t.nonce);
  s += ",\"signature_hex\":\"" + orv::hex::encode(t.signature) + "\"}";
  return s;
}

}  // namespace

extern "C" ORV_API int32_t orv_parse_token(const uint8_t* token, ptrdiff_t token_len, char** out, size_t* out_len) {
  return ffi_boundary("orv_parse_token", [&]() -> int32_t {
    // The null test comes before the length test, so a null token with length 0 gives
    // kNullArgument and not a format status.
    if (token == nullptr || out == nullptr || out_len == nullptr) return kNullArgument;
    ident::PermissionToken t;
    if (int32_t rc = read_token(token, token_len, t); rc != kOk) return rc;
    return write_c_string_out(token_json(t), out, out_len);
  });
}

// The status and the verdict are separate. A token that parses but carries a bad signature returns
// kOk with *result 0, so callers must look at both. When the status is not kOk, *result has not
// been written.
extern "C" ORV_API int32_t orv_verify_token(const uint8_t* token, ptrdiff_t token_len, uint32_t* result) {
  return ffi_boundary("orv_verify_token", [&]() -> int32_t {
    if (token == nullptr || result == nullptr) return kNullArgument;
    ident::PermissionToken t;
    if (int32_t rc = read_token(token, token_len, t); rc != kOk) return rc;
    *result = t.verify_signature() ? 1 : 0;
    return kOk;
  });
}

// Compares the token with the current time of this machine. It does not call verify_signature, so
// a 0 here says nothing about the signature; a caller that needs both answers also calls
// orv_verify_token.
extern "C" ORV_API int32_t orv_token_is_expired(const uint8_t* token, ptrdiff_t token_len, uint32_t* result) {
  return ffi_boundary("orv_token_is_expired", [&]() -> int32_t {
    if (token == nullptr || result == nullptr) return kNullArgument;
    ident::PermissionToken t;
    if (int32_t rc = read_token(token, token_len, t); rc != kOk) return rc;
    *result = t.is_expired(ident::unix_now_secs()) ? 1 : 0;
    return kOk;
  });
}

// The order of the checks decides the status when several arguments are wrong. A null key counts
// as a bad identity and gives kIdentityInvalid, while a null result, message or signature gives
// kNullArgument.
extern "C" ORV_API int32_t orv_verify_signature(const uint8_t* public_key, size_t public_key_len,
                                                const uint8_t* message, ptrdiff_t message_len,
                                                const uint8_t* signature, size_t signature_len, uint32_t* result) {
  return ffi_boundary("orv_verify_signature", [&]() -> int32_t {
    if (result == nullptr) return kNullArgument;
    // An empty message may come with a null pointer. A negative length with a null pointer stops
    // here as kNullArgument; with a real pointer it goes on to the sign test and gives
    // kInvalidArgument.
    if (message_len != 0 && message == nullptr) return kNullArgument;
    if (signature == nullptr) return kNullArgument;
    if (public_key == nullptr || public_key_len != kIdSize) return kIdentityInvalid;
    // The copy below reads exactly 64 bytes from the caller's pointer, so any other length has to
    // be refused first.
    if (signature_len != 64) return kIdentityInvalid;
    if (message_len < 0) return kInvalidArgument;
    ident::EntityId key(std::span<const uint8_t, kIdSize>(public_key, kIdSize));
    ident::Signature sig;
    std::copy(signature, signature + 64, sig.begin());
    // For a zero length the span stays empty and the message pointer is never used.
    std::span<const uint8_t> msg;
    if (message_len > 0) msg = {message, static_cast<size_t>(message_len)};
    // A key that is not a curve point verifies nothing: result 0, status 0.
    *result = ident::verify_detached(key, msg, sig).has_value() ? 1 : 0;
    return kOk;
  });
}

// Takes the name through the same c_text, is_utf8 and channel_hash_of steps as the issue and
// lookup exports, so the result can be compared with the hash they use for that channel.
extern "C" ORV_API int32_t orv_channel_hash(const char* channel, uint64_t* out) {
  return ffi_boundary("orv_channel_hash", [&]() -> int32_t {
    if (channel == nullptr || out == nullptr) return kNullArgument;
    std::string_view name = c_text(channel);
    if (!is_utf8(name)) return kNotUtf8;
    auto hash = channel_hash_of(name);
    if (!hash) return kIdentityInvalid;
    *out = *hash;
    return kOk;
  });
}

// Unlike orv_identity_issue_token, this takes no channel, lifetime or depth; issue_delegated is
// given only the parent, the signer's key pair and generation, the new subject and the scope.
extern "C" ORV_API int32_t orv_delegate_token(OrvIdentityHandle* handle, const uint8_t* parent, ptrdiff_t parent_len,
                                              const uint8_t* new_subject, size_t new_subject_len,
                                              const char* scope_json, uint8_t** out, size_t* out_len) {
  return ffi_boundary("orv_delegate_token", [&]() -> int32_t {
    if (!handle_of_kind(handle) || parent == nullptr || new_subject == nullptr || scope_json == nullptr ||
        out == nullptr || out_len == nullptr) {
      return kNullArgument;
    }
    ident::PermissionToken parent_token;
    if (int32_t rc = read_token(parent, parent_len, parent_token); rc != kOk) return rc;
    if (new_subject_len != kIdSize) return kIdentityInvalid;
    ident::EntityId subject(std::span<const uint8_t, kIdSize>(new_subject, kIdSize));
    std::string_view scope_text = c_text(scope_json);
    if (!is_utf8(scope_text)) return kNotUtf8;
    auto scope = parse_scope_text(scope_text);
    if (!scope) return kIdentityInvalid;

    // All arguments are read before the handle is entered, so a bad argument is reported even on a
    // closed handle. The entry must stay in scope until the child is made, because signer refers
    // into the handle.
    HandleEntry entry(handle);
    if (!entry) return kClosed;
    const ident::Identity& signer = *handle->identity;
    // The delegated link carries the signer's own generation, as the tokens
    // it issues do, so that verifiers judge it against the signer's floor.
    auto child = ident::issue_delegated(parent_token, signer.keypair(), signer.issuer_generation(), subject, *scope);
    if (!child) return token_status(child.error().kind);
    auto wire = child->to_bytes();
    *out = hand_out_bytes(wire);
    *out_len = wire.size();
    return kOk;
  });
}
