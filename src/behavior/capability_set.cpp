/*
 * Turns model and tool records into tags and metadata, and decides which tag texts may enter the
 * set. Appending works as read, change, rewrite: the tag codec rebuilds the current list, the new
 * record goes at its end, the family's old tags are erased, and the whole list is written again
 * with indices from 0. Reading has to come before erasing, since the tags and metadata are the
 * only copy of the records. Tool schemas travel beside the tags in metadata, keyed by tool id.
 */
#include "behavior/capability_set.h"

#include <algorithm>
#include <set>

#include "behavior/tag_codec.h"

namespace orv::behavior {

// The split is at the first dot after the family, so the name can be empty but can't hold a dot:
// for "tool.a.b.tool_id" the text compared with `field` is "b.tool_id". `family` has to include
// its closing dot.
bool is_named_field(std::string_view key, std::string_view family, std::string_view field) {
  if (!key.starts_with(family)) return false;
  std::string_view rest = key.substr(family.size());
  const size_t dot = rest.find('.');
  return dot != std::string_view::npos && rest.substr(dot + 1) == field;
}

CapabilitySet& CapabilitySet::insert(Tag tag) {
  tags_.insert(std::move(tag));
  return *this;
}

// Takes reserved texts too, unlike add_tag, which is why the scope builders come through here. A
// text that fails to parse leaves the set unchanged and the chain goes on.
CapabilitySet& CapabilitySet::insert_parsed(std::string text) {
  if (auto t = Tag::parse(std::move(text))) tags_.insert(std::move(*t));
  return *this;
}

CapabilitySet& CapabilitySet::add_tag(std::string text) {
  if (auto t = Tag::from_str(std::move(text))) tags_.insert(std::move(*t));
  return *this;
}

CapabilitySet& CapabilitySet::mark_subnet_local() { return insert_parsed("scope:subnet-local"); }

CapabilitySet& CapabilitySet::with_tenant_scope(std::string_view id) {
  return insert_parsed("scope:tenant:" + std::string(id));
}

CapabilitySet& CapabilitySet::with_region_scope(std::string_view id) {
  return insert_parsed("scope:region:" + std::string(id));
}

namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

}  // namespace

CapabilitySet& CapabilitySet::add_model(const ModelCapability& model) {
  std::vector<ModelCapability> models = TagCodec(*this).models();
  models.push_back(model);
  // The prefix also catches keys the codec gave no record for, such as "model.x.id", so those tags
  // are not written again.
  erase_axis_tags(TagAxis::Software, [](std::string_view key) { return key.starts_with("model."); });
  std::vector<std::string> texts;
  for (size_t i = 0; i < models.size(); ++i) {
    const ModelCapability& m = models[i];
    const std::string p = "software.model." + std::to_string(i) + ".";
    // Empty and zero facts get no tag, since a missing tag reads back as the same default.
    if (!m.model_id.empty()) texts.push_back(p + "id=" + m.model_id);
    if (!m.family.empty()) texts.push_back(p + "family=" + m.family);
    if (m.parameters_b_x10) texts.push_back(p + "parameters_b_x10=" + std::to_string(m.parameters_b_x10));
    if (m.context_length) texts.push_back(p + "context_length=" + std::to_string(m.context_length));
    // Tests the optional and not its text: an empty quantization is written as "quantization=",
    // which keeps it apart from an absent one.
    if (m.quantization) texts.push_back(p + "quantization=" + *m.quantization);
    if (!m.modalities.empty()) {
      std::string joined;
      for (size_t k = 0; k < m.modalities.size(); ++k) {
        if (k) joined += ',';
        joined += modality_name(m.modalities[k]);
      }
      texts.push_back(p + "modalities=" + joined);
    }
    if (m.tokens_per_sec) texts.push_back(p + "tokens_per_sec=" + std::to_string(m.tokens_per_sec));
    if (m.loaded) texts.push_back(p + "loaded=true");
  }
  for (std::string& t : texts) insert_parsed(std::move(t));
  return *this;
}

void CapabilitySet::drop_unlisted_tool_metadata(std::span<const ToolCapability> tools, bool bare_keys_too) {
  std::set<std::string_view> listed;
  for (const ToolCapability& t : tools) listed.insert(t.tool_id);
  // A "tool::" key names its tool up to the next "::", or to its end when
  // it has none.
  std::erase_if(metadata_, [&](const auto& entry) {
    std::string_view key = entry.first;
    if (!key.starts_with("tool::")) return false;
    const std::string_view rest = key.substr(6);
    const size_t colons = rest.find("::");
    if (colons == std::string_view::npos && !bare_keys_too) return false;
    // For "tool::y::description" the id is "y". For "tool::::input_schema" the separator is found
    // at 0, so the id is empty and the entry stays only if a tool with an empty id is listed.
    // Without a separator, substr(0, npos) takes the whole rest.
    return !listed.contains(rest.substr(0, colons));
  });
}

CapabilitySet& CapabilitySet::add_tool(const ToolCapability& tool) {
  std::vector<ToolCapability> tools = TagCodec(*this).tools();
  tools.push_back(tool);
  // Appending one tool also drops a bare "tool::{id}" key of a tool the set
  // no longer describes, which replacing the whole list keeps.
  drop_unlisted_tool_metadata(tools, true);
  return set_tools(tools);
}

CapabilitySet& CapabilitySet::set_tools(std::span<const ToolCapability> tools) {
  erase_axis_tags(TagAxis::Software, [](std::string_view key) { return key.starts_with("tool."); });

  // Only "tool::{id}::{field}" entries belong to a tool; "tool::x" stays.
  drop_unlisted_tool_metadata(tools, false);

  std::vector<std::string> texts;
  for (size_t i = 0; i < tools.size(); ++i) {
    const ToolCapability& t = tools[i];
    const std::string p = "software.tool." + std::to_string(i) + ".";
    if (!t.tool_id.empty()) texts.push_back(p + "tool_id=" + t.tool_id);
    if (!t.name.empty()) texts.push_back(p + "name=" + t.name);
    if (!t.version.empty()) texts.push_back(p + "version=" + t.version);
    if (!t.requirements.empty()) texts.push_back(p + "requires=" + join(t.requirements));
    if (t.estimated_time_ms) texts.push_back(p + "estimated_time_ms=" + std::to_string(t.estimated_time_ms));
    // Written even when false, so a tool with no other fact still has one tag that holds its index
    // and lets the next add_tool read it back.
    texts.push_back(p + "stateless=" + (t.stateless ? "true" : "false"));
  }
  for (std::string& t : texts) insert_parsed(std::move(t));
  // Schemas have no tag; the codec finds them again by tool id. Two tools with one id share the
  // entry, and the later schema wins.
  for (const ToolCapability& t : tools) {
    if (t.input_schema) metadata_["tool::" + t.tool_id + "::input_schema"] = *t.input_schema;
    if (t.output_schema) metadata_["tool::" + t.tool_id + "::output_schema"] = *t.output_schema;
  }
  return *this;
}

bool CapabilitySet::has_tool_tag(std::span<const std::string> tag_texts, std::string_view tool_id) {
  for (const std::string& text : tag_texts) {
    if (text == tool_id) return true;
    const TagParts t = read_tag(text);
    if (t.kind != Tag::Kind::KeyValue || t.axis != TagAxis::Software) continue;
    if (t.second == tool_id && is_named_field(t.first, "tool.", "tool_id")) return true;
  }
  return false;
}

std::vector<std::string_view> CapabilitySet::sorted_texts() const {
  std::vector<std::string_view> v;
  v.reserve(tags_.size());
  for (const Tag& t : tags_) v.push_back(t.render());
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace orv::behavior
