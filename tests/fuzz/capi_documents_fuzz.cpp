// Hosts pass orv_init documents and orv_poll requests as text: each is read
// or refused promptly (the run's timeout catches a reader that blows up on
// nesting), never crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "capi/init_document.h"
#include "capi/poll_request.h"
#include "fuzz_target.h"

ORV_FUZZ_TARGET(capi_documents_fuzz, data, size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)orv::capi::read_init_document(text.c_str());
  (void)orv::capi::read_poll_request(text);
  return 0;
}
