// A device as its own process: builds a node with a fresh identity, redeems
// the invite given on the command line, and prints one line:
//   "ok <root fingerprint> <device entity id hex>" or "error <message>".
// Usage: orv_enroll_device <psk hex> <invite text>
#include <cstdio>
#include <string>

#include "common/hex.h"
#include "identity/root_fingerprint.h"
#include "mesh/test_support.h"
#include "sdk/enrollment_client.h"

int main(int argc, char** argv) {
  using namespace orv;
  if (argc != 3) {
    std::fprintf(stderr, "usage: orv_enroll_device <psk hex> <invite>\n");
    return 2;
  }
  SecretKey32 psk;
  if (!hex::decode_into(argv[1], psk.span())) {
    std::fprintf(stderr, "bad psk\n");
    return 2;
  }
  mesh::testing::TestRuntime rt;
  auto node = mesh::testing::build(rt, mesh::testing::test_config(psk));
  node->start(rt.runtime());
  auto id = identity::EntityKeypair::generate();
  sdk::EnrollmentMesh mesh{node, id};
  auto chain = rt.block_on(sdk::EnrollmentClient::enroll(mesh, argv[2], "proc", {"core"}));
  if (chain) {
    std::printf("ok %s %s\n", identity::root_fingerprint(chain->root()).c_str(), id.entity_id().to_hex().c_str());
  } else {
    std::printf("error %s\n", chain.error().message.c_str());
  }
  std::fflush(stdout);
  rt.block_on(node->shutdown());
  return 0;
}
