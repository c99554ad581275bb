/*
 * Checks the C identity and token calls against published vectors, a Python computation and the
 * core token class. Most handles come from fixed seeds, so their ids and signatures repeat from
 * run to run. `issue` and `delegate` make tokens through the exports, while `craft` signs one
 * directly when a test needs a time window, depth or scope of its own choosing; `parsed` turns the
 * bytes back into fields. Statuses are written as plain numbers, which pins the values a C caller
 * sees: 0 for success, -1 for a null argument, -3 for a negative length, -8 for a freed handle.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capi/identity_handle.h"
#include "common/hex.h"
#include "identity/entity_keypair.h"
#include "identity/permission_token.h"
#include "identity/test_python.h"
#include "orv/orv.h"

namespace orv::capi {
namespace {

namespace core = orv::identity;

using Bytes32 = std::array<uint8_t, 32>;

// RFC 8032 section 7.1, test 1.
constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key that belongs to kRfcSeed, and so the entity id expected of a handle made from it.
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The signature of the empty message under that key. Its second 32 bytes are the number S, which
// the strictness check further down alters.
constexpr std::string_view kRfcEmptySignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";

template <size_t N>
std::array<uint8_t, N> from_hex(std::string_view h) {
  // EXPECT is used because ASSERT returns without a value and would not compile in a function that
  // returns one. The text is printed on failure to show which constant was bad.
  std::array<uint8_t, N> out{};
  EXPECT_TRUE(hex::decode_into(h, out).has_value()) << h;
  return out;
}

// Counts up from `first`, so seed_of(1) is the bytes 1 to 32. Tests use the result both as a
// secret seed and as a plain 32-byte subject that nobody holds a key for.
Bytes32 seed_of(uint8_t first) {
  Bytes32 s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
  return s;
}

// Owns a handle for a test and frees it at the end.
struct Handle {
  // Null until filled. Tests that need another constructor make an empty Handle and pass `&x.h` as
  // the out argument.
  OrvIdentityHandle* h = nullptr;
  Handle() = default;
  // If the call fails, `h` stays null and the destructor's free has nothing to do.
  explicit Handle(const Bytes32& seed) { EXPECT_EQ(orv_identity_from_seed(seed.data(), seed.size(), &h), 0); }
  // Also runs when a test has already freed the handle itself, which relies on a second free doing
  // nothing.
  ~Handle() { orv_identity_free(h); }
  // A copy would share the pointer, and the first of the two to go out of scope would close the
  // identity under the other.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Lets a Handle be passed straight to the C functions and stored in the case tables.
  operator OrvIdentityHandle*() const { return h; }

  Bytes32 entity_id() const {
    Bytes32 id{};
    EXPECT_EQ(orv_identity_entity_id(h, id.data()), 0);
    return id;
  }
};

// A token from the C face, as a vector; status in `rc`.
std::vector<uint8_t> issue(OrvIdentityHandle* h, const Bytes32& subject, const char* scope, const char* channel,
                           uint32_t ttl, uint8_t depth, int32_t* rc = nullptr) {
  uint8_t* out = nullptr;
  size_t len = 0;
  int32_t status = orv_identity_issue_token(h, subject.data(), subject.size(), scope, channel, ttl, depth, &out, &len);
  if (rc) *rc = status;
  std::vector<uint8_t> token;
  // Only a successful call hands over a buffer. It is copied and given back with the length it
  // came with; after a refusal the vector is empty and `rc` tells why.
  if (status == 0) {
    token.assign(out, out + len);
    orv_free_bytes(out, static_cast<ptrdiff_t>(len));
  }
  return token;
}

// A token with every field chosen, signed by `seed`.
std::vector<uint8_t> craft(const Bytes32& seed, const Bytes32& subject, uint32_t scope, uint64_t not_before,
                           uint64_t not_after, uint8_t depth, uint64_t channel_hash = 5) {
  auto kp = core::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
  core::PermissionToken t;
  t.issuer = kp.entity_id();
  t.subject = core::EntityId(subject);
  t.scope = scope;
  t.channel_hash = channel_hash;
  // The generation and the nonce are fixed, so the JSON test can spell out the whole expected
  // text.
  t.issuer_generation = 3;
  t.not_before = not_before;
  t.not_after = not_after;
  t.delegation_depth = depth;
  t.nonce = 0xFFFFFFFFFFFFFFF1ULL;
  // Signing comes last because the signature covers the fields set above. A field changed after
  // this line would make the token fail verification.
  t.signature = kp.sign(t.signed_bytes());
  auto b = t.to_bytes();
  return {b.begin(), b.end()};
}

core::PermissionToken parsed(const std::vector<uint8_t>& token) {
  auto t = core::PermissionToken::from_bytes(token);
  EXPECT_TRUE(t.has_value());
  // A failed parse is reported above and then replaced by a default token, so the caller's checks
  // fail instead of reading an empty optional.
  return t.value_or(core::PermissionToken{});
}

uint64_t now_secs() { return core::unix_now_secs(); }

// --- handles -------------------------------------------------------------------------------------

TEST(CapiIdentity, FromSeedMatchesRfc8032AndIdsMatchKeyedBlake2s) {
  Handle h(from_hex<32>(kRfcSeed));
  EXPECT_EQ(hex::encode(h.entity_id()), kRfcPublic);
  // Recomputes both ids outside the C++ code: BLAKE2s over the public key, keyed with the label,
  // with the first 8 digest bytes read low byte first. The origin hash is printed before the node
  // id, and the comparison below depends on that order.
  std::string script =
      "import hashlib\n"
      "e = bytes.fromhex('" + std::string(kRfcPublic) + "')\n"
      "for label in (b'orv-origin-v1', b'orv-node-id-v1'):\n"
      "    print(int.from_bytes(hashlib.blake2s(e, key=label, digest_size=32).digest()[:8], 'little'))\n";
  std::string out = core::testing::run_python(script);
  EXPECT_EQ(out, std::to_string(orv_identity_origin_hash(h)) + "\n" + std::to_string(orv_identity_node_id(h)) + "\n");
  EXPECT_EQ(orv_identity_generation(h), 0u);
  EXPECT_EQ(orv_identity_token_cache_len(h), 0u);

  // A second handle from the same seed must agree on all three ids, so they depend on the key and
  // not on the handle.
  Handle again(from_hex<32>(kRfcSeed));
  EXPECT_EQ(again.entity_id(), h.entity_id());
  EXPECT_EQ(orv_identity_origin_hash(again), orv_identity_origin_hash(h));
  EXPECT_EQ(orv_identity_node_id(again), orv_identity_node_id(h));

  Bytes32 seed{};
  EXPECT_EQ(orv_identity_to_seed(h, seed.data()), 0);
  EXPECT_EQ(hex::encode(seed), kRfcSeed);
}

TEST(CapiIdentity, ConstructorRefusals) {
  OrvIdentityHandle* out = nullptr;
  // Larger than any length passed below, so the cases that claim 33 or 38 bytes still stay within
  // the array.
  std::array<uint8_t, 40> bytes{};
  EXPECT_EQ(orv_identity_generate(nullptr), -1);
  EXPECT_EQ(orv_identity_from_seed(nullptr, 32, &out), -1);
  EXPECT_EQ(orv_identity_from_seed(bytes.data(), 32, nullptr), -1);
  EXPECT_EQ(orv_identity_from_seed(bytes.data(), 31, &out), -120);
  EXPECT_EQ(orv_identity_from_seed(bytes.data(), 33, &out), -120);
  EXPECT_EQ(orv_identity_from_state(nullptr, 37, &out), -1);
  EXPECT_EQ(orv_identity_from_state(bytes.data(), 37, nullptr), -1);
  // Gives the state the accepted version byte, so that the next two calls can be refused only for
  // their length.
  bytes[0] = 1;
  EXPECT_EQ(orv_identity_from_state(bytes.data(), 36, &out), -120);
  EXPECT_EQ(orv_identity_from_state(bytes.data(), 38, &out), -120);
  // Here the length is right and the version byte is the only fault; 1 is left out because it is
  // the accepted one.
  for (uint8_t version : {0, 2, 255}) {
    bytes[0] = version;
    EXPECT_EQ(orv_identity_from_state(bytes.data(), 37, &out), -120) << int(version);
  }
  // None of the refusals above wrote to the out argument.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(orv_identity_state_size(), 37u);
}

TEST(CapiIdentity, GeneratedIdentitiesDiffer) {
  Handle a, b;
  ASSERT_EQ(orv_identity_generate(&a.h), 0);
  ASSERT_EQ(orv_identity_generate(&b.h), 0);
  EXPECT_NE(a.entity_id(), b.entity_id());
  EXPECT_EQ(orv_identity_generation(a), 0u);
}

TEST(CapiIdentity, StateRoundTripKeepsGenerationNotTokens) {
  Handle base(seed_of(1));
  Handle g;
  // Four different bytes, so a swapped byte order in the saved state would show.
  ASSERT_EQ(orv_identity_at_generation(base, 0x01020304, &g.h), 0);
  Handle issuer(seed_of(50));
  auto token = issue(issuer, base.entity_id(), "[\"publish\"]", "a", 60, 0);
  // The token's subject is the entity id of `base`, which `g` shares because rotation keeps the
  // key.
  ASSERT_EQ(orv_identity_install_token(g, token.data(), static_cast<ptrdiff_t>(token.size())), 0);

  std::array<uint8_t, 37> state{};
  ASSERT_EQ(orv_identity_to_state(g, state.data()), 0);
  EXPECT_EQ(state[0], 1);
  EXPECT_TRUE(std::equal(state.begin() + 1, state.begin() + 33, seed_of(1).begin()));
  // The generation is stored low byte first: 0x01020304 puts 04 at offset 33 and 01 at offset 36.
  EXPECT_EQ(state[33], 0x04);
  EXPECT_EQ(state[36], 0x01);
  Handle back;
  ASSERT_EQ(orv_identity_from_state(state.data(), state.size(), &back.h), 0);
  EXPECT_EQ(back.entity_id(), base.entity_id());
  EXPECT_EQ(orv_identity_generation(back), 0x01020304u);
  // Version, seed and generation take 1 + 32 + 4 = 37 bytes, so the state has no room for tokens
  // and the restored cache is empty.
  EXPECT_EQ(orv_identity_token_cache_len(back), 0u);
  // Saving does not disturb the source, which still holds its token.
  EXPECT_EQ(orv_identity_token_cache_len(g), 1u);
}

TEST(CapiIdentity, AtGenerationNeverMovesBackAndStartsAnEmptyCache) {
  Handle base(seed_of(1));
  Handle issuer(seed_of(50));
  auto token = issue(issuer, base.entity_id(), "[\"publish\"]", "a", 60, 0);
  // Gives `base` a cached token first; without it the empty cache of `g5` would prove nothing.
  ASSERT_EQ(orv_identity_install_token(base, token.data(), static_cast<ptrdiff_t>(token.size())), 0);

  Handle g5, same, back;
  ASSERT_EQ(orv_identity_at_generation(base, 5, &g5.h), 0);
  EXPECT_EQ(orv_identity_generation(g5), 5u);
  EXPECT_EQ(orv_identity_generation(base), 0u);
  EXPECT_EQ(g5.entity_id(), base.entity_id());
  EXPECT_EQ(orv_identity_token_cache_len(g5), 0u);
  // Equal is allowed, so the rule is "not lower" rather than "higher".
  EXPECT_EQ(orv_identity_at_generation(g5, 5, &same.h), 0);
  EXPECT_EQ(orv_identity_at_generation(g5, 4, &back.h), -120);
  EXPECT_EQ(back.h, nullptr);
  EXPECT_EQ(orv_identity_at_generation(nullptr, 5, &back.h), -1);
  EXPECT_EQ(orv_identity_at_generation(g5, 5, nullptr), -1);

  // An empty scope list is enough here, since only the generation written into the token matters.
  auto t5 = parsed(issue(g5, base.entity_id(), "[]", "a", 60, 0));
  EXPECT_EQ(t5.issuer_generation, 5u);
  // Freeing the first handle leaves the keypair to the second.
  orv_identity_free(base.h);
  EXPECT_EQ(orv_identity_generation(g5), 5u);
  // The array from seed_of lives to the end of the whole expression, which is long enough for the
  // span that points into it.
  EXPECT_EQ(g5.entity_id(), core::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed_of(1))).entity_id().bytes);
}

TEST(CapiIdentity, SignNullAndLengthRules) {
  Handle h(from_hex<32>(kRfcSeed));
  std::array<uint8_t, 64> sig{};
  // A null pointer with length 0 is the empty message, and Ed25519 signing is deterministic, so
  // the bytes can be compared with the published signature.
  EXPECT_EQ(orv_identity_sign(h, nullptr, 0, sig.data()), 0);
  EXPECT_EQ(hex::encode(sig), kRfcEmptySignature);
  uint8_t msg[3] = {'a', 'b', 'c'};
  // The same null pointer is refused as soon as the length says there is something to read.
  EXPECT_EQ(orv_identity_sign(h, nullptr, 1, sig.data()), -1);
  EXPECT_EQ(orv_identity_sign(h, msg, -1, sig.data()), -3);
  EXPECT_EQ(orv_identity_sign(nullptr, msg, 3, sig.data()), -1);
  EXPECT_EQ(orv_identity_sign(h, msg, 3, nullptr), -1);
  ASSERT_EQ(orv_identity_sign(h, msg, 3, sig.data()), 0);
  // Starts at a value that is neither answer, so the 1 below must have been written by the call.
  uint32_t ok = 9;
  EXPECT_EQ(orv_verify_signature(h.entity_id().data(), 32, msg, 3, sig.data(), 64, &ok), 0);
  EXPECT_EQ(ok, 1u);
}

TEST(CapiIdentity, FreedHandleAnswersClosed) {
  OrvIdentityHandle* h = nullptr;
  ASSERT_EQ(orv_identity_generate(&h), 0);
  orv_identity_free(h);
  orv_identity_free(h);  // a second free does nothing
  orv_identity_free(nullptr);
  Bytes32 out{};
  std::array<uint8_t, 64> sig{};
  std::array<uint8_t, 37> state{};
  OrvIdentityHandle* next = nullptr;
  // Calls that return a status say -8 for a freed handle. The four that return a number have no
  // room for one and give 0.
  EXPECT_EQ(orv_identity_entity_id(h, out.data()), -8);
  EXPECT_EQ(orv_identity_to_seed(h, out.data()), -8);
  EXPECT_EQ(orv_identity_to_state(h, state.data()), -8);
  EXPECT_EQ(orv_identity_sign(h, nullptr, 0, sig.data()), -8);
  EXPECT_EQ(orv_identity_at_generation(h, 1, &next), -8);
  EXPECT_EQ(orv_identity_generation(h), 0u);
  EXPECT_EQ(orv_identity_origin_hash(h), 0u);
  EXPECT_EQ(orv_identity_node_id(h), 0u);
  EXPECT_EQ(orv_identity_token_cache_len(h), 0u);
  EXPECT_EQ(orv_identity_generation(nullptr), 0u);
  // Null and freed are told apart: -1 for no handle at all, -8 for one that was closed.
  EXPECT_EQ(orv_identity_entity_id(nullptr, out.data()), -1);

  uint8_t* bytes = nullptr;
  size_t len = 0;
  Bytes32 subject{};
  // The other arguments are acceptable, so only the closed handle can explain the -8. The same
  // holds for the lookup and the install below.
  EXPECT_EQ(orv_identity_issue_token(h, subject.data(), 32, "[]", "a", 60, 0, &bytes, &len), -8);
  EXPECT_EQ(orv_identity_lookup_token(h, subject.data(), 32, "a", &bytes, &len), -8);
  auto token = craft(seed_of(3), subject, 8, now_secs(), now_secs() + 60, 1);
  EXPECT_EQ(orv_identity_install_token(h, token.data(), 169), -8);
  EXPECT_EQ(orv_delegate_token(h, token.data(), 169, subject.data(), 32, "[]", &bytes, &len), -8);
  // None of the closed calls handed out a buffer, so there is nothing to free.
  EXPECT_EQ(bytes, nullptr);
}

TEST(CapiIdentity, SiblingKeepsTheKeyAfterTheOriginalIsFreed) {
  OrvIdentityHandle* base = nullptr;
  ASSERT_EQ(orv_identity_from_seed(seed_of(11).data(), 32, &base), 0);
  Handle sibling;
  ASSERT_EQ(orv_identity_at_generation(base, 2, &sibling.h), 0);
  // Read before the free, because afterwards `base` can no longer answer.
  Bytes32 id{};
  ASSERT_EQ(orv_identity_entity_id(base, id.data()), 0);
  orv_identity_free(base);

  EXPECT_EQ(sibling.entity_id(), id);
  Bytes32 seed{};
  // Reading the seed back shows that the secret half of the shared key is still intact, not just
  // the public id.
  ASSERT_EQ(orv_identity_to_seed(sibling, seed.data()), 0);
  EXPECT_EQ(seed, seed_of(11));
  std::array<uint8_t, 64> sig{};
  ASSERT_EQ(orv_identity_sign(sibling, reinterpret_cast<const uint8_t*>("x"), 1, sig.data()), 0);
  uint32_t ok = 0;
  ASSERT_EQ(orv_verify_signature(id.data(), 32, reinterpret_cast<const uint8_t*>("x"), 1, sig.data(), 64, &ok), 0);
  EXPECT_EQ(ok, 1u);
  auto token = issue(sibling, seed_of(40), "[\"publish\"]", "a", 60, 0);
  // A token has a fixed size: two 32-byte ids, scope 4, channel hash 8, generation 4, two times of
  // 8, depth 1, nonce 8 and signature 64 add up to 169.
  ASSERT_EQ(token.size(), 169u);
  EXPECT_EQ(parsed(token).issuer_generation, 2u);
}

TEST(CapiIdentity, CallsRacingAFreeSeeSuccessOrClosed) {
  OrvIdentityHandle* h = nullptr;
  ASSERT_EQ(orv_identity_from_seed(seed_of(12).data(), 32, &h), 0);
  Bytes32 self{};
  // Taken before the threads start, since the handle may be closed by the time they need it.
  ASSERT_EQ(orv_identity_entity_id(h, self.data()), 0);
  std::atomic<bool> freed{false};
  // Workers only record what went wrong and the main thread checks it after joining. 0 means
  // nothing unexpected was seen.
  std::atomic<int> other_status{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      // Keep calling until a call after the free has been answered.
      for (bool after = false; !after;) {
        // Read before the round's calls. If it is true, the free had already returned when the
        // first call began, so this round must be refused and is the last one.
        after = freed.load();
        int32_t rc = 0;
        auto token = issue(h, self, "[\"publish\"]", "a/b", 60, 0, &rc);
        // Each step runs only if the ones before it succeeded, so `rc` ends up as the first
        // failure. The free may land between any two steps, and -8 is then the right answer
        // wherever it shows up.
        if (rc == 0) rc = orv_identity_install_token(h, token.data(), 169);
        uint8_t* out = nullptr;
        size_t len = 0;
        if (rc == 0) rc = orv_identity_lookup_token(h, self.data(), 32, "a/b", &out, &len);
        if (rc == 0) orv_free_bytes(out, static_cast<ptrdiff_t>(len));
        std::array<uint8_t, 64> sig{};
        if (rc == 0) rc = orv_identity_sign(h, nullptr, 0, sig.data());
        if (rc != 0 && rc != -8) other_status = rc;
        // A success after the free is stored as 1, because storing 0 would look like no error.
        if (after && rc != -8) other_status = rc == 0 ? 1 : rc;
      }
    });
  }
  // Waits until a worker has installed a token, so that the free meets calls in progress. The wait
  // is bounded: after 200 yields the free goes ahead anyway instead of hanging.
  for (int i = 0; i < 200 && orv_identity_token_cache_len(h) == 0; ++i) std::this_thread::yield();
  orv_identity_free(h);
  // Set only after the free has returned. Setting it earlier would let a worker demand -8 from a
  // call that may still succeed.
  freed = true;
  // The workers hold references to this function's locals, so they must finish before the results
  // are read and the function ends.
  for (auto& t : workers) t.join();
  EXPECT_EQ(other_status.load(), 0);
  EXPECT_EQ(orv_identity_token_cache_len(h), 0u);
}

// --- issuing, installing, looking up -------------------------------------------------------------

TEST(CapiIdentity, IssueTokenFields) {
  Handle issuer(seed_of(1));
  Bytes32 subject = seed_of(99);
  // Taken before issuing, to give the token's start time a lower bound without assuming that both
  // clock reads fall in the same second.
  uint64_t before = now_secs();
  auto bytes = issue(issuer, subject, " [\"subscribe\", \"publish\", \"subscribe\"] ", "a/b", 60, 7);
  ASSERT_EQ(bytes.size(), 169u);
  auto t = parsed(bytes);
  EXPECT_EQ(t.issuer.bytes, issuer.entity_id());
  EXPECT_EQ(t.subject.bytes, subject);
  // The repeated name adds nothing and the outer spaces are ignored: 2 | 1 | 2 = 3.
  EXPECT_EQ(t.scope, 3u);
  EXPECT_EQ(t.channel_hash, 0x48f71e9475860604ULL);  // xxhsum -H3 of "a/b"
  EXPECT_GE(t.not_before, before);
  EXPECT_EQ(t.not_after, t.not_before + 60);
  EXPECT_EQ(t.delegation_depth, 7);
  EXPECT_TRUE(t.verify_signature());
  EXPECT_EQ(orv_identity_token_cache_len(issuer), 0u);  // issuing does not cache

  EXPECT_EQ(parsed(issue(issuer, subject, "[]", "a", 60, 0)).scope, 0u);
  // All five names together are 1 + 2 + 4 + 8 + 16 = 31, or 0x1F.
  EXPECT_EQ(parsed(issue(issuer, subject, R"(["publish","subscribe","admin","delegate","wildcard"])", "a", 60, 0)).scope,
            0x1Fu);
  // The depth takes a whole unsigned byte; 128 and 255 would come back negative if it were handled
  // as signed.
  for (int depth : {0, 1, 128, 255}) {
    EXPECT_EQ(parsed(issue(issuer, subject, "[]", "a", 60, static_cast<uint8_t>(depth))).delegation_depth, depth);
  }
}

TEST(CapiIdentity, IssueTokenStatusesInOrder) {
  Handle h(seed_of(1));
  Bytes32 subject{};
  uint8_t* out = nullptr;
  size_t len = 0;
  // The byte 0xFF cannot occur in UTF-8, so this text is refused as text, with -2, before it is
  // judged as a scope list.
  const char* bad_utf8 = "[\"\xff\"]";
  struct Case {
    OrvIdentityHandle* handle;
    const uint8_t* subject;
    size_t subject_len;
    const char* scope;
    const char* channel;
    uint32_t ttl;
    bool out_null;
    int32_t status;
  };
  // The rows follow the order of the checks, and most still contain faults that would be found
  // later. In the third row the subject, scope and channel are null and the ttl is 0, yet the
  // answer is the subject's -120. The next rows repair one argument at a time, down to the ttl
  // limit: 365 days of 86,400 seconds is 31,536,000, which is accepted, and one second more gives
  // -121.
  const Case cases[] = {
      {nullptr, subject.data(), 32, "[]", "a", 60, false, -1},
      {h, subject.data(), 32, "[]", "a", 60, true, -1},
      {h, nullptr, 32, nullptr, nullptr, 0, false, -120},
      {h, subject.data(), 31, nullptr, nullptr, 0, false, -120},
      {h, subject.data(), 32, nullptr, nullptr, 0, false, -2},
      {h, subject.data(), 32, bad_utf8, nullptr, 0, false, -2},
      {h, subject.data(), 32, "[\"Publish\"]", nullptr, 0, false, -120},
      {h, subject.data(), 32, "{}", nullptr, 0, false, -120},
      {h, subject.data(), 32, "[1]", nullptr, 0, false, -120},
      {h, subject.data(), 32, "publish", nullptr, 0, false, -120},
      {h, subject.data(), 32, "[\"publish\"] []", nullptr, 0, false, -120},
      {h, subject.data(), 32, "[\"publish\"]", nullptr, 0, false, -2},
      {h, subject.data(), 32, "[\"publish\"]", "a\xff", 0, false, -2},
      {h, subject.data(), 32, "[\"publish\"]", "a//b", 0, false, -120},
      {h, subject.data(), 32, "[\"publish\"]", "a/", 0, false, -120},
      {h, subject.data(), 32, "[\"publish\"]", "", 0, false, -120},
      {h, subject.data(), 32, "[\"publish\"]", "Upper", 0, false, -120},
      {h, subject.data(), 32, "[\"publish\"]", "a", 0, false, -121},
      {h, subject.data(), 32, "[\"publish\"]", "a", 31'536'001, false, -121},
      {h, subject.data(), 32, "[\"publish\"]", "a", 31'536'000, false, 0},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so that a null pointer after a refusal means this call wrote nothing.
    out = nullptr;
    int32_t rc = orv_identity_issue_token(c.handle, c.subject, c.subject_len, c.scope, c.channel, c.ttl, 0,
                                          c.out_null ? nullptr : &out, &len);
    EXPECT_EQ(rc, c.status) << (c.scope ? c.scope : "(null)") << " " << (c.channel ? c.channel : "(null)");
    if (rc == 0) {
      EXPECT_EQ(len, 169u);
      orv_free_bytes(out, static_cast<ptrdiff_t>(len));
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  // The table can only leave out the buffer pointer, so a null length pointer gets its own call.
  EXPECT_EQ(orv_identity_issue_token(h, subject.data(), 32, "[]", "a", 60, 0, &out, nullptr), -1);
}

TEST(CapiIdentity, InstallAndLookup) {
  Handle me(seed_of(1));
  Handle issuer(seed_of(50));
  auto token = issue(issuer, me.entity_id(), "[\"subscribe\"]", "orders/eu", 600, 0);
  Bytes32 id = me.entity_id();
  // Deliberately not null, with a length of 7, so the miss below must be seen to clear both. The
  // pointer is not read through.
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  size_t len = 7;
  // Finding no token is not an error: the status is 0 and the caller learns of the miss from the
  // null pointer and zero length.
  ASSERT_EQ(orv_identity_lookup_token(me, id.data(), 32, "orders/eu", &out, &len), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0u);

  ASSERT_EQ(orv_identity_install_token(me, token.data(), 169), 0);
  EXPECT_EQ(orv_identity_token_cache_len(me), 1u);
  ASSERT_EQ(orv_identity_lookup_token(me, id.data(), 32, "orders/eu", &out, &len), 0);
  ASSERT_EQ(len, 169u);
  // The cache gives back exactly the bytes that were installed, signature included.
  EXPECT_EQ(std::vector<uint8_t>(out, out + len), token);
  orv_free_bytes(out, static_cast<ptrdiff_t>(len));

  EXPECT_EQ(orv_identity_lookup_token(nullptr, id.data(), 32, "a", &out, &len), -1);
  EXPECT_EQ(orv_identity_lookup_token(me, id.data(), 32, "a", nullptr, &len), -1);
  // A null subject counts as an invalid subject, -120, while a null handle or out pointer is -1. A
  // null channel is different again and gives -2.
  EXPECT_EQ(orv_identity_lookup_token(me, nullptr, 32, "a", &out, &len), -120);
  EXPECT_EQ(orv_identity_lookup_token(me, id.data(), 33, "a", &out, &len), -120);
  EXPECT_EQ(orv_identity_lookup_token(me, id.data(), 32, nullptr, &out, &len), -2);
  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte.
  EXPECT_EQ(orv_identity_lookup_token(me, id.data(), 32, "\xc3", &out, &len), -2);
  EXPECT_EQ(orv_identity_lookup_token(me, id.data(), 32, "orders/eu/", &out, &len), -120);
}

TEST(CapiIdentity, InstallRefusalsAndExpiredTokens) {
  Handle me(seed_of(1));
  Bytes32 id = me.entity_id();
  uint64_t now = now_secs();
  auto good = craft(seed_of(50), id, 2, now - 10, now + 600, 0, 77);
  EXPECT_EQ(orv_identity_install_token(nullptr, good.data(), 169), -1);
  EXPECT_EQ(orv_identity_install_token(me, nullptr, 169), -1);
  // A negative length gives -3 before the size is compared; 168 and 170 are plausible lengths of
  // the wrong size and give -121.
  EXPECT_EQ(orv_identity_install_token(me, good.data(), -1), -3);
  EXPECT_EQ(orv_identity_install_token(me, good.data(), 168), -121);
  EXPECT_EQ(orv_identity_install_token(me, good.data(), 170), -121);
  // One bit is flipped at a time, from the first byte of the issuer to the last byte of the
  // signature. A change to the signed fields and a change to the signature both end in -122.
  for (size_t i : {0u, 40u, 100u, 168u}) {
    auto bad = good;
    bad[i] ^= 1;
    EXPECT_EQ(orv_identity_install_token(me, bad.data(), 169), -122) << i;
  }
  // A refused token leaves nothing behind in the cache.
  EXPECT_EQ(orv_identity_token_cache_len(me), 0u);

  // An expired but well-signed token is stored, and never handed out.
  uint64_t hash = 0;
  // Lookups take a channel name and not a hash, so the crafted tokens need the hash of a real name
  // to be found.
  ASSERT_EQ(orv_channel_hash("orders", &hash), 0);
  auto expired_named = craft(seed_of(50), id, 1, now - 100, now - 50, 0, hash);
  ASSERT_EQ(orv_identity_install_token(me, expired_named.data(), 169), 0);
  EXPECT_EQ(orv_identity_token_cache_len(me), 1u);
  uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(orv_identity_lookup_token(me, id.data(), 32, "orders", &out, &len), 0);
  EXPECT_EQ(out, nullptr);
  // Same subject and channel as the expired token, but valid now. The lookup must return this one
  // even though the expired one went in first.
  auto valid_named = craft(seed_of(50), id, 2, now - 10, now + 600, 0, hash);
  ASSERT_EQ(orv_identity_install_token(me, valid_named.data(), 169), 0);
  ASSERT_EQ(orv_identity_lookup_token(me, id.data(), 32, "orders", &out, &len), 0);
  ASSERT_EQ(len, 169u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + len), valid_named);
  orv_free_bytes(out, static_cast<ptrdiff_t>(len));
}

// --- stateless token exports ----------------------------------------------------------------------

TEST(CapiTokens, ParseTokenJson) {
  Bytes32 subject = seed_of(200);
  // Scope 0x12 is 16 + 2, wildcard and subscribe. The channel hash has its top bit set, so it
  // would print as a negative number if it were treated as signed.
  auto token = craft(seed_of(9), subject, 0x12, 1'700'000'000, 1'700'000'060, 4, 0xFEDCBA9876543210ULL);
  char* text = nullptr;
  size_t len = 0;
  ASSERT_EQ(orv_parse_token(token.data(), 169, &text, &len), 0);
  auto t = parsed(token);
  // The whole text is compared, which fixes key order and spacing as well as values. The nonce is
  // 2^64 - 15, and printing it through a double would lose digits.
  std::string expect = "{\"issuer_hex\":\"" + t.issuer.to_hex() + "\",\"subject_hex\":\"" + hex::encode(subject) +
                       "\",\"scope\":[\"subscribe\",\"wildcard\"],\"channel_hash\":18364758544493064720,"
                       "\"not_before\":1700000000,\"not_after\":1700000060,\"delegation_depth\":4,"
                       "\"issuer_generation\":3,\"nonce\":18446744073709551601,\"signature_hex\":\"" +
                       hex::encode(t.signature) + "\"}";
  EXPECT_EQ(std::string(text, len), expect);
  // The reported length leaves out the terminating zero, and the text contains no zero byte before
  // it.
  EXPECT_EQ(std::strlen(text), len);
  orv_free_string(text);

  // 0x20 lies above the five named bits, which end at 0x10. The unknown bit is left out of the
  // list and is not an error.
  auto none = craft(seed_of(9), subject, 0x20, 1, 2, 0);
  ASSERT_EQ(orv_parse_token(none.data(), 169, &text, &len), 0);
  EXPECT_NE(std::string(text, len).find("\"scope\":[],"), std::string::npos);
  orv_free_string(text);

  // A broken signature still parses.
  auto bad = token;
  bad[168] ^= 1;
  ASSERT_EQ(orv_parse_token(bad.data(), 169, &text, &len), 0);
  orv_free_string(text);

  EXPECT_EQ(orv_parse_token(nullptr, 169, &text, &len), -1);
  EXPECT_EQ(orv_parse_token(token.data(), 169, nullptr, &len), -1);
  EXPECT_EQ(orv_parse_token(token.data(), 169, &text, nullptr), -1);
  EXPECT_EQ(orv_parse_token(token.data(), -1, &text, &len), -3);
  EXPECT_EQ(orv_parse_token(token.data(), 168, &text, &len), -121);
  EXPECT_EQ(orv_parse_token(token.data(), 170, &text, &len), -121);
}

TEST(CapiTokens, VerifyAndExpiry) {
  uint64_t now = now_secs();
  Bytes32 subject{};
  // The window ends at `now`, so the token has run out by the time it is examined.
  auto token = craft(seed_of(9), subject, 2, now - 10, now, 0);
  uint32_t r = 9;
  ASSERT_EQ(orv_verify_token(token.data(), 169, &r), 0);
  // Verification looks at the signature alone: this token has expired and still verifies.
  EXPECT_EQ(r, 1u);
  ASSERT_EQ(orv_token_is_expired(token.data(), 169, &r), 0);
  EXPECT_EQ(r, 1u);  // not_after equal to now counts as expired
  auto live = craft(seed_of(9), subject, 2, now - 10, now + 60, 0);
  ASSERT_EQ(orv_token_is_expired(live.data(), 169, &r), 0);
  EXPECT_EQ(r, 0u);

  auto bad = token;
  bad[168] ^= 1;
  // A signature that does not match is an answer, not a failure: the status is 0 and the result is
  // 0. Error statuses are kept for input that cannot be examined.
  ASSERT_EQ(orv_verify_token(bad.data(), 169, &r), 0);
  EXPECT_EQ(r, 0u);
  // Expiry is read from the time fields without checking the signature, so callers need both calls
  // to accept a token.
  ASSERT_EQ(orv_token_is_expired(bad.data(), 169, &r), 0);
  EXPECT_EQ(r, 1u);
  auto not_point = token;
  // Replaces the issuer key, the first 32 bytes, with a 2 followed by zeros. An unusable key also
  // comes back as result 0 and not as an error status.
  std::fill(not_point.begin(), not_point.begin() + 32, 0);
  not_point[0] = 2;
  ASSERT_EQ(orv_verify_token(not_point.data(), 169, &r), 0);
  EXPECT_EQ(r, 0u);

  // Both functions have the same signature and the same argument rules, so one loop covers them.
  for (auto fn : {orv_verify_token, orv_token_is_expired}) {
    r = 9;
    EXPECT_EQ(fn(nullptr, 169, &r), -1);
    EXPECT_EQ(fn(token.data(), 169, nullptr), -1);
    EXPECT_EQ(fn(token.data(), -1, &r), -3);
    EXPECT_EQ(fn(token.data(), 168, &r), -121);
    EXPECT_EQ(fn(token.data(), 170, &r), -121);
    // None of the refusals wrote a result, so a caller must look at the status before the value.
    EXPECT_EQ(r, 9u);
  }
}

TEST(CapiTokens, VerifySignatureStatusOrderAndStrictness) {
  Handle h(from_hex<32>(kRfcSeed));
  Bytes32 key = h.entity_id();
  auto sig = from_hex<64>(kRfcEmptySignature);
  uint8_t msg[1] = {1};
  uint32_t r = 9;
  EXPECT_EQ(orv_verify_signature(key.data(), 32, nullptr, 0, sig.data(), 64, nullptr), -1);
  // Empty message: a null message is allowed.
  EXPECT_EQ(orv_verify_signature(key.data(), 32, nullptr, 0, nullptr, 64, &r), -1);
  // A null key is reported like a key of the wrong length, -120, whereas a null signature is -1.
  EXPECT_EQ(orv_verify_signature(nullptr, 32, nullptr, 0, sig.data(), 64, &r), -120);
  EXPECT_EQ(orv_verify_signature(key.data(), 31, nullptr, 0, sig.data(), 64, &r), -120);
  EXPECT_EQ(orv_verify_signature(key.data(), 32, nullptr, 0, sig.data(), 63, &r), -120);
  ASSERT_EQ(orv_verify_signature(key.data(), 32, nullptr, 0, sig.data(), 64, &r), 0);
  EXPECT_EQ(r, 1u);
  // A non-empty message.
  EXPECT_EQ(orv_verify_signature(key.data(), 32, nullptr, 1, sig.data(), 64, &r), -1);
  EXPECT_EQ(orv_verify_signature(key.data(), 32, msg, 1, nullptr, 64, &r), -1);
  EXPECT_EQ(orv_verify_signature(nullptr, 32, msg, 1, sig.data(), 64, &r), -120);
  EXPECT_EQ(orv_verify_signature(key.data(), 33, msg, 1, sig.data(), 64, &r), -120);
  EXPECT_EQ(orv_verify_signature(key.data(), 32, msg, 1, sig.data(), 65, &r), -120);
  EXPECT_EQ(orv_verify_signature(key.data(), 32, msg, -1, sig.data(), 64, &r), -3);
  // The arguments are well formed, but the signature was made for the empty message, so the status
  // is 0 and the result is 0.
  ASSERT_EQ(orv_verify_signature(key.data(), 32, msg, 1, sig.data(), 64, &r), 0);
  EXPECT_EQ(r, 0u);

  // S + L passes only a lenient check.
  static constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  auto malleated = sig;
  unsigned carry = 0;
  // Adds the group order L to S byte by byte, lowest byte first, carrying into the next. The first
  // step is 0x5F + 0xED = 0x14C, which stores 0x4C and carries 1. The top bytes give 0x0B + 0x10 =
  // 0x1B, so the sum still fits in 32 bytes.
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = malleated[32 + i] + kOrder[i] + carry;
    malleated[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(orv_verify_signature(key.data(), 32, nullptr, 0, malleated.data(), 64, &r), 0);
  // S + L is the same number modulo L, so accepting it would give one message two valid
  // signatures. A strict check demands S below L.
  EXPECT_EQ(r, 0u);
  Bytes32 not_point{};
  not_point[0] = 2;
  ASSERT_EQ(orv_verify_signature(not_point.data(), 32, nullptr, 0, sig.data(), 64, &r), 0);
  EXPECT_EQ(r, 0u);
}

TEST(CapiTokens, ChannelHash) {
  uint64_t h = 0;
  ASSERT_EQ(orv_channel_hash("a/b", &h), 0);
  // The same value that issuing writes into a token for "a/b", so both paths hash a channel name
  // alike.
  EXPECT_EQ(h, 0x48f71e9475860604ULL);
  // 255 characters is the longest accepted name, and the two strings sit on either side of that
  // limit.
  std::string max(255, 'x'), over(256, 'x');
  EXPECT_EQ(orv_channel_hash(max.c_str(), &h), 0);
  EXPECT_EQ(orv_channel_hash(over.c_str(), &h), -120);
  EXPECT_EQ(orv_channel_hash("", &h), -120);
  EXPECT_EQ(orv_channel_hash("a//b", &h), -120);
  // The first two bytes of a three-byte UTF-8 sequence: broken text, so -2 and not the -120 of a
  // badly formed name.
  EXPECT_EQ(orv_channel_hash("\xe2\x82", &h), -2);
  // A null name is -1 here, while issuing and looking up a token answer -2 for a null channel.
  EXPECT_EQ(orv_channel_hash(nullptr, &h), -1);
  EXPECT_EQ(orv_channel_hash("a", nullptr), -1);
}

// --- delegation ---------------------------------------------------------------------------------------

std::vector<uint8_t> delegate(OrvIdentityHandle* h, const std::vector<uint8_t>& parent, const Bytes32& subject,
                              const char* scope, int32_t* rc) {
  uint8_t* out = nullptr;
  size_t len = 0;
  *rc = orv_delegate_token(h, parent.data(), static_cast<ptrdiff_t>(parent.size()), subject.data(), subject.size(),
                           scope, &out, &len);
  std::vector<uint8_t> token;
  // As in `issue`, the buffer is copied and given back only on success; a refusal yields an empty
  // vector. Here `rc` must not be null.
  if (*rc == 0) {
    token.assign(out, out + len);
    orv_free_bytes(out, static_cast<ptrdiff_t>(len));
  }
  return token;
}

TEST(CapiTokens, DelegateNarrowsAndShortensTheChain) {
  Handle root(seed_of(1)), mid(seed_of(2)), leaf(seed_of(3));
  // The parent grants publish and delegate, 1 + 8 = 9, and allows one further link.
  auto parent = issue(root, mid.entity_id(), R"(["publish","delegate"])", "orders", 600, 1);
  int32_t rc = 0;
  auto child = delegate(mid, parent, leaf.entity_id(), R"(["admin"])", &rc);
  ASSERT_EQ(rc, 0);
  auto p = parsed(parent), c = parsed(child);
  EXPECT_EQ(c.issuer.bytes, mid.entity_id());
  EXPECT_EQ(c.subject.bytes, leaf.entity_id());
  // The child gets only what was both asked for and held: admin is 4, and 4 & 9 = 0. Asking for
  // too much succeeds with an empty scope instead of being refused.
  EXPECT_EQ(c.scope, 0u);
  EXPECT_EQ(c.channel_hash, p.channel_hash);
  // The child keeps the parent's end time, so delegating cannot make a grant last longer.
  EXPECT_EQ(c.not_after, p.not_after);
  EXPECT_GE(c.not_before, p.not_before);
  EXPECT_EQ(c.delegation_depth, 0);
  EXPECT_EQ(c.issuer_generation, 0u);
  EXPECT_TRUE(c.verify_signature());
  // The child has neither depth left nor the delegate bit. The answer -125 shows that depth is
  // checked first.
  delegate(leaf, child, mid.entity_id(), "[]", &rc);
  EXPECT_EQ(rc, -125);
  // Only the parent's subject may delegate it. `root` issued the token but is not its subject, so
  // it is refused.
  delegate(root, parent, leaf.entity_id(), "[]", &rc);
  EXPECT_EQ(rc, -127);
  EXPECT_EQ(orv_identity_token_cache_len(mid), 0u);

  // A rotated delegator's links carry its generation.
  Handle mid7;
  // Rotation keeps the entity id, so `mid7` still counts as the subject of a parent that was
  // issued to `mid`.
  ASSERT_EQ(orv_identity_at_generation(mid, 7, &mid7.h), 0);
  auto rotated = delegate(mid7, parent, leaf.entity_id(), R"(["publish"])", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(parsed(rotated).issuer_generation, 7u);
  EXPECT_EQ(parsed(rotated).scope, 1u);
}

TEST(CapiTokens, DelegateStatusesInOrder) {
  Handle signer(seed_of(2));
  Bytes32 me = signer.entity_id();
  Bytes32 other = seed_of(77);
  uint64_t now = now_secs();
  // The base for the cases below: 0x0B is delegate 8, subscribe 2 and publish 1, with two links
  // left and a window that is open now.
  auto good = craft(seed_of(1), me, 0x0B, now - 10, now + 600, 2);
  auto bad_sig = good;
  // The signature is the last 64 of the 169 bytes, starting at offset 105, so this damages the
  // signature and leaves the fields alone.
  bad_sig[150] ^= 1;
  struct Case {
    std::vector<uint8_t> parent;
    int32_t status;
  };
  // Each refused row differs from `good` in one respect, so its status can be tied to that rule.
  // The fourth is valid now but spans 31,536,001 seconds, one more than a token may last. The
  // sixth has scope 3, which lacks the delegate bit.
  const Case cases[] = {
      {bad_sig, -122},
      {craft(seed_of(1), me, 0x0B, now + 100, now + 200, 2), -124},
      {craft(seed_of(1), me, 0x0B, now - 100, now - 1, 2), -123},
      {craft(seed_of(1), me, 0x0B, now - 10, now - 10 + 31'536'001, 2), -121},
      {craft(seed_of(1), me, 0x0B, now - 10, now + 600, 0), -125},
      {craft(seed_of(1), me, 0x03, now - 10, now + 600, 2), -126},
      {craft(seed_of(1), other, 0x0B, now - 10, now + 600, 2), -127},
      {good, 0},
  };
  for (const auto& c : cases) {
    // Starts at a value that is not among the expected statuses, so a result that was never
    // written would be noticed.
    int32_t rc = 1;
    delegate(signer, c.parent, other, "[\"publish\"]", &rc);
    EXPECT_EQ(rc, c.status);
  }

  uint8_t* out = nullptr;
  size_t len = 0;
  const uint8_t* p = good.data();
  EXPECT_EQ(orv_delegate_token(nullptr, p, 169, other.data(), 32, "[]", &out, &len), -1);
  EXPECT_EQ(orv_delegate_token(signer, nullptr, 169, other.data(), 32, "[]", &out, &len), -1);
  // A null subject is -1 here, although issuing a token answers -120 for it.
  EXPECT_EQ(orv_delegate_token(signer, p, 169, nullptr, 32, "[]", &out, &len), -1);
  EXPECT_EQ(orv_delegate_token(signer, p, 169, other.data(), 32, nullptr, &out, &len), -1);
  EXPECT_EQ(orv_delegate_token(signer, p, 169, other.data(), 32, "[]", nullptr, &len), -1);
  EXPECT_EQ(orv_delegate_token(signer, p, 169, other.data(), 32, "[]", &out, nullptr), -1);
  // The first of these four calls has a negative length, a short subject and broken scope text.
  // The next ones repair one fault at a time, so -3, -121, -120 and -2 show the order of the
  // checks.
  EXPECT_EQ(orv_delegate_token(signer, p, -1, other.data(), 31, "\xff", &out, &len), -3);
  EXPECT_EQ(orv_delegate_token(signer, p, 168, other.data(), 31, "\xff", &out, &len), -121);
  EXPECT_EQ(orv_delegate_token(signer, p, 169, other.data(), 31, "\xff", &out, &len), -120);
  EXPECT_EQ(orv_delegate_token(signer, p, 169, other.data(), 32, "\xff", &out, &len), -2);
  EXPECT_EQ(orv_delegate_token(signer, p, 169, other.data(), 32, "[\"nope\"]", &out, &len), -120);
  // No refusal above handed out a buffer.
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace orv::capi
