// Announcements as peers send them (object and positional forms) and the
// search documents hosts hand over: each reads or refuses without crashing,
// and an announcement that reads writes a form that reads back to the same
// bytes, with the same signed payload.
#include <cstddef>
#include <cstdint>
#include <string>

#include "behavior/announcement.h"
#include "behavior/search_documents.h"
#include "common/error.h"
#include "fuzz_target.h"

using namespace orv::behavior;

ORV_FUZZ_TARGET(announcement_decode_fuzz, data, size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto a = CapabilityAnnouncement::parse(text)) {
    const std::string json = a->serialize();
    auto back = CapabilityAnnouncement::parse(json);
    if (!back) orv::bug("an announcement's JSON form does not read back");
    if (back->serialize() != json) orv::bug("an announcement's JSON form is not stable");
    if (back->signed_payload() != a->signed_payload()) orv::bug("the signed payload changed on a round trip");
    (void)a->verify();
  }
  (void)capability_filter_from_document(text);
  (void)capability_requirement_from_document(text);
  if (auto scope = scope_document(text)) (void)to_scope_filter(*scope);
  return 0;
}
