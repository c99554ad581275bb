/*
 * Tests capability sets against a filter, scores them, and searches the fold for nodes that may
 * fit. The full test and the score share PreparedFilter, which parses the filter's texts once and
 * reads typed data through a Parts argument: LazyParts for a lone set, CapabilityView for one
 * already parsed. The fold search takes a coarser path: to_tag_groups makes an index query, and
 * find_nodes_locked then checks the size minimums on each entry. ScopeFilter stands apart and
 * looks at tag texts alone.
 */
#include "behavior/capability_filter.h"

#include <algorithm>

#include "behavior/capability_view.h"
#include "behavior/decimal.h"
#include "behavior/tag_codec.h"

namespace orv::behavior {

namespace {

// Scans the software key-value tags for an exact, case-sensitive value; the key is examined last,
// once the value already fits.
bool offers_named_value(const CapabilitySet& set, std::string_view family, std::string_view field,
                        std::string_view value) {
  return std::any_of(set.tags().begin(), set.tags().end(), [&](const Tag& t) {
    return t.kind() == Tag::Kind::KeyValue && t.axis() == TagAxis::Software && t.value() == value &&
           is_named_field(t.key(), family, field);
  });
}

// The first hardware key-value tag with `key` in tag order, read as u32;
// missing or unreadable counts as 0. (Tag order, not the set's random
// order, so every node reads the same value from the same set.)
uint32_t first_hardware_u32(const std::vector<const Tag*>& sorted, std::string_view key) {
  for (const Tag* t : sorted) {
    if (t->kind() == Tag::Kind::KeyValue && t->axis() == TagAxis::Hardware && t->key() == key) {
      // The first tag with the key ends the scan even when its value does not parse, so a later
      // readable one is not consulted.
      return parse_unsigned<uint32_t>(t->value()).value_or(0);
    }
  }
  return 0;
}

// A required tag text as tags to look for, any one of which satisfies it;
// none when the text is no tag (nothing satisfies it then).
std::vector<Tag> required_forms(const std::string& text) {
  auto tag = Tag::parse(text);
  if (!tag) return {};
  // Tags without a value have no separator to vary, so they stand as their own single form.
  if (tag->kind() != Tag::Kind::KeyValue) return {std::move(*tag)};
  // Either separator satisfies a key-value requirement.
  const std::string head = std::string(axis_name(tag->axis())) + "." + std::string(tag->key());
  // For example, "hardware.gpu.vendor=amd" gives that tag and "hardware.gpu.vendor:amd". A form
  // that does not parse is left out.
  std::vector<Tag> forms;
  for (const char* sep : {"=", ":"}) {
    if (auto t = Tag::parse(head + sep + std::string(tag->value()))) forms.push_back(std::move(*t));
  }
  return forms;
}

std::optional<Tag> tag_or_none(std::string text) {
  auto t = Tag::parse(std::move(text));
  if (!t) return std::nullopt;
  return std::move(*t);
}

// The typed parts of a set decoded on first use (a lone set), or read from
// its parsed view.
struct LazyParts {
  TagCodec codec;
  explicit LazyParts(const CapabilitySet& set) : codec(set) {}
  const std::vector<const Tag*>& sorted_tags() { return codec.sorted_tags(); }
  const HardwareCapabilities& hardware() { return codec.hardware(); }
  const std::vector<ModelCapability>& models() { return codec.models(); }
};

}  // namespace

// A filter with its tag texts parsed, to test many sets.
class PreparedFilter {
 public:
  // Keeps a reference to the filter, which must outlive this object and stay unchanged: the parsed
  // tags here would not follow a later edit.
  explicit PreparedFilter(const CapabilityFilter& f) : f_(f) {
    required_.reserve(f.require_tags.size());
    for (const std::string& t : f.require_tags) required_.push_back(required_forms(t));
    if (f.require_gpu) gpu_ = tag_or_none("hardware.gpu");
    if (f.gpu_vendor) vendor_ = tag_or_none("hardware.gpu.vendor=" + std::string(gpu_vendor_name(*f.gpu_vendor)));
  }

  // Every condition must hold, and the first that fails ends the test. Conditions on plain tags
  // come first, so a lone set refused by them is not decoded into typed parts. With a const view,
  // Parts is deduced as a const type.
  template <class Parts>
  bool matches(const CapabilitySet& set, Parts& parts) const {
    for (const auto& forms : required_) {
      // An empty list of forms makes none_of true, so a required text that is no tag refuses every
      // set.
      if (std::none_of(forms.begin(), forms.end(), [&](const Tag& t) { return set.contains(t); })) return false;
    }
    for (const std::string& m : f_.require_models) {
      if (!offers_named_value(set, "model.", "id", m)) return false;
    }
    for (const std::string& t : f_.require_tools) {
      if (!offers_named_value(set, "tool.", "tool_id", t)) return false;
    }
    // A set without a memory tag counts as 0: it passes a minimum of 0 and fails a minimum of 1.
    // Equality passes.
    if (f_.min_memory_gb && first_hardware_u32(parts.sorted_tags(), "memory_gb") < *f_.min_memory_gb) return false;
    if (f_.require_gpu && !(gpu_ && set.contains(*gpu_))) return false;
    if (f_.gpu_vendor && !(vendor_ && set.contains(*vendor_))) return false;
    // The main GPU's tag is tried first, and the hardware is decoded only if that falls short.
    // Then all GPUs count together: 24 GB plus one additional GPU of 24 GB meets a minimum of 48.
    // The 64-bit total keeps the sum of u32 values from wrapping.
    if (f_.min_vram_gb && first_hardware_u32(parts.sorted_tags(), "gpu.vram_gb") < *f_.min_vram_gb) {
      const HardwareCapabilities& hw = parts.hardware();
      uint64_t total = hw.gpu ? hw.gpu->vram_gb : 0;
      for (const GpuInfo& g : hw.additional_gpus) total += g.vram_gb;
      if (total < *f_.min_vram_gb) return false;
    }
    // One model must reach the length by itself. A set with no models is refused even for a
    // minimum of 0.
    if (f_.min_context_length) {
      const auto& models = parts.models();
      if (std::none_of(models.begin(), models.end(),
                       [&](const ModelCapability& m) { return m.context_length >= *f_.min_context_length; })) {
        return false;
      }
    }
    // Each modality is looked for separately, so text from one model and image from another
    // satisfy a filter that wants both.
    for (Modality wanted : f_.require_modalities) {
      const auto& models = parts.models();
      if (std::none_of(models.begin(), models.end(), [&](const ModelCapability& m) {
            return std::find(m.modalities.begin(), m.modalities.end(), wanted) != m.modalities.end();
          })) {
        return false;
      }
    }
    return true;
  }

 private:
  const CapabilityFilter& f_;
  // One inner list for each required tag text, in the filter's order; any form in a list satisfies
  // that text.
  std::vector<std::vector<Tag>> required_;
  std::optional<Tag> gpu_, vendor_;
};

namespace {

// Gives 0 for a refused set. An accepted one starts at 1 and gains a term for each positive
// weight, so with finite weights it stays at 1 or more and cannot be mistaken for a refusal.
template <class Parts>
float score_with(const CapabilityRequirement& r, const PreparedFilter& filter, const CapabilitySet& set,
                 Parts& parts) {
  if (!filter.matches(set, parts)) return 0.0f;
  float score = 1.0f;
  if (r.prefer_more_memory > 0) {
    // Memory counts in full from 256 GB up. With a weight of 0.5, 64 GB gives 0.25 * 0.5, for a
    // score of 1.125.
    const float m = static_cast<float>(parts.hardware().memory_gb) * (1.0f / 256.0f);
    score = r.prefer_more_memory * std::min(m, 1.0f) + score;
  }
  if (r.prefer_more_vram > 0) {
    const HardwareCapabilities& hw = parts.hardware();
    uint64_t v = hw.gpu ? hw.gpu->vram_gb : 0;
    for (const GpuInfo& g : hw.additional_gpus) v += g.vram_gb;
    // The VRAM of all GPUs together, capped at 80 GB: 40 GB earns half the weight.
    score += r.prefer_more_vram * std::min(static_cast<float>(v) / 80.0f, 1.0f);
  }
  if (r.prefer_faster_inference > 0 && !parts.models().empty()) {
    uint32_t t = 0;
    for (const ModelCapability& m : parts.models()) t = std::max(t, m.tokens_per_sec);
    // The fastest model decides, capped at 1000 tokens per second: 250 earns a quarter of the
    // weight.
    score += r.prefer_faster_inference * std::min(static_cast<float>(t) / 1000.0f, 1.0f);
  }
  // The share of models loaded, not their number: one of four earns a quarter of the weight. The
  // empty check also keeps the division from a zero divisor.
  if (r.prefer_loaded_models > 0 && !parts.models().empty()) {
    const auto& models = parts.models();
    const auto loaded = std::count_if(models.begin(), models.end(), [](const ModelCapability& m) { return m.loaded; });
    score += r.prefer_loaded_models * (static_cast<float>(loaded) / static_cast<float>(models.size()));
  }
  return score;
}

}  // namespace

bool CapabilityFilter::matches(const CapabilitySet& set) const {
  LazyParts parts(set);
  // The filter's texts are parsed again on each call; CapabilityScorer avoids that when many views
  // are scored.
  return PreparedFilter(*this).matches(set, parts);
}

bool CapabilityFilter::matches(const CapabilityView& view) const {
  return PreparedFilter(*this).matches(view.set(), view);
}

// Required tags are passed as written, without the two separator forms of required_forms. Memory
// and VRAM minimums are left to find_nodes_locked; context length and modalities have no part in
// the query and are tested by matches().
CapabilityIndexQuery CapabilityFilter::to_tag_groups() const {
  CapabilityIndexQuery q;
  q.required_tags = require_tags;
  if (!require_models.empty()) {
    auto& g = q.tag_groups.emplace_back();
    // Two required models "a" and "b" become one group holding "model:a" and "model:b".
    for (const std::string& m : require_models) g.push_back("model:" + m);
  }
  if (!require_tools.empty()) {
    auto& g = q.tag_groups.emplace_back();
    for (const std::string& t : require_tools) g.push_back("tool:" + t);
  }
  if (require_gpu) q.tag_groups.push_back({"gpu:present"});
  if (gpu_vendor) q.tag_groups.push_back({"gpu:vendor:" + std::string(gpu_vendor_name(*gpu_vendor))});
  return q;
}

// Must name every field of the filter: find_nodes_locked takes true to mean that all publishers
// qualify, so a new field left out here would be ignored when set alone. A minimum of 0 counts as
// set, since the test is for presence.
bool CapabilityFilter::sets_nothing() const {
  return require_tags.empty() && require_models.empty() && require_tools.empty() && require_modalities.empty() &&
         !min_memory_gb && !min_vram_gb && !min_context_length && !require_gpu && !gpu_vendor;
}

float CapabilityRequirement::score(const CapabilitySet& set) const {
  LazyParts parts(set);
  return score_with(*this, PreparedFilter(filter), set, parts);
}

float CapabilityRequirement::score(const CapabilityView& view) const {
  return score_with(*this, PreparedFilter(filter), view.set(), view);
}

CapabilityScorer::CapabilityScorer(const CapabilityRequirement& requirement)
    : requirement_(requirement), filter_(std::make_unique<PreparedFilter>(requirement.filter)) {}

// Defined here, where PreparedFilter is complete; unique_ptr could not delete it from the header's
// forward declaration.
CapabilityScorer::~CapabilityScorer() = default;

float CapabilityScorer::score(const CapabilityView& view) const {
  return score_with(requirement_, *filter_, view.set(), view);
}

std::vector<uint64_t> find_nodes_locked(const FoldEntries& entries,
                                        const std::unordered_map<uint64_t, KeySet>& by_publisher,
                                        const CapabilityIndex& index, const CapabilityFilter& filter,
                                        const std::function<bool(const FoldEntry&)>& also) {
  std::vector<uint64_t> out;
  // Without conditions there is nothing to ask the index, so the publishers are walked directly.
  if (filter.sets_nothing()) {
    out.reserve(by_publisher.size());
    for (const auto& [node, keys] : by_publisher) {
      if (!also) {
        out.push_back(node);
        continue;
      }
      // One admitted entry is enough for the node, and the break keeps it from being added again.
      for (const EntryKey& key : keys) {
        auto it = entries.find(key);
        if (it != entries.end() && also(it->second)) {
          out.push_back(node);
          break;
        }
      }
    }
  } else {
    const CapabilityIndexQuery q = filter.to_tag_groups();
    KeySetRef keys = index.query(entries, q);
    out.reserve(keys.get().size());
    const bool by_size = filter.min_memory_gb || filter.min_vram_gb;
    for (const EntryKey& key : keys.get()) {
      // A capability entry's key names its publisher: the entry itself is
      // read only for the size minimums and the caller's test.
      if (!by_size && !also) {
        out.push_back(key.id);
        continue;
      }
      auto it = entries.find(key);
      // A key from the index that has no entry in the fold is skipped.
      if (it == entries.end()) continue;
      // std::get throws if the payload is of another type, so the entries must come from a
      // capability fold.
      const auto& hw = std::get<CapabilityEntry>(it->second.payload).hardware;
      // Unknown hardware or size counts as 0, so such an entry fails any minimum above 0.
      const uint32_t memory = hw ? hw->memory_gb.value_or(0) : 0;
      const uint32_t vram = hw ? hw->vram_gb.value_or(0) : 0;
      if (filter.min_memory_gb && memory < *filter.min_memory_gb) continue;
      if (filter.min_vram_gb && vram < *filter.min_vram_gb) continue;
      if (also && !also(it->second)) continue;
      out.push_back(it->second.publisher);
    }
  }
  // A node with several matching entries appears several times, and unique drops only neighbours,
  // so the sort must come first: 7, 3, 7 becomes 3, 7, 7 and then 3, 7.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<uint64_t> find_nodes(const Fold& fold, const CapabilityFilter& filter) {
  // A search with an empty filter does not use the index and is not counted as a lookup.
  if (!filter.sets_nothing()) fold.count_lookup();
  return fold.read_indexed_publishers([&](const FoldEntries& entries, const auto& by_publisher,
                                          const CapabilityIndex& index) {
    return find_nodes_locked(entries, by_publisher, index, filter);
  });
}

std::optional<CapabilitySet> node_tag_set(const Fold& fold, uint64_t node_id) {
  auto view = node_view(fold, node_id);
  if (!view) return std::nullopt;
  // Works on a copy, so clearing the metadata leaves the view's own set as it was.
  CapabilitySet set = view->set();
  set.metadata().clear();
  return set;
}

Result<ScopeFilter::Kind, std::string> ScopeFilter::parse_kind(std::string_view text) {
  // The order must follow the Kind enum, because the position is cast to it: "tenant" is at 3, the
  // value of Kind::Tenant. A new kind needs its name here, a higher loop bound and a place in the
  // error text.
  static constexpr std::string_view kNames[] = {"any",     "global_only", "same_subnet", "tenant",
                                                "tenants", "region",      "regions"};
  for (uint8_t i = 0; i < 7; ++i) {
    if (text == kNames[i]) return static_cast<Kind>(i);
  }
  return fail("unknown scope filter kind " + std::string(text) +
              "; expected one of: any, global_only, same_subnet, tenant, tenants, region, regions");
}

bool ScopeFilter::matches(std::span<const std::string> tags) const {
  if (kind_ == Kind::SameSubnet) return false;
  static constexpr std::string_view kTenant = "scope:tenant:", kRegion = "scope:region:";
  bool has_tenant = false, tenant_match = false, has_region = false, region_match = false;
  for (const std::string& t : tags) {
    if (t.size() <= 5 || !t.starts_with("scope:")) continue;
    // Refuses at once, whatever the kind, even Any, and whatever other scope tags the peer has.
    if (t == "scope:subnet-local") return false;
    // The size check leaves out a tag with an empty id, so "scope:tenant:" alone does not make a
    // peer tenant-bound.
    if (t.size() > kTenant.size() && t.starts_with(kTenant)) {
      has_tenant = true;
      tenant_match = tenant_match || ids_.contains(t.substr(kTenant.size()));
    } else if (t.size() > kRegion.size() && t.starts_with(kRegion)) {
      has_region = true;
      region_match = region_match || ids_.contains(t.substr(kRegion.size()));
    }
  }
  switch (kind_) {
    case Kind::Any: return true;
    case Kind::GlobalOnly: return !has_tenant && !has_region;
    case Kind::Tenant:
    // With the id "acme", a peer tagged for acme matches and one tagged only for other tenants
    // does not. A peer with no tenant tag matches unless it has a region tag. Region kinds mirror
    // this with the roles swapped.
    case Kind::Tenants: return has_tenant ? tenant_match : !has_region;
    case Kind::Region:
    case Kind::Regions: return has_region ? region_match : !has_tenant;
    // Already answered at the top; the case is listed so that the switch names every kind.
    case Kind::SameSubnet: break;
  }
  return false;
}

}  // namespace orv::behavior
