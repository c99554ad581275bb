// A provider of org-protected services, in a process of its own: the other
// side of the Python suite's org client tests. It founds two orgs, adopts
// its own node into the first, serves one protected service of each call
// shape, and writes the credential material the test's callers bind with.
// argv: the PSK in hex and a working directory. Under the directory it
// writes, for a member of org A and a member of org B (each with an entity
// seed it prints):
//   member/ foreign/          the members' node authority directories
//   member.membership .dispatcher      org A's membership and dispatcher grant
//   member.grant              a grant org B issued to org A ("gsvc")
//   member.b_membership .b_dispatcher  org B's, for the member's entity
//   foreign.membership .dispatcher     org B's, for the foreign entity
//   foreign.a_membership .a_dispatcher org A's, for the foreign entity
//   other.dispatcher          org A's dispatcher grant for a third entity
//   other.grant               a grant org B issued to a third org
//   stray.secret              a well-formed audience secret of no grant
// On start it prints
//   "ready <node_id> <public key hex> <port> <entity hex> <member seed> <foreign seed>"
// then answers each command with one line:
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
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "common/async.h"
#include "common/clock.h"
#include "common/hex.h"
#include "common/random.h"
#include "mesh/announce.h"
#include "mesh/mesh_rpc.h"
#include "mesh/test_support.h"
#include "org/test_support.h"
#include "rpc/client_stream_server.h"
#include "rpc/streaming_server.h"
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

int run(char** argv) {
  SecretKey32 psk;
  if (!hex::decode_into(argv[1], psk.span())) return 2;
  const std::filesystem::path dir = argv[2];
  TestOrg org_a, org_b, org_c;

  std::array<uint8_t, 32> member_seed{}, foreign_seed{};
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

  auto provider_key = EntityKeypair::generate();
  const auto self = provider_key.entity_id();
  org::testing::provision_authority(dir / "provider", org_a, self);
  TestRuntime rt;
  MeshConfig config = test_config(psk);
  config.heartbeat_interval = 500ms;  // roomy: a loaded machine must not fake a death
  config.identity_seeded = true;
  config.node_authority_dir = (dir / "provider").string();
  config.emit_owner_cert = true;
  auto node = build(rt, config, std::move(provider_key));

  auto seen = std::make_shared<Seen>();
  const org::ServiceRegistration same{org::OrgAccess::SameOrg, std::nullopt, nullptr};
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
  // Serving registers on the node's runtime.
  auto serve_all = [&]() -> asio::awaitable<void> {
  keep(rpc.serve_org("echo", same, [seen](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
    seen->saw(ctx);
    co_return rpc::RpcResponse::make(0, "ok:" + text(ctx.body));
  }));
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
  keep(rpc.serve_org_duplex("both", same,
                            [seen](rpc::HandlerContext& ctx, rpc::RequestStream& items,
                                   rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
                              seen->saw(ctx);
                              while (auto item = co_await items.next()) {
                                while (!sink.send(*item)) {
                                  if (sink.is_closed()) co_return rpc::StreamDone{};
                                  co_await sleep_for(1ms);
                                }
                              }
                              co_return rpc::StreamDone{};
                            }));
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
  rt.block_on(serve_all());
  if (auto entry = node->services().get("refuse")) node->services().register_service("refuse", entry->handler_id, 1);
  if (!refused.empty()) throw std::runtime_error("serve: " + refused);

  std::cout << "ready " << node->node_id() << " " << hex::encode(node->static_public_key()) << " "
            << node->local_addr().port() << " " << self.to_hex() << " " << hex::encode(member_seed) << " "
            << hex::encode(foreign_seed) << std::endl;
  orv::testing::serve_lines(*node, rt, [&](const std::string& cmd, std::istringstream& in) -> std::optional<std::string> {
    if (cmd == "prove") {
      uint64_t id = 0;
      in >> id;
      auto r = rt.block_on(node->identity_proof_exchange(id));
      return r ? std::string("proved") : "error " + r.error();
    }
    if (cmd == "announce") {
      AnnounceRequest request;
      request.force = true;
      auto r = rt.block_on(node->announcements().announce(request));
      return r ? std::string("announced") : "error " + r.error().to_string();
    }
    if (cmd == "revoke") {
      std::string who;
      in >> who;
      std::array<uint8_t, 32> b{};
      if (!hex::decode_into(who, b)) return std::string("error bad entity");
      auto view = node->org_slots().revocation_view.load();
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <psk hex> <work dir>\n", argv[0]);
    return 2;
  }
  try {
    return orv::mesh::run(argv);
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
    return 1;
  }
}
