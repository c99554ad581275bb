#include "a2a/service/service.h"

// GCC 12 at -O2 takes asio's coroutine-frame delete for a mismatch with its
// new in some coroutines here (as the test programs do at -O1): a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "a2a/body.h"
#include "a2a/brief.h"
#include "a2a/prepare_reply.h"
#include "a2a/refusal.h"
#include "a2a/task_id.h"
#include "common/async.h"

namespace orv::a2a {

namespace j = journal;

uint64_t unix_seconds_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
}

namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; }

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

rpc::HandlerOutcome app_error(uint16_t code, std::string_view message) {
  return rpc::HandlerAppError{code, bytes_of(message)};
}

// The document as a byte-array body, or 0x8008 when that is too large for
// one packet.
rpc::HandlerOutcome encoded_reply(std::string_view label, std::string_view document) {
  std::string body = encode_body_bytes(document);
  if (auto refusal = reply_size_refusal(label, body.size())) return app_error(kStatusReplyTooLarge, *refusal);
  return rpc::RpcResponse{rpc::status::kOk, {}, bytes_of(body)};
}

rpc::HandlerOutcome ack_reply(const TaskAck& ack) { return encoded_reply("submit reply", ack.to_json()); }

rpc::HandlerOutcome failure_reply(const std::string& message, const FailureSchematic& failure) {
  rpc::RpcResponse r;
  r.status = kStatusPaymentFailure;
  if (auto header = failure_reply_header(failure)) r.headers.push_back(std::move(*header));
  r.body = bytes_of(message);
  if (auto refusal = reply_size_refusal("submit reply", r.body.size())) {
    return app_error(kStatusReplyTooLarge, *refusal);
  }
  return r;
}

// A refusal or a failure as the task service answers it.
rpc::HandlerOutcome submission_failure_reply(const LaunchOutcome& outcome) {
  if (outcome.kind == LaunchOutcome::Kind::Refused && outcome.failure) return failure_reply(outcome.text, *outcome.failure);
  return ack_reply(TaskAck::refuse(cut_reason(outcome.text)));
}

A2aConfigError config_error(A2aConfigError::Kind k, std::string detail) { return {k, std::move(detail)}; }

std::string wire_bounds(std::string_view key, std::string_view reason) {
  return "service " + std::string(key) + " cannot be served: " + std::string(reason);
}

// The first header named exactly `name`.
const rpc::Header* first_header(const std::vector<rpc::Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    if (n == 2 && c < 0xC2) return false;
    if (n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return false;
    }
    if (n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90) || c > 0xF4) return false;
    }
    i += n;
  }
  return true;
}

j::AdmissionRecord reserved_record(const AdmissionOwner& owner, const TaskBrief& brief, const A2aOffer& offer,
                                   std::optional<std::string> admission_id, std::string commitment, uint64_t now) {
  j::AdmissionRecord r;
  r.owner = owner;
  r.task_id = brief.task_id;
  r.service_id = offer.service_id;
  r.revision = offer.revision;
  r.admission_id = std::move(admission_id);
  r.commitment = std::move(commitment);
  r.brief = brief;
  r.paid = offer.pricing_terms.has_value();
  r.retention_secs = offer.retention_secs;
  r.reservation_retention_secs = offer.reservation_retention_secs;
  r.state = j::AdmissionState::reserved(saturating_add(now, offer.reservation_ttl_secs));
  r.updated_at = now;
  return r;
}

// A serve loop's refusal as a start-up error.
A2aConfigError serve_refusal(const rpc::ServeError& e, std::string_view service) {
  using K = A2aConfigError::Kind;
  auto detail_after = [&](std::string_view prefix) {
    std::string_view m = e.message;
    if (m.starts_with(prefix)) m.remove_prefix(prefix.size());
    return std::string(m);
  };
  switch (e.kind) {
    case rpc::ServeErrorKind::InvalidServiceName:
      return config_error(K::InvalidServiceName, detail_after("invalid service name: "));
    case rpc::ServeErrorKind::AlreadyServing: return config_error(K::AlreadyServing, std::string(service));
    case rpc::ServeErrorKind::NodeAuthorityRequired: return config_error(K::NoNodeAuthority, std::string(service));
    case rpc::ServeErrorKind::InvalidProtectedRegistration:
      return config_error(K::InvalidProtectedRegistration, detail_after("invalid protected registration: "));
    // A2A services are never exported to other subnets.
    case rpc::ServeErrorKind::SubnetExportNotAuthorized:
      return config_error(K::SubnetExportUnauthorized, detail_after("subnet export not authorized: "));
  }
  return config_error(K::AlreadyServing, std::string(service));
}

}  // namespace

std::string A2aConfigError::to_string() const {
  using K = Kind;
  switch (kind) {
    case K::InvalidServiceName: return "invalid service name: " + detail;
    case K::AlreadyServing: return "already serving service `" + detail + "` on this node";
    case K::UnenforcedPricing:
      return "tool `" + detail +
             "` announces pricing_terms but this serve path cannot enforce payment — serve paid tools via "
             "Zivo::serve_tool_paid, or publish via ServerPublisher::publish_tools with payment_admission";
    case K::GateWithoutPricing:
      return "tool `" + detail +
             "` is served through the payment gate but announces no pricing_terms — attach terms to the descriptor, "
             "or serve it free via Zivo::serve_tool";
    case K::WireBounds: return "a2a service bounds cannot be honored by the wire: " + detail;
    case K::PaidMisconfigured:
      return "paid A2A service is misconfigured and must not degrade to free: " + detail +
             " — fix the configuration, or publish the service as free";
    case K::NoNodeAuthority:
      return "protected service `" + detail + "` requires an installed node authority; adopt one before serving";
    case K::InvalidProtectedRegistration: return "invalid protected registration: " + detail;
    case K::SubnetExportUnauthorized: return "subnet export not authorized: " + detail;
  }
  return detail;
}

void A2aServeHandle::stop() {
  handles_.clear();
  if (service_) service_->alive_->store(false);
  service_.reset();
}

Result<void, A2aConfigError> A2aService::check_config(const A2aServiceConfig& config) {
  using K = A2aConfigError::Kind;
  bool any_paid = false;
  for (const auto& [key, entry] : config.catalog) {
    const A2aOffer& offer = entry.offer;
    if (key != offer.service_id) {
      return fail(config_error(K::PaidMisconfigured, "catalog key " + key + " holds an offer for service " +
                                                         offer.service_id +
                                                         "; a commitment is computed against the offer, so a caller "
                                                         "would be admitted under terms it never saw"));
    }
    if (entry.paid && !offer.pricing_terms) return fail(config_error(K::GateWithoutPricing, key));
    if (!entry.paid && offer.pricing_terms) return fail(config_error(K::UnenforcedPricing, key));
    any_paid = any_paid || entry.paid;

    A2aCatalogPage page;
    page.offers.push_back(offer);
    page.next = key;
    page.services = config.catalog.size();
    const size_t page_len = to_json(page).size();
    if (page_len > kReplyBodyLimit) {
      return fail(config_error(
          K::WireBounds,
          wire_bounds(key, "its offer is " + std::to_string(page_len) + " bytes on a discovery page, over the " +
                               std::to_string(kReplyBodyLimit) +
                               "-byte per-packet limit — a catalog that large is never delivered, so `describe_a2a` "
                               "would time out instead of answering; shorten `description` or `pricing_terms`")));
    }

    TaskBrief probe;
    probe.task_id = std::string(128, 't');
    probe.service = offer.service_id;
    probe.revision = offer.revision;
    const size_t probe_len = to_json(probe).size();
    const uint64_t room = probe_len >= kBriefWireLimit + 1 ? 0 : kBriefWireLimit - probe_len;
    if (offer.bounds.max_prompt_bytes > room) {
      // The letter x needs no escaping, so the long probe is the short one
      // plus the prompt; computed rather than built, as the bound may be huge.
      const uint64_t long_len = saturating_add(probe_len, offer.bounds.max_prompt_bytes);
      return fail(config_error(
          K::WireBounds,
          wire_bounds(key,
                      "it announces max_prompt_bytes " + std::to_string(offer.bounds.max_prompt_bytes) +
                          " but a brief carrying a prompt that long encodes to " + std::to_string(long_len) +
                          " bytes, over the " + std::to_string(kBriefWireLimit) +
                          "-byte wire limit — the task id, the service and revision names and the JSON structure "
                          "come out of the same budget, so the advertised ceiling could never be used and a caller "
                          "sizing real work against it would send a request that is never delivered rather than one "
                          "that is refused; announce at most " +
                          std::to_string(room))));
    }
  }
  if (any_paid && !config.gate) {
    return fail(config_error(K::PaidMisconfigured,
                             "the catalog prices at least one service but no TaskAdmissionGate is configured; a paid "
                             "service is never served free"));
  }
  if (any_paid && !config.journal) {
    return fail(config_error(K::PaidMisconfigured,
                             "the catalog prices at least one service but no admission journal is configured; a paid "
                             "launch must be claimed durably before it runs"));
  }
  return {};
}

Result<A2aServeHandle, A2aConfigError> A2aService::serve(const std::shared_ptr<mesh::MeshNode>& node,
                                                         std::shared_ptr<A2aTaskTable> table,
                                                         std::shared_ptr<TaskExecutor> executor,
                                                         A2aServiceConfig config, Runtime* runtime) {
  if (auto checked = check_config(config); !checked) return fail(checked.error());
  auto service = std::make_shared<A2aService>();
  service->table_ = table ? std::move(table) : std::make_shared<A2aTaskTable>();
  service->executor_ = std::move(executor);
  if (config.journal) service->journal_ = config.journal;
  else service->journal_ = std::make_shared<j::MemoryJournalBackend>();
  service->catalog_ = std::move(config.catalog);
  service->gate_ = std::move(config.gate);
  service->preflight_ = std::move(config.preflight);
  service->node_id_ = node->node_id();
  service->principal_ = config.principal;

  A2aServeHandle handle;
  handle.service_ = service;
  const mesh::MeshRpc rpc(node);
  using Method = asio::awaitable<rpc::HandlerOutcome> (A2aService::*)(rpc::HandlerContext&);
  const std::vector<std::pair<std::string_view, Method>> services = {
      {kTaskService, &A2aService::handle_task},         {kStatusService, &A2aService::handle_status},
      {kCancelService, &A2aService::handle_cancel},     {kPrepareService, &A2aService::handle_prepare},
      {kDescribeService, &A2aService::handle_describe},
  };
  org::ServiceRegistration registration;
  registration.access =
      service->principal_ == A2aPrincipal::SameOrg ? org::OrgAccess::SameOrg : org::OrgAccess::Granted;
  for (const auto& entry : services) {
    const std::string_view name = entry.first;
    const Method method = entry.second;
    rpc::RpcHandler handler = [service, method](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
      // Each request keeps the shared state alive until it has answered.
      auto keep = service;
      co_return co_await ((*keep).*method)(ctx);
    };
    // Org principals are served behind the node's org admission: a request
    // reaches the handler only with the verified caller it names.
    auto served = service->principal_ == A2aPrincipal::SessionPeer
                      ? rpc.serve(std::string(name), std::move(handler), runtime)
                      : rpc.serve_org(std::string(name), registration, std::move(handler), runtime);
    if (!served) {
      handle.stop();
      return fail(serve_refusal(served.error(), name));
    }
    handle.handles_.push_back(std::move(*served));
  }
  return handle;
}

Result<AdmissionOwner, rpc::HandlerOutcome> A2aService::owner_of(const rpc::HandlerContext& ctx) const {
  if (principal_ == A2aPrincipal::SessionPeer) return AdmissionOwner::peer(ctx.caller_node);
  if (!ctx.org_caller) return fail(app_error(kStatusNoOrgAdmission, kNoOrgAdmissionText));
  return AdmissionOwner::of_entity(ctx.org_caller->entity);
}

// ---------------------------------------------------------------------------
// Describe

asio::awaitable<rpc::HandlerOutcome> A2aService::handle_describe(rpc::HandlerContext& ctx) {
  if (auto owner = owner_of(ctx); !owner) co_return std::move(owner.error());
  const std::string_view body(reinterpret_cast<const char*>(ctx.body.data()), ctx.body.size());
  auto request = parse_catalog_request(body);
  if (!request) {
    co_return app_error(kStatusBadRequest,
                        "orv.a2a.describe request is not an A2aCatalogRequest: a2a decode error: " + request.error());
  }
  std::vector<const CatalogEntry*> listed;
  size_t longest_key = 0;
  auto it = request->after ? catalog_.upper_bound(*request->after) : catalog_.begin();
  for (; it != catalog_.end(); ++it) {
    listed.push_back(&it->second);
    longest_key = std::max(longest_key, it->first.size());
  }
  size_t take = 0;
  uint64_t estimate = longest_key + 64 + listed.size();
  for (const CatalogEntry* e : listed) {
    const uint64_t next = estimate + to_json(e->offer).size();
    if (take > 0 && next > kReplyBodyLimit) break;
    estimate = next;
    ++take;
  }
  auto build = [&](size_t n) {
    A2aCatalogPage page;
    for (size_t i = 0; i < n; ++i) page.offers.push_back(listed[i]->offer);
    if (n > 0 && n < listed.size()) page.next = listed[n - 1]->offer.service_id;
    page.services = catalog_.size();
    return to_json(page);
  };
  std::string page = build(take);
  while (take >= 2 && page.size() > kReplyBodyLimit) page = build(--take);
  if (auto refusal = reply_size_refusal("catalog page", page.size())) {
    co_return app_error(kStatusReplyTooLarge, *refusal);
  }
  co_return rpc::RpcResponse{rpc::status::kOk, {}, bytes_of(page)};
}

// ---------------------------------------------------------------------------
// Prepare

asio::awaitable<rpc::HandlerOutcome> A2aService::handle_prepare(rpc::HandlerContext& ctx) {
  auto owner_r = owner_of(ctx);
  if (!owner_r) co_return std::move(owner_r.error());
  const AdmissionOwner owner = *owner_r;
  const std::string_view raw(reinterpret_cast<const char*>(ctx.body.data()), ctx.body.size());
  auto answer = [](const PrepareReply& r) { return encoded_reply("prepare reply", r.to_json()); };

  const std::vector<uint8_t> bytes = decode_body_bytes(raw);
  auto brief_r = decode_task_brief(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!brief_r) co_return answer(PrepareReply::rejected("a2a decode error: " + brief_r.error()));
  const TaskBrief brief = std::move(*brief_r);
  auto offer_r = resolve_offer(catalog_, brief);
  if (!offer_r) co_return answer(PrepareReply::rejected(offer_r.error().reason_text()));
  const A2aOffer offer = **offer_r;
  if (preflight_) {
    if (auto reason = co_await preflight_->check(owner, offer, brief)) {
      co_return answer(PrepareReply::rejected(std::move(*reason)));
    }
  }
  const std::string commitment = compute_commitment(offer, brief);
  const uint64_t now = unix_seconds_now();
  const uint64_t ttl = offer.reservation_ttl_secs;

  auto reservation = [&](const j::AdmissionRecord& r, uint64_t expires_at) {
    ReservationBasis basis{r.task_id,
                           r.admission_id ? std::optional<std::string_view>(*r.admission_id) : std::nullopt,
                           r.commitment, r.service_id};
    return PrepareReply::reserved(build_admission_reservation(node_id_, basis, offer, expires_at));
  };
  auto conflict = [&] { return PrepareReply::rejected(TaskRefusal::task_id_conflict(brief.task_id).reason_text()); };

  // The answer for a record found under this key, or nothing when it must be
  // reserved again (an expired reservation).
  std::optional<j::AdmissionRecord> found;
  {
    auto got = co_await journal_->get(owner, brief.task_id);
    if (!got) co_return answer(PrepareReply::rejected(got.error().to_string()));
    found = std::move(*got);
  }
  if (!found) {
    auto launched = co_await journal_->has_launched(owner, brief.task_id);
    if (!launched) co_return answer(PrepareReply::rejected(launched.error().to_string()));
    if (*launched) co_return answer(PrepareReply::retired(brief.task_id));
    auto admitted = co_await journal_->admit(reserved_record(owner, brief, offer, new_a2a_task_id(), commitment, now),
                                             offer.bounds.max_in_flight, now);
    if (!admitted) co_return answer(PrepareReply::rejected(admitted.error().to_string()));
    switch (admitted->kind) {
      case j::AdmitOutcome::Kind::Full: co_return answer(PrepareReply::busy());
      case j::AdmitOutcome::Kind::Admitted:
        co_return answer(reservation(admitted->record, admitted->record.state.expires_at));
      case j::AdmitOutcome::Kind::Existing:
        if (admitted->record.commitment != commitment) co_return answer(conflict());
        found = admitted->record;
        break;
    }
  }
  const j::AdmissionRecord& r = *found;
  if (r.commitment != commitment) co_return answer(conflict());
  switch (r.state.kind) {
    case j::AdmissionKind::Reserved: {
      if (r.state.expires_at > now) co_return answer(reservation(r, r.state.expires_at));
      auto again = co_await journal_->admit(reserved_record(owner, brief, offer, r.admission_id, commitment, now),
                                            offer.bounds.max_in_flight, now);
      if (!again) co_return answer(PrepareReply::rejected(again.error().to_string()));
      if (again->kind == j::AdmitOutcome::Kind::Full) co_return answer(PrepareReply::busy());
      const j::AdmissionRecord& a = again->record;
      if (a.state.kind == j::AdmissionKind::Reserved) co_return answer(reservation(a, a.state.expires_at));
      if (again->kind == j::AdmitOutcome::Kind::Existing) co_return answer(PrepareReply::existing(a.task_id));
      co_return answer(reservation(a, saturating_add(now, ttl)));
    }
    case j::AdmissionKind::Paid: co_return answer(reservation(r, saturating_add(r.updated_at, ttl)));
    case j::AdmissionKind::Launched:
    case j::AdmissionKind::Terminal: co_return answer(PrepareReply::existing(r.task_id));
    case j::AdmissionKind::Reconcile: co_return answer(PrepareReply::reconciliation(r.task_id));
  }
  co_return answer(PrepareReply::rejected("unknown admission state"));
}

// ---------------------------------------------------------------------------
// Status and cancel

asio::awaitable<rpc::HandlerOutcome> A2aService::handle_status(rpc::HandlerContext& ctx) {
  auto owner_r = owner_of(ctx);
  if (!owner_r) co_return std::move(owner_r.error());
  const std::string task_id =
      decode_task_id_request(std::string_view(reinterpret_cast<const char*>(ctx.body.data()), ctx.body.size()));
  std::optional<TaskRecord> record;
  if (auto live = table_->find(*owner_r, task_id)) {
    record = TaskRecord{std::move(live->brief), std::move(live->state), live->updated_at};
  } else {
    auto got = co_await journal_->get(*owner_r, task_id);
    if (!got) {
      // Not reported to the caller; counted for the provider's own view.
      counters_->status_journal_errors.fetch_add(1);
    } else if (*got) {
      if (auto state = j::task_state_of_admission((*got)->state)) {
        record = TaskRecord{(*got)->brief, std::move(*state), (*got)->updated_at};
      }
    }
  }
  co_return encoded_reply("status record", status_reply_json(record));
}

asio::awaitable<rpc::HandlerOutcome> A2aService::handle_cancel(rpc::HandlerContext& ctx) {
  auto owner_r = owner_of(ctx);
  if (!owner_r) co_return std::move(owner_r.error());
  const std::string task_id =
      decode_task_id_request(std::string_view(reinterpret_cast<const char*>(ctx.body.data()), ctx.body.size()));
  co_return encoded_reply("cancel reply", cancel_reply_json(table_->cancel(*owner_r, task_id)));
}

// ---------------------------------------------------------------------------
// Task

struct A2aService::Submission {
  AdmissionOwner owner;
  std::string task_id;
  std::string capability;  // "orv.a2a.task/<service id>"
  std::optional<std::string> quote_id;
  std::optional<std::vector<uint8_t>> binding;
  A2aOffer offer;
  TaskBrief brief;
  std::optional<j::AdmissionRecord> claimed;
};

TerminalStateHook A2aService::terminal_hook() {
  auto journal = journal_;
  auto counters = counters_;
  auto alive = alive_;
  const RetryPolicy retry = retry_;
  return [journal, counters, alive, retry](const AdmissionOwner& owner, const std::string& task_id,
                                           const TaskState& state) {
    if (!Runtime::inside_any_runtime()) {
      counters->outcome_writes_abandoned.fetch_add(1);
      return;
    }
    // The outcome is written until the journal takes it or the service ends:
    // a launched task whose outcome is lost reads "outcome_unknown" forever.
    spawn([](std::shared_ptr<j::JournalBackend> journal, std::shared_ptr<Counters> counters,
             std::shared_ptr<std::atomic<bool>> alive, RetryPolicy retry, AdmissionOwner owner, std::string task_id,
             TaskState state) -> asio::awaitable<void> {
      auto delay = retry.first;
      for (;;) {
        auto written = co_await journal->record_outcome(owner, task_id, state, unix_seconds_now());
        if (written) co_return;
        counters->outcome_write_failures.fetch_add(1);
        const bool lasting = written.error().kind == j::JournalError::Kind::Conflict ||
                             written.error().kind == j::JournalError::Kind::Superseded;
        std::fprintf(stderr, "orv a2a: the outcome of task %s was not written to the admission journal%s: %s\n",
                     j::quote_task_id(task_id).c_str(), lasting ? "" : " (will retry)",
                     written.error().to_string().c_str());
        if (lasting || !alive->load()) {
          counters->outcome_writes_abandoned.fetch_add(1);
          co_return;
        }
        co_await sleep_for(delay);
        if (!alive->load()) {
          counters->outcome_writes_abandoned.fetch_add(1);
          co_return;
        }
        delay = std::min(delay * 2, retry.longest);
      }
    }(journal, counters, alive, retry, owner, task_id, state));
  };
}

asio::awaitable<AdmitDecision> A2aService::admit_paid_launch(Submission& s) {
  const bool paid = s.offer.pricing_terms.has_value();
  const std::string commitment = compute_commitment(s.offer, s.brief);
  const uint64_t limit = s.offer.bounds.max_in_flight;
  auto journal_failure = [&](const j::JournalError& e) {
    return AdmitDecision::failed(FailureSchematic::journal_unavailable(s.capability, e.to_string()));
  };
  auto unexpected_state = [&](j::AdmissionKind kind) {
    return AdmitDecision::failed(
        FailureSchematic::journal_unavailable(s.capability, "admission is " + std::string(j::kind_name(kind))));
  };
  auto refuse = [](std::string text) { return AdmitDecision::refused(cut_reason(std::move(text))); };
  auto note = [&](std::string reason, std::optional<std::string> quote) -> asio::awaitable<void> {
    // Best effort: the refusal goes out whatever the note's fate.
    j::AttemptNote n;
    n.at = unix_seconds_now();
    n.reason = std::move(reason);
    n.claimed_quote_id = std::move(quote);
    (void)co_await journal_->note_attempt(s.owner, s.task_id, std::move(n));
  };

  std::optional<j::AdmissionRecord> record;
  {
    auto got = co_await journal_->get(s.owner, s.task_id);
    if (!got) co_return journal_failure(got.error());
    record = std::move(*got);
  }
  if (!record) {
    auto launched = co_await journal_->has_launched(s.owner, s.task_id);
    if (!launched) co_return journal_failure(launched.error());
    if (*launched) {
      if (paid) co_return AdmitDecision::failed(FailureSchematic::retired(s.capability));
      co_return refuse(TaskRefusal::result_retired(s.task_id).reason_text());
    }
    if (paid) co_return AdmitDecision::failed(FailureSchematic::no_reservation(s.capability));
  } else {
    if (record->commitment != commitment) co_return refuse(TaskRefusal::task_id_conflict(s.task_id).reason_text());
    switch (record->state.kind) {
      case j::AdmissionKind::Launched:
      case j::AdmissionKind::Terminal: co_return AdmitDecision::already_launched(s.task_id);
      case j::AdmissionKind::Reconcile:
        co_return AdmitDecision::failed(FailureSchematic::admission_revoked(s.capability, record->state.quote_id));
      default: break;
    }
    auto opened = co_await journal_->open_decision(*record, limit, unix_seconds_now());
    if (!opened) co_return journal_failure(opened.error());
    if (!*opened) co_return refuse(TaskRefusal::service_at_capacity().reason_text());
    record = **opened;
    s.claimed = record;
  }

  if (preflight_) {
    if (auto reason = co_await preflight_->check(s.owner, s.offer, s.brief)) {
      if (!record) co_return refuse(std::move(*reason));
      if (!record->paid) {
        auto deleted = co_await journal_->delete_reservation(*record);
        if (!deleted) co_return journal_failure(deleted.error());
        s.claimed.reset();
        co_return refuse(std::move(*reason));
      }
      if (record->state.kind != j::AdmissionKind::Reserved && record->state.kind != j::AdmissionKind::Paid) {
        co_return unexpected_state(record->state.kind);
      }
      const uint64_t now = unix_seconds_now();
      if (record->state.kind == j::AdmissionKind::Reserved) {
        if (!s.quote_id && !s.binding) co_return refuse(std::move(*reason));
        std::vector<j::AdmissionKind> from(1, j::AdmissionKind::Reserved);
        auto moved = co_await journal_->transition(s.owner, s.task_id, std::move(from),
                                                   j::AdmissionState::reconcile(*reason, s.quote_id, std::nullopt), now);
        if (!moved) co_return journal_failure(moved.error());
        co_return AdmitDecision::failed(FailureSchematic::admission_revoked(s.capability, s.quote_id));
      }
      std::vector<j::AdmissionKind> from(1, j::AdmissionKind::Paid);
      auto moved = co_await journal_->transition(
          s.owner, s.task_id, std::move(from),
          j::AdmissionState::reconcile(*reason, record->state.quote_id, record->state.payer), now);
      if (!moved) co_return journal_failure(moved.error());
      co_return AdmitDecision::failed(FailureSchematic::admission_revoked(s.capability, record->state.quote_id));
    }
  }

  if (!record) {
    const uint64_t now = unix_seconds_now();
    auto admitted =
        co_await journal_->admit(reserved_record(s.owner, s.brief, s.offer, std::nullopt, commitment, now), limit, now);
    if (!admitted) co_return journal_failure(admitted.error());
    if (admitted->kind == j::AdmitOutcome::Kind::Full) {
      co_return refuse(TaskRefusal::service_at_capacity().reason_text());
    }
    const j::AdmissionRecord& a = admitted->record;
    if (admitted->kind == j::AdmitOutcome::Kind::Existing &&
        !(a.commitment == commitment && a.state.kind == j::AdmissionKind::Reserved)) {
      co_return refuse("this task is already admitted as " + std::string(j::kind_name(a.state.kind)));
    }
    auto opened = co_await journal_->open_decision(a, limit, unix_seconds_now());
    if (!opened) co_return journal_failure(opened.error());
    if (!*opened) co_return refuse(TaskRefusal::service_at_capacity().reason_text());
    record = **opened;
    s.claimed = record;
  }

  if (paid) {
    // Only a reservation or a payment can go on to the launch; any other
    // state means the record moved on beneath this decision.
    if (record->state.kind != j::AdmissionKind::Reserved && record->state.kind != j::AdmissionKind::Paid) {
      co_return unexpected_state(record->state.kind);
    }
    if (record->state.kind == j::AdmissionKind::Paid) {
      const std::string& held = *record->state.quote_id;
      if (!(s.quote_id && *s.quote_id == held && s.binding)) {
        co_await note("binding_rejected", s.quote_id);
        co_return AdmitDecision::failed(FailureSchematic::task_binding_rejected(
            s.capability, held,
            "this admission is already paid for by another quote, or the submission carried no binding signature"));
      }
    } else {
      if (!s.quote_id) {
        co_await note("missing_quote", std::nullopt);
        co_return AdmitDecision::failed(FailureSchematic::task_missing_quote(s.capability));
      }
      if (!s.binding) {
        co_await note("binding_required", s.quote_id);
        co_return AdmitDecision::failed(FailureSchematic::task_binding_required(s.capability, *s.quote_id));
      }
      if (!gate_) co_return AdmitDecision::failed(FailureSchematic::gate_missing(s.capability));
      const std::string purchase = compute_purchase_hash(record->admission_id.value_or(""), record->commitment);
      auto admitted = co_await gate_->admit(s.capability, *s.quote_id, *s.binding, purchase);
      if (auto* failure = std::get_if<GateFailure>(&admitted)) {
        co_await note(failure->failure.reason, s.quote_id);
        // The gate's record goes on as it is; its message is bounded like
        // every refusal text the admission answers with.
        co_return AdmitDecision{AdmitDecision::Kind::Failure, cut_reason(failure->message), failure->failure};
      }
      auto& redeemed = std::get<GateRedeemed>(admitted);
      if (principal_ != A2aPrincipal::SessionPeer &&
          !(s.owner.kind == AdmissionOwner::Kind::Entity && s.owner.entity == redeemed.payer)) {
        co_await note("binding_rejected", redeemed.quote_id);
        co_return AdmitDecision::failed(FailureSchematic::task_binding_rejected(
            s.capability, redeemed.quote_id, "the payer this quote was issued to is not the admitted caller"));
      }
      auto recorded = co_await journal_->redeem(*record, redeemed.quote_id, redeemed.payer, unix_seconds_now());
      if (!recorded) {
        if (recorded.error().kind == j::JournalError::Kind::Superseded) {
          s.claimed.reset();
          co_return AdmitDecision::failed(FailureSchematic::admission_revoked(s.capability, redeemed.quote_id));
        }
        co_return journal_failure(recorded.error());
      }
      s.claimed.reset();  // the redemption closed the decision
    }
  }

  auto launched = co_await journal_->claim_launch(*record, unix_seconds_now());
  if (!launched) {
    // A record that vanished or moved on since the decision opened is named
    // as such; any other refusal carries the journal's own text.
    auto held = co_await journal_->get(s.owner, s.task_id);
    if (held && !*held) {
      co_return AdmitDecision::failed(
          FailureSchematic::journal_unavailable(s.capability, "no admission to claim a launch against"));
    }
    if (paid && held) {
      const j::AdmissionKind kind = (*held)->state.kind;
      if (kind == j::AdmissionKind::Launched || kind == j::AdmissionKind::Terminal ||
          kind == j::AdmissionKind::Reconcile) {
        co_return unexpected_state(kind);
      }
    }
    co_return journal_failure(launched.error());
  }
  s.claimed.reset();
  co_return AdmitDecision::launch();
}

asio::awaitable<rpc::HandlerOutcome> A2aService::handle_task(rpc::HandlerContext& ctx) {
  auto owner_r = owner_of(ctx);
  if (!owner_r) co_return std::move(owner_r.error());
  const std::vector<uint8_t> bytes =
      decode_body_bytes(std::string_view(reinterpret_cast<const char*>(ctx.body.data()), ctx.body.size()));
  auto brief_r = decode_task_brief(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!brief_r) co_return ack_reply(TaskAck::refuse(cut_reason("a2a decode error: " + brief_r.error())));
  auto offer_r = resolve_offer(catalog_, *brief_r);
  if (!offer_r) co_return ack_reply(TaskAck::refuse(offer_r.error().reason_text()));

  Submission s;
  s.owner = *owner_r;
  s.offer = **offer_r;
  s.capability = "orv.a2a.task/" + s.offer.service_id;
  s.task_id = brief_r->task_id;
  s.brief = std::move(*brief_r);

  auto reg = table_->register_task(s.owner, s.brief, unix_seconds_now());
  switch (reg.kind) {
    case A2aTaskTable::RegisterKind::Conflict:
      co_return ack_reply(TaskAck::refuse(TaskRefusal::task_id_conflict(s.task_id).reason_text()));
    case A2aTaskTable::RegisterKind::Duplicate: co_return ack_reply(TaskAck::accept(s.task_id));
    case A2aTaskTable::RegisterKind::InFlight: {
      auto outcome = co_await reg.waiter->wait();
      if (!outcome) co_return ack_reply(TaskAck::refuse(std::string(kReleasedWithoutLaunch)));
      if (outcome->kind == LaunchOutcome::Kind::Started) co_return ack_reply(TaskAck::accept(outcome->text));
      co_return submission_failure_reply(*outcome);
    }
    case A2aTaskTable::RegisterKind::Fresh: break;
  }
  LaunchSlot slot(table_, s.owner, s.task_id);
  // A handler dropped while its decision is open (the call was abandoned)
  // would leave the admission marked deciding, holding a capacity slot until
  // the journal is next opened: close it on the way out.
  struct DecisionGuard {
    std::shared_ptr<j::JournalBackend> journal;
    std::optional<j::AdmissionRecord>& claimed;
    ~DecisionGuard() {
      if (!claimed || !Runtime::inside_any_runtime()) return;
      spawn([](std::shared_ptr<j::JournalBackend> journal, j::AdmissionRecord r) -> asio::awaitable<void> {
        (void)co_await journal->close_decision(std::move(r));
      }(journal, std::move(*claimed)));
    }
  } decision_guard{journal_, s.claimed};

  if (const auto* q = first_header(ctx.headers, kQuoteHeader)) {
    std::string text(q->value.begin(), q->value.end());
    if (valid_utf8(text)) s.quote_id = std::move(text);
  }
  if (const auto* sig = first_header(ctx.headers, kQuoteSigHeader)) s.binding = sig->value;

  AdmitDecision decision = co_await admit_paid_launch(s);
  if (decision.kind == AdmitDecision::Kind::Launch) {
    auto token = table_->mark_launched(s.owner, s.task_id, s.offer.retention_secs, unix_seconds_now());
    slot.disarm();
    if (token) {
      spawn(A2aTaskTable::run_task(table_, executor_, s.owner, s.brief, *token, terminal_hook()));
    }
    co_return ack_reply(TaskAck::accept(s.task_id));
  }
  if (s.claimed) {
    auto claimed = std::move(*s.claimed);
    s.claimed.reset();
    (void)co_await journal_->close_decision(std::move(claimed));
  }
  if (decision.kind == AdmitDecision::Kind::AlreadyLaunched) {
    // Already ran under an earlier entry: no new run, and waiters hear it started.
    table_->release_unlaunched(s.owner, s.task_id, LaunchOutcome::started(decision.text));
    slot.disarm();
    co_return ack_reply(TaskAck::accept(decision.text));
  }
  LaunchOutcome outcome = decision.failure ? LaunchOutcome::refused(decision.text, *decision.failure)
                                           : LaunchOutcome::declined(decision.text);
  auto reply = submission_failure_reply(outcome);
  table_->release_unlaunched(s.owner, s.task_id, std::move(outcome));
  slot.disarm();
  co_return reply;
}

}  // namespace orv::a2a
