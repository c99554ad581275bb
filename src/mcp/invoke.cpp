#include "mcp/invoke.h"

// GCC 12 mistakes asio's coroutine frame allocator for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "common/async.h"

namespace orv::mcp {
namespace {

std::vector<uint8_t> invoke_bytes(std::string_view s) { return {s.begin(), s.end()}; }

rpc::HandlerOutcome app_error(uint16_t code, std::string_view message) {
  return rpc::HandlerAppError{code, invoke_bytes(message)};
}

const rpc::Header* first_header(const std::vector<rpc::Header>& headers, std::string_view name) {
  auto it = std::find_if(headers.begin(), headers.end(), [&](const rpc::Header& h) { return h.name == name; });
  return it == headers.end() ? nullptr : &*it;
}

bool valid_utf8(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t c = b[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > b.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

// Why a call's wait ended before its work did.
enum class Abandoned { SessionEnded, CallerGaveUp };

// Runs one wait of a call (hook, gate or invoker) until it ends, the
// session ends or the caller's CANCEL arrives, whichever comes first; the
// wait is cancelled in the latter two cases. The session's end has to be
// watched here: its services are gone, so no CANCEL would reach the call.
template <class T>
asio::awaitable<Result<T, Abandoned>> unless_abandoned(const WrapInvokeState& s, rpc::HandlerContext& ctx,
                                                       asio::awaitable<T> wait) {
  auto by_session = with_cancel(s.ended, std::move(wait));
  Result<T, Cancelled> done = fail(Cancelled{});
  if (ctx.state) {
    auto by_caller = co_await with_cancel(ctx.state->token(), std::move(by_session));
    if (!by_caller) co_return fail(Abandoned::CallerGaveUp);
    done = std::move(*by_caller);
  } else {
    done = co_await std::move(by_session);
  }
  if (!done) co_return fail(Abandoned::SessionEnded);
  co_return std::move(*done);
}

rpc::HandlerOutcome abandoned_answer(const WrapInvokeState& s, Abandoned why) {
  if (why == Abandoned::CallerGaveUp) return rpc::HandlerError{"call cancelled by caller"};
  return app_error(status::kInvokerFailed, "local tool `" + s.local_name + "`: " + std::string(kPublicationEnded));
}

}  // namespace

DelegationInvokeError delegation_invoke_error(const identity::InvokeDelegationError& e) {
  using K = identity::InvokeDelegationErrorKind;
  switch (e.kind) {
    case K::MalformedChain: return {DelegationInvokeErrorKind::MalformedChain, e.message};
    case K::MalformedEnvelope: return {DelegationInvokeErrorKind::MalformedSignatureEnvelope, e.message};
    case K::StaleSignature: return {DelegationInvokeErrorKind::TimestampOutsideWindow, e.message};
    case K::BadSignature: return {DelegationInvokeErrorKind::SignatureMismatch, e.message};
    case K::Replay: return {DelegationInvokeErrorKind::NonceReplay, e.message};
    case K::ChainInvalid: return {DelegationInvokeErrorKind::ChainRejected, e.message};
    case K::FloorsUnavailable:
      return {DelegationInvokeErrorKind::ChainRejected,
              "delegation chain does not verify: revocation store has not been read successfully yet"};
  }
  return {DelegationInvokeErrorKind::ChainRejected, e.message};
}

rpc::HandlerOutcome failure_schematic_document(std::string_view message, const FailureSchematic& record) {
  rpc::RpcResponse r;
  r.status = status::kPaymentRefused;
  if (auto header = a2a::failure_reply_header(record)) r.headers.push_back(std::move(*header));
  r.body = invoke_bytes(message);
  return r;
}

asio::awaitable<rpc::HandlerOutcome> handle_wrap_invoke(std::shared_ptr<const WrapInvokeState> state,
                                                        rpc::HandlerContext& ctx) {
  const WrapInvokeState& s = *state;
  bool delegated = false;
  if (const auto* chain = first_header(ctx.headers, kDelegationHeader); chain && s.delegation) {
    const auto* sig = first_header(ctx.headers, kDelegationSigHeader);
    if (!sig) co_return app_error(status::kDelegationRefused, "delegation chain present but signature header missing");
    auto leaf = identity::verify_for_invoke(*s.delegation, s.tool, ctx.body, chain->value, sig->value);
    if (!leaf) co_return app_error(status::kDelegationRefused, delegation_invoke_error(leaf.error()).message);
    delegated = true;
  }
  if (!delegated && !s.scope.admits(ctx.caller_origin)) co_return app_error(status::kOwnerScope, kOwnerScopeMessage);

  json::Value arguments(json::Object{});
  if (!ctx.body.empty()) {
    const std::string_view text(reinterpret_cast<const char*>(ctx.body.data()), ctx.body.size());
    auto parsed = json::parse(text);
    if (!parsed) {
      co_return app_error(status::kBadRequest, "invalid JSON tool arguments: " + parsed.error().to_string());
    }
    if (!parsed->is_object()) co_return app_error(status::kBadRequest, "tool arguments must be a JSON object");
    arguments = std::move(*parsed);
  }

  // The hook decides before the gate redeems anything: a call it refuses
  // must not have spent the caller's quote.
  if (s.hook) {
    InvokeCheck check{s.tool, ctx.caller_origin, delegated};
    auto refusal = co_await unless_abandoned(s, ctx, s.hook->check(std::move(check)));
    if (!refusal) co_return abandoned_answer(s, refusal.error());
    if (*refusal) co_return app_error(status::kHookRefused, **refusal);
  }

  if (s.priced) {
    if (!s.payment) {
      auto record = FailureSchematic::gate_missing(s.tool);
      co_return failure_schematic_document(record.message, record);
    }
    const auto* quote = first_header(ctx.headers, kPaymentQuoteHeader);
    if (!quote || !valid_utf8(quote->value)) {
      auto record = FailureSchematic::missing_quote(s.tool);
      co_return failure_schematic_document(record.message, record);
    }
    std::optional<std::vector<uint8_t>> sig;
    if (const auto* h = first_header(ctx.headers, kPaymentQuoteSigHeader)) sig = h->value;
    std::string quote_text(quote->value.begin(), quote->value.end());
    std::string tool = s.tool;
    auto refusal =
        co_await unless_abandoned(s, ctx, s.payment->admit(std::move(tool), std::move(quote_text), std::move(sig)));
    if (!refusal) co_return abandoned_answer(s, refusal.error());
    if (*refusal) co_return failure_schematic_document((*refusal)->message, (*refusal)->record);
  }

  // A caller that gave up (its CANCEL arrived) must not leave the tool
  // running: a retry of the same call may already be on its way. Dropping
  // the invoker's call abandons it on the local provider too. The session's
  // end drops it the same way and answers its caller; a call that arrives
  // after the end never reaches the invoker.
  std::string local_name = s.local_name;
  auto raced = co_await unless_abandoned(s, ctx, s.invoker->call(std::move(local_name), std::move(arguments)));
  if (!raced) co_return abandoned_answer(s, raced.error());
  std::variant<CallToolResult, McpClientError> outcome = std::move(*raced);
  if (auto* err = std::get_if<McpClientError>(&outcome)) co_return app_error(status::kInvokerFailed, err->to_string());
  auto& result = std::get<CallToolResult>(outcome);
  auto text = call_tool_result_to_json(result);
  if (result.is_error) {
    co_return app_error(status::kToolError, text ? *text : join_text_content(result.content));
  }
  if (!text) co_return rpc::HandlerError{text.error()};
  co_return rpc::RpcResponse{rpc::status::kOk, {}, invoke_bytes(*text)};
}

}  // namespace orv::mcp
