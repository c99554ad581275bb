// The org side of the Python suite's org-protected serving tests, in a
// process of its own. Three forms:
//
//   orv_org_call_peer provision <dir> <org seed hex> <identity seed hex> [skew]
//       writes a complete authority directory for the entity of that
//       identity seed, owned by the org of that org seed (both 32-byte seeds
//       of Ed25519 keys), with that verification skew in seconds (none by
//       default), and prints "provisioned <entity hex> <org hex>".
//   orv_org_call_peer credentials <prefix> <org seed hex> <identity seed hex>
//       writes that org's membership certificate and dispatcher grant for
//       the entity of that identity seed, in wire form, to
//       <prefix>.membership and <prefix>.dispatcher, and prints
//       "credentials <entity hex>".
//   orv_org_call_peer grant key=value ...
//       signs a capability grant and prints "grant <wire hex>". Keys:
//       issuer=<org seed> grantee=<org seed> service=<name> (required);
//       id=<byte> (the grant id, filled with it; 0x5a); rights=<n>
//       (INVOKE|DISCOVER by default); target=org|node:<entity hex>|other
//       (every node of the issuer by default; other: every node of the
//       grantee); until=<seconds from now> (10000; may be negative);
//       binding=0 (no discovery binding); secret=<path> writes the grant's
//       97-byte audience secret file there, mode 0600; key=<byte> fills the
//       sealing key (0x33); wrongkey=<byte> writes the secret with that key
//       instead, so that it no longer matches the grant; count=<n> signs n
//       grants whose ids end in their index (big-endian, two bytes), their
//       secrets in <path>.<index>, one "grant" line each.
//   orv_org_call_peer subnet root=<seed hex> authority=<hex> subject=<hex>
//       path=<levels, dot-separated> rights=<n> epoch=<n> [until=<seconds
//       from now>]
//       signs one gateway credential set of that subnet authority's root
//       (the Ed25519 key of the seed) for the subject entity, and prints
//       "root <root public key hex>" and "set <credential set hex>".
//   orv_org_call_peer <psk hex> <org seed hex> <identity seed hex> <dir>
//       a mesh node of that identity, adopted by that org (its authority
//       provisioned into <dir>), driven one line at a time over standard
//       input. On start it prints "ready <node_id> <public key hex> <port>
//       <entity hex>", then answers each command with one line:
//   accept / connect / start            as every mesh child program
//   bind <provider entity hex> <provider org hex> [grant hex ...]
//       -> "bound" | "error <text>": binds this node's org client with the
//       membership of its org and the grants given; discovery lists the
//       provider as of its own org when no grant is given, else under each
//       grant.
//   call <service> <body>               -> the unary call's answer
//   stream <service> <body>             -> a server-streaming call's items
//   upload <service> <item,item,...>    -> a client-streaming call's answer
//   duplex <service> <item,item,...>    -> a duplex call's echoed items, one
//       item sent after each echo
//   hold <service> <n>                  -> "held <k> <first refusal or none>":
//       opens up to n server-streaming calls, one after the other, each
//       kept open once its first item came; stops at the first refusal
//   drop                                -> "dropped": closes the held calls
//   spawn <service> <n>                 -> "spawned <n>": starts n unary calls
//       (body "s") at once, without waiting for them
//   abandon                             -> "abandoning": gives up the
//       spawned calls still waiting, each of which tells its provider with
//       a CANCEL and answers "abandoned"
//   gather                              -> "gathered <answer>|...": waits for
//       the spawned calls; their answers in the order they were started
//   plain <target node id> <service> <body>
//       -> a unary call with no admission proof at all
//   Answers: "ok <text>" (items joined with '|'), or "error <org error
//   text>" for a refusal; any other failed call is "error org:rpc: status
//   <code> <detail>". A body or item written "-" is empty.
//   Raw frames, for the refusal table (admission proofs made here, replies
//   recorded as they arrive):
//   target <node id> <provider entity hex> <provider org hex> -> "ok"
//   creds [gen=<n>] [until=<Unix seconds>]  -> "ok": the membership the
//       proofs carry (generation 1, the usual lifetime by default)
//   open <service>                      -> "opened": records every reply on
//       the service's reply channel, subscribed at the target
//   send <service> request|chunk|end <call id> [key=value ...] -> "sent" |
//       "error <text>". Requests: shape=<0..3> (flags and proof shape;
//       0), flags=<n> (other flags), deadline=<Unix ns>, noproof,
//       origin=<n> (another origin in the frame), window=<n> (response
//       credit asked for), body=<text> or size=<n>. Chunks: body= or size=.
//   again <call id>                     -> "sent": the call's last request
//       frame once more, unchanged
//   flood <service> <first call id> <n> -> "sent": n unary requests without
//       a proof, call ids counting up
//   replies <call id> <n>               -> "replies <status>/<body hex> ...":
//       the call's first n replies, waited for (30 s)
//   order                               -> "order <call id>,...": the call ids
//       of every reply recorded, in the order they arrived
//   quit                                -> shuts the node down and exits 0
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/hex.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/test_support.h"
#include "org/admission_header.h"
#include "rpc/frame.h"
#include "rpc/response.h"
#include "rpc/service_name.h"
#include "org/test_support.h"
#include "sdk/org_calls.h"
#include "sdk/org_client.h"
#include "subnet/test_support.h"
#include "support/node_commands.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::sdk {
namespace {

using namespace orv::mesh::testing;
using identity::EntityKeypair;
using org::testing::TestOrg;

std::optional<std::array<uint8_t, 32>> seed_of(const std::string& text) {
  std::array<uint8_t, 32> b{};
  if (!hex::decode_into(text, b)) return std::nullopt;
  return b;
}

TestOrg org_from(const std::array<uint8_t, 32>& seed) {
  TestOrg org;
  org.key = std::make_shared<const EntityKeypair>(EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed)));
  return org;
}

std::vector<uint8_t> body_of(const std::string& word) {
  if (word == "-") return {};
  return {word.begin(), word.end()};
}
std::string text_of(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

std::vector<std::vector<uint8_t>> items_of(const std::string& list) {
  std::vector<std::vector<uint8_t>> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(body_of(item));
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) s += (i ? "|" : "") + items[i];
  return s;
}

std::string rpc_failure(const rpc::RpcError& e) {
  const auto org = org_error_from_rpc(e);
  if (org.family != OrgErrorFamily::Rpc) return "error " + org.face_text();
  return "error org:rpc: status " + std::to_string(e.status) + " " + (e.detail.empty() ? e.message : e.detail);
}
std::string org_failure(const OrgError& e) {
  if (e.family == OrgErrorFamily::Rpc && e.rpc) return rpc_failure(*e.rpc);
  return "error " + e.face_text();
}

// One unary call as "call" answers it, for a call started without waiting.
asio::awaitable<std::string> answer_of_call(std::shared_ptr<OrgClient> client, const mesh::MeshRpc* rpc,
                                            std::string service) {
  std::vector<uint8_t> body = body_of("s");
  auto r = co_await org_call(*client, *rpc, std::move(service), std::move(body));
  if (!r) co_return org_failure(r.error());
  co_return "ok " + text_of(*r);
}

// A spawned call that "abandon" may give up.
asio::awaitable<std::string> abandonable(CancellationToken token, asio::awaitable<std::string> call) {
  auto raced = with_cancel(std::move(token), std::move(call));
  auto r = co_await std::move(raced);
  if (!r) co_return "abandoned";
  co_return std::move(*r);
}

int provision(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  auto org_seed = seed_of(argv[3]);
  auto id_seed = seed_of(argv[4]);
  if (!org_seed || !id_seed) return 2;
  const auto org = org_from(*org_seed);
  const auto entity = EntityKeypair::from_seed(std::span<const uint8_t, 32>(*id_seed)).entity_id();
  org::testing::provision_authority(argv[2], org, entity);
  if (argc == 6) {
    const std::filesystem::path dir(argv[2]);
    org::testing::write_file(dir / "owner-membership.json",
                             org::testing::membership_json(org.id(), org.cert(entity), std::stoull(argv[5])));
  }
  std::cout << "provisioned " << entity.to_hex() << " " << org.id().to_hex() << std::endl;
  return 0;
}

int credentials(int argc, char** argv) {
  if (argc != 5) return 2;
  auto org_seed = seed_of(argv[3]);
  auto id_seed = seed_of(argv[4]);
  if (!org_seed || !id_seed) return 2;
  const auto org = org_from(*org_seed);
  const auto entity = EntityKeypair::from_seed(std::span<const uint8_t, 32>(*id_seed)).entity_id();
  auto as_text = [](const auto& b) { return std::string(b.begin(), b.end()); };
  const std::string prefix = argv[2];
  org::testing::write_file(prefix + ".membership", as_text(org.cert(entity).encode()));
  org::testing::write_file(prefix + ".dispatcher", as_text(org.dispatcher(entity).encode()));
  std::cout << "credentials " << entity.to_hex() << std::endl;
  return 0;
}

int grant(int argc, char** argv) {
  std::map<std::string, std::string> kv;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    const auto eq = a.find('=');
    if (eq == std::string::npos) return 2;
    kv[a.substr(0, eq)] = a.substr(eq + 1);
  }
  auto issuer_seed = seed_of(kv["issuer"]);
  auto grantee_seed = seed_of(kv["grantee"]);
  if (!issuer_seed || !grantee_seed || kv["service"].empty()) return 2;
  const auto issuer = org_from(*issuer_seed);
  const auto grantee = org_from(*grantee_seed);
  auto byte = [&](const std::string& key, unsigned fallback) {
    return kv.contains(key) ? uint8_t(std::stoul(kv[key], nullptr, 0)) : uint8_t(fallback);
  };
  const uint8_t key_fill = byte("key", 0x33);
  org::DiscoveryBinding binding{org::testing::filled(0x44), {}};
  {
    std::array<uint8_t, 32> key{};
    key.fill(key_fill);
    binding.commitment = org::audience_commitment(std::span<const uint8_t, 32>(key));
  }
  std::optional<org::DiscoveryBinding> bound;
  if (kv["binding"] != "0") bound = binding;
  std::optional<org::GrantTarget> target;
  const std::string t = kv["target"];
  if (t == "other") target = org::GrantTarget{org::GrantTarget::Kind::AnyNodeOwnedBy, grantee.id().bytes};
  if (t.rfind("node:", 0) == 0) {
    auto e = seed_of(t.substr(5));
    if (!e) return 2;
    target = org::GrantTarget{org::GrantTarget::Kind::Node, *e};
  }
  const uint32_t rights =
      kv.contains("rights") ? uint32_t(std::stoul(kv["rights"], nullptr, 0)) : (org::INVOKE | org::DISCOVER);
  const int64_t until = kv.contains("until") ? std::stoll(kv["until"]) : 10'000;
  const uint64_t now = org::testing::kNow;
  const int count = kv.contains("count") ? std::stoi(kv["count"]) : 1;
  for (int i = 0; i < count; ++i) {
    auto g = issuer.grant(grantee.id(), kv["service"], rights, target, bound, now - 100'000,
                          uint64_t(int64_t(now) + until));
    g.grant_id.fill(byte("id", 0x5a));
    if (kv.contains("count")) {
      g.grant_id[30] = uint8_t(i >> 8);
      g.grant_id[31] = uint8_t(i);
    }
    g = issuer.resign(g);
    if (kv.contains("secret")) {
      std::string s(1, '\x01');
      s.append(g.grant_id.begin(), g.grant_id.end());
      s.append(binding.discovery_id.begin(), binding.discovery_id.end());
      s.append(32, static_cast<char>(byte("wrongkey", key_fill)));
      org::testing::write_file(kv["secret"] + (kv.contains("count") ? "." + std::to_string(i) : ""), s);
    }
    std::cout << "grant " << hex::encode(g.encode()) << "\n";
  }
  std::cout << std::flush;
  return 0;
}

int subnet_set(int argc, char** argv) {
  std::map<std::string, std::string> kv;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    const auto eq = a.find('=');
    if (eq == std::string::npos) return 2;
    kv[a.substr(0, eq)] = a.substr(eq + 1);
  }
  auto root_seed = seed_of(kv["root"]);
  auto authority = seed_of(kv["authority"]);
  auto subject = seed_of(kv["subject"]);
  auto scope = subnet::SubnetId::parse(kv["path"]);
  if (!root_seed || !authority || !subject || !scope) return 2;
  subnet::testing::TestKey root;
  root.kp = crypto::ed25519_from_seed(SecretKey32(std::span<const uint8_t, 32>(*root_seed)));
  subnet::SubnetGrant g;
  g.authority = *authority;
  g.scope = *scope;
  g.topology_epoch = uint32_t(std::stoul(kv["epoch"]));
  g.subject = *subject;
  g.rights = uint8_t(std::stoul(kv["rights"]));
  g.serial = 1;
  const uint64_t now = org::testing::kNow;
  g.not_before = now - 100;
  g.not_after = now + (kv.contains("until") ? std::stoull(kv["until"]) : 10'000);
  const auto set = subnet::SubnetCredentialSet{std::nullopt, subnet::testing::signed_grant(g, root)}.encode();
  std::cout << "root " << hex::encode(root.pub()) << "\nset " << hex::encode(set) << std::endl;
  return 0;
}

// Discovery that lists the one provider the test names; the provider is
// direct when this node holds a session to its node.
class ListsProvider : public OrgPlanningNode {
 public:
  ListsProvider(std::shared_ptr<mesh::MeshNode> node, org::OrgId own_org, ListedProvider provider,
                std::vector<org::Digest32> grants)
      : node_(std::move(node)), own_org_(own_org), provider_(provider), grants_(std::move(grants)) {}
  Result<OrgDiscoveryView, DiscoveryFailure> discover(const org::Digest32&, const std::vector<org::Digest32>&) override {
    OrgDiscoveryView v;
    v.authority_owner_org = own_org_;
    v.now_secs = unix_now_ns() / 1'000'000'000ULL;
    if (grants_.empty()) v.same_org.push_back(provider_);
    for (const auto& g : grants_) v.by_grant.push_back({g, {provider_}});
    return v;
  }
  bool has_direct_session(const org::EntityId& entity) override {
    return node_->sessions().session_of(identity::derive_node_id(entity)) != nullptr;
  }

 private:
  std::shared_ptr<mesh::MeshNode> node_;
  org::OrgId own_org_;
  ListedProvider provider_;
  std::vector<org::Digest32> grants_;
};

// Frames built and sent by hand, and every reply of the services opened
// for them, in arrival order.
class RawCalls {
 public:
  RawCalls(std::shared_ptr<mesh::MeshNode> node, const TestOrg& org) : node_(std::move(node)), org_(org) {}

  struct Reply {
    uint64_t call_id = 0;
    uint16_t status = 0;
    std::vector<uint8_t> body;
  };

  std::string target(std::istream& in) {
    std::string entity_hex, org_hex;
    in >> target_ >> entity_hex >> org_hex;
    auto e = seed_of(entity_hex);
    auto o = seed_of(org_hex);
    if (!e || !o) return "error bad target";
    provider_ = identity::EntityId(*e);
    provider_org_ = org::OrgId(*o);
    return "ok";
  }

  std::string creds(std::istream& in) {
    std::string word;
    while (in >> word) {
      const auto eq = word.find('=');
      if (eq == std::string::npos) return "error bad option " + word;
      const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      if (key == "gen") generation_ = uint32_t(std::stoul(value));
      else if (key == "until") until_ = std::stoull(value);
      else return "error bad option " + word;
    }
    return "ok";
  }

  std::string open(TestRuntime& rt, const std::string& service) {
    auto host = node_->rpc().rpc_host();
    auto channels = host->channel_cache().get(service);
    if (!channels) return "error " + channels.error();
    auto handler = std::make_shared<const mesh::ChannelHandler>([this](const mesh::ChannelDelivery& d) {
      for (const auto& e : d.events) record(e.span());
    });
    if (!node_->channels().service_registrations().add((*channels)->reply.hash(), std::move(handler)).added) return "error twice";
    auto subscribed = rt.block_on(host->subscriptions().subscribe(target_, service, (*channels)->reply));
    if (!subscribed) return "error subscribe failed";
    return "opened";
  }

  std::string send(TestRuntime& rt, const std::string& service, const std::string& what, uint64_t call_id,
                   std::istream& in) {
    std::map<std::string, std::string> kv;
    std::string word;
    while (in >> word) {
      const auto eq = word.find('=');
      kv[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
    }
    std::vector<uint8_t> body;
    if (kv.contains("size")) body.assign(std::stoull(kv["size"]), 'b');
    if (kv.contains("body")) body = body_of(kv["body"]);
    std::vector<uint8_t> frame;
    const uint64_t origin = kv.contains("origin") ? std::stoull(kv["origin"]) : node_->rpc().rpc_host()->local_origin();
    const uint64_t channel = wire::channel_hash(rpc::request_channel_name(service));
    if (what == "request") {
      const uint8_t shape = kv.contains("shape") ? uint8_t(std::stoul(kv["shape"])) : 0;
      rpc::RpcRequestEnvelope env;
      env.service = service;
      env.flags = kv.contains("flags") ? uint16_t(std::stoul(kv["flags"])) : flags_of(shape);
      if (kv.contains("deadline")) env.deadline_ns = std::stoull(kv["deadline"]);
      if (kv.contains("window")) {
        const std::string& w = kv["window"];
        env.headers.push_back({std::string(rpc::kStreamWindowHeader), {w.begin(), w.end()}});
      }
      env.body = std::move(body);
      if (!kv.contains("noproof")) {
        org::AttachNode attach;
        attach.handshake_hash = [node = node_, target = target_](uint64_t) -> std::optional<org::Digest32> {
          auto peer = node->sessions().peer(target);
          if (!peer || !peer->session) return std::nullopt;
          return peer->incarnation;
        };
        auto ok = org::OrgAdmissionHeader::attach(attach, 0, call_id, credentials(service), env, shape);
        if (!ok) return "error " + ok.error();
      }
      rpc::encode_frame_prefix(frame, rpc::FrameKind::Request, origin, call_id, channel);
      env.encode(frame);
      std::lock_guard lock(mu_);
      last_[call_id] = frame;
    } else {
      rpc::encode_frame_prefix(frame, rpc::FrameKind::RequestChunk, origin, call_id, channel);
      rpc::append_le(frame, call_id);
      rpc::append_le(frame, uint16_t(what == "end" ? rpc::FLAG_RPC_END_OF_REQUEST : 0));
      frame.push_back(0);
      rpc::append_le(frame, uint32_t(body.size()));
      frame.insert(frame.end(), body.begin(), body.end());
    }
    return send_frame(rt, frame);
  }

  std::string again(TestRuntime& rt, uint64_t call_id) {
    std::vector<uint8_t> frame;
    {
      std::lock_guard lock(mu_);
      auto it = last_.find(call_id);
      if (it == last_.end()) return "error no such call";
      frame = it->second;
    }
    return send_frame(rt, frame);
  }

  std::string flood(TestRuntime& rt, const std::string& service, uint64_t first, uint64_t n) {
    for (uint64_t id = first; id < first + n; ++id) {
      std::istringstream none("noproof");
      if (auto sent = send(rt, service, "request", id, none); sent != "sent") return sent;
    }
    return "sent";
  }

  std::string replies(uint64_t call_id, size_t n) {
    std::unique_lock lock(mu_);
    std::vector<const Reply*> got;
    const bool all = cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      got.clear();
      for (const Reply& r : replies_) {
        if (r.call_id == call_id) got.push_back(&r);
      }
      return got.size() >= n;
    });
    std::string out = all ? "replies" : "missing";
    for (size_t i = 0; i < got.size() && i < n; ++i) {
      out += " " + std::to_string(got[i]->status) + "/" + (got[i]->body.empty() ? "-" : hex::encode(got[i]->body));
    }
    return out;
  }

  std::string order() {
    std::lock_guard lock(mu_);
    std::string out = "order ";
    for (size_t i = 0; i < replies_.size(); ++i) out += (i ? "," : "") + std::to_string(replies_[i].call_id);
    return out;
  }

 private:
  static uint16_t flags_of(uint8_t shape) {
    switch (shape) {
      case rpc::kShapeServerStreaming: return rpc::FLAG_RPC_STREAMING_RESPONSE;
      case rpc::kShapeClientStreaming: return rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST;
      case rpc::kShapeDuplex: return rpc::FLAG_RPC_STREAMING_RESPONSE | rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST;
      default: return 0;
    }
  }

  org::OrgCallCredentials credentials(const std::string& service) const {
    org::OrgCallCredentials c;
    const auto id = node_->identity().entity_id();
    c.membership = until_ ? org_.cert(id, generation_, org::testing::kNow - 100, *until_) : org_.cert(id, generation_);
    c.dispatcher = org_.dispatcher(id);
    c.provider_org = provider_org_;
    c.provider = provider_;
    c.capability = org::capability_id(service);
    c.ttl_secs = 30;
    c.keypair = std::shared_ptr<const EntityKeypair>(node_, &node_->identity());
    return c;
  }

  std::string send_frame(TestRuntime& rt, const std::vector<uint8_t>& frame) {
    auto sent = rt.block_on(node_->rpc().rpc_host()->send_event(target_, std::nullopt, frame));
    if (!sent) return "error " + sent.error().message;
    if (*sent != rpc::SendOutcome::Sent) return "error no session";
    return "sent";
  }

  void record(std::span<const uint8_t> event) {
    auto header = rpc::RpcFrameHeader::peek(event);
    // Upload grants share the channel; only responses are replies.
    if (!header || !header->is(rpc::FrameKind::Response) || event.size() < rpc::kFramePayloadOffset) return;
    auto response = rpc::RpcResponse::decode(event.subspan(rpc::kFramePayloadOffset));
    Reply r;
    r.call_id = header->call_id;
    if (response) {
      r.status = response->status;
      r.body = std::move(response->body);
    }
    {
      std::lock_guard lock(mu_);
      replies_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  std::shared_ptr<mesh::MeshNode> node_;
  const TestOrg& org_;
  uint64_t target_ = 0;
  org::EntityId provider_;
  org::OrgId provider_org_;
  uint32_t generation_ = 1;
  std::optional<uint64_t> until_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Reply> replies_;
  std::map<uint64_t, std::vector<uint8_t>> last_;
};

int node(int argc, char** argv) {
  if (argc != 5) return 2;
  SecretKey32 psk;
  auto org_seed = seed_of(argv[2]);
  auto id_seed = seed_of(argv[3]);
  if (!hex::decode_into(argv[1], psk.span()) || !org_seed || !id_seed) return 2;
  const auto org = org_from(*org_seed);
  auto key = EntityKeypair::from_seed(std::span<const uint8_t, 32>(*id_seed));
  const auto entity = key.entity_id();
  org::testing::provision_authority(argv[4], org, entity);

  ::orv::testing::TestRuntime rt;
  auto config = test_config(psk);
  config.identity_seeded = true;
  config.node_authority_dir = argv[4];
  auto self = build(rt, std::move(config), std::move(key));
  const mesh::MeshRpc rpc(self);
  std::shared_ptr<OrgClient> client;
  std::vector<mesh::RpcStream> held;
  std::vector<std::future<std::string>> started;
  CancellationSource abandon_started;
  std::cout << "ready " << self->node_id() << " " << hex::encode(self->static_public_key()) << " "
            << self->local_addr().port() << " " << entity.to_hex() << std::endl;
  RawCalls raw(self, org);

  auto own = [&](const std::string& cmd, std::istream& in) -> std::optional<std::string> {
    if (cmd == "target") return raw.target(in);
    if (cmd == "creds") return raw.creds(in);
    if (cmd == "order") return raw.order();
    if (cmd == "open" || cmd == "send" || cmd == "again" || cmd == "flood" || cmd == "replies") {
      std::string first;
      in >> first;
      if (cmd == "open") return raw.open(rt, first);
      if (cmd == "again") return raw.again(rt, std::stoull(first));
      uint64_t id = 0, n = 0;
      if (cmd == "replies") {
        in >> n;
        return raw.replies(std::stoull(first), n);
      }
      if (cmd == "flood") {
        in >> id >> n;
        return raw.flood(rt, first, id, n);
      }
      std::string what;
      in >> what >> id;
      return raw.send(rt, first, what, id, in);
    }
    if (cmd == "bind") {
      std::string provider_hex, provider_org_hex, grant_hex;
      in >> provider_hex >> provider_org_hex;
      auto provider = seed_of(provider_hex);
      auto provider_org = seed_of(provider_org_hex);
      if (!provider || !provider_org) return "error bad provider";
      std::vector<org::OrgCapabilityGrant> grants;
      std::vector<org::Digest32> ids;
      while (in >> grant_hex) {
        auto raw = hex::decode(grant_hex);
        if (!raw) return "error bad grant hex";
        auto g = org::OrgCapabilityGrant::decode(*raw);
        if (!g) return "error " + g.error().message;
        ids.push_back(g->grant_id);
        grants.push_back(std::move(*g));
      }
      auto creds = OrgCredentials::verify(org.cert(entity), org.dispatcher(entity), std::move(grants), {});
      if (!creds) return "error " + creds.error().face_text();
      auto discovery = std::make_shared<ListsProvider>(
          self, org.id(), ListedProvider{identity::EntityId(*provider), org::OrgId(*provider_org)}, std::move(ids));
      auto bound = OrgClient::bind(org_bind_node(self), std::move(discovery), std::move(*creds));
      if (!bound) return "error " + bound.error().face_text();
      client = *bound;
      return "bound";
    }
    if (cmd == "plain") {
      uint64_t target = 0;
      std::string service, arg;
      in >> target >> service >> arg;
      auto body = std::make_shared<const std::vector<uint8_t>>(body_of(arg));
      auto r = rt.block_on(rpc.call_unary(target, service, std::move(body)));
      if (!r) return rpc_failure(r.error());
      return "ok " + text_of(r->body);
    }
    std::string service, arg;
    in >> service >> arg;
    if (cmd == "drop") {
      held.clear();
      return "dropped";
    }
    if (cmd == "abandon") {
      abandon_started.cancel();
      return "abandoning";
    }
    if (cmd == "gather") {
      std::vector<std::string> answers;
      for (auto& f : started) answers.push_back(f.get());
      started.clear();
      abandon_started = CancellationSource();
      return "gathered " + joined(answers);
    }
    if (!client) return "error not bound";
    if (cmd == "hold") {
      // Opens calls one after the other, each kept open once its first item
      // came: how many were admitted, then the first refusal.
      const std::string service_name = service;
      const auto n = std::stoul(arg);
      std::string refusal = "none";
      for (unsigned long i = 0; i < n; ++i) {
        auto s = rt.block_on(org_call_streaming(*client, rpc, service_name, body_of("h"), 0, 0));
        if (!s) {
          refusal = org_failure(s.error());
          break;
        }
        auto first = rt.block_on(s->next());
        if (!first || !*first) {
          refusal = first ? "ended" : rpc_failure(first.error());
          break;
        }
        held.push_back(std::move(*s));
      }
      return "held " + std::to_string(held.size()) + " " + refusal;
    }
    if (cmd == "spawn") {
      const auto n = std::stoul(arg);
      for (unsigned long i = 0; i < n; ++i) {
        started.push_back(rt.spawn(abandonable(abandon_started.token(), answer_of_call(client, &rpc, service))));
      }
      return "spawned " + std::to_string(n);
    }
    if (cmd == "call") {
      auto r = rt.block_on(org_call(*client, rpc, service, body_of(arg)));
      if (!r) return org_failure(r.error());
      return "ok " + text_of(*r);
    }
    if (cmd == "stream") {
      auto s = rt.block_on(org_call_streaming(*client, rpc, service, body_of(arg), 0, 0));
      if (!s) return org_failure(s.error());
      std::vector<std::string> got;
      for (;;) {
        auto item = rt.block_on(s->next());
        if (!item) return rpc_failure(item.error());
        if (!*item) break;
        got.push_back(text_of(**item));
      }
      return "ok " + joined(got);
    }
    if (cmd == "upload") {
      auto up = rt.block_on(org_call_client_stream(*client, rpc, service, 0, 0));
      if (!up) return org_failure(up.error());
      for (auto& item : items_of(arg)) {
        auto sent = rt.block_on(up->send(std::move(item)));
        if (!sent) return rpc_failure(sent.error());
      }
      auto done = rt.block_on(up->finish());
      if (!done) return rpc_failure(done.error());
      return "ok " + text_of(done->body);
    }
    if (cmd == "duplex") {
      auto d = rt.block_on(org_call_duplex(*client, rpc, service, 0, 0));
      if (!d) return org_failure(d.error());
      std::vector<std::string> got;
      for (auto& item : items_of(arg)) {
        auto sent = rt.block_on(d->send(std::move(item)));
        if (!sent) return rpc_failure(sent.error());
        auto echoed = rt.block_on(d->next());
        if (!echoed) return rpc_failure(echoed.error());
        if (!*echoed) return "ok " + joined(got);
        got.push_back(text_of(**echoed));
      }
      auto finished = rt.block_on(d->finish_sending());
      if (!finished) return rpc_failure(finished.error());
      for (;;) {
        auto rest = rt.block_on(d->next());
        if (!rest) return rpc_failure(rest.error());
        if (!*rest) break;
        got.push_back(text_of(**rest));
      }
      return "ok " + joined(got);
    }
    return std::nullopt;
  };
  ::orv::testing::serve_lines(*self, rt, own);
  client.reset();
  rt.block_on(self->shutdown());
  return 0;
}

}  // namespace
}  // namespace orv::sdk

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "provision") return orv::sdk::provision(argc, argv);
  if (mode == "grant") return orv::sdk::grant(argc, argv);
  if (mode == "credentials") return orv::sdk::credentials(argc, argv);
  if (mode == "subnet") return orv::sdk::subnet_set(argc, argv);
  return orv::sdk::node(argc, argv);
}
