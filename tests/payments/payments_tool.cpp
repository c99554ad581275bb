// A helper program for the multi-process payment tests. Each command prints
// one line per acknowledged result, flushed at once, so that a parent that
// kills it knows exactly which results were acknowledged.
//
//   fetch POLICY PROFILE DESTINATION URL COUNT
//   approve POLICY QUOTE_ID
//   spend-child POLICY SEED
//   engine-present STATE LOG FACILITATOR_URL QUOTE_B64 PAYLOAD_B64 COUNT
//   engine-child STATE LOG SEED
#include <cstdio>
#include <set>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/base64.h"
#include "common/runtime.h"
#include "payments/facilitator_client.h"
#include "payments/mock_facilitator.h"
#include "payments/paid_fetch.h"
#include "payments/payment_engine.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace orv;
using namespace orv::payments;

namespace {

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

const EntityKeypair& provider() {
  static const EntityKeypair k = EntityKeypair::from_seed(std::array<uint8_t, 32>{1, 2, 3});
  return k;
}

std::unique_ptr<Runtime> runtime(size_t workers) {
  RuntimeOptions o;
  o.worker_threads = workers;
  return std::move(Runtime::create(o).value());
}

int fetch(int argc, char** argv) {
  if (argc < 7) return 2;
  PaymentHttpClientConfig c;
  c.policy_path = argv[2];
  c.profile = parse_payment_profile(argv[3]).value();
  c.destination = parse_destination_policy(argv[4]).value();
  auto client = PaymentHttpClient::create(std::move(c)).value();
  std::string url = argv[5];
  int count = std::atoi(argv[6]);
  auto rt = runtime(2);
  for (int i = 0; i < count; ++i) {
    auto r = block_on(*rt, client->fetch_paid(url));
    say(r ? r->status_json() : "runtime: " + r.error().message);
  }
  return 0;
}

int approve(int argc, char** argv) {
  if (argc < 4) return 2;
  auto rt = runtime(1);
  say(block_on(*rt, approve_payment(OperatorContext{std::filesystem::path(argv[2]), std::nullopt}, argv[3])).value());
  return 0;
}

// Random spend operations on one policy file, acknowledging each result.
// Quotes allowed or approved in this run are never touched again by it, so
// an acknowledgement stays true whatever the run does afterwards.
int spend_child(int argc, char** argv) {
  if (argc < 4) return 2;
  std::filesystem::path path = argv[2];
  std::mt19937_64 rng(std::strtoull(argv[3], nullptr, 10));
  auto rt = runtime(2);
  SpendPolicy policy(path, PaymentProfile::DevTest, false, AssetRegistry::builtin(provider().entity_id()));
  std::set<std::string> mine;
  auto reg = AssetRegistry::builtin(provider().entity_id());
  for (uint64_t n = 0;; ++n) {
    int op = static_cast<int>(rng() % 4);
    if (op == 0) {
      uint64_t amount = 100 + rng() % 900;
      auto req = PaymentRequirements::from_json(R"({"scheme":"mock","network":"mock:orv","amount":")" +
                                                std::to_string(amount) +
                                                R"(","asset":"musd","payTo":"p","maxTimeoutSeconds":60})")
                     .value();
      auto q = build_quote(provider().entity_id(), provider().entity_id(), "cap", std::to_string(rng()), req,
                           *reg.registry_ref(), unix_now_ns(), unix_now_ns() + 60'000'000'000ULL);
      auto d = block_on(*rt, policy.authorize_spend(q, unix_now_ns())).value();
      if (!d) return 3;
      mine.insert(q.quote_id);
      if (d->kind == SpendDecision::Kind::Allow) say("allow " + q.quote_id + " " + std::to_string(amount));
      else if (d->kind == SpendDecision::Kind::RequireApproval) say("pending " + q.quote_id);
      else say("deny " + q.quote_id);
      continue;
    }
    auto doc = load_store<SpendPolicyFile>(path);
    if (!doc) return 4;
    if (op == 1 || op == 2) {
      for (const auto& [qid, rec] : doc->approvals) {
        if (mine.contains(qid)) continue;
        mine.insert(qid);
        OperatorContext ctx{path, std::nullopt};
        if (op == 1 && rec.state == ApprovalState::Pending) {
          auto r = block_on(*rt, approve_payment(ctx, qid)).value();
          if (r.find("\"changed\":true") != std::string::npos) say("approved " + qid);
        } else if (op == 2) {
          block_on(*rt, reject_payment(ctx, qid)).value();
          say("rejected " + qid);
        }
        break;
      }
    } else {
      for (const auto& [qid, res] : doc->reservations) {
        if (mine.contains(qid)) continue;
        mine.insert(qid);
        auto r = block_on(*rt, policy.release_reservation(qid, unix_now_ns())).value();
        if (!r) return 5;
        say("released " + qid);
        break;
      }
    }
  }
}

std::shared_ptr<PaymentEngine> make_engine(std::string state, std::string log, std::shared_ptr<const Facilitator> f) {
  EngineConfig c;
  c.identity = std::make_shared<const EntityKeypair>(provider());
  c.registry = AssetRegistry::builtin(provider().entity_id());
  c.facilitator = std::move(f);
  c.state_path = state;
  c.billing_log_path = log;
  return PaymentEngine::create(std::move(c)).value();
}

std::string outcome_name(const Result<SettleOutcome, PaymentError>& r) {
  if (!r) return "error " + r.error().to_string();
  static constexpr const char* kNames[] = {"served", "pending_tier", "exception", "invalidated", "in_progress",
                                           "rejected", "failure"};
  std::string n = kNames[static_cast<int>(r->kind)];
  if (r->kind == SettleOutcome::Kind::Rejected) n += " " + r->reject.to_string();
  if (r->kind == SettleOutcome::Kind::Failure) n += " " + r->message;
  return n;
}

// Presents one quote and payload COUNT times at once.
int engine_present(int argc, char** argv) {
  if (argc < 8) return 2;
  auto f = FacilitatorClient::from_config(argv[4], std::nullopt).value();
  auto engine = make_engine(argv[2], argv[3], f);
  auto qb = base64::decode(argv[5]).value();
  auto pb = base64::decode(argv[6]).value();
  auto quote = PaymentQuote::parse_and_verify(std::string(qb.begin(), qb.end())).value();
  auto payload = PaymentPayload::deserialize(std::string(pb.begin(), pb.end())).value();
  int count = std::atoi(argv[7]);
  auto rt = runtime(4);
  std::vector<std::shared_ptr<std::optional<std::string>>> results;
  std::vector<JoinHandle> handles;
  for (int i = 0; i < count; ++i) {
    auto cell = std::make_shared<std::optional<std::string>>();
    results.push_back(cell);
    handles.push_back(spawn(*rt, [](std::shared_ptr<PaymentEngine> e, PaymentQuote q, Carried<PaymentPayload> p,
                                   std::shared_ptr<std::optional<std::string>> out) -> asio::awaitable<void> {
      auto r = co_await e->verify_and_settle(std::move(q), std::move(p), {}, unix_now_ns());
      out->emplace(outcome_name(r));
    }(engine, quote, payload, cell)));
  }
  for (auto& h : handles) (void)h.join_blocking();
  for (auto& r : results) say(r->value_or("lost"));
  return 0;
}

// Presents fresh quotes to an engine over the mock facilitator forever,
// acknowledging each served quote.
int engine_child(int argc, char** argv) {
  if (argc < 5) return 2;
  std::mt19937_64 rng(std::strtoull(argv[4], nullptr, 10));
  auto engine = make_engine(argv[2], argv[3], std::make_shared<MockFacilitator>());
  auto rt = runtime(2);
  auto reg = AssetRegistry::builtin(provider().entity_id());
  EntityKeypair caller = EntityKeypair::generate();
  for (;;) {
    auto req = PaymentRequirements::from_json(R"({"scheme":"mock","network":"mock:orv","amount":")" +
                                              std::to_string(1 + rng() % 1000) +
                                              R"(","asset":"musd","payTo":"p","maxTimeoutSeconds":60})")
                   .value();
    uint64_t now = unix_now_ns();
    auto q = build_quote(provider().entity_id(), caller.entity_id(), "cap", std::to_string(rng()), req,
                         *reg.registry_ref(), now, now + 60'000'000'000ULL);
    if (!q.sign(provider())) return 3;
    PaymentPayload p;
    p.accepted = req.value;
    p.payload = json::Object{};
    p.payload.set("mock_authorization", caller.entity_id().to_hex());
    p.payload.set("nonce", q.quote_id);
    auto r = block_on(*rt, engine->verify_and_settle(q, PaymentPayload::recheck(p).value(), {}, now)).value();
    if (r && r->kind == SettleOutcome::Kind::Served) say("served " + q.quote_id + " " + r->billing->billing_event_id);
    else say("other " + outcome_name(r));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string cmd = argv[1];
  if (cmd == "fetch") return fetch(argc, argv);
  if (cmd == "approve") return approve(argc, argv);
  if (cmd == "spend-child") return spend_child(argc, argv);
  if (cmd == "engine-present") return engine_present(argc, argv);
  if (cmd == "engine-child") return engine_child(argc, argv);
  return 2;
}
