// The one error type of the blob store: every adapter, the tree code and both
// faces report blob failures through it. `message` is the display text the
// faces show; `detail` is the text a kind carries inside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/hash.h"

namespace orv::blob {

using Hash = hash::Digest32;

enum class BlobErrorKind : uint8_t {
  HashMismatch,
  UnsupportedScheme,
  NotFound,
  Backend,
  Cancelled,
  UnsupportedVersion,
  Decode,
  AdapterNotConfigured,
  AdapterNotRegistered,
  Unauthorized,
  ChunkTooShort,
  // Stored content the store can no longer read back: damaged, not absent.
  Corrupt,
};

struct BlobError : AreaError<BlobErrorKind> {
  // The text the kind carries (uri, id, reason); empty for kinds without one.
  std::string detail;
  // HashMismatch: expected and actual; ChunkTooShort: the chunk in `expected`.
  Hash expected{};
  Hash actual{};
  uint8_t version = 0;
  uint64_t start = 0, end = 0, returned = 0;

  BlobError() = default;
  bool is(BlobErrorKind k) const noexcept { return kind == k; }
  // Whether a chunk read that failed this way lost the chunk (absent, short
  // or damaged), so a stripe may rebuild it; any other failure says nothing
  // of the chunk.
  bool is_chunk_loss() const noexcept {
    return kind == BlobErrorKind::HashMismatch || kind == BlobErrorKind::NotFound ||
           kind == BlobErrorKind::ChunkTooShort || kind == BlobErrorKind::Corrupt;
  }
};

BlobError hash_mismatch(const Hash& expected, const Hash& actual);
BlobError unsupported_scheme(std::string uri);
BlobError not_found(std::string text);
BlobError backend(std::string text);
BlobError cancelled();
BlobError unsupported_version(uint8_t version);
BlobError decode_error(std::string text);
BlobError adapter_not_configured();
BlobError adapter_not_registered(std::string id);
BlobError unauthorized(std::string text);
BlobError chunk_too_short(const Hash& chunk, uint64_t start, uint64_t end, uint64_t returned);
BlobError corrupt(std::string text);

// 64 lower-case hex digits.
std::string hash_hex(const Hash& h);

}  // namespace orv::blob
