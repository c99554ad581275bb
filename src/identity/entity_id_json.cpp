/*
 * Decodes both id types through one template, which reports failures on the JSON node instead of
 * returning them.
 */
#include "identity/entity_id_json.h"

namespace orv::identity {
namespace {

template <class Id>
void decode_id(const json::Node& n, Id& out) {
  const std::string* text = n.value().as_string();
  if (!text) {
    n.invalid_type("a string of hex digits");
    return;
  }
  auto id = Id::from_hex(*text);
  if (!id) {
    n.custom(std::move(id.error()));
    return;
  }
  // Reached only on success; after a failure `out` keeps its old value.
  out = *id;
}

}  // namespace

void decode_json(const json::Node& n, EntityId& out) { decode_id(n, out); }
void decode_json(const json::Node& n, OrgId& out) { decode_id(n, out); }

}  // namespace orv::identity
