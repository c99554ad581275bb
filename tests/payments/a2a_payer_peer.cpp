// A paid A2A payer in a process of its own, for the purchase process tests:
// a mesh node running the purchase flow over a purchase store and spend
// policy shared with other payer processes (all pay as the same caller).
// argv: the PSK in hex, the directory of the shared stores, the wait slice
// in milliseconds, and "production" or "dev_test". On start it prints
// "ready <node_id> <public key hex> <port>", then answers the common node
// commands and:
//   prepare <provider> <task>  -> "prepared <prepared JSON>" | "error <text>"
//   purchase <provider> <task> -> the purchase verb's JSON answer
//   submit <provider> <task>   -> the submit verb's JSON answer
//   invoke <cap id> <args JSON> -> the capability gateway's invoke answer
//                                  | "error <text>", consent from
//                                  <dir>/pins.json, payments under
//                                  <dir>/spend.json
#include <iostream>
#include <optional>
#include <string>

#include "a2a/service/client.h"
#include "common/hex.h"
#include "common/json_record.h"
#include "payments/flow/a2a_purchase_fixture.h"
#include "payments/flow/capability_gateway.h"
#include "support/node_commands.h"

namespace orv::payments::flow {
namespace {

int run(const std::string& psk_hex, const std::filesystem::path& dir, int slice_ms, const std::string& profile) {
  using namespace orv::payments::flow::fixture;
  SecretKey32 psk;
  if (!hex::decode_into(psk_hex, psk.span())) return 2;
  orv::testing::TestRuntime rt{2};
  auto node = build(rt, test_config(psk));
  auto flow = payer_flow(node, dir, Clock::system(),
                         profile == "production" ? PaymentProfile::Production : PaymentProfile::DevTest, nullptr,
                         [slice_ms](A2aPurchaseFlow::Parts& p) { p.wait_slice = std::chrono::milliseconds(slice_ms); });
  GatewaySettings gs;
  gs.pin_store_path = dir / "pins.json";
  gs.payments = GatewayPayments{dir / "spend.json", profile == "production" ? "production" : "dev_test", false, {}};
  auto gateway = CapabilityGatewayCore::create(node, std::move(gs)).value();
  std::cout << "ready " << node->node_id() << " " << hex::encode(node->static_public_key()) << " "
            << node->local_addr().port() << std::endl;
  auto named = [](uint64_t provider, std::string task) {
    PreparedTask t;
    t.provider_node = provider;
    t.brief.task_id = std::move(task);
    return t;
  };
  orv::testing::serve_lines(*node, rt, [&](const std::string& cmd, std::istringstream& in) -> std::optional<std::string> {
    if (cmd == "invoke") {
      std::string cap, args;
      in >> cap;
      std::getline(in >> std::ws, args);
      auto id = CapabilityGatewayCore::parse_capability(cap);
      if (!id) return id.error();
      auto parsed = CapabilityGatewayCore::parse_arguments(args.empty() ? "{}" : args);
      if (!parsed) return parsed.error();
      auto answer = rt.block_on(gateway->invoke(std::move(*id), std::move(*parsed)));
      if (!answer) return "error " + answer.error().text;
      return std::move(*answer);
    }
    uint64_t provider = 0;
    std::string task;
    in >> provider >> task;
    if (cmd == "prepare") {
      auto offers = rt.block_on(a2a::A2aClient(node).catalog(provider));
      if (!offers) return "error " + offers.error().message;
      for (const auto& offer : *offers) {
        if (offer.service_id != kServiceId) continue;
        auto r = rt.block_on(flow->prepare(provider, offer, paid_brief(task)));
        if (!r) return "error " + r.error().to_string();
        std::string out;
        json::Writer w(out);
        write_json(w, r->prepared);
        return "prepared " + out;
      }
      return std::string("error no such service");
    }
    if (cmd == "purchase") return rt.block_on(flow->purchase(named(provider, task))).to_json(task);
    if (cmd == "submit") return rt.block_on(flow->submit(named(provider, task))).to_json(task);
    return std::nullopt;
  });
  rt.block_on(node->shutdown());
  return 0;
}

}  // namespace
}  // namespace orv::payments::flow

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: orv_a2a_payer_peer <psk hex> <store dir> <wait slice ms> <production|dev_test>\n";
    return 2;
  }
  return orv::payments::flow::run(argv[1], argv[2], std::stoi(argv[3]), argv[4]);
}
