// A core operator as its own process: serves enrollment on a started node
// and mints invites on request. Lines on standard input:
//   "invite"   -> "invite <orv-invite:...>"
//   "devices"  -> "devices <count> <hex ids, comma-separated>"
// First line out: "ready <root fingerprint>". Exits at end of input.
// Usage: orv_enroll_operator <psk hex> <state dir>
#include <iostream>
#include <string>

#include "common/hex.h"
#include "mesh/test_support.h"
#include "sdk/enrollment_client.h"
#include "sdk/enrollment_service.h"

int main(int argc, char** argv) {
  using namespace orv;
  if (argc != 3) {
    std::cerr << "usage: orv_enroll_operator <psk hex> <state dir>\n";
    return 2;
  }
  SecretKey32 psk;
  if (!hex::decode_into(argv[1], psk.span())) {
    std::cerr << "bad psk\n";
    return 2;
  }
  const std::filesystem::path dir = argv[2];
  mesh::testing::TestRuntime rt;
  auto node = mesh::testing::build(rt, mesh::testing::test_config(psk));
  node->start(rt.runtime());
  sdk::OperatorEnrollmentSettings s;
  s.registry_path = dir / "devices.json";
  s.revocations_path = dir / "delegation-revocations.json";
  auto op = std::make_shared<sdk::OperatorEnrollment>(identity::EntityKeypair::generate(), s);
  auto served = rt.block_on([](std::shared_ptr<mesh::MeshNode> n, std::shared_ptr<sdk::OperatorEnrollment> o)
                                -> asio::awaitable<Result<sdk::EnrollmentServeHandle, rpc::ServeError>> {
    co_return sdk::EnrollmentService::serve(n, o, 3600);
  }(node, op));
  if (!served) {
    std::cerr << served.error().message << "\n";
    return 1;
  }
  const auto addr = mesh::testing::loopback(node);
  const std::string locator =
      sdk::RendezvousLocator{addr.to_string(), node->static_public_key(), node->node_id()}.to_string();
  std::cout << "ready " << op->root_fingerprint() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "invite") {
      std::cout << "invite " << op->mint_invite(600, locator).encode() << std::endl;
    } else if (line == "devices") {
      auto devices = sdk::DeviceRegistry::load(s.registry_path);
      if (!devices) {
        std::cout << "error " << devices.error().message << std::endl;
        continue;
      }
      std::string ids;
      for (const auto& [id, d] : *devices) ids += (ids.empty() ? "" : ",") + id.to_hex();
      std::cout << "devices " << devices->size() << " " << ids << std::endl;
    } else {
      std::cout << "error unknown command" << std::endl;
    }
  }
  served->stop();
  rt.block_on(node->shutdown());
  return 0;
}
