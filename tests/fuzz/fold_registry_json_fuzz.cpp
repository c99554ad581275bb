// The JSON handed to C hosts for decoded replies: always one valid JSON
// document whose names, counts and replicas are the decoded ones, in reply
// order. The input's first byte picks the record.
#include <cstdint>
#include <cstdlib>

#include "common/json.h"
#include "fuzz_target.h"
#include "rpc_clients/query_records.h"

namespace {

using namespace orv;
using namespace orv::rpc;

// The reference points into `object`, so it is valid only while that value lives. A missing key
// aborts, which makes an omitted field a finding rather than a skipped check.
const json::Value& member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr) std::abort();
  return *v;
}

void check_group(const json::Value& v, const RegistryGroupSummary& g) {
  // Invalid UTF-8 cannot come out of the decoder, so names compare exactly.
  if (*member(v, "name").as_string() != g.name) std::abort();
  // Only the length is checked: 16 hex digits spell 8 bytes.
  if (member(v, "group_seed_fingerprint_hex").as_string()->size() != 16) std::abort();
  const auto& replicas = *member(v, "replicas").as_array();
  // Equal sizes are settled first, so the index below is in range for both lists.
  if (replicas.size() != g.replicas.size()) std::abort();
  for (size_t i = 0; i < replicas.size(); ++i) {
    if (member(replicas[i], "generation").as_u64() != g.replicas[i].generation) std::abort();
    const auto& d = member(replicas[i], "diagnostic");
    // An absent diagnostic must still be written, as null: `member` aborts if the key is left out.
    // A present one must match as a string, even when empty.
    if (g.replicas[i].diagnostic ? *d.as_string() != *g.replicas[i].diagnostic : !d.is_null()) std::abort();
  }
}

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  if (!v) std::abort();
  return std::move(*v);
}

}  // namespace

ORV_FUZZ_TARGET(fold_registry_json_fuzz, data, size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  // The low bit decides: 3 reads a registry reply, 2 a fold-query reply.
  if (data[0] & 1) {
    auto r = codec::decode<RegistryResponse>(in);
    if (!r) return 0;
    if (const auto* groups = std::get_if<RegistryGroups>(&r->value)) {
      // `v` owns the document that `list` refers into, so it has to stay in scope through the
      // loop.
      auto v = parsed(registry_groups_json(groups->groups));
      const auto& list = *v.as_array();
      if (list.size() != groups->groups.size()) std::abort();
      for (size_t i = 0; i < list.size(); ++i) check_group(list[i], groups->groups[i]);
    } else if (const auto* spawned = std::get_if<RegistrySpawned>(&r->value)) {
      // The temporary document lives until this call returns, long enough for the references taken
      // inside.
      check_group(parsed(registry_group_json(spawned->group)), spawned->group);
    }
    return 0;
  }
  auto r = codec::decode<FoldQueryResponse>(in);
  if (!r) return 0;
  const auto* s = std::get_if<FoldSummaries>(&r->value);
  // A reply that decodes to another alternative has no summaries to render, so it ends here.
  if (s == nullptr) return 0;
  auto v = parsed(fold_summaries_json(s->summaries));
  const auto& list = *v.as_array();
  if (list.size() != s->summaries.size()) std::abort();
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& buckets = *member(list[i], "buckets").as_array();
    // Buckets are then matched by position, so a reordered list fails unless the names coincide.
    if (buckets.size() != s->summaries[i].buckets.size()) std::abort();
    for (size_t j = 0; j < buckets.size(); ++j)
      if (*member(buckets[j], "name").as_string() != s->summaries[i].buckets[j].name) std::abort();
  }
  return 0;
}
