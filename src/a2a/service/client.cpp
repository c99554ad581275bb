/*
 * Calls another node's A2A services over mesh RPC and turns the replies into records. Apart from
 * the catalog, the calls go through typed_call, which wraps the document as a byte array, sends it
 * and unwraps the answer; the catalog sends its pages as plain JSON. Either way
 * call_with_org_admission first supplies the deadline and, if an org caller is set, a proof
 * planned for that target and service. Failures at any of these steps come back as A2aClientError.
 */
#include "a2a/service/client.h"

// GCC 12 at -O2 takes asio's coroutine-frame delete for a mismatch with its
// new in some coroutines here (as the test programs do at -O1): a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>

#include "a2a/body.h"
#include "a2a/service/service.h"
#include "identity/entity_keypair.h"
#include "mesh/rpc/mesh_rpc.h"
#include "org/org_grants.h"
#include "rpc/org_call.h"
#include "sdk/org_calls.h"
#include "sdk/org_client.h"
#include "sdk/org_error.h"

namespace orv::a2a {

namespace {

// A view into the vector, not a copy: it is valid only while the vector lives and is not resized.
std::string_view text_of(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// Copies the text into a buffer with shared ownership, so the request body does not depend on the
// caller's string while the call is pending.
mesh::SharedBody shared_body(std::string_view text) {
  return std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
}

sdk::OrgError no_provider(const org::Digest32& capability, size_t candidates) {
  return sdk::OrgError::discovery_error(sdk::OrgDiscoveryKind::NoAuthorizedProvider,
                                        sdk::org_text::no_authorized_provider(capability, candidates));
}

// The intent for `target` among the providers the caller's org view
// authorizes for `capability`, planned afresh while the view moves under it.
Result<sdk::OrgProofIntent, sdk::OrgError> plan_for_target(const sdk::OrgClient& caller, uint64_t target,
                                                           const org::Digest32& capability) {
  const sdk::OrgPlanningCredentials& creds = caller.credentials();
  sdk::OrgPlanningNode& planning = caller.planning();
  std::vector<org::Digest32> grant_ids;
  // Only grants for this very capability that include the discover right are shown to discovery.
  for (const auto& g : creds.grants) {
    if (g.capability == capability && (g.rights & org::DISCOVER)) grant_ids.push_back(g.grant_id);
  }
  // Declared outside the loop so that a later failure can report how many candidates the latest
  // plan saw; it is 0 if no plan was made.
  size_t considered = 0;
  for (int attempt = 0; attempt < sdk::kOrgPlanAttempts; ++attempt) {
    auto view = planning.discover(capability, grant_ids);
    // Only the lack of an authorized provider counts as a discovery error. Any other failure of
    // the view is reported as a missing node authority.
    if (!view) {
      if (view.error() == sdk::DiscoveryFailure::NoAuthorizedProvider) return fail(no_provider(capability, considered));
      return fail(sdk::OrgError::credentials_error(
          sdk::OrgCredentialsKind::NodeAuthorityRequired,
          "no node authority is installed \u2014 adopt this node before binding org credentials"));
    }
    auto planned = sdk::plan_call(creds, planning, capability, *view);
    // What the credentials authorize failing is final: another look at the
    // view changes nothing about them.
    if (!planned) return fail(std::move(planned.error()));
    considered = planned->candidates;
    // The default answer if no plan matches the target; the loop replaces it at the first match.
    Result<sdk::OrgProofIntent, sdk::OrgError> outcome = fail(no_provider(capability, considered));
    for (const auto& plan : planned->plans) {
      // Plans name providers by entity and the caller names a node, so the node id is derived from
      // the entity before comparing.
      if (identity::derive_node_id(plan.entity) != target) continue;
      if (plan.direct) {
        outcome = sdk::OrgProofIntent{plan,          creds.membership, creds.dispatcher, creds.acting_org(),
                                      creds.keypair, std::nullopt,     sdk::kOrgProofLifetimeSecs};
      } else {
        outcome = fail(sdk::OrgError::discovery_error(sdk::OrgDiscoveryKind::ProviderNotDirect,
                                                      sdk::org_text::provider_not_direct(plan.entity.span())));
      }
      break;
    }
    // An outcome, success or failure, counts only if the view it was planned from is still
    // current. Otherwise it is thrown away and the next attempt discovers again.
    if (view->current()) return outcome;
  }
  // Each attempt was overtaken by a change of the view, so the number of attempts bounds the wait.
  return fail(no_provider(capability, considered));
}

// A prepare reply or acknowledgement that does not read carries the decode
// prefix itself, so it shows twice beside the kind's own: the caller sees
// which layer failed.
template <typename Reply>
Result<Reply, A2aClientError> read_reply(const std::vector<uint8_t>& bytes) {
  auto reply = Reply::parse(text_of(bytes));
  if (!reply) return fail(A2aClientError::decode("a2a decode error: " + reply.error()));
  return std::move(*reply);
}

}  // namespace

// A null caller switches org admission off for later calls.
void A2aClient::set_org_caller(std::shared_ptr<sdk::OrgClient> caller) {
  std::lock_guard lock(org_->mu);
  org_->caller = std::move(caller);
}

// Returns a copy of the pointer taken under the lock, so a caller replaced in the meantime stays
// alive for whoever is still planning with it.
std::shared_ptr<sdk::OrgClient> A2aClient::org_caller() const {
  std::lock_guard lock(org_->mu);
  return org_->caller;
}

Result<A2aCallOptions, A2aClientError> A2aClient::call_with_org_admission(uint64_t target,
                                                                          std::string_view service) const {
  A2aCallOptions o;
  // An absolute time fixed before planning, so time spent on the org proof counts against the
  // call.
  o.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCallDeadlineSecs);
  const std::shared_ptr<sdk::OrgClient> caller = org_caller();
  if (!caller) return o;
  auto intent = plan_for_target(*caller, target, org::capability_id(service));
  // With an org caller set, a failed plan ends the call here; it is not sent without admission
  // instead. The capability comes from the service name, so these options fit this service only.
  if (!intent) return fail(A2aClientError::org_admission_unavailable(intent.error().message));
  o.finalize_request = sdk::org_admission_finalizer(node_, *intent, rpc::kShapeUnary);
  o.org_admission = mesh::RpcOrgAdmission{intent->plan.entity, intent->plan.capability};
  return o;
}

// Document and service are views, and an asio awaitable does not start until it is awaited.
// Callers must await it at once, as the methods below do, so that temporaries passed in are still
// alive.
asio::awaitable<Result<std::vector<uint8_t>, A2aClientError>> A2aClient::typed_call(
    uint64_t target, std::string_view service, std::string_view document, std::vector<rpc::Header> headers,
    bool paid) const {
  const std::string body = encode_body_bytes(document);
  auto options = call_with_org_admission(target, service);
  if (!options) co_return fail(std::move(options.error()));
  options->request_headers = std::move(headers);
  auto reply = co_await mesh::MeshRpc(node_).call_unary(target, std::string(service), shared_body(body),
                                                        std::move(*options));
  // A payment failure can arrive as an RPC error or as a reply with a status other than ok, so it
  // is checked in both places. Only a paid call reports it as a refused payment; otherwise it is
  // mapped like any other error.
  if (!reply) {
    const rpc::RpcError& e = reply.error();
    if (paid && e.kind == rpc::RpcErrorKind::ServerError && e.status == kStatusPaymentFailure) {
      std::vector<rpc::Header> hs;
      // failure_from_headers takes rpc::Header values, so the error's name and value pairs are
      // rebuilt as such.
      for (const auto& [name, value] : e.reply_headers) hs.push_back(rpc::Header{name, value});
      co_return fail(A2aClientError::payment_refused(e.detail, failure_from_headers(hs)));
    }
    co_return fail(map_call_error(e));
  }
  if (reply->status != rpc::status::kOk) {
    if (paid && reply->status == kStatusPaymentFailure) {
      co_return fail(A2aClientError::payment_refused(std::string(text_of(reply->body)),
                                                     failure_from_headers(reply->headers)));
    }
    // Wrapped as a server error so that both ways of failing go through the same mapping.
    co_return fail(map_call_error(rpc::RpcError::server_error(reply->status, text_of(reply->body))));
  }
  auto bytes = read_body_bytes(text_of(reply->body));
  if (!bytes) {
    // The paid submission reads its reply itself: a reply that is no byte
    // array is the provider's answer gone wrong, not a failed call.
    if (paid) co_return fail(A2aClientError::decode("reply envelope: " + bytes.error()));
    co_return fail(map_call_error(rpc::RpcError::codec(rpc::CodecDirection::Decode, bytes.error())));
  }
  co_return std::move(*bytes);
}

asio::awaitable<Result<std::vector<A2aOffer>, A2aClientError>> A2aClient::catalog(uint64_t target) const {
  // The walk holds the position and the offers gathered so far: request() gives the next page's
  // request, and accept() takes the page and says whether it was the last. An error on one page
  // fails the whole catalog, with no partial list returned.
  CatalogWalk walk;
  for (;;) {
    const std::string request = walk.request();
    // Made anew for each page, so each page has its own deadline and its own proof.
    auto options = call_with_org_admission(target, kDescribeService);
    if (!options) co_return fail(std::move(options.error()));
    auto reply = co_await mesh::MeshRpc(node_).call_unary(target, std::string(kDescribeService),
                                                          shared_body(request), std::move(*options));
    if (!reply) co_return fail(map_call_error(reply.error()));
    auto page = parse_catalog_page(text_of(reply->body));
    if (!page) co_return fail(map_call_error(rpc::RpcError::codec(rpc::CodecDirection::Decode, page.error())));
    auto done = walk.accept(std::move(*page));
    if (!done) co_return fail(done.error());
    if (*done) co_return std::move(walk.offers());
  }
}

asio::awaitable<Result<PrepareReply, A2aClientError>> A2aClient::prepare(uint64_t target,
                                                                         const TaskBrief& brief) const {
  // A brief that has no valid wire text fails here, before anything is sent.
  auto text = brief_wire_text(brief);
  if (!text) co_return fail(text.error());
  auto bytes = co_await typed_call(target, kPrepareService, *text);
  if (!bytes) co_return fail(bytes.error());
  co_return read_reply<PrepareReply>(*bytes);
}

// Sent as unpaid, so a payment failure from the provider comes back as an ordinary call error.
asio::awaitable<Result<TaskAck, A2aClientError>> A2aClient::submit_task(uint64_t target,
                                                                        const TaskBrief& brief) const {
  auto text = brief_wire_text(brief);
  if (!text) co_return fail(text.error());
  auto bytes = co_await typed_call(target, kTaskService, *text);
  if (!bytes) co_return fail(bytes.error());
  co_return read_reply<TaskAck>(*bytes);
}

asio::awaitable<Result<TaskAck, A2aClientError>> A2aClient::submit_paid_task(uint64_t target, const TaskBrief& brief,
                                                                             const TaskPaymentProof& proof) const {
  auto text = brief_wire_text(brief);
  if (!text) co_return fail(text.error());
  // Encoded here only for its size, which counts towards the header limit check; typed_call
  // encodes the text again for sending. A proof that is too large thus fails before the call.
  const std::string body = encode_body_bytes(*text);
  if (auto ok = check_quote_header_limit(proof.quote_id.size(), proof.binding_signature.size(), body.size()); !ok) {
    co_return fail(ok.error());
  }
  std::vector<rpc::Header> headers{
      rpc::Header{std::string(kQuoteHeader), std::vector<uint8_t>(proof.quote_id.begin(), proof.quote_id.end())},
      rpc::Header{std::string(kQuoteSigHeader), proof.binding_signature}};
  // The last argument marks the call as paid, which changes how typed_call reports payment
  // failures and unreadable replies.
  auto bytes = co_await typed_call(target, kTaskService, *text, std::move(headers), true);
  if (!bytes) co_return fail(bytes.error());
  co_return read_reply<TaskAck>(*bytes);
}

asio::awaitable<Result<std::optional<TaskRecord>, A2aClientError>> A2aClient::status(
    uint64_t target, const std::string& task_id) const {
  auto bytes = co_await typed_call(target, kStatusService, task_id_request_json(task_id));
  if (!bytes) co_return fail(bytes.error());
  auto record = parse_status_reply(text_of(*bytes));
  // The parser's message is passed on as it is, without the extra prefix that read_reply adds.
  if (!record) co_return fail(A2aClientError::decode(record.error()));
  // An empty optional is a successful answer without a record, distinct from a failed call.
  co_return std::move(*record);
}

asio::awaitable<Result<bool, A2aClientError>> A2aClient::cancel(uint64_t target, const std::string& task_id) const {
  auto bytes = co_await typed_call(target, kCancelService, task_id_request_json(task_id));
  if (!bytes) co_return fail(bytes.error());
  auto done = parse_cancel_reply(text_of(*bytes));
  if (!done) co_return fail(A2aClientError::decode(done.error()));
  // False is the provider's answer, not an error.
  co_return *done;
}

}  // namespace orv::a2a
