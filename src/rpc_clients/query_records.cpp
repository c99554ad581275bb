#include "rpc_clients/query_records.h"

#include <cstdio>

#include "common/json.h"
#include "subnet/subnet_id.h"

namespace orv::rpc {
namespace {

using codec::CodecResult;
using codec::Reader;
using codec::Writer;

template <class T>
CodecResult<T> failed(const codec::CodecError& e) {
  return orv::fail(e);
}

CodecResult<FoldBucket> decode_bucket(Reader& r) {
  auto name = r.str();
  if (!name) return failed<FoldBucket>(name.error());
  auto count = r.u64();
  if (!count) return failed<FoldBucket>(count.error());
  return FoldBucket{std::move(*name), *count};
}

CodecResult<RegistryReplicaSummary> decode_replica(Reader& r) {
  RegistryReplicaSummary s;
  auto generation = r.u64();
  if (!generation) return failed<RegistryReplicaSummary>(generation.error());
  auto healthy = r.boolean();
  if (!healthy) return failed<RegistryReplicaSummary>(healthy.error());
  auto diagnostic = r.option([](Reader& in) { return in.str(); });
  if (!diagnostic) return failed<RegistryReplicaSummary>(diagnostic.error());
  auto placement = r.option([](Reader& in) { return in.u64(); });
  if (!placement) return failed<RegistryReplicaSummary>(placement.error());
  s.generation = *generation;
  s.healthy = *healthy;
  s.diagnostic = std::move(*diagnostic);
  s.placement_node_id = *placement;
  return s;
}

void encode_replica(Writer& w, const RegistryReplicaSummary& s) {
  w.u64(s.generation);
  w.boolean(s.healthy);
  w.option(s.diagnostic, [](Writer& out, const std::string& t) { out.str(t); });
  w.option(s.placement_node_id, [](Writer& out, uint64_t v) { out.u64(v); });
}

CodecResult<RegistryServiceError> decode_service_error(Reader& r) {
  auto index = r.variant_index(kRegistryErrorVariants);
  if (!index) return failed<RegistryServiceError>(index.error());
  RegistryServiceError e;
  e.variant = static_cast<RegistryErrorVariant>(*index);
  if (e.has_text()) {
    auto text = r.str();
    if (!text) return failed<RegistryServiceError>(text.error());
    e.text = std::move(*text);
  }
  return e;
}

// Quoted the way a developer's debug print shows a text.
void quoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string_view error_variant_name(RegistryErrorVariant v) {
  static constexpr std::string_view kNames[] = {"DecodeFailed",       "UnknownTemplate", "DuplicateGroupName",
                                                "SpawnRejected",      "SpawnNotSupported", "UnknownGroup",
                                                "ScaleRejected",      "ScaleNotSupported", "Unauthorized"};
  return kNames[static_cast<size_t>(v)];
}

void diagnostic_replica(std::string& out, const RegistryReplicaSummary& s) {
  out += "RegistryReplicaSummary { generation: " + std::to_string(s.generation) +
         ", healthy: " + (s.healthy ? "true" : "false") + ", diagnostic: ";
  if (s.diagnostic) {
    out += "Some(";
    quoted(out, *s.diagnostic);
    out += ')';
  } else {
    out += "None";
  }
  out += ", placement_node_id: ";
  out += s.placement_node_id ? "Some(" + std::to_string(*s.placement_node_id) + ")" : std::string("None");
  out += " }";
}

void diagnostic_group(std::string& out, const RegistryGroupSummary& g) {
  out += "RegistryGroupSummary { name: ";
  quoted(out, g.name);
  out += ", group_seed_fingerprint: SeedFingerprint([";
  for (size_t i = 0; i < g.group_seed_fingerprint.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(g.group_seed_fingerprint[i]);
  }
  out += "]), source_subnet: SubnetId(" + std::to_string(g.source_subnet) + "), fold_kinds: [";
  for (size_t i = 0; i < g.fold_kinds.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(g.fold_kinds[i]);
  }
  out += "], replicas: [";
  for (size_t i = 0; i < g.replicas.size(); ++i) {
    if (i) out += ", ";
    diagnostic_replica(out, g.replicas[i]);
  }
  out += "] }";
}

void json_group(json::Writer& w, const RegistryGroupSummary& g) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string fingerprint;
  for (uint8_t b : g.group_seed_fingerprint) {
    fingerprint += kHex[b >> 4];
    fingerprint += kHex[b & 15];
  }
  w.begin_object().key("name").value(g.name).key("group_seed_fingerprint_hex").value(fingerprint);
  w.key("replicas").begin_array();
  for (const auto& s : g.replicas) {
    w.begin_object().key("generation").value(s.generation).key("healthy").value(s.healthy).key("diagnostic");
    if (s.diagnostic) w.value(*s.diagnostic);
    else w.null();
    w.key("placement_node_id");
    if (s.placement_node_id) w.value(*s.placement_node_id);
    else w.null();
    w.end_object();
  }
  w.end_array().end_object();
}

bool has_nul(std::string_view s) noexcept { return s.find('\0') != std::string_view::npos; }

}  // namespace

void FoldQueryRequest::encode(Writer& w) const {
  w.u16(kind);
  w.u8(static_cast<uint8_t>(mode));
}

CodecResult<FoldQueryRequest> FoldQueryRequest::decode(Reader& r) {
  auto kind = r.u16();
  if (!kind) return failed<FoldQueryRequest>(kind.error());
  auto mode = r.u8();
  if (!mode) return failed<FoldQueryRequest>(mode.error());
  if (*mode > 1) return failed<FoldQueryRequest>(codec::make_error(codec::CodecErrorKind::kCustomRead));
  return FoldQueryRequest{*kind, static_cast<FoldQueryMode>(*mode)};
}

void FoldSummary::encode(Writer& w) const {
  w.u32(source_subnet);
  w.u16(fold_kind);
  w.u64(generation);
  w.seq(buckets, [](Writer& out, const FoldBucket& b) {
    out.str(b.name);
    out.u64(b.count);
  });
}

CodecResult<FoldSummary> FoldSummary::decode(Reader& r) {
  FoldSummary s;
  auto subnet = r.u32();
  if (!subnet) return failed<FoldSummary>(subnet.error());
  auto kind = r.u16();
  if (!kind) return failed<FoldSummary>(kind.error());
  auto generation = r.u64();
  if (!generation) return failed<FoldSummary>(generation.error());
  // The reader refuses a count above the bytes left before it reserves.
  auto buckets = r.seq(decode_bucket);
  if (!buckets) return failed<FoldSummary>(buckets.error());
  s.source_subnet = *subnet;
  s.fold_kind = *kind;
  s.generation = *generation;
  s.buckets = std::move(*buckets);
  return s;
}

void FoldQueryResponse::encode(Writer& w) const {
  if (const auto* s = std::get_if<FoldSummaries>(&value)) {
    w.variant_index(0);
    w.u16(s->kind);
    w.seq(s->summaries, [](Writer& out, const FoldSummary& x) { x.encode(out); });
    return;
  }
  w.variant_index(1);
  const auto& e = std::get<FoldQueryServiceError>(value);
  if (const auto* k = std::get_if<FoldUnknownKind>(&e)) {
    w.variant_index(0);
    w.u16(k->kind);
  } else {
    w.variant_index(1);
    w.str(std::get<ServiceDecodeFailed>(e).reason);
  }
}

CodecResult<FoldQueryResponse> FoldQueryResponse::decode(Reader& r) {
  auto index = r.variant_index(2);
  if (!index) return failed<FoldQueryResponse>(index.error());
  if (*index == 0) {
    auto kind = r.u16();
    if (!kind) return failed<FoldQueryResponse>(kind.error());
    auto summaries = r.seq([](Reader& in) { return FoldSummary::decode(in); });
    if (!summaries) return failed<FoldQueryResponse>(summaries.error());
    return FoldQueryResponse{FoldSummaries{*kind, std::move(*summaries)}};
  }
  auto error_index = r.variant_index(2);
  if (!error_index) return failed<FoldQueryResponse>(error_index.error());
  if (*error_index == 0) {
    auto kind = r.u16();
    if (!kind) return failed<FoldQueryResponse>(kind.error());
    return FoldQueryResponse{FoldQueryServiceError{FoldUnknownKind{*kind}}};
  }
  auto reason = r.str();
  if (!reason) return failed<FoldQueryResponse>(reason.error());
  return FoldQueryResponse{FoldQueryServiceError{ServiceDecodeFailed{std::move(*reason)}}};
}

bool RegistryServiceError::has_text() const noexcept {
  return variant != RegistryErrorVariant::SpawnNotSupported && variant != RegistryErrorVariant::ScaleNotSupported &&
         variant != RegistryErrorVariant::Unauthorized;
}

void RegistryGroupSummary::encode(Writer& w) const {
  w.str(name);
  w.fixed(group_seed_fingerprint);
  w.u32(source_subnet);
  w.seq(fold_kinds, [](Writer& out, uint16_t k) { out.u16(k); });
  w.seq(replicas, encode_replica);
}

CodecResult<RegistryGroupSummary> RegistryGroupSummary::decode(Reader& r) {
  RegistryGroupSummary g;
  auto name = r.str();
  if (!name) return failed<RegistryGroupSummary>(name.error());
  auto fingerprint = r.array<8>();
  if (!fingerprint) return failed<RegistryGroupSummary>(fingerprint.error());
  auto subnet = r.u32();
  if (!subnet) return failed<RegistryGroupSummary>(subnet.error());
  auto kinds = r.seq([](Reader& in) { return in.u16(); });
  if (!kinds) return failed<RegistryGroupSummary>(kinds.error());
  auto replicas = r.seq(decode_replica);
  if (!replicas) return failed<RegistryGroupSummary>(replicas.error());
  g.name = std::move(*name);
  g.group_seed_fingerprint = *fingerprint;
  g.source_subnet = *subnet;
  g.fold_kinds = std::move(*kinds);
  g.replicas = std::move(*replicas);
  return g;
}

void RegistryRequest::encode(Writer& w) const {
  w.variant_index(static_cast<uint32_t>(value.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, RegistrySpawn>) {
          w.str(v.template_name);
          w.str(v.group_name);
          w.u8(v.replica_count);
        } else if constexpr (std::is_same_v<T, RegistryUnregister>) {
          w.str(v.group_name);
        } else if constexpr (std::is_same_v<T, RegistryScale>) {
          w.str(v.group_name);
          w.str(v.template_name);
          w.u8(v.replica_count);
        }
      },
      value);
}

CodecResult<RegistryRequest> RegistryRequest::decode(Reader& r) {
  auto index = r.variant_index(4);
  if (!index) return failed<RegistryRequest>(index.error());
  if (*index == 0) return RegistryRequest{RegistryList{}};
  auto first = r.str();
  if (!first) return failed<RegistryRequest>(first.error());
  if (*index == 2) return RegistryRequest{RegistryUnregister{std::move(*first)}};
  auto second = r.str();
  if (!second) return failed<RegistryRequest>(second.error());
  auto count = r.u8();
  if (!count) return failed<RegistryRequest>(count.error());
  if (*index == 1) return RegistryRequest{RegistrySpawn{std::move(*first), std::move(*second), *count}};
  return RegistryRequest{RegistryScale{std::move(*first), std::move(*second), *count}};
}

void RegistryResponse::encode(Writer& w) const {
  w.variant_index(static_cast<uint32_t>(value.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, RegistryGroups>) {
          w.seq(v.groups, [](Writer& out, const RegistryGroupSummary& g) { g.encode(out); });
        } else if constexpr (std::is_same_v<T, RegistrySpawned> || std::is_same_v<T, RegistryScaled>) {
          v.group.encode(w);
        } else if constexpr (std::is_same_v<T, RegistryUnregistered>) {
          w.boolean(v.existed);
        } else {
          w.variant_index(static_cast<uint32_t>(v.variant));
          if (v.has_text()) w.str(v.text);
        }
      },
      value);
}

CodecResult<RegistryResponse> RegistryResponse::decode(Reader& r) {
  auto index = r.variant_index(5);
  if (!index) return failed<RegistryResponse>(index.error());
  switch (*index) {
    case 0: {
      auto groups = r.seq([](Reader& in) { return RegistryGroupSummary::decode(in); });
      if (!groups) return failed<RegistryResponse>(groups.error());
      return RegistryResponse{RegistryGroups{std::move(*groups)}};
    }
    case 1:
    case 3: {
      auto group = RegistryGroupSummary::decode(r);
      if (!group) return failed<RegistryResponse>(group.error());
      if (*index == 1) return RegistryResponse{RegistrySpawned{std::move(*group)}};
      return RegistryResponse{RegistryScaled{std::move(*group)}};
    }
    case 2: {
      auto existed = r.boolean();
      if (!existed) return failed<RegistryResponse>(existed.error());
      return RegistryResponse{RegistryUnregistered{*existed}};
    }
    default: {
      auto e = decode_service_error(r);
      if (!e) return failed<RegistryResponse>(e.error());
      return RegistryResponse{std::move(*e)};
    }
  }
}

std::string diagnostic_text(const RegistryResponse& reply) {
  std::string out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, RegistryGroups>) {
          out += "Groups([";
          for (size_t i = 0; i < v.groups.size(); ++i) {
            if (i) out += ", ";
            diagnostic_group(out, v.groups[i]);
          }
          out += "])";
        } else if constexpr (std::is_same_v<T, RegistrySpawned> || std::is_same_v<T, RegistryScaled>) {
          out += std::is_same_v<T, RegistrySpawned> ? "Spawned(" : "Scaled(";
          diagnostic_group(out, v.group);
          out += ')';
        } else if constexpr (std::is_same_v<T, RegistryUnregistered>) {
          out += v.existed ? "Unregistered { existed: true }" : "Unregistered { existed: false }";
        } else {
          out += "Error(";
          out += error_variant_name(v.variant);
          if (v.has_text()) {
            out += '(';
            quoted(out, v.text);
            out += ')';
          }
          out += ')';
        }
      },
      reply.value);
  return out;
}

std::string fold_summaries_json(const std::vector<FoldSummary>& summaries) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& s : summaries) {
    w.begin_object().key("fold_kind").value(s.fold_kind);
    w.key("source_subnet").value(subnet::SubnetId(s.source_subnet).to_string());
    w.key("generation").value(s.generation).key("buckets").begin_array();
    for (const auto& b : s.buckets) w.begin_object().key("name").value(b.name).key("count").value(b.count).end_object();
    w.end_array().end_object();
  }
  w.end_array();
  return out;
}

std::string registry_group_json(const RegistryGroupSummary& group) {
  std::string out;
  json::Writer w(out);
  json_group(w, group);
  return out;
}

std::string registry_groups_json(const std::vector<RegistryGroupSummary>& groups) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& g : groups) json_group(w, g);
  w.end_array();
  return out;
}

bool holds_nul(const std::vector<FoldSummary>& summaries) noexcept {
  for (const auto& s : summaries)
    for (const auto& b : s.buckets)
      if (has_nul(b.name)) return true;
  return false;
}

bool holds_nul(const RegistryGroupSummary& group) noexcept {
  if (has_nul(group.name)) return true;
  for (const auto& s : group.replicas)
    if (s.diagnostic && has_nul(*s.diagnostic)) return true;
  return false;
}

bool holds_nul(const std::vector<RegistryGroupSummary>& groups) noexcept {
  for (const auto& g : groups)
    if (holds_nul(g)) return true;
  return false;
}

}  // namespace orv::rpc
