// Revocation floors per token issuer: every token whose issuer is that
// entity and whose issuer generation is below the floor counts as revoked.
// Floors only rise. One registry is shared by a gateway and its subagents;
// readers and raisers meet under one reader-writer lock, so a reader sees
// each floor before or after a raise.
//
// The machine-shared revocation file the operator side writes:
//   {"floors": [{"issuer": "<64 hex, optionally 0x>", "generation": <u32>}]}
// Other keys, at either level, are ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "identity/entity_id.h"
#include <shared_mutex>

namespace orv::identity {

class IssuerRevocations {
 public:
  uint32_t floor(const EntityId& issuer) const;
  // Raises the issuer's floor to at least `generation`; never lowers it.
  void raise(const EntityId& issuer, uint32_t generation);

 private:
  mutable std::shared_mutex mu_;
  std::map<EntityId, uint32_t> floors_;
};

// An issuer key as the revocation file writes it: 64 hex digits of either
// case, optionally after "0x". "issuer must be 64 hex chars, got {n}" or
// "issuer has non-hex char at {i}" (counted after the prefix).
Result<EntityId, std::string> parse_issuer_hex(std::string_view text);

enum class RevocationFileErrorKind { Io, Corrupt };

// "revocation store I/O at {path}: {error}" or "revocation store at {path}
// is corrupt: {detail}".
struct RevocationFileError : AreaError<RevocationFileErrorKind> {};

// The floors of the revocation file at `path`, the same issuer merged to its
// largest generation; none when the file does not exist. Every entry is
// checked before anything is returned, so one bad entry fails the whole file.
// A regular file owned by another user, or writable by group or others, is
// refused as I/O.
Result<std::optional<std::map<EntityId, uint32_t>>, RevocationFileError> read_revocation_file(
    const std::filesystem::path& path);

}  // namespace orv::identity
