// Capability texts from hosts and peers: every tag renders back to the text
// it was parsed from; a capability set read from JSON writes a canonical text
// that reads back to the same set and writes again byte for byte; host
// capability documents, validation and the query model read or refuse
// without crashing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "behavior/capability_document.h"
#include "behavior/capability_validation.h"
#include "behavior/query_model.h"
#include "behavior/tag.h"
#include "common/error.h"
#include "fuzz_target.h"

using namespace orv::behavior;

ORV_FUZZ_TARGET(behavior_documents_fuzz, data, size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto t = Tag::parse(text)) {
    if (t->render() != text) orv::bug("tag does not render to its text");
    auto again = Tag::parse(t->render());
    if (!again || !(*again == *t) || (*again <=> *t) != 0) orv::bug("tag does not parse back to itself");
  } else if (!text.empty()) {
    orv::bug("a non-empty tag was refused");
  }
  (void)Tag::from_str(text);

  if (auto set = CapabilitySet::from_json(text)) {
    const std::string canonical = set->to_json();
    auto back = CapabilitySet::from_json(canonical);
    if (!back) orv::bug("canonical set text does not read back");
    if (!(*back == *set)) orv::bug("canonical set text reads back to another set");
    if (back->to_json() != canonical) orv::bug("canonical set text is not stable");
    (void)validate_capabilities(*set);
  }
  if (auto doc = capability_set_from_document(text)) {
    auto back = CapabilitySet::from_json(doc->to_json());
    if (!back || !(*back == *doc)) orv::bug("document set does not survive its JSON form");
  }
  (void)TagMatcher::from_json(text);
  (void)GroupBy::from_json(text);
  (void)Aggregation::from_json(text);
  (void)CapacityQuery::from_json(text);
  return 0;
}
