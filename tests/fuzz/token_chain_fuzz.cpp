// Token-chain decoding: 1..8 links of exactly 169 bytes each or a refusal;
// what decodes re-encodes to the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "fuzz_target.h"
#include "identity/token_chain.h"

ORV_FUZZ_TARGET(token_chain_fuzz, data, size) {
  using namespace orv::identity;
  std::span<const uint8_t> in(data, size);
  auto chain = decode_chain(in);
  if (!chain) return 0;
  if (chain->empty() || chain->size() > kMaxChainLinks) orv::bug("chain link count out of range");
  auto again = encode_chain(*chain);
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) {
    orv::bug("chain does not re-encode to its input");
  }
  for (const auto& t : *chain) (void)t.verify_signature();
  return 0;
}
