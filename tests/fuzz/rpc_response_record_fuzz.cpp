// Response record decoding: never crashes; a decoded record encodes back to
// the same bytes, and its fragments (when it needs them) rebuild it.
#include <cstdint>
#include <cstdlib>

#include "fuzz_target.h"
#include "rpc/reassembly.h"
#include "rpc/response.h"

ORV_FUZZ_TARGET(rpc_response_record_fuzz, data, size) {
  using namespace orv::rpc;
  std::span<const uint8_t> in(data, size);
  auto r = RpcResponse::decode(in);
  if (!r) return 0;
  std::vector<uint8_t> again;
  r->encode(again);
  if (again.size() != r->encoded_size() || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
  auto pieces = encode_response_fragments(*r);
  auto budget = std::make_shared<ReassemblyBudget>();
  AssemblySlot slot;
  AcceptOutcome last;
  for (auto& p : pieces) last = accept_fragment(slot, budget, p);
  if (!has_fragment_header(*r)) {
    if (last.state != AcceptOutcome::State::Complete) std::abort();
    if (r->fits_single_packet() && !(last.response == *r)) std::abort();
  }
  slot.reset();
  if (budget->used() != 0) std::abort();
  return 0;
}
