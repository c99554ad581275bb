// The channel registration and publish-options documents: every text is
// read or refused with -3 or -115, promptly and without a crash, and the
// same text always gets the same answer. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "capi/channel_document.h"
#include "fuzz_target.h"

namespace {

bool known(int32_t code) { return code == -3 || code == orv::capi::kChannelRefused; }

}  // namespace

ORV_FUZZ_TARGET(capi_channel_documents_fuzz, data, size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto first = orv::capi::read_publish_options(text);
    auto second = orv::capi::read_publish_options(text);
    if (!first && !known(first.error())) std::abort();
    if (bool(first) != bool(second) || (!first && first.error() != second.error())) std::abort();
    if (first && (first->max_inflight != second->max_inflight || first->reliable != second->reliable)) std::abort();
  } else {
    auto first = orv::capi::read_channel_document(text);
    auto second = orv::capi::read_channel_document(text);
    if (!first && !known(first.error())) std::abort();
    if (bool(first) != bool(second) || (!first && first.error() != second.error())) std::abort();
    if (first && (first->name.str() != second->name.str() || first->token_roots != second->token_roots ||
                  (first->require_token != !first->token_roots.empty() && !first->require_token)))
      std::abort();
  }
  return 0;
}
