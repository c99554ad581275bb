#include "mesh/discovery/published_tools.h"

#include <algorithm>

namespace orv::mesh {

void PublishedTools::publish(ToolDescriptor descriptor) {
  std::lock_guard lock(mu_);
  std::string id = descriptor.tool_id;
  tools_.insert_or_assign(std::move(id), std::move(descriptor));
  cached_.reset();
}

bool PublishedTools::withdraw(const std::string& tool_id) {
  std::lock_guard lock(mu_);
  if (tools_.erase(tool_id) == 0) return false;
  cached_.reset();
  return true;
}

std::shared_ptr<const std::vector<ToolDescriptor>> PublishedTools::snapshot() const {
  std::lock_guard lock(mu_);
  if (!cached_) {
    auto values = std::make_shared<std::vector<ToolDescriptor>>();
    for (const auto& [id, d] : tools_) values->push_back(d);
    cached_ = std::move(values);
  }
  return cached_;
}

void add_published_tools(behavior::CapabilitySet& set, const std::vector<ToolDescriptor>& tools) {
  if (tools.empty()) return;
  std::vector<std::string> texts;
  for (const auto& t : set.tags()) texts.emplace_back(t.render());
  std::vector<ToolJson> list = tools_from_tags(texts);
  for (const auto& d : tools) {
    list.push_back(ToolJson{d.tool_id, d.name, d.version, d.requires_, d.input_schema, d.output_schema,
                            d.estimated_time_ms, d.stateless});
  }
  set.set_tools(list);
  auto meta = [&](const std::string& id, std::string_view field, std::string value) {
    set.metadata().insert_or_assign("tool::" + id + "::" + std::string(field), std::move(value));
  };
  for (const auto& d : tools) {
    set.insert_parsed("ai-tool:" + d.tool_id);
    if (d.description) meta(d.tool_id, "description", *d.description);
    if (d.streaming) meta(d.tool_id, "streaming", "1");
    if (!d.tags.empty()) {
      std::string joined;
      for (size_t i = 0; i < d.tags.size(); ++i) joined += (i ? "," : "") + d.tags[i];
      meta(d.tool_id, "tags", std::move(joined));
    }
    if (d.pricing_terms) meta(d.tool_id, "pricing_terms", *d.pricing_terms);
  }
}

}  // namespace orv::mesh
