// Store files as a crash or another writer may leave them: reading never
// fails hard, and what reads writes back to the same document.
#include <cstdint>
#include <string_view>

#include "fuzz_target.h"
#include "payments/engine_state.h"
#include "payments/spend_policy_file.h"

ORV_FUZZ_TARGET(payments_store_fuzz, data, size) {
  using namespace orv::payments;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = orv::json::read<SpendPolicyFile>(text)) {
    auto back = orv::json::read<SpendPolicyFile>(encode_store(*s));
    if (!back || !(*back == *s)) __builtin_trap();
  }
  if (auto e = orv::json::read<EngineState>(text)) {
    auto back = orv::json::read<EngineState>(encode_store(*e));
    if (!back || encode_store(*back) != encode_store(*e)) __builtin_trap();
  }
  (void)counter_key_day(text);
  return 0;
}
