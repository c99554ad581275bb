// The documents a host hands back to the paid A2A verbs and their operator
// verbs: prepared tasks, outcome and generation documents, admission owners
// and task states. Each reader refuses cleanly or reads a record that
// writes back and reads the same.
#include <cstdint>
#include <string_view>

#include "common/json_record.h"
#include "fuzz_target.h"
#include "payments/flow/a2a_purchase_flow.h"
#include "payments/flow/payment_provider.h"

ORV_FUZZ_TARGET(payments_a2a_documents_fuzz, data, size) {
  using namespace orv::payments::flow;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto p = parse_prepared_task(text);
      if (!p) break;
      std::string written;
      orv::json::Writer w(written);
      write_json(w, *p);
      auto back = parse_prepared_task(written);
      if (!back || !(*back == *p)) __builtin_trap();
      break;
    }
    case 1: {
      auto r = parse_outcome_json(text);
      if (r && r->kind == AttemptResolution::Kind::Closed && r->outcome.size() > size) __builtin_trap();
      break;
    }
    case 2: {
      auto g = parse_generation_json(text);
      if (g && g->incarnation.size() > size) __builtin_trap();
      break;
    }
    case 3: {
      auto o = parse_owner_json(text);
      if (o && o->key().empty()) __builtin_trap();
      break;
    }
    default: {
      auto s = parse_resolution_state_json(text);
      if (s && !s->terminal()) __builtin_trap();
      break;
    }
  }
  return 0;
}
