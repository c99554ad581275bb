/*
 * Decides whether a paid call may go ahead by redeeming its quote in the engine's state on disk.
 * Both gates follow one path: take the store lock within a budget, then in one blocking job load
 * the index, check the signature binding, test and mark the redemption, save, and unlock. The lock
 * spans the load and the save, so two calls through these gates cannot both find the same quote
 * unredeemed. A lock, load or save that fails ends as "unavailable", never as an admission. The
 * gates differ on repeats: the first refuses any redeemed quote, the second admits the same input
 * again.
 */
#include "payments/flow/provider_gate.h"

// GCC 12 at -O2 takes asio's coroutine-frame delete for a mismatch with its
// new in some coroutines: a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstdio>
#include <mutex>

#include "common/async.h"
#include "payments/engine_index.h"
#include "payments/engine_state.h"
#include "payments/flow/invocation_binding.h"
#include "payments/json_store.h"

namespace orv::payments::flow {

namespace {

constexpr std::string_view kUnavailable = "payment engine unavailable (fail-closed)";

// The schematic's gate_refusal takes the quote before the tool, while engine_unavailable takes the
// tool first. Both are plain strings, so a swap would still compile.
mcp::PaymentRefusal refusal_of(const GateRefusalText& r, const std::string& tool, const std::string& quote) {
  return {r.text, a2a::FailureSchematic::gate_refusal(r.refusal, r.text, quote, tool)};
}
mcp::PaymentRefusal unavailable(const std::string& tool, const std::string& quote) {
  return {std::string(kUnavailable), a2a::FailureSchematic::engine_unavailable(tool, quote)};
}

}  // namespace

asio::awaitable<std::optional<fs::FileLock>> engine_lock_within(std::filesystem::path store,
                                                                std::chrono::nanoseconds budget) {
  // The deadline is tested only after a try, so even a zero budget gets one attempt. The wait can
  // overrun the budget by about one last sleep plus the time of a try.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    auto job = [store] { return try_store_lock(store); };
    auto attempt = co_await spawn_blocking(std::move(job));
    // Two layers of result: a failed attempt ends the wait at once, while a successful one holding
    // no lock means it is taken and leads to another try.
    if (!attempt) co_return std::nullopt;
    if (*attempt) co_return std::move(**attempt);
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    co_await sleep_for(delay);
    // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms for each further try.
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
}

ProviderPaymentGate::ProviderPaymentGate(ProviderGateConfig config) : config_(std::move(config)) {}

asio::awaitable<std::optional<mcp::PaymentRefusal>> ProviderPaymentGate::admit(
    std::string tool, std::string quote, std::optional<std::vector<uint8_t>> quote_sig) {
  // Copied into the coroutine frame, so nothing after a suspension reads through `this`.
  const ProviderGateConfig config = config_;
  // Needs no engine state, so it is refused before any time is spent on the lock.
  if (config.require_invocation_binding && !quote_sig) {
    co_return refusal_of(gate_refusal(a2a::GateRefusal::BindingRequired), tool, quote);
  }
  auto lock = co_await engine_lock_within(config.engine_state_path, config.lock_budget);
  if (!lock) co_return unavailable(tool, quote);
  // The lock travels with the job, released when it is done even if this
  // task was abandoned meanwhile.
  struct Outcome {
    bool store_failed = false;
    std::optional<GateRefusalText> refused;
  };
  auto held = std::make_shared<fs::FileLock>(std::move(*lock));
  auto job = [held, path = config.engine_state_path, tool, quote, sig = std::move(quote_sig)]() -> Outcome {
    Outcome out;
    auto index = current_engine_index(path);
    if (!index) {
      out.store_failed = true;
      held->unlock();
      return out;
    }
    // Stays empty when no signature came, which the binding check can tell apart from an empty
    // signature. The span views `sig`, owned by the job itself, so it stays valid throughout.
    std::optional<std::span<const uint8_t>> binding;
    if (sig) binding = std::span<const uint8_t>(*sig);
    if (auto record = (*index)->quote(quote)) {
      // The binding is checked before the redeemed flag, so a caller whose binding fails gets that
      // refusal and does not learn whether the quote was used.
      auto payer = check_binding_against_quote(*record, quote, tool, binding);
      if (!payer) {
        out.refused = std::move(payer.error());
      } else if (record->redeemed) {
        out.refused = gate_refusal(a2a::GateRefusal::AlreadyRedeemed);
      } else {
        record->redeemed = true;
        // The new record goes into a copy of the index, and that copy is what gets saved. The call
        // is admitted only if the save succeeds.
        auto next = std::make_shared<EngineStateIndex>(**index);
        next->replace_quote(quote, *record);
        if (!save_engine_index(path, std::move(next))) out.store_failed = true;
      }
    } else if (auto t = (*index)->tombstone(quote)) {
      auto payer = check_binding_against_tombstone(*t, quote, tool, binding);
      // A tombstone never admits here: a good binding yields AlreadyRedeemed, a bad one its own
      // refusal.
      out.refused = payer ? gate_refusal(a2a::GateRefusal::AlreadyRedeemed) : std::move(payer.error());
    } else {
      out.refused = gate_refusal(a2a::GateRefusal::UnknownQuote);
    }
    // Released explicitly because the waiting coroutine also holds a reference to the lock, which
    // would otherwise keep it taken until that frame ends.
    held->unlock();
    return out;
  };
  // From here the job may write the redemption, so cancellation is turned off: a wait cut short
  // could leave a quote spent with no answer given. While waiting for the lock nothing has been
  // written, so cancellation there costs nothing.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  Outcome out = co_await spawn_blocking(std::move(job));
  // Tested first, since a failed save leaves `refused` empty and would otherwise fall through to
  // the admission below.
  if (out.store_failed) co_return unavailable(tool, quote);
  if (out.refused) co_return refusal_of(*out.refused, tool, quote);
  co_return std::nullopt;
}

asio::awaitable<std::variant<a2a::GateRedeemed, a2a::GateFailure>> A2aPaymentGate::admit(
    std::string capability, std::string quote_id, std::vector<uint8_t> binding_signature, std::string admitted_input) {
  using R = a2a::GateRefusal;
  using Outcome = std::variant<a2a::GateRedeemed, a2a::GateFailure>;
  const std::filesystem::path path = path_;
  auto refused = [&](const GateRefusalText& r) -> Outcome {
    return a2a::GateFailure{r.text, a2a::FailureSchematic::gate_refusal(r.refusal, r.text, quote_id, capability)};
  };
  auto unavailable_outcome = [&]() -> Outcome {
    return a2a::GateFailure{std::string(kUnavailable), a2a::FailureSchematic::engine_unavailable(capability, quote_id)};
  };
  auto lock = co_await engine_lock_within(path, lock_budget_);
  if (!lock) co_return unavailable_outcome();
  // `payer` means something only when the store did not fail and nothing was refused; the code
  // after the job tests in that order.
  struct Checked {
    bool store_failed = false;
    std::optional<GateRefusalText> refused;
    EntityId payer{};
  };
  auto held = std::make_shared<fs::FileLock>(std::move(*lock));
  auto job = [held, path, capability, quote_id, sig = std::move(binding_signature), admitted_input]() -> Checked {
    Checked out;
    // Both ways out of the job return through this, so neither leaves the lock held.
    auto finish = [&]() -> Checked {
      held->unlock();
      return out;
    };
    auto index = current_engine_index(path);
    if (!index) {
      out.store_failed = true;
      return finish();
    }
    const std::span<const uint8_t> binding(sig);
    if (auto found = (*index)->quote(quote_id)) {
      QuoteRecord& record = *found;
      auto payer = check_binding_against_quote(record, quote_id, capability, binding);
      if (!payer) {
        out.refused = std::move(payer.error());
      } else if (record.input_hash != admitted_input) {
        // Comes before the redeemed test: a quote made for input H1 and presented with H2 is
        // refused as a mismatch whether or not it was spent.
        out.refused = gate_refusal(R::InputBindingMismatch);
      } else if (!record.redeemed) {
        record.redeemed = true;
        // Remembers which input the quote was spent on; a later retry is recognised by comparing
        // against it.
        record.redeemed_for = admitted_input;
        auto next = std::make_shared<EngineStateIndex>(**index);
        next->replace_quote(quote_id, record);
        if (!save_engine_index(path, std::move(next))) out.store_failed = true;
        out.payer = *payer;
      } else if (record.redeemed_for != admitted_input) {
        // The input matches the quote, but the redemption was not recorded for it.
        // ProviderPaymentGate, for one, sets `redeemed` without touching `redeemed_for`.
        out.refused = gate_refusal(R::AlreadyRedeemed);
      } else {
        out.payer = *payer;  // the same unit of work again: nothing to write
      }
    } else if (auto t = (*index)->tombstone(quote_id)) {
      // Same order of checks as for a live quote, and no write. A retry of the recorded input is
      // still admitted when only the tombstone remains.
      auto payer = check_binding_against_tombstone(*t, quote_id, capability, binding);
      if (!payer) out.refused = std::move(payer.error());
      else if (t->input_hash != admitted_input) out.refused = gate_refusal(R::InputBindingMismatch);
      else if (t->redeemed_for != admitted_input) out.refused = gate_refusal(R::AlreadyRedeemed);
      else out.payer = *payer;
    } else {
      out.refused = gate_refusal(R::UnknownQuote);
    }
    return finish();
  };
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  Checked out = co_await spawn_blocking(std::move(job));
  if (out.store_failed) co_return unavailable_outcome();
  if (out.refused) co_return refused(*out.refused);
  a2a::GateRedeemed ok;
  ok.quote_id = quote_id;
  // std::copy does not check the destination, so ok.payer must be at least as long as the entity
  // id's bytes.
  std::copy(out.payer.bytes.begin(), out.payer.bytes.end(), ok.payer.begin());
  co_return ok;
}

}  // namespace orv::payments::flow
