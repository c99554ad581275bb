// What one node (or daemon) offers the mesh: a set of tags and an ordered
// text-to-text metadata map. Every structured fact is carried as tags (and
// tool schemas as metadata); the builder steps below write them, the tag
// codec reads them back.
//
// A plain value: built on one thread, then shared read-only.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "behavior/capability_records.h"
#include "behavior/tag.h"
#include "common/json.h"

namespace orv::json {
class Node;
}

namespace orv::behavior {

class CapabilitySet {
 public:
  // Randomly keyed: iteration order carries no meaning.
  using TagSet = std::unordered_set<Tag, TagHash>;
  using Metadata = std::map<std::string, std::string>;

  CapabilitySet() = default;

  const TagSet& tags() const noexcept { return tags_; }
  const Metadata& metadata() const noexcept { return metadata_; }
  Metadata& metadata() noexcept { return metadata_; }

  // Inserts a tag; an equal tag already present stays once.
  CapabilitySet& insert(Tag tag);
  bool contains(const Tag& tag) const { return tags_.contains(tag); }
  // Parses a system-built or stored tag text and inserts it; an empty text
  // is dropped.
  CapabilitySet& insert_parsed(std::string text);

  // Host tag: refused (dropped without report) when empty or reserved.
  CapabilitySet& add_tag(std::string text);
  CapabilitySet& mark_subnet_local();
  CapabilitySet& with_tenant_scope(std::string_view id);
  CapabilitySet& with_region_scope(std::string_view id);

  // Each replaces the tags of its own family only, so they apply in any
  // order and any number of times.
  CapabilitySet& with_hardware(const HardwareCapabilities& hw);
  CapabilitySet& with_software(const SoftwareCapabilities& sw);
  CapabilitySet& with_limits(const ResourceLimits& limits);

  // Appends one model or tool to those the set describes, renumbering all
  // of them from 0.
  CapabilitySet& add_model(const ModelCapability& model);
  CapabilitySet& add_tool(const ToolCapability& tool);
  // Replaces every tool tag and every "tool::{id}::{field}" metadata entry
  // of a tool not listed with the tools given, numbered from 0.
  CapabilitySet& set_tools(std::span<const ToolCapability> tools);

  // Whether a tag text equals `tool_id`, or one parses to
  // "software.tool.<name>.tool_id" (name without '.') with that value.
  static bool has_tool_tag(std::span<const std::string> tag_texts, std::string_view tool_id);

  // The rendered tags in ascending byte order; one text per tag.
  std::vector<std::string_view> sorted_texts() const;

  // {"tags":[sorted texts],"metadata":{...}}.
  void write_json(json::Writer& w) const;
  std::string to_json() const;
  // The JSON form: an object with "tags" and "metadata", or an array of at
  // most those two; both default to empty; unknown members are skipped.
  static Result<CapabilitySet, json::Error> from_json(std::string_view text);

  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;

 private:
  // Removes the namespaced and key-value tags on `axis` whose key `drop`
  // selects.
  template <class Pred>
  void erase_axis_tags(TagAxis axis, Pred drop) {
    std::erase_if(tags_, [&](const Tag& t) { return t.is_namespaced_or_kv() && t.axis() == axis && drop(t.key()); });
  }
  // Removes the "tool::{id}::{field}" metadata of tools not in `tools`, and
  // with `bare_keys_too` their bare "tool::{id}" keys as well.
  void drop_unlisted_tool_metadata(std::span<const ToolCapability> tools, bool bare_keys_too);

  TagSet tags_;
  Metadata metadata_;
};

// Whether `key` is `family` ("model." or "tool."), a name without '.', then
// '.' and `field` ("id", "tool_id").
bool is_named_field(std::string_view key, std::string_view family, std::string_view field);

// Reads the JSON form (json_record decoder entry).
void decode_json(const json::Node& n, CapabilitySet& out);

}  // namespace orv::behavior
