// Identity proofs and subnet admission over sessions: the prover's exchange
// against a raw verifier that checks the transcript with OpenSSL's Ed25519,
// the verifier's branch against a raw prover, and the admission exchange
// between two started nodes.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "common/crypto.h"
#include "identity/entity_keypair.h"
#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"
#include "subnet/test_support.h"
#include "wire/cached_clock.h"

namespace orv::mesh {
namespace {

using namespace testing;

struct Started {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> node;
  explicit Started(MeshConfig c, identity::EntityKeypair id = identity::EntityKeypair::generate()) {
    node = build(rt, std::move(c), std::move(id));
  }
  ~Started() { rt.block_on(node->shutdown()); }
};

// A started node in session with a raw peer that plays the verifier.
struct WithRawVerifier {
  SecretKey32 psk = random_psk();
  Started s{test_config(psk)};
  TestPeer verifier;
  explicit WithRawVerifier(uint64_t verifier_id = random::u64()) : verifier(verifier_id) {
    accept_test_peer(s.rt, s.node, verifier, psk);
    s.node->start(s.rt.runtime());
  }
};

std::vector<uint8_t> message_bytes(const IdentityMessage& m) { return encode_identity_message(m); }

TEST(IdentityProof, ProverTranscriptVerifiesWithAnIndependentEd25519) {
  WithRawVerifier w;
  auto& [psk, s, verifier] = w;
  const auto to = loopback(s.node);
  Key32 verifier_key;
  random::fill(std::span<uint8_t>(verifier_key));
  Key32 challenge;
  random::fill(std::span<uint8_t>(challenge));

  auto proof = s.rt.spawn(s.node->proofs().identity_proof_exchange(verifier.node_id()));
  auto request = verifier.next_message(kIdentitySubprotocol);
  ASSERT_TRUE(request && request->size() == 1);
  auto decoded = decode_identity_message((*request)[0].span());
  ASSERT_TRUE(decoded && std::holds_alternative<ChallengeRequest>(*decoded));
  const uint64_t nonce = std::get<ChallengeRequest>(*decoded).nonce;
  verifier.socket().send_to(verifier.packet(kIdentitySubprotocol, 0x0A01, 0,
                                            {message_bytes(IdentityChallenge{nonce, verifier_key, challenge})}),
                            to);
  auto proof_msg = verifier.next_message(kIdentitySubprotocol);
  ASSERT_TRUE(proof_msg);
  auto p = decode_identity_message((*proof_msg)[0].span());
  ASSERT_TRUE(p && std::holds_alternative<IdentityProof>(*p));
  const auto& got = std::get<IdentityProof>(*p);
  EXPECT_EQ(got.prover, s.node->identity().entity_id().bytes);
  EXPECT_EQ(got.challenge, challenge);
  // The 133-byte transcript, laid out here byte by byte.
  std::vector<uint8_t> transcript;
  const std::string_view label = "orv-identity-proof-v1";
  transcript.insert(transcript.end(), label.begin(), label.end());
  transcript.insert(transcript.end(), verifier_key.begin(), verifier_key.end());
  transcript.insert(transcript.end(), got.prover.begin(), got.prover.end());
  uint8_t n[8];
  le::put64(n, s.node->node_id());
  transcript.insert(transcript.end(), n, n + 8);
  le::put64(n, verifier.session_id());
  transcript.insert(transcript.end(), n, n + 8);
  transcript.insert(transcript.end(), challenge.begin(), challenge.end());
  ASSERT_EQ(transcript.size(), 133u);
  EXPECT_TRUE(crypto::ed25519_verify(got.prover, transcript, got.signature));
  verifier.socket().send_to(
      verifier.packet(kIdentitySubprotocol, 0x0A01, 1, {message_bytes(IdentityVerdict{got.nonce, 1, 0})}), to);
  auto result = proof.get();
  EXPECT_TRUE(result) << (result ? "" : result.error());
  EXPECT_EQ(s.node->proofs().proven_verifier_session(verifier.node_id()), verifier.session_id());
}

// The raw verifier's side of one proof: the next challenge request not
// among `seen` is answered, then the proof, with an acceptance. Returns the
// request's nonce, or 0 when none came.
uint64_t answer_one_proof(WithRawVerifier& w, std::set<uint64_t>& seen) {
  auto& [psk, s, verifier] = w;
  const auto to = loopback(s.node);
  for (;;) {
    auto m = verifier.next_message(kIdentitySubprotocol, 1s);
    if (!m) return 0;
    auto decoded = decode_identity_message((*m)[0].span());
    if (!decoded || !std::holds_alternative<ChallengeRequest>(*decoded)) continue;
    const uint64_t nonce = std::get<ChallengeRequest>(*decoded).nonce;
    if (!seen.insert(nonce).second) continue;  // a copy of a request already seen
    Key32 verifier_key, challenge;
    random::fill(std::span<uint8_t>(verifier_key));
    random::fill(std::span<uint8_t>(challenge));
    verifier.socket().send_to(verifier.packet(kIdentitySubprotocol, 0x0A01, 0,
                                              {message_bytes(IdentityChallenge{nonce, verifier_key, challenge})}),
                              to);
    for (;;) {
      auto p = verifier.next_message(kIdentitySubprotocol, 1s);
      if (!p) return 0;
      auto proof = decode_identity_message((*p)[0].span());
      if (!proof || !std::holds_alternative<IdentityProof>(*proof)) continue;
      verifier.socket().send_to(
          verifier.packet(kIdentitySubprotocol, 0x0A01, 1,
                          {message_bytes(IdentityVerdict{std::get<IdentityProof>(*proof).nonce, 1, 0})}),
          to);
      return nonce;
    }
  }
}

// Proofs asked for at once toward one verifier make one exchange, and each
// gets its outcome: the verifier keeps only a few live challenges per peer.
TEST(IdentityProof, ConcurrentProofsToOneVerifierShareOneExchange) {
  WithRawVerifier w;
  auto& s = w.s;
  const uint64_t v = w.verifier.node_id();
  constexpr int kProofs = 16;
  std::vector<std::future<Result<void, std::string>>> proofs;
  for (int i = 0; i < kProofs; ++i) proofs.push_back(s.rt.spawn(s.node->proofs().identity_proof_exchange(v)));
  std::this_thread::sleep_for(30ms);  // every proof has begun
  std::set<uint64_t> requests;
  ASSERT_NE(answer_one_proof(w, requests), 0u);
  for (int i = 0; i < kProofs; ++i) {
    auto r = proofs[i].get();
    EXPECT_TRUE(r) << i << ": " << (r ? "" : r.error());
  }
  EXPECT_EQ(s.node->proofs().proven_verifier_session(v), w.verifier.session_id());
  // No second challenge was asked for.
  while (auto m = w.verifier.next_message(kIdentitySubprotocol, 200ms)) {
    auto d = decode_identity_message((*m)[0].span());
    if (d && std::holds_alternative<ChallengeRequest>(*d)) requests.insert(std::get<ChallengeRequest>(*d).nonce);
  }
  EXPECT_EQ(requests.size(), 1u);
}

// The proof's first caller cancelled mid-way: the one that joined it is not
// cancelled with it, but proves by itself.
TEST(IdentityProof, ACancelledFirstProofLeavesTheJoinedOneToProveItself) {
  WithRawVerifier w;
  auto& s = w.s;
  const uint64_t v = w.verifier.node_id();
  CancellationSource cancel;
  auto first = s.rt.spawn(with_cancel(cancel.token(), s.node->proofs().identity_proof_exchange(v)));
  auto request = w.verifier.next_message(kIdentitySubprotocol);
  ASSERT_TRUE(request);
  std::set<uint64_t> requests{std::get<ChallengeRequest>(*decode_identity_message((*request)[0].span())).nonce};
  auto joined = s.rt.spawn(s.node->proofs().identity_proof_exchange(v));
  std::this_thread::sleep_for(30ms);  // the second proof has joined the first
  cancel.cancel();
  auto cancelled = first.get();
  ASSERT_FALSE(cancelled);
  ASSERT_NE(answer_one_proof(w, requests), 0u);
  auto r = joined.get();
  EXPECT_TRUE(r) << (r ? "" : r.error());
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_EQ(s.node->proofs().proven_verifier_session(v), w.verifier.session_id());
}

TEST(IdentityProof, SilentVerifierTimesOutAfterThreeCopies) {
  WithRawVerifier w(0xABCDEF0123ULL);
  auto& [psk, s, verifier] = w;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = s.rt.block_on(s.node->proofs().identity_proof_exchange(verifier.node_id()));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "identity proof timeout (500ms, 3 attempts) with verifier 0xabcdef0123");
  EXPECT_GE(took, 450ms);
  std::set<uint64_t> nonces;
  int copies = 0;
  while (auto m = verifier.next_message(kIdentitySubprotocol, 100ms)) {
    ++copies;
    nonces.insert(std::get<ChallengeRequest>(*decode_identity_message((*m)[0].span())).nonce);
  }
  EXPECT_EQ(copies, 3);
  EXPECT_EQ(nonces.size(), 1u);
  // Without a session nothing is sent.
  EXPECT_EQ(s.rt.block_on(s.node->proofs().identity_proof_exchange(77)).error(), "no session to identity verifier 0x4d");
}

TEST(IdentityProof, AFailedRandomSourceFailsTheProofAndNotTheProcess) {
  WithRawVerifier w;
  auto& [psk, s, verifier] = w;
  random::testing::fail_next_fill();
  auto r = s.rt.block_on(s.node->proofs().identity_proof_exchange(verifier.node_id()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "identity proof nonce generation failed: Input/output error (os error 5)");
  EXPECT_FALSE(verifier.next_message(kIdentitySubprotocol, 200ms));  // nothing was sent
}

class Verifier : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = test_config(psk);
    c.auth_failure_limit = 3;
    node = build(rt, c);
    accept_test_peer(rt, node, prover, psk);
    node->start(rt.runtime());
    to = loopback(node);
  }
  void TearDown() override { rt.block_on(node->shutdown()); }

  IdentityMessage ask(const IdentityMessage& m) {
    prover.socket().send_to(prover.packet(kIdentitySubprotocol, 0x0A01, seq++, {message_bytes(m)}), to);
    auto reply = prover.next_message(kIdentitySubprotocol);
    if (!reply) throw std::runtime_error("no reply");
    return *decode_identity_message((*reply)[0].span());
  }
  uint8_t prove(const identity::EntityKeypair& key, bool corrupt = false) {
    auto c = std::get<IdentityChallenge>(ask(ChallengeRequest{1}));
    IdentityProof p{2, key.entity_id().bytes, c.challenge, {}};
    p.signature = identity::sign_proof(key, identity::EntityId(c.verifier), prover.session_id(), c.challenge);
    if (corrupt) p.signature[5] ^= 1;
    auto v = std::get<IdentityVerdict>(ask(p));
    EXPECT_EQ(v.nonce, 2u);
    EXPECT_EQ(v.accepted, v.reason == 0 ? 1 : 0);
    return v.reason;
  }

  TestRuntime rt;
  SecretKey32 psk = random_psk();
  identity::EntityKeypair key = identity::EntityKeypair::generate();
  TestPeer prover{key.node_id()};
  std::shared_ptr<MeshNode> node;
  SocketAddr to;
  uint64_t seq = 0;
};

TEST_F(Verifier, AcceptsBindsAndRefuses) {
  auto c = std::get<IdentityChallenge>(ask(ChallengeRequest{9}));
  EXPECT_EQ(c.nonce, 9u);
  EXPECT_EQ(c.verifier, node->identity().entity_id().bytes);
  // Bound to the same entity by its announcement first: the proof stands.
  EXPECT_EQ(node->discovery().announcements().bind_peer_entity(prover.node_id(), key.entity_id()),
            AnnouncementService::EntityBinding::NewlyBound);
  EXPECT_EQ(prove(key), 0);
  EXPECT_EQ(node->sessions().peer_entity(prover.node_id()), key.entity_id().bytes);
  EXPECT_EQ(node->proofs().proven_session(prover.node_id()), prover.session_id());
  EXPECT_EQ(node->sessions().entity_bindings()->at(key.entity_id().bytes).peer, prover.node_id());
  // The first challenge is still live: good once, then "no live challenge".
  IdentityProof again{3, key.entity_id().bytes, c.challenge, {}};
  again.signature = identity::sign_proof(key, identity::EntityId(c.verifier), prover.session_id(), c.challenge);
  EXPECT_EQ(std::get<IdentityVerdict>(ask(again)).accepted, 1);
  again.nonce = 4;
  EXPECT_EQ(std::get<IdentityVerdict>(ask(again)).reason, 2);
}

TEST_F(Verifier, RefusalsAndTheFailureLimiter) {
  // An entity whose node id is not this session's peer.
  EXPECT_EQ(prove(identity::EntityKeypair::generate()), 4);
  // A signature that does not verify.
  EXPECT_EQ(prove(key, true), 5);
  // Three failures within the window: challenge requests now get "verifier busy".
  EXPECT_EQ(prove(key, true), 5);
  auto busy = ask(ChallengeRequest{4});
  ASSERT_TRUE(std::holds_alternative<IdentityVerdict>(busy));
  EXPECT_EQ(std::get<IdentityVerdict>(busy).reason, 1);
  EXPECT_FALSE(node->sessions().peer_entity(prover.node_id()));
}

// A peer its first direct signed announcement bound to an entity proves
// that entity only: another is refused as pinned, and nothing is bound.
// (Two entities of one node id cannot be made here, so the announcement's
// binding is made by the call the receive path uses.)
TEST_F(Verifier, APeerBoundByItsAnnouncementCannotProveAnotherEntity) {
  using Binding = AnnouncementService::EntityBinding;
  auto& announcements = node->discovery().announcements();
  const identity::EntityId other = identity::EntityKeypair::generate().entity_id();
  EXPECT_EQ(announcements.bind_peer_entity(prover.node_id(), other), Binding::NewlyBound);
  EXPECT_EQ(prove(key), 6);
  EXPECT_FALSE(node->sessions().peer_entity(prover.node_id()));
  EXPECT_EQ(announcements.bind_peer_entity(prover.node_id(), key.entity_id()), Binding::BoundToAnother);
  EXPECT_EQ(announcements.bind_peer_entity(prover.node_id(), other), Binding::AlreadyBound);
}

TEST_F(Verifier, TheSameProofAgainGetsItsVerdictAgain) {
  // A proof whose verdict was lost comes again with the same nonce and
  // bytes: the same verdict, also for a refusal, which is not counted twice
  // (the limit is 3, and four answers to two proofs leave the peer free).
  auto bad = std::get<IdentityChallenge>(ask(ChallengeRequest{1}));
  IdentityProof wrong{5, key.entity_id().bytes, bad.challenge, {}};
  wrong.signature = identity::sign_proof(key, identity::EntityId(bad.verifier), prover.session_id(), bad.challenge);
  wrong.signature[0] ^= 1;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::get<IdentityVerdict>(ask(wrong)).reason, 5) << i;
  auto good = std::get<IdentityChallenge>(ask(ChallengeRequest{2}));
  IdentityProof right{6, key.entity_id().bytes, good.challenge, {}};
  right.signature = identity::sign_proof(key, identity::EntityId(good.verifier), prover.session_id(), good.challenge);
  for (int i = 0; i < 2; ++i) {
    auto v = std::get<IdentityVerdict>(ask(right));
    EXPECT_EQ(v.nonce, 6u);
    EXPECT_EQ(v.accepted, 1) << i;
  }
  EXPECT_TRUE(std::holds_alternative<IdentityChallenge>(ask(ChallengeRequest{3})));
  // The spent challenge under another nonce is no retransmission.
  right.nonce = 7;
  EXPECT_EQ(std::get<IdentityVerdict>(ask(right)).reason, 2);
  // Nor is the first proof once a newer one has been judged.
  EXPECT_EQ(std::get<IdentityVerdict>(ask(wrong)).reason, 2);
}

// A peer whose address is cut off gets no answer to what reached this node
// before the cut (the receive path no longer lets its datagrams in); the
// same request answered once the address is free again.
TEST_F(Verifier, APeerWhoseAddressIsCutOffGetsNoAnswer) {
  // Handed in on the runtime, as the receive path does.
  const auto request = [&] {
    rt.block_on([](std::shared_ptr<MeshNode> n, uint64_t peer) -> asio::awaitable<void> {
      const auto bytes = message_bytes(ChallengeRequest{5});
      n->proofs().on_identity_events(peer, {wire::SharedBytes::copy_of(std::span<const uint8_t>(bytes))});
      co_return;
    }(node, prover.node_id()));
  };
  const auto endpoint = wire::PeerEndpoint::direct(prover.addr());
  node->sessions().block_endpoint(endpoint);
  request();
  EXPECT_FALSE(prover.next_message(kIdentitySubprotocol, 300ms));
  node->sessions().unblock_endpoint(endpoint);
  request();
  auto reply = prover.next_message(kIdentitySubprotocol);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<IdentityChallenge>(*decode_identity_message((*reply)[0].span())));
}

// The verifier answers a peer reached through forwarders behind a route
// header with a hop limit of 8, and a direct peer without one.
TEST(IdentityProof, AnswersToAPeerBehindForwardersGoAtMostEightHops) {
  for (const uint8_t hops : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE(int(hops));
    TestRuntime rt;
    const SecretKey32 psk = random_psk();
    auto node = build(rt, test_config(psk));
    node->start(rt.runtime());
    TestPeer peer;
    peer.socket().send_to(peer.routed_handshake(*node, psk, hops), loopback(node));
    ASSERT_TRUE(peer.finish_routed());
    RouteHeader h;
    h.source = uint32_t(peer.node_id());
    h.destination = node->node_id();
    peer.socket().send_to(
        route_wrapped(h, peer.packet(kIdentitySubprotocol, kIdentitySubprotocol, 0, {message_bytes(ChallengeRequest{7})})),
        loopback(node));
    std::optional<std::vector<uint8_t>> reply;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!reply && std::chrono::steady_clock::now() < end) {
      auto got = peer.socket().recv(20ms);
      if (!got) continue;
      auto opened = peer.open(got->first);
      if (opened && opened->first.subprotocol == kIdentitySubprotocol) reply = got->first;
    }
    ASSERT_TRUE(reply);
    const bool wrapped = (*reply)[0] == 'R' && (*reply)[1] == 'T';
    EXPECT_EQ(wrapped, hops > 0);
    if (wrapped) {
      auto header = RouteHeader::read(*reply);
      ASSERT_TRUE(header);
      EXPECT_EQ(header->ttl, 8);
      EXPECT_EQ(header->hops, 0);
      EXPECT_EQ(header->source, uint32_t(node->node_id()));
      EXPECT_EQ(header->destination, peer.node_id());
    }
    rt.block_on(node->shutdown());
  }
}

// Packets of the identity subprotocol by their plaintext length: a Verdict
// is one 11-byte event, a Challenge one 73-byte event.
bool identity_packet_of(const std::vector<uint8_t>& d, uint16_t payload) {
  return d.size() >= wire::kHeaderLen && le::u16(d.data() + 8) == kIdentitySubprotocol &&
         le::u16(d.data() + 64) == payload;
}

TEST(IdentityProof, LostVerdictsOverALossyLinkCostNoSecondChallenge) {
  // The verifier's packets reach the prover through a relay that loses the
  // first verdict of each try: the prover's copy of its proof gets the
  // verdict it missed, so one challenge does.
  TestRuntime rt;
  auto pair = proxied_pair(rt, std::chrono::seconds(60));
  auto verdicts = std::make_shared<std::atomic<int>>(0);
  auto challenges = std::make_shared<std::atomic<int>>(0);
  pair.proxy->set_plan([=](uint64_t, std::vector<uint8_t> d) -> std::vector<std::vector<uint8_t>> {
    if (identity_packet_of(d, 4 + 73)) challenges->fetch_add(1);
    if (identity_packet_of(d, 4 + 11)) {
      const int n = verdicts->fetch_add(1);
      if (n == 0 || n == 2) return {};
    }
    return {std::move(d)};
  });
  auto proved = rt.block_on(pair.caller->proofs().identity_proof_exchange(pair.server->node_id()));
  EXPECT_TRUE(proved) << proved.error();
  EXPECT_EQ(challenges->load(), 1);
  EXPECT_EQ(verdicts->load(), 2);
  EXPECT_EQ(pair.caller->proofs().proven_verifier_session(pair.server->node_id()),
            pair.caller->sessions().session_id_of(pair.server->node_id()));
  EXPECT_EQ(pair.server->sessions().peer_entity(pair.caller->node_id()), pair.caller->identity().entity_id().bytes);
  rt.block_on(pair.caller->shutdown());
  rt.block_on(pair.server->shutdown());
}

// Once the gateway's liveness table gives the admitted peer up, its pin,
// admitted session and record go with it.
TEST(SubnetAdmissionOverUdp, VerdictsBetweenStartedNodesAndAFailedPeerLeavesNoAdmission) {
  TestRuntime rt;
  const auto psk = random_psk();
  subnet::testing::TestKey root, holder;
  const subnet::Key32 authority = subnet::testing::key_of(0x41);
  auto rc = test_config(psk);
  rc.session_timeout = 150ms;
  rc.heartbeat_interval = 30ms;
  auto gc = rc;
  gc.subnet_authorities = {subnet::testing::authority_of(authority, {&root})};
  auto gateway = build(rt, gc);
  auto requester = build(rt, rc, identity::EntityKeypair::from_seed(holder.kp.seed.span()));
  pair_up(rt, requester, gateway);
  gateway->start(rt.runtime());
  requester->start(rt.runtime());

  const uint64_t now = wire::cached_unix_nanos() / 1'000'000'000;
  subnet::SubnetGrant g;
  g.authority = authority;
  g.scope = *subnet::SubnetId::parse("1.2");
  g.topology_epoch = 0;
  g.subject = holder.pub();
  g.rights = 3;
  g.serial = 4;
  g.not_before = now - 100;
  g.not_after = now + 1000;
  const subnet::SubnetCredentialSet set{std::nullopt, subnet::testing::signed_grant(g, root)};

  auto presentation_for = [&](const subnet::Challenge& ch, bool corrupt) {
    subnet::Presentation f;
    f.credential_bytes = set.encode();
    f.credentials = set;
    auto& p = f.presentation;
    p.credential_digest = set.digest();
    p.session_id = ch.session_id;
    p.verifier = ch.verifier;
    p.challenge = ch.challenge;
    p.authority = authority;
    p.scope = *subnet::SubnetId::parse("1.2.3");
    p.rights = 1;
    p = subnet::testing::signed_presentation(p, holder);
    if (corrupt) p.signature[0] ^= 1;
    return f;
  };
  for (bool corrupt : {true, false}) {
    auto challenged = rt.block_on(requester->org().subnet_admission_request(gateway->node_id(), subnet::ChallengeRequest{}));
    ASSERT_TRUE(challenged) << challenged.error();
    ASSERT_TRUE(std::holds_alternative<subnet::Challenge>(*challenged));
    const auto& ch = std::get<subnet::Challenge>(*challenged);
    EXPECT_EQ(ch.verifier, gateway->identity().entity_id().bytes);
    EXPECT_EQ(ch.session_id, requester->sessions().session_id_of(gateway->node_id()));
    auto verdict = rt.block_on(requester->org().subnet_admission_request(gateway->node_id(), presentation_for(ch, corrupt)));
    ASSERT_TRUE(verdict) << verdict.error();
    ASSERT_TRUE(std::holds_alternative<subnet::Verdict>(*verdict));
    EXPECT_EQ(std::get<subnet::Verdict>(*verdict).code,
              corrupt ? subnet::code(subnet::SubnetError::invalid_signature) : subnet::kVerdictAccepted);
  }
  EXPECT_TRUE(gateway->org().subnet_admission().records().get(requester->node_id()));
  // What a gateway routes by: the admission on the requester's session,
  // bound to the authority record it was made under.
  auto record = gateway->relays().peer_subnet_record(requester->node_id(), *gateway->sessions().session_id_of(requester->node_id()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->authority, authority);
  EXPECT_EQ(record->subnet, subnet::SubnetId::parse("1.2.3")->value());
  EXPECT_EQ(record->epoch, gateway->org().topology_epoch());
  EXPECT_EQ(record->expires_at, now + 1000);
  EXPECT_EQ(record->binding, org::authority_resolution(gc.subnet_authorities[0]));
  EXPECT_NE(record->binding, 0u);
  EXPECT_TRUE(record->admitted);
  const uint64_t rid = requester->node_id();
  const auto& admission = gateway->org().subnet_admission();
  EXPECT_EQ(admission.admitted_session(rid), gateway->sessions().session_id_of(rid));
  EXPECT_EQ(admission.pin(rid), holder.pub());

  rt.block_on(requester->shutdown());
  ASSERT_TRUE(eventually([&] { return gateway->sessions().failed_peer_register().sequence_of(rid).has_value(); }, 5000ms));
  EXPECT_FALSE(admission.admitted_session(rid));
  EXPECT_FALSE(admission.pin(rid));
  EXPECT_FALSE(admission.records().get(rid));
  rt.block_on(gateway->shutdown());
}

}  // namespace
}  // namespace orv::mesh

namespace orv::mesh {
namespace {

using namespace testing;

// The provisioning operations on a node: a floor fact applies once and is
// stale the second time; credential sets are decoded before anything is
// installed; an empty list clears them.
TEST(SubnetProvisioning, FactsTwiceAndCredentialsAllOrNothing) {
  TestRuntime rt;
  subnet::testing::TestKey root;
  const subnet::Key32 authority = subnet::testing::key_of(0x52);
  auto c = test_config(random_psk());
  c.subnet_authorities = {subnet::testing::authority_of(authority, {&root})};
  auto node = build(rt, c);

  subnet::SubnetFloor floor;
  floor.head.authority = authority;
  floor.head.scope = *subnet::SubnetId::parse("1");
  floor.head.topology_epoch = 0;
  floor.floor = 3;
  floor.sequence = 1;
  const auto fact = subnet::testing::fact_bytes(subnet::testing::signed_fact(floor, root));
  auto first = node->org().apply_control_fact(fact);
  ASSERT_TRUE(first) << subnet::to_string(first.error());
  EXPECT_TRUE(first->applied);
  auto second = node->org().apply_control_fact(fact);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->applied);
  EXPECT_EQ(second->kind, first->kind);
  auto forged = fact;
  forged.back() ^= 1;
  EXPECT_FALSE(node->org().apply_control_fact(forged));

  const uint64_t now = wire::cached_unix_nanos() / 1'000'000'000;
  subnet::SubnetGrant g;
  g.authority = authority;
  g.scope = *subnet::SubnetId::parse("1.2");
  g.topology_epoch = 0;
  g.subject = node->identity().entity_id().bytes;
  g.rights = 2;
  g.serial = 9;
  g.not_before = now - 100;
  g.not_after = now + 1000;
  const auto set = subnet::SubnetCredentialSet{std::nullopt, subnet::testing::signed_grant(g, root)}.encode();
  const std::vector<std::vector<uint8_t>> one{set};
  ASSERT_TRUE(node->org().install_gateway_credentials(one));
  ASSERT_NE(node->org().gateway_credentials(), nullptr);
  const std::vector<std::vector<uint8_t>> with_junk{set, {}};
  auto refused = node->org().install_gateway_credentials(with_junk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), subnet::SubnetError::invalid_format);
  EXPECT_NE(node->org().gateway_credentials(), nullptr);  // the earlier state stays
  ASSERT_TRUE(node->org().install_gateway_credentials({}));
  EXPECT_EQ(node->org().gateway_credentials(), nullptr);
}

}  // namespace
}  // namespace orv::mesh
