// A provider of org-protected services, in a process of its own: the other
// side of the Python suite's org client tests. It founds two orgs, adopts
// its own node into the first, serves protected services of each call
// shape, serves subnet-exported services, and writes the credential
// material the test's callers bind with.
// argv: the PSK in hex and a working directory. Under the directory it
// writes, for a member of org A and a member of org B (each with an entity
// seed it prints):
//   member/ foreign/          the members' node authority directories
//   member.membership .dispatcher      org A's membership and dispatcher grant
//   member.grant              a grant org B issued to org A ("gsvc")
//   member.b_membership .b_dispatcher  org B's, for the member's entity
//   foreign.membership .dispatcher     org B's, for the foreign entity
//   foreign.a_membership .a_dispatcher org A's, for the foreign entity
//   foreign.gsvc.grant .gsvc.secret    org A's grant to org B for "gsvc" and
//                                      "gboth" (grant ids 0x61, 0x62; they
//                                      discover and invoke), and the grant
//                                      audience secrets the provider installed
//   foreign.gboth.grant .gboth.secret
//   foreign.xgsvc.grant       org A's grant to org B to invoke "xgsvc"
//   other.dispatcher          org A's dispatcher grant for a third entity
//   other.grant               a grant org B issued to a third org
//   stray.secret              a well-formed audience secret of no grant
//   org_a.seed                org A's key seed, for a second provider
// With a third argument "second" it is a second provider of org A instead
// (read from org_a.seed), writing nothing and serving only "xsvc", "ysvc"
// and "pick".
// On start it prints
//   "ready <node_id> <public key hex> <port> <entity hex> <member seed> <foreign seed>"
// (the seeds are "-" for a second provider), then answers each command with
// one line:
//   accept <id> | connect <addr> <key hex> <id> | start   (as every peer)
//   prove <node id>       -> "proved" | "error <text>": both sides exchange
//                            identity proofs, so each pins the other's entity
//   announce              -> "announced" | "error <text>"
//   revoke <entity hex>   -> "revoked" | "error <text>": raises that org A
//                            member's floor above its generation
//   seen                  -> "seen <n> <entity hex of the last caller>"
//   quit
// Protected same-org services: "echo" (unary, "ok:" + request), "when" (unary,
// the milliseconds left until the call's deadline), "down" (the request
// three times), "up" (the uploaded items joined), "both" (each item echoed),
// and "refuse", listed as same-org but served in the open: "s<n>" gets
// status n, any other request status 9 with the request as its message.
// Granted services (org A's grants to org B): "gsvc" (unary, "g:" +
// request) and "gboth" (duplex, each item echoed). Subnet-exported services
// of the subnet 3.7 (the node holds gateway credentials for it): "xsvc"
// (same-org, "x:" + request) and "xgsvc" (granted, "xg:" + request); a
// second provider serves "xsvc" ("x2:" + request) and "ysvc" ("y:" +
// request), both same-org. Both kinds serve the same-org "pick", answering
// their entity in hex followed by the request.
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "common/async.h"
#include "common/clock.h"
#include "common/hex.h"
#include "common/random.h"
#include "mesh/discovery/announce.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/org/org_routing_host.h"
#include "mesh/test_support.h"
#include "org/owner_state.h"
#include "org/test_support.h"
#include "rpc/client_stream_server.h"
#include "rpc/streaming_server.h"
#include "subnet/provisioning.h"
#include "subnet/test_support.h"
#include "support/node_commands.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using identity::EntityKeypair;
using org::testing::TestOrg;

std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

template <size_t N>
void write_bytes(const std::filesystem::path& p, const std::array<uint8_t, N>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), N);
}

struct Seen {
  std::mutex mu;
  size_t n = 0;
  std::string last;
  void saw(const rpc::HandlerContext& ctx) {
    std::lock_guard lock(mu);
    ++n;
    last = ctx.org_caller ? hex::encode(ctx.org_caller->entity) : "none";
  }
};

// The subnet the exported services come from: authority 0x5A.., root key
// from a fixed seed (both providers sign with it), path 3.7, epoch 0.
constexpr uint8_t kSubnetRootSeed = 0xC1;
const subnet::Key32 kSubnetAuthority = subnet::testing::key_of(0x5A);
constexpr const char* kExportPath = "3.7";

subnet::testing::TestKey subnet_root() {
  subnet::testing::TestKey root;
  SecretKey32 seed;
  std::fill(seed.span().begin(), seed.span().end(), kSubnetRootSeed);
  root.kp = crypto::ed25519_from_seed(seed);
  return root;
}

// Declares the export's boundary and installs gateway credentials covering
// it for `self`; the error text, or empty.
std::string cover_export(MeshNode& node, const identity::EntityId& self) {
  const std::vector<std::vector<int64_t>> boundaries{{3, 7}};
  auto inventory = subnet::declare_boundaries(hex::encode(kSubnetAuthority), 0, boundaries);
  if (!inventory) return "boundaries: " + std::string(subnet::to_string(inventory.error()));
  if (auto ok = node.org().declare_boundaries(std::move(*inventory)); !ok) return "declare";
  subnet::SubnetGrant g;
  g.authority = kSubnetAuthority;
  g.scope = *subnet::SubnetId::parse(kExportPath);
  g.subject = self.bytes;
  g.rights = 4;
  g.serial = 1;
  g.not_before = org::testing::kNow - 100;
  g.not_after = org::testing::kNow + 10'000;
  const std::vector<std::vector<uint8_t>> sets{
      subnet::SubnetCredentialSet{std::nullopt, subnet::testing::signed_grant(g, subnet_root())}.encode()};
  if (auto ok = node.org().install_gateway_credentials(sets); !ok) return "gateway credentials";
  return {};
}

// A grant of `org_a` to `org_b` for `service` with its audience secret: the
// grant's wire form and the secret file's 97 bytes.
std::pair<org::OrgCapabilityGrant, std::string> discoverable_grant(const TestOrg& org_a, const TestOrg& org_b,
                                                                   std::string_view service, uint8_t id) {
  std::array<uint8_t, 32> key{};
  key.fill(static_cast<uint8_t>(id + 0x10));
  const org::DiscoveryBinding binding{org::testing::filled(static_cast<uint8_t>(id + 0x20)),
                                      org::audience_commitment(std::span<const uint8_t, 32>(key))};
  auto g = org_a.grant(org_b.id(), service, org::INVOKE | org::DISCOVER, std::nullopt, binding);
  g.grant_id.fill(id);
  g = org_a.resign(g);
  std::string secret(1, '\x01');
  secret.append(g.grant_id.begin(), g.grant_id.end());
  secret.append(binding.discovery_id.begin(), binding.discovery_id.end());
  secret.append(key.begin(), key.end());
  return {g, secret};
}

std::string text_of(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

int run(char** argv, bool second) {
  SecretKey32 psk;
  if (!hex::decode_into(argv[1], psk.span())) return 2;
  const std::filesystem::path dir = argv[2];
  std::optional<TestOrg> org_a_slot;
  if (second) {
    std::ifstream f(dir / "org_a.seed", std::ios::binary);
    std::array<uint8_t, 32> seed{};
    if (!f.read(reinterpret_cast<char*>(seed.data()), 32)) throw std::runtime_error("no org_a.seed");
    org_a_slot.emplace(TestOrg{std::make_shared<const EntityKeypair>(
        EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed)))});
  } else {
    org_a_slot.emplace();
  }
  const TestOrg& org_a = *org_a_slot;
  TestOrg org_b, org_c;

  std::array<uint8_t, 32> member_seed{}, foreign_seed{};
  std::vector<std::pair<org::OrgCapabilityGrant, std::string>> provider_grants;
  if (!second) {
    random::fill(member_seed);
    random::fill(foreign_seed);
    const auto member = EntityKeypair::from_seed(std::span<const uint8_t, 32>(member_seed)).entity_id();
    const auto foreign = EntityKeypair::from_seed(std::span<const uint8_t, 32>(foreign_seed)).entity_id();
    const auto third = EntityKeypair::generate().entity_id();
    org::testing::provision_authority(dir / "member", org_a, member);
    org::testing::provision_authority(dir / "foreign", org_b, foreign);
    write_bytes(dir / "member.membership", org_a.cert(member).encode());
    write_bytes(dir / "member.dispatcher", org_a.dispatcher(member).encode());
    write_bytes(dir / "member.grant", org_b.grant(org_a.id(), "gsvc").encode());
    write_bytes(dir / "member.b_membership", org_b.cert(member).encode());
    write_bytes(dir / "member.b_dispatcher", org_b.dispatcher(member).encode());
    write_bytes(dir / "foreign.membership", org_b.cert(foreign).encode());
    write_bytes(dir / "foreign.dispatcher", org_b.dispatcher(foreign).encode());
    write_bytes(dir / "foreign.a_membership", org_a.cert(foreign).encode());
    write_bytes(dir / "foreign.a_dispatcher", org_a.dispatcher(foreign).encode());
    write_bytes(dir / "other.dispatcher", org_a.dispatcher(third).encode());
    write_bytes(dir / "other.grant", org_b.grant(org_c.id(), "gsvc").encode());
    std::string secret(97, '\x5A');
    secret[0] = 1;
    org::testing::write_file(dir / "stray.secret", secret);
    for (auto [service, id] : {std::pair<std::string, uint8_t>{"gsvc", 0x61}, {"gboth", 0x62}}) {
      auto [g, audience] = discoverable_grant(org_a, org_b, service, id);
      write_bytes(dir / ("foreign." + service + ".grant"), g.encode());
      org::testing::write_file(dir / ("foreign." + service + ".secret"), audience);
      provider_grants.emplace_back(std::move(g), std::move(audience));
    }
    auto xg = org_a.grant(org_b.id(), "xgsvc", org::INVOKE);
    xg.grant_id.fill(0x63);
    write_bytes(dir / "foreign.xgsvc.grant", org_a.resign(xg).encode());
    org::testing::write_file(dir / "org_a.seed", text_of(org_a.key->secret_bytes().span()));
  }

  auto provider_key = EntityKeypair::generate();
  const auto self = provider_key.entity_id();
  const std::string name = second ? "second" : "provider";
  org::testing::provision_authority(dir / name, org_a, self);
  TestRuntime rt;
  MeshConfig config = test_config(psk);
  config.heartbeat_interval = 500ms;  // roomy: a loaded machine must not fake a death
  config.identity_seeded = true;
  config.node_authority_dir = (dir / name).string();
  config.emit_owner_cert = true;
  const auto root = subnet_root();
  config.subnet_authorities = {subnet::testing::authority_of(kSubnetAuthority, {&root})};
  config.subnet_exports = {
      SubnetExport{"exp", kSubnetAuthority, *subnet::SubnetId::parse(kExportPath), 0, SubnetExportAccess::SameOrg},
      SubnetExport{"gexp", kSubnetAuthority, *subnet::SubnetId::parse(kExportPath), 0, SubnetExportAccess::Granted}};
  auto node = build(rt, config, std::move(provider_key));
  if (auto covered = cover_export(*node, self); !covered.empty()) throw std::runtime_error("export: " + covered);
  if (!provider_grants.empty()) {
    auto host = node->org().org_routing();
    if (!host) throw std::runtime_error("no org routing");
    for (auto& [g, audience] : provider_grants) {
      const auto path = dir / ("provider." + hex::encode(std::span<const uint8_t>(g.grant_id.data(), 1)) + ".secret");
      org::testing::write_file(path, audience);
      auto read = org::AudienceSecret::read(path.string());
      if (!read) throw std::runtime_error(read.error().message);
      auto installed = host->install_provider_grant_audience(g, std::move(*read), self);
      if (!installed) throw std::runtime_error(installed.error().message);
    }
  }

  auto seen = std::make_shared<Seen>();
  const org::ServiceRegistration same{org::OrgAccess::SameOrg, std::nullopt, nullptr};
  const org::ServiceRegistration granted{org::OrgAccess::Granted, std::nullopt, nullptr};
  const MeshRpc rpc(node);
  std::vector<ServeHandle> handles;
  std::string refused;
  auto keep = [&](auto r) {
    if (!r) {
      refused = r.error().message;
      return;
    }
    handles.push_back(std::move(*r));
  };
  auto answer = [seen](std::string prefix) {
    return [seen, prefix](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
      seen->saw(ctx);
      co_return rpc::RpcResponse::make(0, prefix + text(ctx.body));
    };
  };
  auto echo_items = [seen](rpc::HandlerContext& ctx, rpc::RequestStream& items,
                           rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
    seen->saw(ctx);
    while (auto item = co_await items.next()) {
      while (!sink.send(*item)) {
        if (sink.is_closed()) co_return rpc::StreamDone{};
        co_await sleep_for(1ms);
      }
    }
    co_return rpc::StreamDone{};
  };
  // Serving registers on the node's runtime.
  auto serve_second = [&]() -> asio::awaitable<void> {
    keep(rpc.serve_subnet_exported("xsvc", "exp", answer("x2:")));
    keep(rpc.serve_subnet_exported("ysvc", "exp", answer("y:")));
    keep(rpc.serve_org("pick", same, answer(self.to_hex())));
    co_return;
  };
  auto serve_all = [&]() -> asio::awaitable<void> {
  keep(rpc.serve_org("echo", same, answer("ok:")));
  keep(rpc.serve_org("when", same, [seen](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
    seen->saw(ctx);
    const int64_t left_ns = static_cast<int64_t>(ctx.deadline_ns) - static_cast<int64_t>(unix_now_ns());
    co_return rpc::RpcResponse::make(0, std::to_string(ctx.deadline_ns == 0 ? -1 : left_ns / 1'000'000));
  }));
  keep(rpc.serve_org_streaming(
      "down", same, [seen](rpc::HandlerContext& ctx, rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
        seen->saw(ctx);
        for (int i = 0; i < 3; ++i) {
          while (!sink.send(ctx.body)) {
            if (sink.is_closed()) co_return rpc::StreamDone{};
            co_await sleep_for(1ms);
          }
        }
        co_return rpc::StreamDone{};
      }));
  keep(rpc.serve_org_client_stream(
      "up", same, [seen](rpc::HandlerContext& ctx, rpc::RequestStream& items) -> asio::awaitable<rpc::HandlerOutcome> {
        seen->saw(ctx);
        std::string all;
        while (auto item = co_await items.next()) all.append(item->begin(), item->end());
        co_return rpc::RpcResponse::make(0, all);
      }));
  keep(rpc.serve_org_duplex("both", same, echo_items));
  keep(rpc.serve_org("pick", same, answer(self.to_hex())));
  keep(rpc.serve_org("gsvc", granted, answer("g:")));
  keep(rpc.serve_org_duplex("gboth", granted, echo_items));
  keep(rpc.serve_subnet_exported("xsvc", "exp", answer("x:")));
  keep(rpc.serve_subnet_exported("xgsvc", "gexp", answer("xg:")));
    // A stand-in for a provider's refusals: served in the open but listed
    // as same-org, it answers "s<n>" with status n, anything else with
    // status 9 carrying the request as the refusal's message.
    keep(rpc.serve("refuse", [](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
      const std::string body = text(ctx.body);
      if (body.size() > 1 && body[0] == 's') {
        co_return rpc::RpcResponse::make(static_cast<uint16_t>(std::stoi(body.substr(1))), "refused");
      }
      co_return rpc::RpcResponse::make(9, body);
    }));
    co_return;
  };
  rt.block_on(second ? serve_second() : serve_all());
  if (!second) {
    if (auto entry = node->rpc().services().get("refuse")) node->rpc().services().register_service("refuse", entry->handler_id, 1);
  }
  if (!refused.empty()) throw std::runtime_error("serve: " + refused);

  std::cout << orv::testing::ready_words(*node) << " " << self.to_hex() << " "
            << (second ? std::string("-") : hex::encode(member_seed)) << " "
            << (second ? std::string("-") : hex::encode(foreign_seed)) << std::endl;
  orv::testing::serve_lines(*node, rt, [&](const std::string& cmd, std::istringstream& in) -> std::optional<std::string> {
    if (cmd == "prove") {
      uint64_t id = 0;
      in >> id;
      auto r = rt.block_on(node->proofs().identity_proof_exchange(id));
      return r ? std::string("proved") : "error " + r.error();
    }
    if (cmd == "announce") {
      AnnounceRequest request;
      request.force = true;
      auto r = rt.block_on(node->discovery().announcements().announce(request));
      return r ? std::string("announced") : "error " + r.error().to_string();
    }
    if (cmd == "revoke") {
      std::string who;
      in >> who;
      std::array<uint8_t, 32> b{};
      if (!hex::decode_into(who, b)) return std::string("error bad entity");
      auto view = node->org().org_slots().revocation_view.load();
      if (!view || !view->core) return std::string("error no revocation store");
      const org::FloorRaise raise{org_a.id(), identity::EntityId(b), 2};
      auto r = view->core->raise_floors(std::span<const org::FloorRaise>(&raise, 1));
      return r ? std::string("revoked") : "error " + r.error().message;
    }
    if (cmd == "seen") {
      std::lock_guard lock(seen->mu);
      return "seen " + std::to_string(seen->n) + " " + (seen->last.empty() ? "none" : seen->last);
    }
    return std::nullopt;
  });
  for (auto& h : handles) h.close();
  rt.block_on(node->shutdown());
  return 0;
}

}  // namespace
}  // namespace orv::mesh

int main(int argc, char** argv) {
  const bool second = argc == 4 && std::string(argv[3]) == "second";
  if (argc != 3 && !second) {
    std::fprintf(stderr, "usage: %s <psk hex> <work dir> [second]\n", argv[0]);
    return 2;
  }
  try {
    return orv::mesh::run(argv, second);
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
    return 1;
  }
}
