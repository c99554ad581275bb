// The content address of a blob, in three forms: Small (one piece), Manifest
// (fixed 4 MiB chunks listed in the reference) and Tree (chunks listed in a
// tree of nodes named by its root hash). Its encoded form begins with the
// four bytes B0 B1 B2 B3, so a receiver can tell a reference from an inline
// payload.
//
// Every constructor applies the decoder's checks, so no reference can be
// built that the decoder would refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "blob/blob_error.h"
#include "blob/encoding.h"

namespace orv::blob {

inline constexpr uint8_t kBlobRefDiscriminator[4] = {0xB0, 0xB1, 0xB2, 0xB3};
inline constexpr uint8_t kBlobRefBodyVersion = 1;
inline constexpr uint64_t kBlobChunkSizeBytes = 4194304;
inline constexpr uint64_t kMaxBlobSizeBytes = 17179869184ULL;
inline constexpr uint64_t kMaxManifestChunks = 8192;
inline constexpr uint64_t kMaxManifestBodyBytes = 417824;
inline constexpr uint64_t kMaxTreeBodyBytes = 1024;
inline constexpr uint64_t kMaxTreeTotalSize = 144115188075855872ULL;  // 2^57
inline constexpr uint8_t kMaxTreeDepth = 4;
inline constexpr uint64_t kTreeFanout = 128;
// Bytes of an encoded Small reference before its uri.
inline constexpr size_t kSmallHeaderBytes = 45;

struct ChunkRef {
  Hash hash{};
  uint32_t size = 0;
  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

struct SmallRef {
  std::string uri;
  Hash hash{};
  uint64_t size = 0;
  friend bool operator==(const SmallRef&, const SmallRef&) = default;
};

struct ManifestRef {
  std::string uri;
  Encoding encoding;
  std::vector<ChunkRef> chunks;
  uint64_t total_size = 0;
  friend bool operator==(const ManifestRef&, const ManifestRef&) = default;
};

struct TreeRef {
  std::string uri;
  Encoding encoding;
  Hash root_hash{};
  uint64_t total_size = 0;
  uint8_t depth = 0;
  friend bool operator==(const TreeRef&, const TreeRef&) = default;
};

// What a finished store names: one piece, or the list of stored chunks.
struct StoredPiece {
  Hash hash{};
  uint64_t size = 0;
};
using Stored = std::variant<StoredPiece, std::vector<ChunkRef>>;

class BlobRef {
 public:
  using Form = std::variant<SmallRef, ManifestRef, TreeRef>;

  // A Small reference as given (publish and the faces' plain construction).
  static BlobRef small(std::string uri, const Hash& hash, uint64_t size);
  // A Small reference with the decoder's size cap applied.
  static Result<BlobRef, BlobError> checked_small(std::string uri, const Hash& hash, uint64_t size);
  static Result<BlobRef, BlobError> tree(std::string uri, Encoding encoding, const Hash& root_hash,
                                         uint64_t total_size, uint8_t depth);
  static Result<BlobRef, BlobError> manifest(Stored stored, std::string uri);

  // Nothing: not a reference (shorter than 4 bytes or another prefix).
  static Result<std::optional<BlobRef>, BlobError> decode(std::span<const uint8_t> payload);
  std::vector<uint8_t> encode() const;

  // Small: BLAKE3 of `payload` must equal the hash.
  Result<void, BlobError> verify(std::span<const uint8_t> payload) const;

  const Form& form() const noexcept { return form_; }
  const SmallRef* as_small() const noexcept { return std::get_if<SmallRef>(&form_); }
  const ManifestRef* as_manifest() const noexcept { return std::get_if<ManifestRef>(&form_); }
  const TreeRef* as_tree() const noexcept { return std::get_if<TreeRef>(&form_); }

  uint8_t version() const noexcept { return static_cast<uint8_t>(form_.index() + 1); }
  const std::string& uri() const noexcept;
  // Small: its hash; other forms: 32 zero bytes.
  Hash hash() const noexcept;
  // Small: size; other forms: total_size.
  uint64_t size() const noexcept;
  bool is_tree() const noexcept { return as_tree() != nullptr; }
  bool is_chunked() const noexcept { return as_small() == nullptr; }
  Hash tree_root_hash() const noexcept;
  uint8_t tree_depth() const noexcept;
  // The Manifest or Tree encoding; nothing for Small.
  std::optional<Encoding> encoding() const noexcept;

  friend bool operator==(const BlobRef&, const BlobRef&) = default;

  // For the decoder, whose checks have already run on `f`.
  static BlobRef from_checked_form(Form f) { return BlobRef(std::move(f)); }

 private:
  explicit BlobRef(Form f) : form_(std::move(f)) {}
  Form form_;
};

// The chunk layout rule shared by the decoder and BlobRef::manifest: every
// chunk but the last is exactly 4 MiB, the last 1 byte to 4 MiB.
Result<void, BlobError> check_manifest_layout(std::span<const ChunkRef> chunks);

}  // namespace orv::blob
