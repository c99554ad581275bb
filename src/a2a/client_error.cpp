/*
 * Turns failed A2A calls into A2aClientError values, refuses requests that are over their size
 * limits, and checks a provider's catalog as its pages arrive. The error factories build the
 * display sentence and pass it through one helper, so kind, detail and message are set together.
 * The checks return their error as a value and send nothing themselves. In the catalog walk,
 * request() and accept() alternate: accept() stores the cursor that the next request() writes,
 * until it returns true or an error.
 */
#include "a2a/client_error.h"

#include <cstdint>

#include "common/json_record.h"
#include "rpc/rpc_error.h"

namespace orv::a2a {

namespace {

A2aClientError make(A2aClientErrorKind kind, std::string text, std::string message) {
  A2aClientError e;
  e.kind = kind;
  e.message = std::move(message);
  e.text = std::move(text);
  return e;
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  json::append_debug_quoted(out, s);
  return out;
}

}  // namespace

A2aClientError A2aClientError::transport(std::string text) {
  // Build the message before moving text into make(); in the other order it would be put together
  // from a moved-from string. The factories below that take a text keep the same order.
  std::string m = "a2a transport failed: " + text;
  return make(A2aClientErrorKind::Transport, std::move(text), std::move(m));
}

A2aClientError A2aClientError::decode(std::string text) {
  std::string m = "a2a decode error: " + text;
  return make(A2aClientErrorKind::Decode, std::move(text), std::move(m));
}

A2aClientError A2aClientError::payment_refused(std::string text, std::optional<FailureSchematic> failure) {
  std::string m = "a2a payment refused: " + text;
  A2aClientError e = make(A2aClientErrorKind::PaymentRefused, std::move(text), std::move(m));
  e.failure = std::move(failure);
  return e;
}

A2aClientError A2aClientError::timeout() {
  // There is no detail to carry, so text stays empty and the deadline shows only in the message,
  // as "30s".
  return make(A2aClientErrorKind::Timeout, {},
              "a2a call timed out after " + std::to_string(kCallDeadlineSecs) + "s");
}

A2aClientError A2aClientError::brief_too_large(std::size_t length, std::size_t limit) {
  A2aClientError e = make(
      A2aClientErrorKind::BriefTooLarge, {},
      "a2a brief is " + std::to_string(length) + " bytes encoded, over the " + std::to_string(limit) +
          "-byte wire limit \xE2\x80\x94 the task id, the prompt, every context ref, every tag and JSON escaping share "
          "that one budget, so shorten the prompt or move the bulk into a context artifact ref");
  e.length = length;
  e.limit = limit;
  return e;
}

A2aClientError A2aClientError::reply_too_large(std::string text) {
  std::string m = "a2a reply exceeded the deliverable size: " + text;
  return make(A2aClientErrorKind::ReplyTooLarge, std::move(text), std::move(m));
}

A2aClientError A2aClientError::org_admission_unavailable(std::string text) {
  std::string m = "a2a org admission unavailable for this provider: " + text;
  return make(A2aClientErrorKind::OrgAdmissionUnavailable, std::move(text), std::move(m));
}

A2aClientError A2aClientError::proof_not_presentable(std::string text) {
  std::string m = "a2a payment proof is not presentable: " + text;
  return make(A2aClientErrorKind::ProofNotPresentable, std::move(text), std::move(m));
}

// The arguments are byte lengths, and encoded_body_length is the body after encoding. A length
// equal to its limit passes.
Result<void, A2aClientError> check_quote_header_limit(std::size_t quote_id_length, std::size_t signature_length,
                                                      std::size_t encoded_body_length) {
  if (quote_id_length > kQuoteHeaderLimit) {
    return fail(A2aClientError::proof_not_presentable("the quote id is " + std::to_string(quote_id_length) +
                                                      " bytes, over the " + std::to_string(kQuoteHeaderLimit) +
                                                      "-byte request-header limit"));
  }
  if (signature_length > kQuoteHeaderLimit) {
    return fail(A2aClientError::proof_not_presentable("the binding signature is " + std::to_string(signature_length) +
                                                      " bytes, over the " + std::to_string(kQuoteHeaderLimit) +
                                                      "-byte request-header limit"));
  }
  // This sum cannot overflow, because both lengths were held to 4096 above: at most 4096 + 4096 +
  // 178 = 8370. That is already over 8108, so two headers that each pass can still fail together,
  // even with an empty body.
  std::size_t headers = quote_id_length + signature_length + kFramingOverhead;
  // The body length has no bound yet, so the sum is clamped to SIZE_MAX; a wrapped sum could look
  // small and pass. With a 36-byte id and a 200-byte signature, headers is 414 and the largest
  // body that passes is 7694 bytes.
  std::size_t framed = encoded_body_length > SIZE_MAX - headers ? SIZE_MAX : encoded_body_length + headers;
  if (framed > kFramedRequestLimit) {
    return fail(A2aClientError::proof_not_presentable(
        "the framed request is " + std::to_string(framed) + " bytes with this proof on it, over the " +
        std::to_string(kFramedRequestLimit) +
        "-byte per-packet limit \xE2\x80\x94 a request that large is never delivered"));
  }
  return {};
}

A2aClientError map_call_error(const rpc::RpcError& error) {
  switch (error.kind) {
    case rpc::RpcErrorKind::Timeout: return A2aClientError::timeout();
    case rpc::RpcErrorKind::ServerError:
      // Other server statuses leave the switch and end as Transport, as do decode-side codec
      // failures.
      if (error.status == 0x8008) return A2aClientError::reply_too_large(error.detail);
      break;
    case rpc::RpcErrorKind::Codec:
      if (error.direction == rpc::CodecDirection::Encode) return A2aClientError::proof_not_presentable(error.detail);
      break;
    default: break;
  }
  return A2aClientError::transport("call: " + error.message);
}

Result<std::string, A2aClientError> brief_wire_text(const TaskBrief& brief) {
  std::string text = to_json(brief);
  // The limit applies to the encoded text, so escapes and member names count as well as the
  // prompt.
  if (text.size() > kBriefWireLimit) return fail(A2aClientError::brief_too_large(text.size(), kBriefWireLimit));
  return text;
}

std::string CatalogWalk::request() const { return to_json(A2aCatalogRequest{cursor_}); }

Result<bool, A2aClientError> CatalogWalk::accept(A2aCatalogPage page) {
  // Counted before any check, so pages() includes a page that is then refused.
  ++pages_;
  // The first page is not compared: there is no cursor to compare with.
  if (page.next && cursor_ && !(*page.next > *cursor_)) {
    return fail(A2aClientError::decode("catalog cursor did not advance: " + debug_quoted(*cursor_) + " -> " +
                                       debug_quoted(*page.next)));
  }
  // Runs after the cursor check, so a page with a stale cursor adds no offers.
  for (A2aOffer& o : page.offers) offers_.push_back(std::move(o));
  if (!page.next) {
    // Only the last page's services figure is compared. Pages of 20, 20 and 5 offers need that
    // page to report 45.
    if (offers_.size() != page.services) {
      return fail(A2aClientError::decode("catalog walk collected " + std::to_string(offers_.size()) +
                                         " offers but the provider reports " + std::to_string(page.services) +
                                         " services"));
    }
    return true;
  }
  // Tested after the last-page case, so a walk that ends on page 64 succeeds and one that still
  // has a cursor there fails. Advancing cursors alone would not end a walk, since strings can keep
  // growing: "a", "aa", "aaa".
  if (pages_ >= kCatalogPageLimit) {
    return fail(
        A2aClientError::transport("catalog did not complete within " + std::to_string(kCatalogPageLimit) + " pages"));
  }
  cursor_ = std::move(page.next);
  return false;
}

}  // namespace orv::a2a
