// A paid A2A provider in a process of its own, for the Python suite's
// purchase tests: a mesh node serving the quote and pay services over a
// payment engine with the mock facilitator, and one priced A2A service
// ("summarise", revision "r1", 1000 musd) on a file admission journal.
// argv: the PSK in hex and the directory of the engine state and journal.
// On start it prints "ready <node_id> <public key hex> <port>", then answers
// the common node commands and:
//   serve          -> "served" | "error <text>"
//   pays           -> "pays <pay requests received>"
//   settles        -> "settles <payloads settled>"
//   runs <task id> -> "runs <times the task ran>"
#include <iostream>
#include <optional>
#include <string>

#include "common/hex.h"
#include "payments/flow/a2a_purchase_fixture.h"
#include "support/node_commands.h"

namespace orv::payments::flow {
namespace {

int run(const std::string& psk_hex, const std::filesystem::path& dir) {
  using namespace orv::payments::flow::fixture;
  SecretKey32 psk;
  if (!hex::decode_into(psk_hex, psk.span())) return 2;
  orv::testing::TestRuntime rt{2};
  auto node = build(rt, test_config(psk));
  std::unique_ptr<PaidProvider> provider;
  std::cout << "ready " << node->node_id() << " " << hex::encode(node->static_public_key()) << " "
            << node->local_addr().port() << std::endl;
  orv::testing::serve_lines(*node, rt, [&](const std::string& cmd, std::istringstream& in) -> std::optional<std::string> {
    if (cmd == "serve") {
      try {
        provider = std::make_unique<PaidProvider>(rt, dir, node, Clock::system());
      } catch (const std::exception& e) {
        return std::string("error ") + e.what();
      }
      return std::string("served");
    }
    if (!provider) return std::nullopt;
    if (cmd == "pays") return "pays " + std::to_string(provider->pay_records().size());
    if (cmd == "settles") {
      int n = 0;
      for (const auto& [payload, times] : provider->facilitator->settles()) n += times;
      return "settles " + std::to_string(n);
    }
    if (cmd == "runs") {
      std::string task;
      in >> task;
      return "runs " + std::to_string(provider->executor->runs_of(task));
    }
    return std::nullopt;
  });
  if (provider) provider->close();
  provider.reset();
  rt.block_on(node->shutdown());
  return 0;
}

}  // namespace
}  // namespace orv::payments::flow

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: orv_a2a_provider_peer <psk hex> <directory>\n";
    return 2;
  }
  return orv::payments::flow::run(argv[1], argv[2]);
}
