// A paying consumer in a process of its own: a mesh node that pays for a
// priced bridged tool through the payer's pay flow (quote, spend policy,
// mock payment, invocation binding) and calls it through the gateway with
// the quote headers. argv: the PSK in hex, the spend-policy store's path.
// On start it prints "ready <node_id> <public key hex> <port>", then
// answers the common node commands and:
//   terms <provider entity hex> <provider node> <tool> [amount]
//                                 -> the pricing terms of a mock-network price,
//                                    one compact JSON line
//   pay <provider node> <tool> <args json>
//                                 -> "ok <text>" | "payment <kind> <message>" | "error <text>"
//   replay <provider node> <tool> <args json>
//                                 -> the last paid call's quote headers sent again
//   unpaid <provider node> <tool> <args json>
//                                 -> the call without quote headers
//   quote <provider entity hex> <provider node> <tool> <amount> <payTo>
//                                 -> "quote <quote id>" | "error <text>": a quote
//                                    asked for straight, against a mock-network
//                                    template of this caller's own making
//   headers                       -> "headers <quote id> <signature hex>": the
//                                    last paid call's quote headers, for
//                                    another node to send again
//   quit                          -> exits 0
// A refused call answers "error <gateway text>", with " | <failure reason>"
// when the provider sent its failure document.
#include <iostream>
#include <optional>
#include <string>

#include "common/hex.h"
#include "mcp/gateway.h"
#include "mesh/test_support.h"
#include "payments/asset_registry.h"
#include "payments/flow/pay_client.h"
#include "payments/flow/payment_flow.h"
#include "payments/pricing_terms.h"
#include "payments/spend_policy.h"
#include "payments/test_fixtures.h"
#include "support/node_commands.h"

namespace orv::mcp {
namespace {

namespace pf = orv::payments::flow;
namespace pay = orv::payments;

std::string outcome_line(const Result<CallToolResult, OrvDaemonError>& r) {
  if (r) return std::string(r->is_error ? "tool-error " : "ok ") + join_text_content(r->content);
  std::string line = "error " + r.error().to_string();
  if (r.error().record) line += " | " + r.error().record->reason;
  return line;
}

int run(const std::string& psk_hex, const std::string& policy_path) {
  using namespace orv::mesh::testing;
  SecretKey32 psk;
  if (!hex::decode_into(psk_hex, psk.span())) return 2;
  TestRuntime rt;
  auto node = build(rt, test_config(psk));
  auto identity = std::make_shared<const identity::EntityKeypair>(node->identity());
  auto flow = std::make_shared<pf::PaymentFlow>();
  flow->identity = identity;
  flow->pay_client = std::make_shared<pf::PayClient>(node, identity);
  flow->policy = std::make_shared<const pay::SpendPolicy>(policy_path, pay::PaymentProfile::DevTest, false,
                                                          pay::AssetRegistry::builtin(identity->entity_id()));
  pf::McpPaymentGate gate(flow);
  auto gateway = MeshGateway::create(node).value();
  std::optional<PaymentQuote> last;

  struct Call {
    std::string provider, tool, args;
  };
  auto read_call = [](std::istringstream& in) {
    Call c;
    in >> c.provider >> c.tool;
    std::getline(in >> std::ws, c.args);
    return c;
  };
  auto call = [&](const Call& c, std::optional<PaymentQuote> quote) {
    auto parsed = json::parse(c.args);
    if (!parsed) return "error arguments: " + parsed.error().to_string();
    InvokeRequest r;
    r.provider = c.provider;
    r.capability = c.tool;
    r.arguments = std::move(*parsed);
    r.payment_quote = std::move(quote);
    return outcome_line(rt.block_on(gateway->invoke(std::move(r))));
  };

  std::cout << "ready " << node->node_id() << " " << hex::encode(node->static_public_key()) << " "
            << node->local_addr().port() << std::endl;
  orv::testing::serve_lines(*node, rt, [&](const std::string& cmd, std::istringstream& in) -> std::optional<std::string> {
    if (cmd == "terms") {
      std::string entity_hex, provider, tool, amount = "1000";
      in >> entity_hex >> provider >> tool;
      if (!(in >> amount)) amount = "1000";
      std::array<uint8_t, 32> raw{};
      if (!hex::decode_into(entity_hex, raw)) return "error bad entity id";
      const identity::EntityId entity(raw);
      pay::PricingTerms t;
      t.provider = entity;
      t.capability = provider + "/" + tool;
      t.accepts.push_back(pay::testing::carried(pay::testing::mock_requirements_json(amount)));
      t.asset_registry = *pay::AssetRegistry::builtin(entity).registry_ref();
      return json::to_string(t.serialize());
    }
    if (cmd == "quote") {
      std::string entity_hex, provider, tool, amount, pay_to;
      in >> entity_hex >> provider >> tool >> amount >> pay_to;
      std::array<uint8_t, 32> raw{};
      if (!hex::decode_into(entity_hex, raw)) return "error bad entity id";
      auto asked = rt.block_on(flow->pay_client->request_quote(identity->entity_id(), identity::EntityId(raw),
                                                               provider + "/" + tool,
                                                               pay::testing::mock_requirements_json(amount, pay_to),
                                                               std::nullopt));
      if (!asked) return "error " + asked.error().message;
      auto quote = json::parse(*asked);
      if (!quote) return "error quote: " + quote.error().to_string();
      const json::Value* id = quote->find("quote_id");
      const std::string* text = id ? id->as_string() : nullptr;
      return "quote " + (text ? *text : std::string("?"));
    }
    if (cmd == "pay") {
      Call c = read_call(in);
      auto d = rt.block_on(gateway->describe(c.provider, c.tool));
      if (!d) return "error " + d.error().to_string();
      if (!d->pricing_terms) return std::string("error the tool is not priced");
      pf::PayOutcome paid = rt.block_on(gate.pay_for_tool(c.provider, c.tool, *d->pricing_terms));
      if (paid.kind != pf::PayOutcome::Kind::Paid) {
        return "payment " + std::to_string(static_cast<int>(paid.kind)) + " " + paid.message;
      }
      PaymentQuote q;
      q.quote = *paid.quote_id;
      q.signature = std::string(paid.binding_signature->begin(), paid.binding_signature->end());
      last = q;
      return call(c, std::move(q));
    }
    if (cmd == "replay") {
      if (!last) return std::string("error nothing paid yet");
      return call(read_call(in), last);
    }
    if (cmd == "unpaid") return call(read_call(in), std::nullopt);
    if (cmd == "headers") {
      if (!last) return std::string("error nothing paid yet");
      const std::string& sig = last->signature ? *last->signature : std::string();
      return "headers " + last->quote + " " +
             hex::encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()));
    }
    return std::nullopt;
  });
  rt.block_on(node->shutdown());
  return 0;
}

}  // namespace
}  // namespace orv::mcp

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: orv_mcp_paying_peer <psk hex> <spend policy path>\n";
    return 2;
  }
  return orv::mcp::run(argv[1], argv[2]);
}
