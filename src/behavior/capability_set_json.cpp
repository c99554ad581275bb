// The JSON form of a capability set: {"tags":[...],"metadata":{...}} with the
// rendered tags in byte order, so equal sets always give equal text.
#include "behavior/capability_set.h"
#include "common/json_record.h"

namespace orv::behavior {

// metadata_ is an ordered map, so its keys come out sorted without further work.
void CapabilitySet::write_json(json::Writer& w) const {
  w.begin_object().key("tags").begin_array();
  for (std::string_view t : sorted_texts()) w.value(t);
  w.end_array().key("metadata").begin_object();
  for (const auto& [k, v] : metadata_) w.key(k).value(v);
  w.end_object().end_object();
}

std::string CapabilitySet::to_json() const {
  std::string out;
  json::Writer w(out);
  write_json(w);
  return out;
}

Result<CapabilitySet, json::Error> CapabilitySet::from_json(std::string_view text) {
  return json::read<CapabilitySet>(text);
}

// Fields are asked for in the order they hold in the array form. Tags go in one by one, so repeats
// collapse.
void decode_json(const json::Node& n, CapabilitySet& out) {
  json::RecordReader r(n, "struct CapabilitySet", 2);
  if (auto tags = r.field("tags", json::Presence::Default)) {
    if (!tags->value().is_array()) {
      tags->invalid_type("a sequence");
    } else {
      for (std::size_t i = 0; i < tags->size() && !n.failed(); ++i) {
        json::Node e = tags->element(i);
        auto text = e.as<std::string>();
        // Without this check a text that failed to decode would still go on to Tag::parse.
        if (n.failed()) break;
        auto tag = Tag::parse(std::move(text));
        if (!tag) {
          // Raised on the element, so the message carries its position: the empty text in
          // {"tags":["x",""]} is reported at column 15.
          e.custom(tag.error().message);
          break;
        }
        out.insert(std::move(*tag));
      }
    }
  }
  out.metadata() = r.or_default<CapabilitySet::Metadata>("metadata");
}

}  // namespace orv::behavior
