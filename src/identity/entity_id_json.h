// Entity and org ids as members of JSON records: strings of hex digits that
// must decode to exactly 32 bytes ("entity_id must be 32 bytes",
// "org_id must be 32 bytes", or the hex reader's text), positioned like every
// other record error.
#pragma once

#include "common/json_record.h"
#include "identity/entity_id.h"

namespace orv::identity {

void decode_json(const json::Node& n, EntityId& out);
void decode_json(const json::Node& n, OrgId& out);

}  // namespace orv::identity
