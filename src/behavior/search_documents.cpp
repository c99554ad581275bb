/*
 * Reads search documents for capabilities and scopes and turns them into the filter types used for
 * matching. Filters and requirements are decoded into private wrapper structs, whose contents the
 * public functions then move out. A scope takes two steps: scope_document checks the JSON shape,
 * and to_scope_filter afterwards checks the kind and the values it needs. The first step fails
 * with a JSON error, the second with a plain message.
 */
#include "behavior/search_documents.h"

#include <algorithm>
#include <set>

#include "behavior/capability_document.h"
#include "common/json_record.h"

namespace orv::behavior {
namespace {

// Gives this document format a decoder of its own, found by the wrapper type, while callers still
// receive a plain CapabilityFilter.
struct FilterDoc {
  CapabilityFilter filter;
};

void decode_json(const json::Node& n, FilterDoc& out) {
  if (!n.value().is_object()) {
    n.invalid_type("struct CapabilityFilterJson");
    return;
  }
  json::RecordReader r(n, "struct CapabilityFilterJson", 9);
  CapabilityFilter& f = out.filter;
  f.require_tags = r.or_default<std::vector<std::string>>("require_tags");
  f.require_models = r.or_default<std::vector<std::string>>("require_models");
  f.require_tools = r.or_default<std::vector<std::string>>("require_tools");
  f.min_memory_gb = r.or_default<std::optional<uint32_t>>("min_memory_gb");
  // Has to be read before the vendor and memory fields, because they may raise the flag and this
  // assignment would overwrite it.
  f.require_gpu = r.or_default<std::optional<bool>>("require_gpu").value_or(false);
  if (auto vendor = r.or_default<std::optional<std::string>>("gpu_vendor")) {
    f.gpu_vendor = gpu_vendor_from_host_text(*vendor);
    // Naming a vendor implies a GPU, even against an explicit require_gpu of false.
    f.require_gpu = true;
  }
  f.min_vram_gb = r.or_default<std::optional<uint32_t>>("min_vram_gb");
  // Tests presence, not size: a min_vram_gb of 0 also makes a GPU required.
  if (f.min_vram_gb) f.require_gpu = true;
  f.min_context_length = r.or_default<std::optional<uint32_t>>("min_context_length");
  if (auto m = r.field("require_modalities", json::Presence::Default)) {
    for (const std::string& name : m->as<std::vector<std::string>>()) {
      // Ends the loop once a fault has been reported on the node, for instance while the list
      // itself was being decoded.
      if (n.failed()) break;
      auto modality = host_modality(name);
      // The first unknown name fails the document; names before it have already been added. Known
      // names keep their order and repeats.
      if (!modality) {
        m->custom("unknown modality `" + name + "`");
        break;
      }
      f.require_modalities.push_back(*modality);
    }
  }
  r.deny_repeated_unknown();
}

struct RequirementDoc {
  CapabilityRequirement requirement;
};

void decode_json(const json::Node& n, RequirementDoc& out) {
  if (!n.value().is_object()) {
    n.invalid_type("struct CapabilityRequirementJson");
    return;
  }
  json::RecordReader r(n, "struct CapabilityRequirementJson", 5);
  CapabilityRequirement& q = out.requirement;
  // Applies the same rules as a filter document on its own, including the implied GPU. Without the
  // field the filter keeps its defaults.
  if (auto f = r.field("filter", json::Presence::Default)) q.filter = f->as<FilterDoc>().filter;
  // Out-of-range weights are pulled in rather than refused: 1.7 becomes 1, -0.5 becomes 0, and a
  // missing weight counts as 0.
  auto weight = [&](std::string_view name) { return std::clamp(r.or_default<float>(name, 0.0f), 0.0f, 1.0f); };
  q.prefer_more_memory = weight("prefer_more_memory");
  q.prefer_more_vram = weight("prefer_more_vram");
  q.prefer_faster_inference = weight("prefer_faster_inference");
  q.prefer_loaded_models = weight("prefer_loaded_models");
  r.deny_repeated_unknown();
}

}  // namespace

// Checks types only. The kind stays a free string here, so an unknown kind passes this step and is
// refused by to_scope_filter.
void decode_json(const json::Node& n, ScopeDocument& out) {
  if (!n.value().is_object()) {
    n.invalid_type("struct ScopeFilterJson");
    return;
  }
  json::RecordReader r(n, "struct ScopeFilterJson", 5);
  out.kind = r.required<std::string>("kind");
  out.tenant = r.or_default<std::optional<std::string>>("tenant");
  out.tenants = r.or_default<std::optional<std::vector<std::string>>>("tenants");
  out.region = r.or_default<std::optional<std::string>>("region");
  out.regions = r.or_default<std::optional<std::vector<std::string>>>("regions");
  r.deny_repeated_unknown();
}

Result<CapabilityFilter, json::Error> capability_filter_from_document(std::string_view text) {
  auto doc = json::read<FilterDoc>(text);
  if (!doc) return fail(std::move(doc.error()));
  return std::move(doc->filter);
}

Result<CapabilityRequirement, json::Error> capability_requirement_from_document(std::string_view text) {
  auto doc = json::read<RequirementDoc>(text);
  if (!doc) return fail(std::move(doc.error()));
  return std::move(doc->requirement);
}

Result<ScopeDocument, json::Error> scope_document(std::string_view text) { return json::read<ScopeDocument>(text); }

Result<ScopeFilter, std::string> to_scope_filter(const ScopeDocument& doc) {
  // Drops empty names and merges repeats: a, an empty string and a again give just a. A missing
  // list gives an empty set, so the callers need one check for missing, empty and all-blank lists.
  auto ids = [](const std::optional<std::vector<std::string>>& list) {
    std::set<std::string> out;
    if (list) {
      for (const auto& s : *list) {
        if (!s.empty()) out.insert(s);
      }
    }
    return out;
  };
  const std::string& k = doc.kind;
  // Fields that don't belong to the kind are ignored; a tenant given along with any has no effect.
  if (k == "any") return ScopeFilter::any();
  // The two-word kinds are accepted in snake case and camel case; every comparison is
  // case-sensitive.
  if (k == "global_only" || k == "globalOnly") return ScopeFilter::global_only();
  if (k == "same_subnet" || k == "sameSubnet") return ScopeFilter::same_subnet();
  if (k == "tenant") {
    // Presence is tested first, since the string can be looked at only if it is there.
    if (!doc.tenant || doc.tenant->empty()) return fail(std::string("scope kind tenant needs a non-empty tenant"));
    return ScopeFilter::tenant(*doc.tenant);
  }
  if (k == "region") {
    if (!doc.region || doc.region->empty()) return fail(std::string("scope kind region needs a non-empty region"));
    return ScopeFilter::region(*doc.region);
  }
  if (k == "tenants") {
    auto set = ids(doc.tenants);
    if (set.empty()) return fail(std::string("scope kind tenants needs at least one non-empty tenant"));
    return ScopeFilter::tenants(std::move(set));
  }
  if (k == "regions") {
    auto set = ids(doc.regions);
    if (set.empty()) return fail(std::string("scope kind regions needs at least one non-empty region"));
    return ScopeFilter::regions(std::move(set));
  }
  // Also reached by an empty kind, which the message shows as an empty pair of quotes.
  return fail("unknown scope kind `" + k + "`");
}

}  // namespace orv::behavior
