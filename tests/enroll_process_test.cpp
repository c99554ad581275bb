// Enrollment across processes on loopback: this process is the operator,
// each device is its own process (tests/enroll_device.cpp). Devices enroll
// and both sides show one fingerprint; a used invite is refused with its
// reason; one invite raced by two processes gives one chain and one refusal.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>

#include "common/hex.h"
#include "mesh/test_support.h"
#include "sdk/enrollment_client.h"
#include "sdk/enrollment_service.h"
#include "support/temp_dir.h"

namespace orv::sdk {
namespace {

using namespace orv::mesh::testing;

// Plays the operator inside the test and starts each device through a shell, so the two sides
// share only the key, the invite text and the loopback connection. The node must be started and
// serving before a device runs. Each device's single output line is the result that gets checked,
// and the registry file at the end must agree with all the runs before it.
std::string run_device(const std::string& psk_hex, const std::string& invite) {
  // The single quotes keep the shell from interpreting characters in the invite; the hex key needs
  // none.
  std::string cmd = std::string(ORV_ENROLL_DEVICE) + " " + psk_hex + " '" + invite + "'";
  // Only standard output is captured. A device that stops with a usage or key error writes to
  // standard error, so the result is then an empty string.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(EnrollmentProcesses, CoreOperatorEnrollsDeviceProcesses) {
  TestRuntime rt;
  orv::testing::TempDir dir;
  SecretKey32 psk = random_psk();
  const std::string psk_hex = hex::encode(psk.span());
  auto node = build(rt, test_config(psk));
  node->start(rt.runtime());
  OperatorEnrollmentSettings s;
  s.registry_path = dir / "devices.json";
  s.revocations_path = dir / "delegation-revocations.json";
  auto op = std::make_shared<OperatorEnrollment>(identity::EntityKeypair::generate(), s);
  // The node and operator are parameters, not captures: a coroutine copies its parameters into its
  // own frame, while captures live only as long as the lambda object.
  auto served = rt.block_on([](std::shared_ptr<mesh::MeshNode> n, std::shared_ptr<OperatorEnrollment> o)
                                -> asio::awaitable<Result<EnrollmentServeHandle, rpc::ServeError>> {
    co_return EnrollmentService::serve(n, o, 3600);
  }(node, op));
  ASSERT_TRUE(served) << served.error().message;
  const auto addr = loopback(node);
  const std::string locator =
      RendezvousLocator{addr.to_string(), node->static_public_key(), node->node_id()}.to_string();

  const std::string first = op->mint_invite(600, locator).encode();
  const std::string ok = run_device(psk_hex, first);
  // The trailing space makes the whole fingerprint match, not just the start of a longer one.
  ASSERT_TRUE(ok.starts_with("ok " + op->root_fingerprint() + " ")) << ok;
  EXPECT_EQ(run_device(psk_hex, first),
            "error enrollment rejected (code 2): no outstanding invite matches this request");

  const std::string raced = op->mint_invite(600, locator).encode();
  // std::launch::async puts each run on its own thread. A deferred run would start only at get(),
  // one after the other, with no race.
  auto a = std::async(std::launch::async, run_device, psk_hex, raced);
  auto b = std::async(std::launch::async, run_device, psk_hex, raced);
  const std::string ra = a.get(), rb = b.get();
  const int oks = int(ra.starts_with("ok ")) + int(rb.starts_with("ok "));
  EXPECT_EQ(oks, 1) << ra << " / " << rb;
  // Which refusal the loser gets depends on timing, so both are accepted.
  const std::string& refused = ra.starts_with("ok ") ? rb : ra;
  EXPECT_TRUE(refused == "error enrollment rejected (code 2): no outstanding invite matches this request" ||
              refused == "error enrollment rejected (code 5): invite already used (single-use)")
      << refused;

  auto devices = DeviceRegistry::load(dir / "devices.json");
  ASSERT_TRUE(devices);
  // The first device and the winner of the race; the two refused runs must add no record.
  EXPECT_EQ(devices->size(), 2u);
  // The id is the text after the last space of "ok <fingerprint> <id>", which works because
  // run_device removed the newline.
  EXPECT_TRUE(devices->contains(*parse_device_id_hex(ok.substr(ok.rfind(' ') + 1))));
  served->stop();
  rt.block_on(node->shutdown());
}

}  // namespace
}  // namespace orv::sdk
