/*
 * Builds the blob store's error values, one function per kind, so that each kind's wording lives
 * in one place. A private helper sets the kind, message and detail; kinds with hashes, a version
 * or byte counts then fill those fields, which lets callers read them without parsing text. Free
 * text given by a caller appears behind a fixed prefix in the message and alone in the detail.
 */
#include "blob/blob_error.h"

#include "common/hex.h"

namespace orv::blob {
namespace {

// Fields beyond these three keep their defaults, and detail stays empty for kinds that carry no
// text.
BlobError make(BlobErrorKind kind, std::string message, std::string detail = {}) {
  BlobError e;
  e.kind = kind;
  e.message = std::move(message);
  e.detail = std::move(detail);
  return e;
}

}  // namespace

std::string hash_hex(const Hash& h) { return hex::encode(h); }

BlobError hash_mismatch(const Hash& expected, const Hash& actual) {
  BlobError e = make(BlobErrorKind::HashMismatch,
                     "blob hash mismatch (expected " + hash_hex(expected) + ", got " + hash_hex(actual) + ")");
  e.expected = expected;
  e.actual = actual;
  return e;
}

BlobError unsupported_scheme(std::string uri) {
  // Built before uri is moved away. Inside one call the order of evaluating arguments is
  // unspecified, so the message could be read from an emptied string.
  std::string message = "blob scheme not supported: " + uri;
  return make(BlobErrorKind::UnsupportedScheme, std::move(message), std::move(uri));
}

BlobError not_found(std::string text) { return make(BlobErrorKind::NotFound, "blob not found: " + text, text); }

BlobError corrupt(std::string text) {
  return make(BlobErrorKind::Corrupt, "blob content corrupt: " + text, text);
}

BlobError backend(std::string text) { return make(BlobErrorKind::Backend, "blob backend error: " + text, text); }

BlobError cancelled() { return make(BlobErrorKind::Cancelled, "blob fetch cancelled"); }

BlobError unsupported_version(uint8_t version) {
  // to_string widens the byte to an integer, so version 9 prints as "9" and not as a control
  // character.
  BlobError e = make(BlobErrorKind::UnsupportedVersion, "blob ref version " + std::to_string(version) + " not supported");
  e.version = version;
  return e;
}

BlobError decode_error(std::string text) {
  return make(BlobErrorKind::Decode, "blob ref decode failed: " + text, text);
}

BlobError adapter_not_configured() {
  return make(BlobErrorKind::AdapterNotConfigured,
              "blob adapter not configured: channel's RedexFileConfig has no blob_adapter_id");
}

BlobError adapter_not_registered(std::string id) {
  return make(BlobErrorKind::AdapterNotRegistered, "blob adapter \"" + id + "\" not registered", id);
}

BlobError unauthorized(std::string text) {
  return make(BlobErrorKind::Unauthorized, "blob op unauthorized: " + text, text);
}

BlobError chunk_too_short(const Hash& chunk, uint64_t start, uint64_t end, uint64_t returned) {
  // The range is half-open: start 0 and end 10 ask for ten bytes, and a backend that gave four
  // reads "[0, 10); backend returned 4 bytes".
  BlobError e = make(BlobErrorKind::ChunkTooShort, "blob chunk " + hash_hex(chunk) + " too short: requested bytes [" +
                                                       std::to_string(start) + ", " + std::to_string(end) +
                                                       "); backend returned " + std::to_string(returned) + " bytes");
  // No hash of the short data is passed in, so actual keeps its default.
  e.expected = chunk;
  e.start = start;
  e.end = end;
  e.returned = returned;
  return e;
}

}  // namespace orv::blob
