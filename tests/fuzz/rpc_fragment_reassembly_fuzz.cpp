// Fragment envelopes and reassembly from a hostile peer: any run of replies
// (each: 1-byte status selector, 4-byte total, 2-byte index, 2-byte body
// length, body) never crashes, completes only with a valid record, and gives
// every reserved byte back.
#include <cstdint>
#include <cstdlib>

#include "common/le.h"
#include "fuzz_target.h"
#include "rpc/reassembly.h"

ORV_FUZZ_TARGET(rpc_fragment_reassembly_fuzz, data, size) {
  using namespace orv::rpc;
  auto budget = std::make_shared<ReassemblyBudget>();
  AssemblySlot slot;
  size_t pos = 0;
  while (size - pos >= 9) {
    uint8_t sel = data[pos];
    uint32_t total = orv::le::u32(data + pos + 1) % (kMaxFragmentedRecord + 2);
    uint16_t index = orv::le::u16(data + pos + 5);
    size_t len = orv::le::u16(data + pos + 7);
    pos += 9;
    len = std::min(len, size - pos);
    std::span<const uint8_t> body(data + pos, len);
    pos += len;
    RpcResponse r;
    if (sel % 4 == 0) {
      r.status = sel >> 2;
      r.body.assign(body.begin(), body.end());
    } else {
      r = make_fragment(FragmentEnvelope{total, index}, body);
      if (sel % 4 == 2) r.status = 6;
      if (sel % 4 == 3) r.headers.push_back({"x", {}});
    }
    auto out = accept_fragment(slot, budget, std::move(r));
    if (out.state == AcceptOutcome::State::Error) slot.reset();
    if (out.state == AcceptOutcome::State::Complete && has_fragment_header(out.response)) std::abort();
    if (!slot && budget->used() != 0) std::abort();
  }
  slot.reset();
  if (budget->used() != 0) std::abort();
  return 0;
}
