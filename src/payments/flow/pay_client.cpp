#include "payments/flow/pay_client.h"

// GCC 12 at -O2 takes asio's coroutine-frame delete for a mismatch with its
// new in some coroutines: a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "mesh/rpc/mesh_rpc.h"
#include "rpc/reply_wait.h"
#include "payments/canonical_json.h"
#include "payments/payment_quote.h"
#include "payments/quote_request.h"

namespace orv::payments::flow {

namespace {

PayClientError not_retryable(std::string m) { return {std::move(m), false}; }

// A call whose session went while it waited (the provider failed or came
// back on a new session) lost its reply as a timed-out one does: the
// provider may have acted on it, so it is retried, never taken for a refusal.
PayClientError call_error(const rpc::RpcError& e) {
  const bool reply_lost = e.kind == rpc::RpcErrorKind::Transport && e.detail == rpc::kPendingSenderDropped;
  return {e.message, e.kind == rpc::RpcErrorKind::NoRoute || e.kind == rpc::RpcErrorKind::Timeout || reply_lost};
}

// One call with the payment services' deadline; the reply body as text.
asio::awaitable<Result<std::string, PayClientError>> call(std::shared_ptr<mesh::MeshNode> node, uint64_t target,
                                                          std::string_view service, std::string body,
                                                          std::chrono::nanoseconds timeout) {
  mesh::RpcCallOptions options;
  options.deadline = std::chrono::steady_clock::now() + timeout;
  mesh::MeshRpc rpc(std::move(node));
  auto shared = std::make_shared<const std::vector<uint8_t>>(body.begin(), body.end());
  auto r = co_await rpc.call_unary(target, std::string(service), std::move(shared), std::move(options));
  if (!r) co_return fail(call_error(r.error()));
  co_return std::string(r->body.begin(), r->body.end());
}

template <class T>
Result<T, PayClientError> read_reply(std::string_view body) {
  auto r = json::read<T>(body);
  if (!r) return fail(not_retryable(rpc::RpcError::codec(rpc::CodecDirection::Decode,
                                                         client_decode_text(r.error().to_string()))
                                        .message));
  return std::move(*r);
}

}  // namespace

PayClient::PayClient(std::shared_ptr<mesh::MeshNode> node, std::shared_ptr<const EntityKeypair> identity,
                     std::shared_ptr<Clock> clock)
    : node_(std::move(node)), identity_(std::move(identity)), clock_(std::move(clock)) {}

asio::awaitable<Result<std::string, PayClientError>> PayClient::request_quote(EntityId caller, EntityId provider,
                                                                              std::string capability,
                                                                              std::string template_bytes,
                                                                              std::optional<std::string> input_hash) {
  // Held for the whole call, whatever becomes of this object meanwhile.
  auto node = node_;
  auto identity = identity_;
  auto counter = nonce_counter_;
  const auto timeout = call_timeout_;
  const uint64_t now = clock_->wall_ns();
  if (caller != identity->entity_id()) {
    co_return fail(not_retryable(
        "the flow's caller identity does not match this channel's signing identity — a quote request must be "
        "signed by the identity it names"));
  }
  auto target = provider_node_of(capability);
  if (!target) co_return fail(not_retryable(std::move(target.error())));
  auto request =
      QuoteRequest::build(*identity, provider, capability, template_bytes, now, *counter, std::move(input_hash));
  if (!request) co_return fail(not_retryable("signing the quote request: " + request.error().to_string()));
  auto request_bytes = request->canonical_bytes();
  if (!request_bytes) co_return fail(not_retryable(request_bytes.error().to_string()));
  // canonical_bytes leaves the signature out; the wire carries the signed request.
  auto signed_bytes = canonical_json(request->serialize());
  if (!signed_bytes) co_return fail(not_retryable(signed_bytes.error().to_string()));
  std::string body = QuoteWireRequest{b64(*signed_bytes), b64(template_bytes)}.to_json();
  auto reply = co_await call(std::move(node), *target, kQuoteService, std::move(body), timeout);
  if (!reply) co_return fail(std::move(reply.error()));
  auto wire = read_reply<QuoteWireResponse>(*reply);
  if (!wire) co_return fail(std::move(wire.error()));
  auto quote = unb64(wire->quote_b64);
  if (!quote) co_return fail(not_retryable("quote is not base64: " + quote.error()));
  co_return std::move(*quote);
}

asio::awaitable<Result<PayResponse, PayClientError>> PayClient::pay(std::string quote_bytes,
                                                                    std::string payload_bytes) {
  auto node = node_;
  const auto timeout = call_timeout_;
  auto quote = PaymentQuote::parse_and_verify(quote_bytes);
  if (!quote) co_return fail(not_retryable(quote.error().to_string()));
  auto target = provider_node_of(quote->capability);
  if (!target) co_return fail(not_retryable(std::move(target.error())));
  std::string body = PayWireRequest{b64(quote_bytes), b64(payload_bytes)}.to_json();
  auto reply = co_await call(std::move(node), *target, kPayService, std::move(body), timeout);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return read_reply<PayResponse>(*reply);
}

}  // namespace orv::payments::flow
