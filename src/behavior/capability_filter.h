// Finding peers by capability: the filter a host searches with, its test
// against one capability set, the index query it becomes, node search over
// the capability fold, the best-node score of a weighted requirement, and
// the scope filter of scoped searches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "behavior/capability_index.h"
#include "behavior/capability_records.h"
#include "behavior/capability_set.h"
#include "behavior/fold.h"

namespace orv::behavior {

class CapabilityView;
class PreparedFilter;

struct CapabilityFilter {
  std::vector<std::string> require_tags;
  std::vector<std::string> require_models;
  std::vector<std::string> require_tools;
  std::optional<uint32_t> min_memory_gb;
  bool require_gpu = false;
  std::optional<GpuVendor> gpu_vendor;
  std::optional<uint32_t> min_vram_gb;
  std::optional<uint32_t> min_context_length;
  std::vector<Modality> require_modalities;

  // The full test of one set; an empty filter matches every set.
  bool matches(const CapabilitySet& set) const;
  // The same test of a set parsed beforehand.
  bool matches(const CapabilityView& view) const;
  // The index query: tags as texts, and one group each for models, tools,
  // the GPU and its vendor (so the index asks for at least one of several
  // models, where matches() asks for all).
  CapabilityIndexQuery to_tag_groups() const;
  bool sets_nothing() const;
};

struct CapabilityRequirement {
  CapabilityFilter filter;
  float prefer_more_memory = 0;
  float prefer_more_vram = 0;
  float prefer_faster_inference = 0;
  float prefer_loaded_models = 0;

  // 0 when the filter refuses the set; otherwise 1 plus each positive
  // weight times its capped term.
  float score(const CapabilitySet& set) const;
  float score(const CapabilityView& view) const;
};

// A requirement prepared to score many parsed sets: its own texts are
// parsed once. It refers to the requirement, which must outlive it.
class CapabilityScorer {
 public:
  explicit CapabilityScorer(const CapabilityRequirement& requirement);
  ~CapabilityScorer();
  CapabilityScorer(const CapabilityScorer&) = delete;
  CapabilityScorer& operator=(const CapabilityScorer&) = delete;
  // What requirement.score(view.set()) gives.
  float score(const CapabilityView& view) const;

 private:
  const CapabilityRequirement& requirement_;
  std::unique_ptr<PreparedFilter> filter_;
};

// Node ids with a capability entry that the filter's index query and
// memory/VRAM minimums admit, ascending, without duplicates.
std::vector<uint64_t> find_nodes(const Fold& capability_fold, const CapabilityFilter& filter);
// The same search on a capability fold whose state and index locks the
// caller holds (`Fold::read_indexed_publishers`); it counts no lookup. With
// `also`, an entry counts only when `also` admits it as well, so the
// minimums and the caller's own test are met by one and the same entry.
std::vector<uint64_t> find_nodes_locked(const FoldEntries& entries,
                                        const std::unordered_map<uint64_t, KeySet>& by_publisher,
                                        const CapabilityIndex& index, const CapabilityFilter& filter,
                                        const std::function<bool(const FoldEntry&)>& also = {});
// The node's tags as its capability entries carry them, or none when it has
// no entry.
std::optional<CapabilitySet> node_tag_set(const Fold& capability_fold, uint64_t node_id);

class ScopeFilter {
 public:
  enum class Kind : uint8_t { Any, GlobalOnly, SameSubnet, Tenant, Tenants, Region, Regions };

  // "unknown scope filter kind {kind}; expected one of: any, ..." otherwise.
  static Result<Kind, std::string> parse_kind(std::string_view text);

  static ScopeFilter any() { return ScopeFilter(Kind::Any, {}); }
  static ScopeFilter global_only() { return ScopeFilter(Kind::GlobalOnly, {}); }
  static ScopeFilter same_subnet() { return ScopeFilter(Kind::SameSubnet, {}); }
  static ScopeFilter tenant(std::string id) { return ScopeFilter(Kind::Tenant, {std::move(id)}); }
  static ScopeFilter tenants(std::set<std::string> ids) { return ScopeFilter(Kind::Tenants, std::move(ids)); }
  static ScopeFilter region(std::string id) { return ScopeFilter(Kind::Region, {std::move(id)}); }
  static ScopeFilter regions(std::set<std::string> ids) { return ScopeFilter(Kind::Regions, std::move(ids)); }

  Kind kind() const noexcept { return kind_; }
  // Whether a peer with these tag texts is visible. Same-subnet is decided
  // by the search itself (false here); "scope:subnet-local" peers are
  // visible to no other kind.
  bool matches(std::span<const std::string> peer_tags) const;

 private:
  ScopeFilter(Kind k, std::set<std::string> ids) : kind_(k), ids_(std::move(ids)) {}
  Kind kind_;
  std::set<std::string> ids_;
};

}  // namespace orv::behavior
