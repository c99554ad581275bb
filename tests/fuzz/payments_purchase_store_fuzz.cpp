// Purchase store files as a crash, another writer or an editor may leave
// them: reading never fails hard, what reads writes back to the same
// document, and filing strays away keeps every attempt somewhere.
#include <cstdint>
#include <string_view>

#include "fuzz_target.h"
#include "payments/flow/purchase_attempt.h"

ORV_FUZZ_TARGET(payments_purchase_store_fuzz, data, size) {
  using namespace orv::payments::flow;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = orv::json::read<PurchaseStoreDocument>(text);
  if (!doc) {
    (void)doc.error().to_string();
    return 0;
  }
  std::string encoded = encode_store(*doc);
  auto back = orv::json::read<PurchaseStoreDocument>(encoded);
  if (!back || encode_store(*back) != encoded) __builtin_trap();
  std::size_t before = doc->attempts.size() + doc->superseded.size();
  settle_misfiled(*doc);
  for (const auto& [k, a] : doc->attempts)
    if (a.key.text() != k) __builtin_trap();
  if (doc->attempts.size() + doc->superseded.size() > before) __builtin_trap();
  for (const auto& [k, a] : doc->superseded) {
    std::string row;
    orv::json::Writer w(row);
    write_row(w, a, true);
  }
  return 0;
}
