// The JSON documents of the database models' C exports: any text is read
// into a filter or input, or refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capi/db_document.h"
#include "fuzz_target.h"

ORV_FUZZ_TARGET(capi_db_documents_fuzz, data, size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orv::capi::read_tasks_filter(text);
  if (auto f = orv::capi::read_memories_filter(text); f && f->content_contains) {
    (void)f->content_contains->matches(text);
  }
  (void)orv::capi::read_memory_store(text);
  (void)orv::capi::read_memory_retag(text);
  (void)orv::capi::read_orvdb_config(text);
  return 0;
}
