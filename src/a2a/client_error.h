// What an A2A call reports to its caller, the request limits a paid
// submission is checked against before it is sent, and the catalog walk's
// bookkeeping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/brief.h"
#include "a2a/failure_schematic.h"
#include "a2a/offer.h"
#include "common/error.h"

namespace orv::rpc {
struct RpcError;
}  // namespace orv::rpc

namespace orv::a2a {

// Every A2A call is given this long.
inline constexpr uint64_t kCallDeadlineSecs = 30;
inline constexpr std::size_t kQuoteHeaderLimit = 4096;
inline constexpr std::size_t kFramedRequestLimit = 8108;
// Bytes of framing a paid request adds beside its body and two headers.
inline constexpr std::size_t kFramingOverhead = 178;
inline constexpr std::size_t kCatalogPageLimit = 64;

inline constexpr std::string_view kQuoteHeader = "orv-payment-quote";
inline constexpr std::string_view kQuoteSigHeader = "orv-payment-quote-sig";

enum class A2aClientErrorKind : uint8_t {
  Transport,
  Decode,
  PaymentRefused,
  Timeout,
  BriefTooLarge,
  ReplyTooLarge,
  OrgAdmissionUnavailable,
  ProofNotPresentable,
};

// `message` is the display text; `text` what the kind carries.
struct A2aClientError : AreaError<A2aClientErrorKind> {
  std::string text;
  std::optional<FailureSchematic> failure;  // PaymentRefused
  std::size_t length = 0;                   // BriefTooLarge: encoded length
  std::size_t limit = 0;                    // BriefTooLarge: the wire limit

  static A2aClientError transport(std::string text);
  static A2aClientError decode(std::string text);
  static A2aClientError payment_refused(std::string text, std::optional<FailureSchematic> failure);
  static A2aClientError timeout();
  static A2aClientError brief_too_large(std::size_t length, std::size_t limit);
  static A2aClientError reply_too_large(std::string text);
  static A2aClientError org_admission_unavailable(std::string text);
  static A2aClientError proof_not_presentable(std::string text);
};

// Checks, in this order, the quote id and binding signature against the
// header limit and the framed request against the packet limit;
// ProofNotPresentable with the first failure's text.
Result<void, A2aClientError> check_quote_header_limit(std::size_t quote_id_length, std::size_t signature_length,
                                                      std::size_t encoded_body_length);

// A failed RPC call as the caller sees it: Timeout; ReplyTooLarge for status
// 0x8008; ProofNotPresentable for an encode-side codec failure; Transport
// with "call: <the RPC error>" for everything else.
A2aClientError map_call_error(const rpc::RpcError& error);

// The brief's compact JSON when it fits the wire limit, BriefTooLarge
// otherwise.
Result<std::string, A2aClientError> brief_wire_text(const TaskBrief& brief);

// Walks a provider's catalog page by page: request() gives the next request
// body, accept() takes the page it answered. Every check a walk makes lives
// here; the calls are the caller's.
class CatalogWalk {
 public:
  // The next describe request: {} first, then {"after":<cursor>}.
  std::string request() const;
  // Takes one page. true: the walk is complete and offers() holds the whole
  // catalog; false: send request() again. Errors: a cursor that did not
  // advance, a final count that does not match, or the page limit.
  Result<bool, A2aClientError> accept(A2aCatalogPage page);
  std::vector<A2aOffer>& offers() { return offers_; }
  std::size_t pages() const { return pages_; }

 private:
  std::optional<std::string> cursor_;
  std::vector<A2aOffer> offers_;
  std::size_t pages_ = 0;
};

}  // namespace orv::a2a
