// Org admission and subnet floor hot paths, each beside the raw work it is
// made of: verify_request against one ed25519 verify plus the BLAKE3 digest
// of the same request; the replay guard at half fill against a plain hash
// map insert; a floor-store append against writing and syncing the same
// bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/hex.h"
#include "org/admission_header.h"
#include "org/authority_install.h"
#include "org/org_admission.h"
#include "subnet/enrollment_store.h"
#include "subnet/floor_store.h"

namespace {

using namespace orv;
using namespace orv::org;
namespace stdfs = std::filesystem;

// mkdtemp fills in the XXXXXX inside the buffer it is given, so the pattern has to be a writable
// string. The pointer it returns points into that buffer, and the path is built from it before the
// buffer goes away. Without a directory no benchmark here can run, hence the abort.
stdfs::path temp_dir() {
  std::string pattern = (stdfs::temp_directory_path() / "orv-bench-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (!made) std::abort();
  return made;
}

// A short write aborts just like a failed open, so a setup file is never left half written.
void write_file(const stdfs::path& p, std::string_view content) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  ::close(fd);
}

// One provider node with an installed authority and a member that calls it.
struct AdmissionSetup {
  // Members initialise in this order and the constructor body runs last. Because `node` is given
  // raw pointers to `slots`, `limiter` and the guard, the object has to stay where it was built.
  stdfs::path dir = temp_dir();
  std::shared_ptr<const identity::EntityKeypair> org_key =
      std::make_shared<const identity::EntityKeypair>(identity::EntityKeypair::generate());
  std::shared_ptr<const identity::EntityKeypair> provider =
      std::make_shared<const identity::EntityKeypair>(identity::EntityKeypair::generate());
  std::shared_ptr<const identity::EntityKeypair> member =
      std::make_shared<const identity::EntityKeypair>(identity::EntityKeypair::generate());
  // Read once in whole seconds, so every validity window in the setup hangs on the same instant.
  uint64_t now = unix_now_ns() / 1'000'000'000ULL;
  OrgAuthoritySlots slots;
  std::shared_ptr<CallRegistry> registry = call_registry_for_node(0xBE7C);
  AdmissionRateLimiter limiter{{}};
  std::unique_ptr<AdmissionReplayGuard> guard;
  OrgAdmissionNode node;
  OrgCallCredentials credentials;

  OrgId org() const { return OrgId(org_key->entity_id().bytes); }
  // Issues a certificate signed by the org key, good from 100 seconds before `now` to one day
  // after it. The signature comes last because the payload is taken from the fields set above it.
  OrgCert cert(const EntityId& who) const {
    OrgCert c;
    c.org = org();
    c.member = who;
    c.not_before = now - 100;
    c.not_after = now + 86'400;
    c.generation = 1;
    c.signature = org_key->sign(c.signing_payload());
    return c;
  }

  AdmissionSetup() {
    ::chmod(dir.c_str(), 0700);
    // These three files must exist before OrgOwnerState::load reads the directory. The provider's
    // certificate comes from the same org that owner_org names.
    write_file(dir / "owner-membership.json", "{\"version\":1,\"owner_org\":\"" + org().to_hex() +
                                                  "\",\"owner_cert\":\"" + hex::encode(cert(provider->entity_id()).encode()) +
                                                  "\"}");
    // 97 bytes: a leading 2, then 96 filler bytes of 0x21.
    std::string key(97, '\x21');
    key[0] = 2;
    write_file(dir / "owner-audience.key", key);
    write_file(dir / "revocation-state.json", "{\"version\":1,\"floors\":[]}");
    auto owner = OrgOwnerState::load(dir.string(), provider->entity_id());
    if (!owner || !install_org_authority(slots, *registry, *owner)) std::abort();
    guard = std::move(*AdmissionReplayGuard::create({}));
    node.entity = provider->entity_id();
    node.slots = &slots;
    node.registry = registry;
    node.rate_limiter = &limiter;
    // Borrowed: whoever replaces `guard` must set this pointer again, as BM_VerifyRequest does
    // between batches.
    node.replay_guard = guard.get();
    credentials.membership = cert(member->entity_id());
    credentials.dispatcher.org = org();
    // The member is its own dispatcher: the org signs the grant for the same identity whose
    // keypair goes into the credentials.
    credentials.dispatcher.dispatcher = member->entity_id();
    credentials.dispatcher.not_before = now - 100;
    credentials.dispatcher.not_after = now + 86'400;
    credentials.dispatcher.signature = org_key->sign(credentials.dispatcher.signing_payload());
    credentials.provider_org = org();
    credentials.provider = provider->entity_id();
    // Same name as the service in request(), so the credentials and the call speak of one
    // capability.
    credentials.capability = capability_id("inventory.lookup");
    credentials.ttl_secs = 30;
    credentials.keypair = member;
  }
  ~AdmissionSetup() { stdfs::remove_all(dir); }

  // The 55-byte header value and the 256-byte body are part of the bytes both request benchmarks
  // work on, so changing either size shifts both results.
  rpc::RpcRequestEnvelope request() const {
    rpc::RpcRequestEnvelope r;
    r.service = "inventory.lookup";
    r.flags = rpc::FLAG_RPC_ACCEPTS_FRAGMENTS;
    r.headers.push_back({"traceparent", std::vector<uint8_t>(55, 'x')});
    r.body.assign(256, 0x61);
    return r;
  }
  // Requests with their proofs attached, one call id each.
  std::vector<std::vector<uint8_t>> attached(size_t n, uint64_t first_call) const {
    std::vector<std::vector<uint8_t>> out;
    AttachNode attach;
    attach.clock = Clock::system().get();
    for (size_t i = 0; i < n; ++i) {
      auto r = request();
      if (!OrgAdmissionHeader::attach(attach, 1, first_call + i, credentials, r, 0)) std::abort();
      out.emplace_back();
      // Encoding follows attach so that the bytes carry the proof header. Request i belongs to
      // call id first_call + i, and the verifier must be given that same id.
      r.encode(out.back());
    }
    return out;
  }
};

// Proofs are signed in batches ahead of time, so the timed part is verification plus the two clock
// reads in its arguments.
void BM_VerifyRequest(benchmark::State& state) {
  AdmissionSetup s;
  constexpr size_t kBatch = 4096;
  uint64_t next_call = 1;
  auto requests = s.attached(kBatch, next_call);
  CallerSession session;
  session.peer_entity = s.member->entity_id();
  ServiceRegistration same_org{OrgAccess::SameOrg, std::nullopt, nullptr};
  size_t i = 0;
  for (auto _ : state) {
    // The batch is used up. Signing the next one and building an empty guard happen with the timer
    // paused. Ids move on too: the first batch holds 1 to 4096, the second 4097 to 8192.
    if (i == requests.size()) {
      state.PauseTiming();
      next_call += kBatch;
      requests = s.attached(kBatch, next_call);
      s.guard = std::move(*AdmissionReplayGuard::create({}));
      s.node.replay_guard = s.guard.get();
      i = 0;
      state.ResumeTiming();
    }
    auto outcome = OrgAdmission::verify_request(s.node, same_org, AdmissionRequest{requests[i], next_call + i, 0},
                                                session, unix_now_ns(), monotonic_now_ns());
    // Any outcome other than an attribution marks the run as failed, so a quick refusal can't be
    // reported as a fast verification.
    if (!std::holds_alternative<OrgAttribution>(outcome)) state.SkipWithError("refused");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyRequest);

// The peer: what a request costs at least, one ed25519 verify and the org
// digest of the request.
void BM_RawVerifyPlusDigest(benchmark::State& state) {
  AdmissionSetup s;
  auto bytes = s.attached(1, 1).front();
  auto request = *rpc::decode_request_envelope(bytes);
  Digest32 digest = *rpc::org_request_digest(request);
  // Signed once over the digest that the loop recomputes, so signing stays out of the measured
  // time.
  auto sig = s.member->sign(digest);
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  for (auto _ : state) {
    auto d = rpc::org_request_digest(request);
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(sig.data(), d->data(), d->size(), s.member->entity_id().data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawVerifyPlusDigest);

// Writes the index over the first four bytes, which gives a distinct identity per index without
// generating keys.
EntityId caller(uint32_t i) {
  EntityId e;
  std::memcpy(e.bytes.data(), &i, 4);
  return e;
}

void BM_ReplayGuardAtHalfFill(benchmark::State& state) {
  constexpr uint64_t kHalf = 32'768;
  constexpr uint32_t kCallers = 32;  // 1024 entries each at half fill
  OrgId owner;
  Digest32 key{};
  // A constant instead of a clock reading: time stands still for the guard, so each entry's expiry
  // stays equally far ahead however long the run takes.
  const uint64_t now = 1'000'000'000'000ULL;
  auto fill = [&] {
    auto g = std::move(*AdmissionReplayGuard::create({}));
    for (uint64_t i = 0; i < kHalf; ++i) {
      // Call ids never repeat within a fill. Id 33, for example, goes to caller 1, as id 1 did.
      g->check_and_record(caller(static_cast<uint32_t>(i % kCallers)), owner, owner, i, key, now + 600'000'000'000ULL,
                          now);
    }
    return g;
  };
  auto guard = fill();
  uint64_t call = kHalf;
  for (auto _ : state) {
    // The fill drifts from 32,768 to 40,960 entries, or 1,280 per caller, before an untimed
    // rebuild brings it back.
    if (call == kHalf + 8192) {  // keep the fill near one half
      state.PauseTiming();
      guard = fill();
      call = kHalf;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(guard->check_and_record(caller(static_cast<uint32_t>(call % kCallers)), owner, owner, call,
                                                     key, now + 600'000'000'000ULL, now));
    ++call;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayGuardAtHalfFill);

void BM_PlainHashMapInsertAtHalfFill(benchmark::State& state) {
  struct Entry {
    uint64_t expiry;
    Digest32 key;
  };
  constexpr uint64_t kHalf = 32'768;
  auto fill = [] {
    std::unordered_map<uint64_t, Entry> m;
    // Room for 65,536 entries, above the 40,960 reached before a rebuild, so no rehash falls into
    // the timed inserts.
    m.reserve(2 * kHalf);
    for (uint64_t i = 0; i < kHalf; ++i) m.emplace(i, Entry{i, {}});
    return m;
  };
  auto map = fill();
  uint64_t k = kHalf;
  for (auto _ : state) {
    if (k == kHalf + 8192) {
      state.PauseTiming();
      map = fill();
      k = kHalf;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(map.emplace(k, Entry{k, {}}));
    ++k;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainHashMapInsertAtHalfFill);

// The index copied over the start of each 191-byte fact keeps them all different.
std::vector<std::vector<uint8_t>> facts(size_t n) {
  std::vector<std::vector<uint8_t>> out(n, std::vector<uint8_t>(191, 0x44));
  for (size_t i = 0; i < n; ++i) std::memcpy(out[i].data(), &i, sizeof i);
  return out;
}

void BM_FloorStoreAppend(benchmark::State& state) {
  const size_t existing = static_cast<size_t>(state.range(0));
  // The store gets a subdirectory that does not exist yet, which is why cleanup removes the
  // parent.
  stdfs::path dir = temp_dir() / "store";
  auto opened = subnet::AuthorityStore::open(dir);
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  // The existing facts are handed over before the loop, so only appends on top of them are timed.
  subnet::SubnetFloorStore store(std::make_unique<subnet::EnrollmentStorage>(std::move(opened->storage)),
                                 facts(existing));
  std::vector<uint8_t> fact(191, 0x55);
  for (auto _ : state) {
    if (!store.append(fact)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  stdfs::remove_all(dir.parent_path());
}
// A fixed 20 iterations keeps the size close to the argument: at most 1,020 facts for the 1,000
// case.
BENCHMARK(BM_FloorStoreAppend)->Arg(1'000)->Arg(60'000)->Unit(benchmark::kMillisecond)->Iterations(20);

// The peer: writing the same file's bytes and syncing them.
void BM_RawWriteFsync(benchmark::State& state) {
  // Encoded once outside the loop, so the timing covers opening, writing, syncing and closing, but
  // no encoding.
  const auto bytes = subnet::encode_floor_store(facts(static_cast<size_t>(state.range(0))));
  stdfs::path dir = temp_dir();
  const stdfs::path file = dir / "raw";
  for (auto _ : state) {
    // O_TRUNC makes each pass rewrite the whole file instead of adding to it.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  stdfs::remove_all(dir);
}
// Same sizes, unit and iteration count as BM_FloorStoreAppend, so the rows can be compared pair by
// pair.
BENCHMARK(BM_RawWriteFsync)->Arg(1'000)->Arg(60'000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
