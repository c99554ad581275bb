// The checkpoint of a persistent model channel: "daduzo.snapshot" in the
// channel's directory under the manager's persistent directory, holding a
// model snapshot, the origin that published it and an optional resume
// position: version 1 (one byte), origin (varint), state (varint length and
// bytes), last_seq (option of varint). At most 2^32 bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "redex/error.h"
#include "redex/manager.h"

namespace orv::db {

inline constexpr uint64_t kCheckpointCeiling = uint64_t{1} << 32;

struct DaduzoCheckpoint {
  std::vector<uint8_t> state;
  std::optional<uint64_t> last_seq;

  // None for a channel that is not persistent.
  static Result<std::optional<std::filesystem::path>, redex::RedexError> path(
      redex::Redex& redex, std::string_view channel, const redex::RedexFileConfig& config);
  static Result<std::optional<DaduzoCheckpoint>, redex::RedexError> load(redex::Redex& redex,
                                                                          std::string_view channel,
                                                                          const redex::RedexFileConfig& config,
                                                                          uint64_t origin_hash);
  // Replaces the checkpoint; the resume position to use (always none).
  static Result<std::optional<uint64_t>, redex::RedexError> publish(redex::Redex& redex, std::string_view channel,
                                                                     const redex::RedexFileConfig& config,
                                                                     uint64_t origin_hash,
                                                                     std::span<const uint8_t> state);

  // The record's bytes, and its decoding with the version/origin check.
  static std::vector<uint8_t> encode(uint64_t origin_hash, std::span<const uint8_t> state);
  static Result<DaduzoCheckpoint, redex::RedexError> decode(std::span<const uint8_t> bytes, uint64_t origin_hash);
};

inline constexpr const char* kCheckpointDurabilityText =
    "DaduZO checkpoint publish durability uncertain: the rename landed but the durability step failed; the "
    "published checkpoint's durability is unproven — close and reopen before use";

}  // namespace orv::db
