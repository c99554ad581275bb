/*
 * Turns a RejectReason into its one-line display text; the frozen, invalid and facilitator kinds
 * append the free text.
 */
#include "payments/payment_error.h"

namespace orv::payments {

std::string RejectReason::to_string() const {
  switch (kind) {
    case Kind::Expired:
      return "quote expired";
    case Kind::Frozen:
      return "quote is frozen: " + text;
    case Kind::Invalid:
      return "quote invalid: " + text;
    case Kind::RequirementsMismatch:
      return "payload does not accept the quoted requirements";
    case Kind::PayloadConsumed:
      return "payload already consumed by another quote";
    case Kind::DifferentPaymentAttached:
      return "quote already has a different payment attached";
    case Kind::FacilitatorVerifyRejected:
      return "facilitator verify rejected: " + text;
    case Kind::FacilitatorSettleFailed:
      // Leaves the switch for the shared return below, so the function ends in a returned string
      // on all paths.
      break;
  }
  return "facilitator settle failed: " + text;
}

}  // namespace orv::payments
