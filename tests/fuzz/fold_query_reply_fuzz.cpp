// Fold-query reply decoding: never crashes or allocates past what the bytes
// can hold; a decoded reply encodes to bytes that decode to the same reply.
#include <cstdint>
#include <cstdlib>

#include "fuzz_target.h"
#include "rpc_clients/query_records.h"

ORV_FUZZ_TARGET(fold_query_reply_fuzz, data, size) {
  using namespace orv::rpc;
  auto r = orv::codec::decode<FoldQueryResponse>(std::span<const uint8_t>(data, size));
  if (!r) return 0;
  std::vector<uint8_t> again;
  if (!orv::codec::encode(*r, again)) std::abort();
  if (again.size() > size) std::abort();  // shortest varints: never longer than the input read
  auto back = orv::codec::decode<FoldQueryResponse>(again);
  if (!back || back->value.index() != r->value.index()) std::abort();
  if (const auto* s = std::get_if<FoldSummaries>(&r->value)) {
    if (std::get<FoldSummaries>(back->value).summaries != s->summaries) std::abort();
  } else if (std::get<FoldQueryServiceError>(back->value) != std::get<FoldQueryServiceError>(r->value)) {
    std::abort();
  }
  return 0;
}
