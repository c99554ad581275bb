// Billing-log lines: each is parsed and verified on its own.
#include <cstdint>
#include <string_view>

#include "fuzz_target.h"
#include "payments/billing_event.h"

// Cuts the input at newlines and re-renders each line that verifies; a refused line does not stop
// the later ones.
ORV_FUZZ_TARGET(payments_billing_line_fuzz, data, size) {
  using namespace orv::payments;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty()) {
      if (auto e = BillingEvent::parse_and_verify(line)) (void)e->to_canonical_text();
    }
    // Without this exit npos + 1 would wrap to 0 and the loop would never advance.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return 0;
}
