// Identity handles: creating, saving and restoring them, their ids, signing,
// rotating the issuer generation, and freeing.
#include <algorithm>
#include <memory>

#include "capi/boundary.h"
#include "capi/identity_handle.h"
#include "capi/status.h"
#include "identity/identity_state.h"
#include "orv/orv.h"

namespace {

using namespace orv::capi;
namespace ident = orv::identity;

// Runs `read` on the entered handle's identity, or gives `closed`.
template <class T, class F>
T read_identity(OrvIdentityHandle* handle, T closed, F&& read) {
  // A null handle also ends up with `closed`, so exports that must answer kNullArgument for one
  // test the handle themselves before they come here.
  if (!handle_of_kind(handle)) return closed;
  // The entry stays in scope until `read` has returned, which is what a draining free waits for.
  // Results go out by value because the identity may be released as soon as the entry is gone.
  HandleEntry entry(handle);
  if (!entry) return closed;
  return read(*handle->identity);
}

// Both restoring exports end here: a bare seed comes with generation 0, a saved state with the
// generation it recorded. Only the key and the generation go in, so a restored identity starts
// without tokens.
OrvIdentityHandle* from_seed_span(std::span<const uint8_t, 32> seed, uint32_t generation) {
  auto keypair = std::make_shared<const ident::EntityKeypair>(ident::EntityKeypair::from_seed(seed));
  return make_identity_handle(ident::Identity(std::move(keypair), generation));
}

}  // namespace

extern "C" ORV_API size_t orv_identity_state_size(void) { return ident::kIdentityStateSize; }

extern "C" ORV_API int32_t orv_identity_generate(OrvIdentityHandle** out) {
  return ffi_boundary("orv_identity_generate", [&]() -> int32_t {
    // Tested before any key is generated, so no identity is made that could not be handed back.
    if (out == nullptr) return kNullArgument;
    *out = make_identity_handle(ident::Identity::generate());
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_identity_from_seed(const uint8_t* seed, size_t seed_len, OrvIdentityHandle** out) {
  return ffi_boundary("orv_identity_from_seed", [&]() -> int32_t {
    // Pointers are judged before the length: a null seed of length 31 gives kNullArgument, not
    // kIdentityInvalid.
    if (seed == nullptr || out == nullptr) return kNullArgument;
    // The span below has a fixed extent of 32 and would read exactly that many bytes, so 31 and 33
    // are both refused and `*out` is left as it was.
    if (seed_len != 32) return kIdentityInvalid;
    *out = from_seed_span(std::span<const uint8_t, 32>(seed, 32), 0);
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_identity_from_state(const uint8_t* state, size_t state_len, OrvIdentityHandle** out) {
  return ffi_boundary("orv_identity_from_state", [&]() -> int32_t {
    if (state == nullptr || out == nullptr) return kNullArgument;
    // The caller's length goes to the decoder unchanged, which leaves the size and version rules
    // in one place.
    auto decoded = ident::decode_identity_state({state, state_len});
    if (!decoded) return kIdentityInvalid;
    *out = from_seed_span(decoded->seed.span(), decoded->generation);
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_identity_to_seed(OrvIdentityHandle* handle, uint8_t out[32]) {
  return ffi_boundary("orv_identity_to_seed", [&]() -> int32_t {
    // A null handle has to be caught here, because read_identity would report it as kClosed.
    if (!handle_of_kind(handle) || out == nullptr) return kNullArgument;
    return read_identity(handle, kClosed, [&](const ident::Identity& id) {
      const auto& seed = id.keypair().secret_bytes();
      std::copy(seed.array().begin(), seed.array().end(), out);
      return kOk;
    });
  });
}

extern "C" ORV_API int32_t orv_identity_to_state(OrvIdentityHandle* handle, uint8_t out[37]) {
  return ffi_boundary("orv_identity_to_state", [&]() -> int32_t {
    if (!handle_of_kind(handle) || out == nullptr) return kNullArgument;
    return read_identity(handle, kClosed, [&](const ident::Identity& id) {
      // The blob is a version byte, the 32 seed bytes and the generation in 4 bytes, low byte
      // first, which fills the 37 bytes of `out`.
      auto blob = ident::encode_identity_state(id.keypair().secret_bytes().span(), id.issuer_generation());
      std::copy(blob.begin(), blob.end(), out);
      // The blob contains the seed, so this local copy is wiped once the caller has its own. The
      // wipe must stay after the copy.
      orv::secure_wipe(blob.data(), blob.size());
      return kOk;
    });
  });
}

extern "C" ORV_API int32_t orv_identity_entity_id(OrvIdentityHandle* handle, uint8_t out[32]) {
  return ffi_boundary("orv_identity_entity_id", [&]() -> int32_t {
    if (!handle_of_kind(handle) || out == nullptr) return kNullArgument;
    return read_identity(handle, kClosed, [&](const ident::Identity& id) {
      const auto& eid = id.keypair().entity_id().bytes;
      std::copy(eid.begin(), eid.end(), out);
      return kOk;
    });
  });
}

// There is no status here, so a null or freed handle gives 0.
extern "C" ORV_API uint64_t orv_identity_origin_hash(OrvIdentityHandle* handle) {
  return ffi_boundary("orv_identity_origin_hash", [&] {
    return read_identity(handle, uint64_t{0}, [](const ident::Identity& id) { return id.keypair().origin_hash(); });
  });
}

extern "C" ORV_API uint64_t orv_identity_node_id(OrvIdentityHandle* handle) {
  return ffi_boundary("orv_identity_node_id", [&] {
    return read_identity(handle, uint64_t{0}, [](const ident::Identity& id) { return id.keypair().node_id(); });
  });
}

// A result of 0 is ambiguous: a new identity that was never rotated gives it, and so does a null
// or freed handle.
extern "C" ORV_API uint32_t orv_identity_generation(OrvIdentityHandle* handle) {
  return ffi_boundary("orv_identity_generation", [&] {
    return read_identity(handle, uint32_t{0}, [](const ident::Identity& id) { return id.issuer_generation(); });
  });
}

extern "C" ORV_API size_t orv_identity_token_cache_len(OrvIdentityHandle* handle) {
  return ffi_boundary("orv_identity_token_cache_len", [&] {
    return read_identity(handle, size_t{0}, [](const ident::Identity& id) { return id.token_cache_len(); });
  });
}

extern "C" ORV_API int32_t orv_identity_at_generation(OrvIdentityHandle* handle, uint32_t generation,
                                                      OrvIdentityHandle** out) {
  return ffi_boundary("orv_identity_at_generation", [&]() -> int32_t {
    if (!handle_of_kind(handle) || out == nullptr) return kNullArgument;
    return read_identity(handle, kClosed, [&](const ident::Identity& id) {
      // The new identity shares the keypair and starts with its own cache.
      auto next = id.at_generation(generation);
      // Staying at the same generation is accepted and going back is not: from 5, a request for 5
      // succeeds and one for 4 ends here.
      if (!next) return kIdentityInvalid;
      *out = make_identity_handle(std::move(*next));
      return kOk;
    });
  });
}

extern "C" ORV_API int32_t orv_identity_sign(OrvIdentityHandle* handle, const uint8_t* message, ptrdiff_t message_len,
                                             uint8_t out[64]) {
  return ffi_boundary("orv_identity_sign", [&]() -> int32_t {
    if (!handle_of_kind(handle) || out == nullptr) return kNullArgument;
    // A null message is accepted only with length 0. Null with length -1 also stops here, before
    // the sign of the length is looked at.
    if (message == nullptr && message_len != 0) return kNullArgument;
    return read_identity(handle, kClosed, [&](const ident::Identity& id) {
      // Tested inside the entered call, so a freed handle answers kClosed even when the length is
      // negative.
      if (message_len < 0) return kInvalidArgument;
      std::span<const uint8_t> msg;
      // For length 0 the span stays empty and `message` is not used, so an empty message is signed
      // the same way whether the pointer is null or not.
      if (message_len > 0) msg = {message, static_cast<size_t>(message_len)};
      ident::Signature sig = id.keypair().sign(msg);
      std::copy(sig.begin(), sig.end(), out);
      return kOk;
    });
  });
}

// The record outlives its identity, which is why a later call on the same pointer can still be
// answered with kClosed and a second free does nothing.
extern "C" ORV_API void orv_identity_free(OrvIdentityHandle* handle) {
  ffi_boundary("orv_identity_free", [&] {
    if (handle == nullptr) return;
    // A free that gave up waiting leaves the identity to the calls still running.
    if (close_record(handle) == CloseOutcome::Drained) handle->identity.reset();
  });
}
