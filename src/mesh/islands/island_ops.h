// Islands: matching the islands the node knows against a request, and
// reserving, releasing and claiming them with signed records that every
// node applies by the same rule; publishing the node's own islands.
//
// Matching reads the capability fold (hosts) and the island fold, never
// both locked at once, and sends nothing. The other operations publish
// through the node's NodeIslands::publish_fold_record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "mesh/mesh_node.h"

namespace orv::mesh {

enum class IslandSelection : uint8_t { LeastLoaded = 0, Pack = 1, LoadBand = 2, LowestId = 3 };
inline constexpr std::string_view kIslandSelectionNames[] = {"least_loaded", "pack", "load_band", "lowest_id"};
std::optional<IslandSelection> parse_island_selection(std::string_view name);

inline constexpr float kDefaultLoadBandTarget = 0.5f;

struct GangCriteria {
  std::vector<std::string> tags_all;
  std::vector<std::string> tags_any;
  std::vector<std::vector<std::string>> tag_groups_all;
  std::optional<std::string> region;
  std::vector<std::string> require_all;
  std::vector<std::string> require_any;
  std::optional<uint64_t> min_units;
  std::optional<float> max_load;
  std::optional<uint32_t> max_p50_latency_us;
  std::optional<std::string> prefer_capability;
  IslandSelection selection = IslandSelection::LeastLoaded;
  std::optional<float> load_band_target;
};

enum class ReservationOutcome : uint8_t { Won = 0, Lost = 1 };
inline constexpr std::string_view kReservationOutcomeNames[] = {"won", "lost"};

// The island records that pass the island filters of `criteria`, in rank
// order (hosts are not looked at): the ordering shared by matching and its
// benchmark.
std::vector<uint64_t> rank_islands(std::vector<behavior::IslandRecord> records, const GangCriteria& criteria);

class IslandOps {
 public:
  explicit IslandOps(std::shared_ptr<MeshNode> node) : node_(std::move(node)) {}

  std::vector<uint64_t> match_islands(const GangCriteria& criteria) const;
  asio::awaitable<MeshResult<ReservationOutcome>> reserve_island(uint64_t island, uint64_t until_unix_us);
  asio::awaitable<MeshResult<ReservationOutcome>> release_island(uint64_t island);
  asio::awaitable<MeshResult<std::optional<uint64_t>>> claim_island(GangCriteria criteria, uint64_t until_unix_us);
  // Publishes the node's island (the host is always this node); returns the
  // number of peer addresses the record was sent to successfully.
  asio::awaitable<MeshResult<uint64_t>> publish_island_topology(uint64_t id, std::vector<uint32_t> units,
                                                               std::vector<std::string> capabilities, float load,
                                                               uint32_t p50_latency_us);

 private:
  asio::awaitable<MeshResult<ReservationOutcome>> exchange(behavior::ReservationRecord record);
  std::shared_ptr<MeshNode> node_;
};

}  // namespace orv::mesh
