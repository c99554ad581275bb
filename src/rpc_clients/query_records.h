// The records the fold-query and aggregator-registry clients exchange with
// their services, in the compact binary encoding, with the diagnostic text of
// a registry reply and the JSON forms the faces hand to hosts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/codec.h"

namespace orv::rpc {

inline constexpr std::string_view kFoldQueryService = "fold.query";
inline constexpr std::string_view kRegistryService = "aggregator.registry";

// ---- fold query ----

enum class FoldQueryMode : uint8_t { QueryLatest = 0, SummarizeNow = 1 };

struct FoldQueryRequest {
  uint16_t kind = 0;
  FoldQueryMode mode = FoldQueryMode::QueryLatest;
  void encode(codec::Writer& w) const;
  static codec::CodecResult<FoldQueryRequest> decode(codec::Reader& r);
};

struct FoldBucket {
  std::string name;
  uint64_t count = 0;
  bool operator==(const FoldBucket&) const = default;
};

struct FoldSummary {
  uint32_t source_subnet = 0;
  uint16_t fold_kind = 0;
  uint64_t generation = 0;
  std::vector<FoldBucket> buckets;
  bool operator==(const FoldSummary&) const = default;
  void encode(codec::Writer& w) const;
  static codec::CodecResult<FoldSummary> decode(codec::Reader& r);
};

struct FoldUnknownKind {
  uint16_t kind = 0;
  bool operator==(const FoldUnknownKind&) const = default;
};
struct ServiceDecodeFailed {
  std::string reason;
  bool operator==(const ServiceDecodeFailed&) const = default;
};
using FoldQueryServiceError = std::variant<FoldUnknownKind, ServiceDecodeFailed>;

struct FoldSummaries {
  uint16_t kind = 0;
  std::vector<FoldSummary> summaries;
};

struct FoldQueryResponse {
  std::variant<FoldSummaries, FoldQueryServiceError> value;
  void encode(codec::Writer& w) const;
  static codec::CodecResult<FoldQueryResponse> decode(codec::Reader& r);
};

// ---- aggregator registry ----

struct RegistryReplicaSummary {
  uint64_t generation = 0;
  bool healthy = false;
  std::optional<std::string> diagnostic;
  std::optional<uint64_t> placement_node_id;
  bool operator==(const RegistryReplicaSummary&) const = default;
};

struct RegistryGroupSummary {
  std::string name;
  std::array<uint8_t, 8> group_seed_fingerprint{};
  uint32_t source_subnet = 0;
  std::vector<uint16_t> fold_kinds;
  std::vector<RegistryReplicaSummary> replicas;
  bool operator==(const RegistryGroupSummary&) const = default;
  void encode(codec::Writer& w) const;
  static codec::CodecResult<RegistryGroupSummary> decode(codec::Reader& r);
};

struct RegistryList {};
struct RegistrySpawn {
  std::string template_name;
  std::string group_name;
  uint8_t replica_count = 0;
};
struct RegistryUnregister {
  std::string group_name;
};
struct RegistryScale {
  std::string group_name;
  std::string template_name;
  uint8_t replica_count = 0;
};

struct RegistryRequest {
  std::variant<RegistryList, RegistrySpawn, RegistryUnregister, RegistryScale> value;
  void encode(codec::Writer& w) const;
  static codec::CodecResult<RegistryRequest> decode(codec::Reader& r);
};

// The service's refusal; variant order is the wire index. A variant without
// a text leaves `text` empty.
enum class RegistryErrorVariant : uint8_t {
  DecodeFailed,
  UnknownTemplate,
  DuplicateGroupName,
  SpawnRejected,
  SpawnNotSupported,
  UnknownGroup,
  ScaleRejected,
  ScaleNotSupported,
  Unauthorized,
};
inline constexpr uint32_t kRegistryErrorVariants = 9;

struct RegistryServiceError {
  RegistryErrorVariant variant = RegistryErrorVariant::DecodeFailed;
  std::string text;
  bool operator==(const RegistryServiceError&) const = default;
  bool has_text() const noexcept;
};

struct RegistryGroups {
  std::vector<RegistryGroupSummary> groups;
};
struct RegistrySpawned {
  RegistryGroupSummary group;
};
struct RegistryUnregistered {
  bool existed = false;
};
struct RegistryScaled {
  RegistryGroupSummary group;
};

struct RegistryResponse {
  std::variant<RegistryGroups, RegistrySpawned, RegistryUnregistered, RegistryScaled, RegistryServiceError> value;
  void encode(codec::Writer& w) const;
  static codec::CodecResult<RegistryResponse> decode(codec::Reader& r);
};

// The reply as a developer reads it in an "unexpected response" text, e.g.
// 'Groups([])', 'Unregistered { existed: true }', 'Error(UnknownGroup("g"))'.
std::string diagnostic_text(const RegistryResponse& reply);

// ---- JSON forms (compact, keys in a fixed order) ----

// '[{"fold_kind":1,"source_subnet":"global","generation":5,"buckets":[...]}]'
std::string fold_summaries_json(const std::vector<FoldSummary>& summaries);
// '{"name":..,"group_seed_fingerprint_hex":..,"replicas":[...]}'
std::string registry_group_json(const RegistryGroupSummary& group);
std::string registry_groups_json(const std::vector<RegistryGroupSummary>& groups);

// True when any text in the records holds a NUL byte: a C host reading the
// names as C strings would see them cut short.
bool holds_nul(const std::vector<FoldSummary>& summaries) noexcept;
bool holds_nul(const RegistryGroupSummary& group) noexcept;
bool holds_nul(const std::vector<RegistryGroupSummary>& groups) noexcept;

}  // namespace orv::rpc
