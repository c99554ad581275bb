// Enrollment hot paths beside their floors: the invocation check (1 and 3
// links) against the raw Ed25519 verifies it must do plus one read of the
// revocation file; a registry upsert at 1,000 devices against a raw
// write + fsync + rename + directory fsync of the same bytes; a join round
// trip over loopback against a unary RPC call of the same size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/le.h"
#include "identity/invoke_delegation.h"
#include "identity/token_chain.h"
#include "mesh/test_support.h"
#include "sdk/enrollment_client.h"
#include "sdk/enrollment_service.h"

namespace {

using namespace orv;
using identity::EntityKeypair;
namespace stdfs = std::filesystem;

// The directory carries the process id, so parallel runs do not share files, while benchmarks
// within one run do when they use the same name.
stdfs::path scratch(const char* name) {
  auto d = stdfs::temp_directory_path() / ("orv-enroll-bench-" + std::to_string(::getpid()));
  stdfs::create_directories(d);
  return d / name;
}

// Builds a delegation chain from keys[0], the root, to keys.back(), the leaf that signs calls. A
// chain of n links needs n + 1 keys, so 3 links use four keys and the tokens 0 to 1, 1 to 2 and 2
// to 3. links must be at least 1, because the first token always needs keys[1].
struct InvokeSetup {
  std::vector<EntityKeypair> keys;
  std::vector<uint8_t> chain;
  stdfs::path store = scratch("floors.json");
  explicit InvokeSetup(size_t links) {
    for (size_t i = 0; i <= links; ++i) keys.push_back(EntityKeypair::generate());
    std::vector<identity::PermissionToken> tokens;
    const uint64_t now = identity::unix_now_secs();
    tokens.push_back(*identity::issue_gateway_delegation(keys[0], 0, keys[1].entity_id(), 3600, 8, now));
    for (size_t i = 1; i < links; ++i) {
      // Each token is derived from the one before it and signed by the key which that one was
      // issued to, so the tokens have to be made in order.
      tokens.push_back(*identity::issue_delegated(tokens.back(), keys[i], 0, keys[i + 1].entity_id(),
                                                  identity::kGatewayDelegationScope, now));
    }
    chain = *identity::encode_chain(tokens);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a benchmark reads it.
    std::ofstream(store) << "{\"floors\": [{\"issuer\": \"" << std::string(64, 'a') << "\", \"generation\": 1}]}";
  }
};

void BM_VerifyForInvoke(benchmark::State& state) {
  InvokeSetup s(static_cast<size_t>(state.range(0)));
  identity::InvokeDelegationSettings settings;
  settings.root = s.keys[0].entity_id();
  settings.revocation_store = s.store;
  // An optional lets the loop replace the verifier in place with a newly built one.
  std::optional<identity::InvokeDelegationVerifier> v;
  v.emplace(settings);
  const auto& leaf = s.keys.back();
  const std::vector<uint8_t> body(64, 7);
  uint64_t nonce = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t now = identity::unix_now_secs();
    // The nonce is raised before signing, so every iteration presents a call not seen before.
    // Signing is the caller's work and stays outside the timing.
    auto sig = leaf.sign(identity::invoke_delegation_signing_payload("svc", body, now, ++nonce));
    // The layout is the time in bytes 0 to 7, the nonce in 8 to 15 and the 64-byte Ed25519
    // signature from 16, 80 bytes together. Time and nonce must equal the signed values.
    std::vector<uint8_t> env(80);
    le::put64(env.data(), now);
    le::put64(env.data() + 8, nonce);
    std::copy(sig.begin(), sig.end(), env.begin() + 16);
    state.ResumeTiming();
    auto r = v->verify("svc", body, s.chain, env);
    if (!r) state.SkipWithError(r.error().message.c_str());
    // True once every 4096 iterations, at nonce 4096, 8192 and so on. The nonce itself keeps
    // counting across the rebuild.
    if ((nonce & 4095) == 0) {
      // Keep the cache's per-leaf share from filling up.
      state.PauseTiming();
      v.emplace(settings);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyForInvoke)->Arg(1)->Arg(3);

// The floor: (1 + links) verifies and one whole read of the same file.
void BM_RawVerifiesAndFileRead(benchmark::State& state) {
  const size_t links = static_cast<size_t>(state.range(0));
  InvokeSetup s(links);
  const std::vector<uint8_t> msg(105, 3);
  auto sig = s.keys[0].sign(msg);
  for (auto _ : state) {
    // One signature is verified repeatedly: twice for 1 link, four times for 3 links.
    for (size_t i = 0; i < 1 + links; ++i) benchmark::DoNotOptimize(identity::verify_detached(s.keys[0].entity_id(), msg, sig));
    int fd = ::open(s.store.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[4096];
    // Reads until end of file, so even a file that fits the buffer costs a second read, which
    // returns 0.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawVerifiesAndFileRead)->Arg(1)->Arg(3);

void BM_RegistryUpsertAt1000(benchmark::State& state) {
  const auto p = scratch("devices.json");
  // The library may call this function several times with growing iteration counts, so each call
  // starts from a new file.
  stdfs::remove(p);
  sdk::DeviceMap m;
  for (uint32_t i = 0; i < 1000; ++i) {
    identity::EntityId id;
    // Copying the index into the first four bytes gives each of the 1000 devices a distinct id.
    std::memcpy(id.bytes.data(), &i, sizeof i);
    m[id] = sdk::StoredDevice{id, "device", {"tag"}, i, std::nullopt};
  }
  (void)sdk::DeviceRegistry::save(p, m);
  uint32_t n = 0;
  for (auto _ : state) {
    identity::EntityId id;
    // k stays within 0 to 999, the indexes used for the setup, so upserts aim at devices already
    // stored and the registry keeps its size. After k = 999 it starts again at 0.
    uint32_t k = n++ % 1000;
    std::memcpy(id.bytes.data(), &k, sizeof k);
    auto r = sdk::DeviceRegistry::upsert(p, sdk::StoredDevice{id, "renamed", {"tag"}, n, std::nullopt});
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["file_bytes"] = static_cast<double>(stdfs::file_size(p));
}
BENCHMARK(BM_RegistryUpsertAt1000)->UseRealTime();

// The floor: the same bytes through write, fsync, rename and a directory fsync.
void BM_RawWriteFsyncRename(benchmark::State& state) {
  const auto p = scratch("raw.json");
  const auto tmp = scratch("raw.json.tmp");
  // Takes the size of the file that the upsert benchmark left in this process's scratch directory.
  // If a filter skipped that benchmark, the file is absent and 190,000 bytes are written instead.
  const std::string bytes(static_cast<size_t>(stdfs::exists(scratch("devices.json"))
                                                  ? stdfs::file_size(scratch("devices.json"))
                                                  : 190'000),
                          'x');
  // The directory is opened once, outside the timing. Its fsync makes the rename itself durable,
  // while the fsync of the file covers only the contents.
  int dir = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, bytes.data(), bytes.size()) < 0) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), p.c_str());
    ::fsync(dir);
  }
  ::close(dir);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteFsyncRename)->UseRealTime();

// Runs operator and device as two nodes of one process on a shared runtime, joined by the same
// key. The runtime is declared first, so it outlives the nodes and the handles.
struct Meshes {
  mesh::testing::TestRuntime rt;
  SecretKey32 psk = mesh::testing::random_psk();
  std::shared_ptr<mesh::MeshNode> op_node, dev_node;
  std::shared_ptr<sdk::OperatorEnrollment> op;
  sdk::EnrollmentServeHandle handle;
  mesh::ServeHandle echo;
  std::string locator;
  Meshes() {
    op_node = mesh::testing::build(rt, mesh::testing::test_config(psk));
    dev_node = mesh::testing::build(rt, mesh::testing::test_config(psk));
    op_node->start(rt.runtime());
    dev_node->start(rt.runtime());
    sdk::OperatorEnrollmentSettings s;
    s.registry_path = scratch("join-devices.json");
    s.revocations_path = scratch("join-floors.json");
    // An earlier call of the benchmark in this process may have left devices behind. Removing the
    // file lets each call start with an empty registry.
    stdfs::remove(s.registry_path);
    op = std::make_shared<sdk::OperatorEnrollment>(EntityKeypair::generate(), s);
    handle = *rt.block_on([](std::shared_ptr<mesh::MeshNode> n, std::shared_ptr<sdk::OperatorEnrollment> o)
                              -> asio::awaitable<Result<sdk::EnrollmentServeHandle, rpc::ServeError>> {
      co_return sdk::EnrollmentService::serve(n, o, 3600);
    }(op_node, op));
    echo = *rt.block_on([](std::shared_ptr<mesh::MeshNode> n) -> asio::awaitable<Result<mesh::ServeHandle, rpc::ServeError>> {
      co_return mesh::MeshRpc(n).serve("bench.echo", [](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
        // The reply is 184 bytes longer than the body, so a request of 170 bytes is answered with
        // 354.
        co_return rpc::RpcResponse{0, {}, std::vector<uint8_t>(ctx.body.size() + 184, 1)};
      });
    }(op_node));
    auto a = mesh::testing::loopback(op_node);
    locator = sdk::RendezvousLocator{a.to_string(), op_node->static_public_key(), op_node->node_id()}.to_string();
  }
  ~Meshes() {
    // Services are stopped before the nodes that carry them, and the runtime must still be running
    // for both shutdowns.
    handle.stop();
    echo.close();
    rt.block_on(dev_node->shutdown());
    rt.block_on(op_node->shutdown());
  }
};

void BM_JoinRoundTrip(benchmark::State& state) {
  Meshes m;
  for (auto _ : state) {
    state.PauseTiming();
    // Minting the invite and generating the device key are paused out, so the time covers only the
    // enroll call.
    const std::string invite = m.op->mint_invite(600, m.locator).encode();
    sdk::EnrollmentMesh mesh{m.dev_node, EntityKeypair::generate()};
    state.ResumeTiming();
    auto r = m.rt.block_on(sdk::EnrollmentClient::enroll(mesh, invite, "bench", {"t"}));
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JoinRoundTrip)->UseRealTime();

// A unary call with a request of a join request's size (156 + name + tags)
// and a reply of an outcome's size.
void BM_UnaryRpcSameSize(benchmark::State& state) {
  Meshes m;
  auto loc = *sdk::RendezvousLocator::parse(m.locator);
  // No key pair is given, since this mesh object serves only to connect. The connection is made
  // before the loop, and the calls then go through dev_node directly.
  sdk::EnrollmentMesh mesh{m.dev_node, std::nullopt};
  (void)m.rt.block_on(mesh.connect_peer_addr(loc.address, loc.static_key, loc.node_id));
  for (auto _ : state) {
    auto r = m.rt.block_on(sdk::MeshRpcClient::call_bytes(m.dev_node, loc.node_id, "bench.echo",
                                                          std::vector<uint8_t>(170, 2)));
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnaryRpcSameSize)->UseRealTime();

}  // namespace
