// An A2A provider on an org principal, in a process of its own: the other
// side of the Python suite's org-caller tests. It founds two orgs, adopts
// its own node into the first and serves its A2A catalog as org-protected
// on command, and writes the credential material the test's callers bind
// with. argv: the PSK in hex and a working directory, under which it writes
//   member/  member.membership  member.dispatcher     a member of org A
//   grantee/ grantee.membership grantee.dispatcher    a member of org B
//   grantee.grant.<i> grantee.secret.<i>  (i = 0..4)  org A's grants to org B,
//       one per A2A service in the order task, status, cancel, prepare,
//       describe, with their audience secrets
// On start it prints
//   "ready <node_id> <public key hex> <port> <member seed> <grantee seed>"
// then answers each command with one line:
//   accept <id> | connect <addr> <key hex> <id> | start   (as every peer)
//   prove <node id>          -> "proved" | "error <text>"
//   serve same_org|granted   -> "served" | "error <text>": the catalog holds a
//       free "echo" and a priced "paid", both revision "r1", admissions in
//       memory; granted also installs the five grants' provider audiences
//   announce                 -> "announced" | "error <text>"
//   runs                     -> "runs <n>": the tasks the executor began
//   quit
// The executor answers "ref:<prompt>"; a prompt "hold" runs until cancelled.
// The gate redeems every quote; "payer:<64 hex>" names that payer, any
// other quote the all-zero one.
#include <array>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "a2a/journal/journal_backend.h"
#include "a2a/service/service.h"
#include "common/async.h"
#include "common/hex.h"
#include "common/random.h"
#include "mesh/discovery/announce.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/org/org_routing_host.h"
#include "mesh/test_support.h"
#include "org/owner_state.h"
#include "org/test_support.h"
#include "support/node_commands.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::a2a {
namespace {

using namespace orv::mesh::testing;
using namespace std::chrono_literals;
using identity::EntityKeypair;
using org::testing::TestOrg;

const std::array<std::string_view, 5> kServices = {kTaskService, kStatusService, kCancelService, kPrepareService,
                                                   kDescribeService};

template <size_t N>
std::string text_of(const std::array<uint8_t, N>& b) {
  return {reinterpret_cast<const char*>(b.data()), N};
}

class Executor final : public TaskExecutor {
 public:
  std::atomic<int> runs{0};
  asio::awaitable<Result<std::string, std::string>> run(TaskBrief brief, CancellationToken) override {
    ++runs;
    if (brief.prompt == "hold") {
      co_await sleep_for(std::chrono::hours(1));
      co_return fail(std::string("woke without a cancel"));
    }
    co_return "ref:" + brief.prompt;
  }
};

class NamedPayerGate final : public TaskAdmissionGate {
 public:
  asio::awaitable<std::variant<GateRedeemed, GateFailure>> admit(std::string, std::string quote,
                                                                 std::vector<uint8_t>, std::string) override {
    GateRedeemed r;
    r.quote_id = quote;
    if (quote.starts_with("payer:")) (void)hex::decode_into(quote.substr(6), r.payer);
    co_return r;
  }
};

A2aOffer offer(std::string id, std::optional<std::string> pricing) {
  A2aOffer o;
  o.service_id = std::move(id);
  o.revision = "r1";
  o.pricing_terms = std::move(pricing);
  o.bounds = {200, 4, 4, 32, 16};
  o.reservation_ttl_secs = 600;
  o.reservation_retention_secs = 3600;
  o.retention_secs = 3600;
  return o;
}

int run(char** argv) {
  SecretKey32 psk;
  if (!hex::decode_into(argv[1], psk.span())) return 2;
  const std::filesystem::path dir = argv[2];
  TestOrg org_a, org_b;

  std::array<uint8_t, 32> member_seed{}, grantee_seed{};
  random::fill(member_seed);
  random::fill(grantee_seed);
  const auto member = EntityKeypair::from_seed(std::span<const uint8_t, 32>(member_seed)).entity_id();
  const auto grantee = EntityKeypair::from_seed(std::span<const uint8_t, 32>(grantee_seed)).entity_id();
  org::testing::provision_authority(dir / "member", org_a, member);
  org::testing::provision_authority(dir / "grantee", org_b, grantee);
  org::testing::write_file(dir / "member.membership", text_of(org_a.cert(member).encode()));
  org::testing::write_file(dir / "member.dispatcher", text_of(org_a.dispatcher(member).encode()));
  org::testing::write_file(dir / "grantee.membership", text_of(org_b.cert(grantee).encode()));
  org::testing::write_file(dir / "grantee.dispatcher", text_of(org_b.dispatcher(grantee).encode()));
  std::vector<org::OrgCapabilityGrant> grants;
  for (size_t i = 0; i < kServices.size(); ++i) {
    std::array<uint8_t, 32> key{};
    key.fill(static_cast<uint8_t>(0x30 + i));
    const org::DiscoveryBinding binding{org::testing::filled(static_cast<uint8_t>(0x40 + i)),
                                        org::audience_commitment(std::span<const uint8_t, 32>(key))};
    auto g = org_a.grant(org_b.id(), kServices[i], org::INVOKE | org::DISCOVER, std::nullopt, binding);
    g.grant_id.fill(static_cast<uint8_t>(0x60 + i));
    g = org_a.resign(g);
    const auto wire = g.encode();
    org::testing::write_file(dir / ("grantee.grant." + std::to_string(i)), text_of(wire));
    std::string secret(1, '\x01');
    secret.append(g.grant_id.begin(), g.grant_id.end());
    secret.append(binding.discovery_id.begin(), binding.discovery_id.end());
    secret.append(key.begin(), key.end());
    org::testing::write_file(dir / ("grantee.secret." + std::to_string(i)), secret);
    grants.push_back(g);
  }

  auto provider_key = EntityKeypair::generate();
  const auto self = provider_key.entity_id();
  org::testing::provision_authority(dir / "provider", org_a, self);
  TestRuntime rt;
  mesh::MeshConfig config = test_config(psk);
  config.heartbeat_interval = 500ms;  // roomy: a loaded machine must not fake a death
  config.identity_seeded = true;
  config.node_authority_dir = (dir / "provider").string();
  config.emit_owner_cert = true;
  auto node = build(rt, config, std::move(provider_key));
  auto executor = std::make_shared<Executor>();
  auto table = std::make_shared<A2aTaskTable>();
  A2aServeHandle handle;

  std::cout << orv::testing::ready_words(*node) << " " << hex::encode(member_seed) << " " << hex::encode(grantee_seed)
            << std::endl;
  orv::testing::serve_lines(*node, rt, [&](const std::string& cmd, std::istringstream& in) -> std::optional<std::string> {
    if (cmd == "prove") {
      uint64_t id = 0;
      in >> id;
      auto r = rt.block_on(node->proofs().identity_proof_exchange(id));
      return r ? std::string("proved") : "error " + r.error();
    }
    if (cmd == "serve") {
      std::string principal;
      in >> principal;
      A2aServiceConfig c;
      c.catalog.emplace("echo", CatalogEntry{false, offer("echo", std::nullopt)});
      c.catalog.emplace("paid", CatalogEntry{true, offer("paid", R"({"object":"orv.pricing.terms@1","amount":"1"})")});
      c.gate = std::make_shared<NamedPayerGate>();
      c.journal = std::make_shared<journal::MemoryJournalBackend>();
      c.principal = principal == "granted" ? A2aPrincipal::Granted : A2aPrincipal::SameOrg;
      if (c.principal == A2aPrincipal::Granted) {
        auto host = node->org().org_routing();
        if (!host) return std::string("error no org routing");
        for (size_t i = 0; i < grants.size(); ++i) {
          auto secret = org::AudienceSecret::read((dir / ("grantee.secret." + std::to_string(i))).string());
          if (!secret) return "error " + secret.error().message;
          auto installed = host->install_provider_grant_audience(grants[i], std::move(*secret), self);
          if (!installed) return "error " + installed.error().message;
        }
      }
      // Serving registers on the node's runtime.
      auto served = rt.block_on([&]() -> asio::awaitable<Result<A2aServeHandle, A2aConfigError>> {
        co_return A2aService::serve(node, table, executor, std::move(c), &rt.runtime());
      }());
      if (!served) return "error " + served.error().to_string();
      handle = std::move(*served);
      return std::string("served");
    }
    if (cmd == "announce") {
      mesh::AnnounceRequest request;
      request.force = true;
      auto r = rt.block_on(node->discovery().announcements().announce(request));
      return r ? std::string("announced") : "error " + r.error().to_string();
    }
    if (cmd == "runs") return "runs " + std::to_string(executor->runs.load());
    return std::nullopt;
  });
  handle.stop();
  rt.block_on(node->shutdown());
  return 0;
}

}  // namespace
}  // namespace orv::a2a

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <psk hex> <work dir>\n", argv[0]);
    return 2;
  }
  try {
    return orv::a2a::run(argv);
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
    return 1;
  }
}
