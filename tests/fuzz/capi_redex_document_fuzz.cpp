// Hosts pass orv_redex_open_file configuration documents as text: each is
// read or refused promptly, and an accepted one converts to a channel
// configuration or a refusal, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capi/redex_document.h"
#include "common/error.h"
#include "fuzz_target.h"

ORV_FUZZ_TARGET(capi_redex_document_fuzz, data, size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = orv::capi::read_redex_file_doc(text);
  if (!doc) return 0;
  auto config = orv::capi::redex_file_config(*doc);
  if (config && config->replication && !config->replication->validate()) orv::bug("an invalid replication passed");
  return 0;
}
