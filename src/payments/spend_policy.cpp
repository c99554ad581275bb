/*
 * Decides whether a quoted payment may be spent, must wait for an operator or is denied, and keeps
 * the counters, reservations and approvals behind that decision in a file. authorize_spend checks
 * amount and asset, then runs decide_spend inside a store transaction; release_reservation later
 * gives back what an allowed spend had charged. A held quote is filed as pending, an operator verb
 * approves or rejects it, and a later call that consumes the approval spends it. Changes to the
 * document go through store_transaction, while pure reads load it directly.
 */
#include "payments/spend_policy.h"

#include <algorithm>

#include "common/base64.h"
#include "common/hash.h"
#include "common/json.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete after
// inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {

// Uses JSON quoting, so quotes and control characters in the text are escaped before it appears in
// a message.
std::string quoted_literal(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// Matches exact lower-case spellings only. On failure the error is the rejected text itself, which
// the caller can pass to unknown_profile_message.
Result<PaymentProfile, std::string> parse_payment_profile(std::string_view text) {
  if (text == "production") return PaymentProfile::Production;
  if (text == "dev_test" || text == "dev-test" || text == "devtest") return PaymentProfile::DevTest;
  return fail(std::string(text));
}

std::string unknown_profile_message(std::string_view text) {
  return "unknown payment profile " + quoted_literal(text) + " (expected \"production\" or \"dev_test\")";
}

std::string SpendPolicyError::to_string() const {
  if (kind == Kind::Malformed) return "spend state malformed: " + message;
  return store.to_string();
}

SpendPolicy::SpendPolicy(std::filesystem::path path, PaymentProfile profile, bool unsafe_mock_auto_allow,
                         AssetRegistry registry)
    : path_(std::move(path)), profile_(profile), unsafe_mock_auto_allow_(unsafe_mock_auto_allow),
      registry_(std::move(registry)) {}

namespace {

// Oldest day still kept: on day 20 it is 18, so three days remain. The test for days 0 and 1 keeps
// the unsigned subtraction from wrapping to a huge day that would prune everything.
uint64_t horizon_of(uint64_t today) { return today < 2 ? 0 : today - 2; }

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// An internal outcome: a decision, or the encoder's failure after the
// pruning was kept.
struct Decided {
  SpendDecision decision;
  std::optional<std::string> malformed;
};

}  // namespace

// Works directly on the loaded document and sets `changed` whenever it alters something. The order
// is the policy: prune old days, require the approval to be consumed, check the network, then the
// limits an approval waives, and only then charge the counter. An outcome other than Allow leaves
// counter and reservation for the quote untouched.
Result<SpendDecision, SpendPolicyError> decide_spend(SpendPolicyFile& doc, bool& changed, const PaymentQuote& quote,
                                                     u128 amount, const std::string& asset_id, uint64_t now_ns,
                                                     bool mock_auto_allow, ApprovalUse use) {
  const PaymentRequirements& req = quote.requirements.value;
  const std::string& qid = quote.quote_id;
  uint64_t today = spend_day(now_ns);
  uint64_t horizon = horizon_of(today);
  bool mock = req.network.size() >= 5 && req.network.starts_with("mock:");
  std::string key = counter_key(today, req.network, req.asset);
  std::string hint = "approve quote " + qid + " via the payments consent API (operator surface)";

  // Pruning can only shrink the two maps, so comparing the sum of their sizes is enough to tell
  // whether anything was removed.
  std::size_t before = doc.counters.size() + doc.reservations.size();
  std::erase_if(doc.counters, [&](const auto& c) {
    auto day = counter_key_day(c.first);
    // A key whose day cannot be read is dropped along with the old ones.
    return !day || *day < horizon;
  });
  std::erase_if(doc.reservations, [&](const auto& r) { return r.second.day < horizon; });
  if (doc.counters.size() + doc.reservations.size() != before) changed = true;

  auto approval = doc.approvals.find(qid);
  bool approved = approval != doc.approvals.end() && approval->second.state == ApprovalState::Approved;
  if (use == ApprovalUse::Consume && !approved) {
    return SpendDecision{SpendDecision::Kind::ApprovalUnavailable, qid, {}, {}};
  }
  // An entry for the capability replaces the defaults as a whole. A limit left unset there is not
  // filled in from the defaults.
  auto lit = doc.per_capability.find(quote.capability);
  const SpendLimits& limits = lit != doc.per_capability.end() ? lit->second : doc.defaults;

  auto deny = [&](std::string reason) { return SpendDecision{SpendDecision::Kind::Deny, {}, std::move(reason), {}}; };
  std::optional<std::string> hold_reason;

  // Stands outside the `approved` test on purpose of order: even an approved quote is denied on a
  // real network that is not listed, and an empty list permits no real network.
  if (!mock && !contains(limits.allowed_networks, req.network)) {
    return deny("real network `" + req.network + "` is not enabled for `" + quote.capability +
                "` — add it to allowed_networks (plus a signer + facilitator config) to enable; the default is deny");
  }
  // An approval waives everything in this block. The first matching rule supplies the reason, so
  // an operator sees one cause even if several apply.
  if (!approved) {
    if (mock && !mock_auto_allow) {
      // Unlike for real networks, an empty allowed_networks does not hold back a mock one; the
      // list counts here only once it has entries.
      hold_reason = "mock-network auto-allow requires a dev/test profile or the explicit unsafe flag; production "
                    "profile requires approval per spend";
    } else if (mock && !limits.allowed_networks.empty() && !contains(limits.allowed_networks, req.network)) {
      hold_reason = "network `" + req.network + "` is not in allowed_networks";
    } else if (!limits.allowed_assets.empty() && !contains(limits.allowed_assets, asset_id)) {
      hold_reason = "asset `" + asset_id + "` is not in allowed_assets";
    } else if (limits.max_per_call && amount > *limits.max_per_call) {
      hold_reason = "amount " + amount_to_decimal_string(amount) + " exceeds max_per_call " +
                    amount_to_decimal_string(*limits.max_per_call) + " for `" + quote.capability + "`";
    }
  }

  if (!hold_reason) {
    // A quote that already holds a reservation has been charged, so a repeated call adds a holder
    // and leaves the counter alone. The count stops at UINT32_MAX, since wrapping to zero would
    // upset the release logic.
    if (auto res = doc.reservations.find(qid); res != doc.reservations.end()) {
      if (res->second.holders < UINT32_MAX) ++res->second.holders;
      changed = true;
      // Consuming removes the approval, so it covers a single call. A second Consume for the same
      // quote finds none and gets ApprovalUnavailable.
      if (use == ApprovalUse::Consume) doc.approvals.erase(qid);
      return SpendDecision{SpendDecision::Kind::Allow, qid, {}, {}};
    }
    u128 total = amount;
    if (auto c = doc.counters.find(key); c != doc.counters.end()) {
      // An unreadable counter denies the spend. Treating it as zero would forget what was already
      // spent today.
      auto current = parse_amount_u128(c->second);
      if (!current) return deny("spend counter corrupt: " + current.error().to_string());
      auto sum = checked_add(*current, amount);
      if (!sum) return deny("per-day counter overflow");
      total = *sum;
    }
    // Reaching the limit is allowed, passing it is not: with max_per_day 1000 and 900 already
    // counted, 100 goes through and 101 is held. An approved quote skips the limit but is still
    // added to the total.
    if (!approved && limits.max_per_day && total > *limits.max_per_day) {
      // Takes the text after the second `|` of the counter key as the asset shown in the message,
      // or "?" if the key has fewer bars.
      std::string_view rest(key);
      std::size_t first = rest.find('|');
      std::size_t second = first == std::string_view::npos ? first : rest.find('|', first + 1);
      std::string asset_field = second == std::string_view::npos ? "?" : std::string(rest.substr(second + 1));
      hold_reason = "spending " + amount_to_decimal_string(amount) + " would take today's `" + asset_field +
                    "` total on `" + req.network + "` to " + amount_to_decimal_string(total) + ", over max_per_day " +
                    amount_to_decimal_string(*limits.max_per_day);
    } else {
      // Counter and reservation are written together. The reservation stores day, network, asset
      // and amount so that a release can find the same counter and take off the same sum, even on
      // a later day.
      doc.counters[key] = amount_to_decimal_string(total);
      doc.reservations[qid] = Reservation{today, req.network, req.asset, amount, 1};
      changed = true;
      if (use == ApprovalUse::Consume) doc.approvals.erase(qid);
      return SpendDecision{SpendDecision::Kind::Allow, qid, {}, {}};
    }
  }

  // Files the quote only if it has no record yet, so asking again does not rewrite a pending one.
  // The canonical text is stored in base64, from which approval_state later recovers the quote.
  if (approval == doc.approvals.end()) {
    auto text = quote.to_canonical_text();
    if (!text) return fail(SpendPolicyError::malformed(text.error().to_string()));
    doc.approvals.emplace(qid, ApprovalRecord{ApprovalState::Pending, quote.capability, base64_of(*text)});
    changed = true;
  }
  return SpendDecision{SpendDecision::Kind::RequireApproval, qid, std::move(*hold_reason), std::move(hint)};
}

// Does all that needs no file first: a bad amount or an unresolved asset ends the call before the
// transaction opens. The rest happens inside one transaction, so reading the total and adding to
// it are a single step.
asio::awaitable<Result<SpendDecision, SpendPolicyError>> SpendPolicy::authorize_spend(const PaymentQuote& quote,
                                                                                      uint64_t now_ns,
                                                                                      ApprovalUse use) const {
  using R = Result<SpendDecision, SpendPolicyError>;
  auto amount = parse_amount_u128(quote.requirements.value.amount);
  if (!amount) co_return fail(SpendPolicyError::malformed(amount.error().to_string()));
  auto entry = registry_.resolve_requirement(quote.requirements.value);
  // A requirement the registry refuses is denied before the file is touched.
  if (!entry) co_return R(SpendDecision{SpendDecision::Kind::Deny, {}, entry.error().to_string(), {}});
  bool mock_auto_allow = profile_ == PaymentProfile::DevTest || unsafe_mock_auto_allow_;
  std::string asset_id = (*entry)->id.text;
  u128 value = *amount;
  // A failed encoding keeps the pruning: the decision is carried out of
  // the transaction as a value and turned into the error afterwards.
  std::move_only_function<Result<Decided, SpendPolicyError>(SpendPolicyFile&, bool&)> change =
      [quote, value, asset_id, now_ns, mock_auto_allow, use](SpendPolicyFile& doc,
                                                              bool& changed) -> Result<Decided, SpendPolicyError> {
    auto d = decide_spend(doc, changed, quote, value, asset_id, now_ns, mock_auto_allow, use);
    if (!d) {
      if (d.error().kind == SpendPolicyError::Kind::Malformed) return Decided{{}, d.error().message};
      return fail(std::move(d.error()));
    }
    return Decided{std::move(*d), std::nullopt};
  };
  auto r = co_await store_transaction<SpendPolicyFile, Decided, SpendPolicyError>(path_, std::move(change), false);
  if (!r) co_return fail(std::move(r.error()));
  // Has to come before the decision is used, because in this case the decision is only a default
  // value.
  if (r->malformed) co_return fail(SpendPolicyError::malformed(std::move(*r->malformed)));
  co_return R(std::move(r->decision));
}

// Finds the first approved quote for a capability, in the map's order. `binding` has two levels:
// without an outer value any quote matches, with an outer but no inner value only a quote without
// an input hash does, and otherwise the hashes must be equal.
asio::awaitable<Result<std::optional<SpendPolicy::Approved>, SpendPolicyError>> SpendPolicy::approval_state(
    std::string capability, std::optional<std::optional<std::string>> binding) const {
  auto doc = co_await load_store_async<SpendPolicyFile>(path_);
  if (!doc) co_return fail(SpendPolicyError(std::move(doc.error())));
  for (const auto& [qid, rec] : doc->approvals) {
    if (rec.state != ApprovalState::Approved || rec.capability != capability || rec.quote_b64.empty()) continue;
    auto bytes = base64::decode(rec.quote_b64);
    // Broken base64 ends the search with an error, while a quote that decodes but does not parse
    // or verify is merely passed over below.
    if (!bytes) co_return fail(SpendPolicyError::malformed(bytes.error()));
    std::string text(bytes->begin(), bytes->end());
    if (binding) {
      auto q = PaymentQuote::parse_and_verify(text);
      if (!q || q->input_hash != *binding) continue;
    }
    co_return std::optional<Approved>(Approved{qid, std::move(text)});
  }
  co_return std::optional<Approved>();
}

// Whether a record was erased is not passed on, so an id without an approval is no error for the
// caller.
asio::awaitable<Result<void, SpendPolicyError>> SpendPolicy::discard_approval(std::string quote_id) const {
  std::move_only_function<Result<bool, SpendPolicyError>(SpendPolicyFile&, bool&)> change =
      [quote_id](SpendPolicyFile& doc, bool&) -> Result<bool, SpendPolicyError> { return doc.approvals.erase(quote_id) > 0; };
  auto r = co_await store_transaction<SpendPolicyFile, bool, SpendPolicyError>(path_, std::move(change), true);
  if (!r) co_return fail(std::move(r.error()));
  co_return Result<void, SpendPolicyError>{};
}

// Undoes one Allow for a quote. Only the last holder gives the amount back, so callers sharing a
// reservation must each release once.
asio::awaitable<Result<void, SpendPolicyError>> SpendPolicy::release_reservation(std::string quote_id,
                                                                                 uint64_t now_ns) const {
  std::move_only_function<Result<bool, SpendPolicyError>(SpendPolicyFile&, bool&)> change =
      [quote_id, now_ns](SpendPolicyFile& doc, bool& changed) -> Result<bool, SpendPolicyError> {
    uint64_t horizon = horizon_of(spend_day(now_ns));
    // Marks the change before the lookup, which may return early, so the pruning counts even if
    // the quote has no reservation.
    if (std::erase_if(doc.reservations, [&](const auto& r) { return r.second.day < horizon; }) > 0) changed = true;
    auto it = doc.reservations.find(quote_id);
    if (it == doc.reservations.end()) return false;
    changed = true;
    if (it->second.holders >= 2) {
      --it->second.holders;
      return true;
    }
    // Moved out before the erase, which would destroy the entry the refund still needs.
    Reservation r = std::move(it->second);
    doc.reservations.erase(it);
    // The key uses the day stored in the reservation, not today's, so a release after midnight
    // lowers the counter that was charged.
    auto c = doc.counters.find(counter_key(r.day, r.network, r.asset));
    if (c != doc.counters.end()) {
      // The subtraction stops at zero: 1500 less 1000 leaves 500, 600 less 1000 leaves 0. A
      // counter that does not parse is left as it is.
      if (auto v = parse_amount_u128(c->second)) c->second = amount_to_decimal_string(saturating_sub(*v, r.amount));
    }
    return true;
  };
  auto r = co_await store_transaction<SpendPolicyFile, bool, SpendPolicyError>(path_, std::move(change), false);
  if (!r) co_return fail(std::move(r.error()));
  co_return Result<void, SpendPolicyError>{};
}

// ---------------------------------------------------------------------------
// Operator verbs

std::string spend_result_json(std::string_view status, std::string_view message) {
  json::Value v = json::Object{};
  v.set("error", message);
  v.set("status", status);
  return json::to_string(v, {json::Style::Compact, true});
}

namespace {

constexpr const char* kNoPolicy =
    "no spend policy configured — construct the gateway with payment_policy_path (the machine-shared spend-policy "
    "store) to use the approval verbs";

// The document to answer instead of running the verb, if any.
std::optional<std::string> operator_precheck(const OperatorContext& ctx) {
  // Tested first because the verbs dereference policy_path as soon as this check has passed.
  if (!ctx.policy_path) return spend_result_json("no_payment_policy", kNoPolicy);
  // The profile is checked for its spelling alone; the parsed value is not used by the verbs.
  if (ctx.profile && !parse_payment_profile(*ctx.profile)) {
    return spend_result_json("error", unknown_profile_message(*ctx.profile));
  }
  return std::nullopt;
}

// The status is "ok" even when nothing changed; a caller learns from `changed` whether the verb
// had an effect.
std::string changed_json(bool changed, std::string_view quote_id) {
  json::Value v = json::Object{};
  v.set("changed", changed);
  v.set("quote_id", quote_id);
  v.set("status", "ok");
  return json::to_string(v, {json::Style::Compact, true});
}

}  // namespace

asio::awaitable<std::string> approve_payment(OperatorContext ctx, std::string quote_id) {
  if (auto early = operator_precheck(ctx)) co_return *early;
  std::move_only_function<Result<bool, SpendPolicyError>(SpendPolicyFile&, bool&)> change =
      [quote_id](SpendPolicyFile& doc, bool& changed) -> Result<bool, SpendPolicyError> {
    auto it = doc.approvals.find(quote_id);
    // Only a pending record can be approved. An unknown id or a repeated call changes nothing and
    // is answered with `changed` false.
    if (it == doc.approvals.end() || it->second.state != ApprovalState::Pending) return false;
    it->second.state = ApprovalState::Approved;
    changed = true;
    return true;
  };
  auto r = co_await store_transaction<SpendPolicyFile, bool, SpendPolicyError>(*ctx.policy_path, std::move(change), false);
  if (!r) co_return spend_result_json("error", r.error().to_string());
  co_return changed_json(*r, quote_id);
}

// Erases the record whatever its state, so this also withdraws an approval that was granted but
// not yet consumed.
asio::awaitable<std::string> reject_payment(OperatorContext ctx, std::string quote_id) {
  if (auto early = operator_precheck(ctx)) co_return *early;
  std::move_only_function<Result<bool, SpendPolicyError>(SpendPolicyFile&, bool&)> change =
      [quote_id](SpendPolicyFile& doc, bool&) -> Result<bool, SpendPolicyError> { return doc.approvals.erase(quote_id) > 0; };
  auto r = co_await store_transaction<SpendPolicyFile, bool, SpendPolicyError>(*ctx.policy_path, std::move(change), true);
  if (!r) co_return spend_result_json("error", r.error().to_string());
  co_return changed_json(*r, quote_id);
}

asio::awaitable<std::string> pending_payments(OperatorContext ctx) {
  if (auto early = operator_precheck(ctx)) co_return *early;
  auto doc = co_await load_store_async<SpendPolicyFile>(*ctx.policy_path);
  if (!doc) co_return spend_result_json("error", doc.error().to_string());
  json::Array pending;
  for (const auto& [qid, rec] : doc->approvals) {
    if (rec.state == ApprovalState::Pending) pending.emplace_back(qid);
  }
  json::Value v = json::Object{};
  v.set("pending", std::move(pending));
  v.set("status", "ok");
  co_return json::to_string(v, {json::Style::Compact, true});
}

asio::awaitable<std::string> spent_today(OperatorContext ctx, std::string network, std::string asset, uint64_t now_ns) {
  if (auto early = operator_precheck(ctx)) co_return *early;
  auto doc = co_await load_store_async<SpendPolicyFile>(*ctx.policy_path);
  if (!doc) co_return spend_result_json("error", doc.error().to_string());
  std::string spent = "0";
  // Builds the key as decide_spend does, so the asset must be spelled as in the payment
  // requirement, not as a registry id. Without a counter for today the answer is "0".
  if (auto c = doc->counters.find(counter_key(spend_day(now_ns), network, asset)); c != doc->counters.end()) {
    auto v = parse_amount_u128(c->second);
    // An unreadable counter is reported as an error, so a damaged total is not mistaken for no
    // spending.
    if (!v) co_return spend_result_json("error", "spend state malformed: " + v.error().to_string());
    spent = amount_to_decimal_string(*v);
  }
  json::Value v = json::Object{};
  v.set("asset", asset);
  v.set("network", network);
  v.set("spent", spent);
  v.set("status", "ok");
  co_return json::to_string(v, {json::Style::Compact, true});
}

}  // namespace orv::payments
