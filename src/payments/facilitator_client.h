// The HTTP client of a remote x402 facilitator: POST /verify and /settle
// with the payload's and the requirements' exact bytes, GET /supported.
// Bodies are capped at 4 MiB; nothing is retried here.
#pragma once

#include <memory>
#include <string>

#include "payments/facilitator.h"
#include "payments/http_client.h"

namespace orv::payments {

inline constexpr uint64_t kFacilitatorBodyCap = 4'194'304;

// How long each exchange may take, connect to last body byte; 0: no bound.
// Without one, a facilitator that takes the connection and never answers
// holds the provider's call, and the quote's claim with it, forever.
// /settle may wait for its transaction to land on chain, so it gets minutes;
// /verify and /supported do no chain writes and get half a minute, as long
// as a payer's own payment call waits for the answer. Verify and settle
// together stay under the engine's 300 s claim lease, so a presentation
// cannot take over a claim whose settlement is still under way.
struct FacilitatorTimeouts {
  long verify_ms = 30'000;
  long settle_ms = 180'000;
  long supported_ms = 30'000;
};

// The extra headers of every request, asked for each one.
class FacilitatorAuth {
 public:
  virtual ~FacilitatorAuth() = default;
  virtual Result<std::vector<std::pair<std::string, std::string>>, FacilitatorError> headers() const = 0;
};
std::shared_ptr<FacilitatorAuth> no_auth();
// One header, "authorization: Bearer <token>". The token appears in no
// error text.
std::shared_ptr<FacilitatorAuth> bearer_auth(std::string token);

class FacilitatorClient final : public Facilitator {
 public:
  // `base_url` without its trailing slashes.
  FacilitatorClient(std::string base_url, std::shared_ptr<const PolicedHttpClient> client,
                    std::shared_ptr<FacilitatorAuth> auth, FacilitatorTimeouts timeouts = {});
  // What a provider does with a configured URL: trailing '/' removed, the
  // endpoint rule, the literal-host check and a client for allow_private.
  static Result<std::shared_ptr<FacilitatorClient>, std::string> from_config(std::string url,
                                                                            std::optional<std::string> token);

  const FacilitatorTimeouts& timeouts() const { return timeouts_; }

  VerifierRef verifier() const override { return VerifierRef{std::nullopt, base_url_}; }
  asio::awaitable<Result<VerifyResponse, FacilitatorError>> verify(
      const Carried<PaymentPayload>& payload, const Carried<PaymentRequirements>& requirements) const override;
  asio::awaitable<Result<SettlementResponse, FacilitatorError>> settle(
      const Carried<PaymentPayload>& payload, const Carried<PaymentRequirements>& requirements) const override;
  asio::awaitable<Result<std::optional<std::vector<SupportedKind>>, FacilitatorError>> supported() const override;

  // The request body: {"x402Version":2,"paymentPayload":<bytes>,
  // "paymentRequirements":<bytes>}, both documents copied verbatim.
  static Result<std::string, FacilitatorError> request_body(std::string_view payload, std::string_view requirements);
  static FacilitatorError status_error(std::string_view path, long status, std::string_view body);
  static FacilitatorError from_transport(const HttpError& e);

 private:
  asio::awaitable<Result<std::string, FacilitatorError>> exchange(std::string path, std::optional<std::string> body,
                                                                  long timeout_ms) const;

  std::string base_url_;
  std::shared_ptr<const PolicedHttpClient> client_;
  std::shared_ptr<FacilitatorAuth> auth_;
  FacilitatorTimeouts timeouts_;
};

// The first `n` bytes of `bytes` as text, invalid UTF-8 (a cut character
// included) shown as U+FFFD.
std::string lossy_prefix(std::string_view bytes, std::size_t n);

}  // namespace orv::payments
