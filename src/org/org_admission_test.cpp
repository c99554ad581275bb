/*
 * Runs org admission end to end in one process: OrgAdmissionHeader::attach puts a signed proof on
 * a request, the request is encoded, and OrgAdmission::verify_request answers with an attribution,
 * a refusal or a rate limit. The fixture plays both caller and provider, so the two sides share
 * one clock and one handshake hash. An admitted outcome owns an entry in the CallRegistry, and
 * tests steer the count of active calls by keeping, releasing or dropping outcomes. Several tests
 * send the same signed request more than once, so the order of their calls is part of what they
 * check.
 */
#include "org/org_admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/hex.h"
#include "identity/test_python.h"
#include "org/admission_header.h"
#include "org/authority_install.h"
#include "org/test_support.h"
#include "support/temp_dir.h"

namespace orv::org {
namespace {

using R = OrgAdmissionRefusal;
using testing::kNow;
constexpr uint64_t kAdmissionSec = 1'000'000'000ULL;

// Each fixture takes the next key, because call_registry_for_node hands out the same registry for
// a key that is still live. With a shared key, calls of one fixture could show up in the counts of
// another.
std::atomic<uint64_t> g_admission_node_keys{0x5000};

// Members are initialised in the order of declaration, and dir needs tmp first. The node holds
// plain pointers to slots, limiter and guard, which are declared before it and are therefore
// destroyed after it.
class OrgAdmissionFixture : public ::testing::Test {
 protected:
  // The steps build on each other: load reads what provision_authority put in dir, and the install
  // needs the loaded state. A fatal failure here makes gtest skip the test body, so no test runs
  // on a half-filled node.
  void SetUp() override {
    testing::provision_authority(dir, provider_org, provider->entity_id());
    auto loaded = OrgOwnerState::load(dir.string(), provider->entity_id());
    ASSERT_TRUE(loaded) << loaded.error().message;
    owner = *loaded;
    ASSERT_TRUE(install_org_authority(slots, *registry, owner));
    auto g = AdmissionReplayGuard::create({});
    ASSERT_TRUE(g);
    guard = std::move(*g);
    node.entity = provider->entity_id();
    node.slots = &slots;
    node.registry = registry;
    node.rate_limiter = &limiter;
    node.replay_guard = guard.get();
    handshake.fill(0xAB);
  }

  orv::testing::TempDir tmp;
  std::filesystem::path dir = tmp / "authority";
  testing::TestOrg provider_org, caller_org;
  std::shared_ptr<const identity::EntityKeypair> provider =
      std::make_shared<const identity::EntityKeypair>(identity::EntityKeypair::generate());
  testing::TestMember member;  // of the provider's org unless a test says otherwise
  // Time stands still until a test moves it, so expiries can be checked to the nanosecond. The
  // second reading is kNow in nanoseconds plus 123, deliberately not a whole second.
  ManualClock clock{5000 * kAdmissionSec, kNow * kAdmissionSec + 123};
  OrgAuthoritySlots slots;
  std::shared_ptr<CallRegistry> registry = call_registry_for_node(g_admission_node_keys++);
  AdmissionRateLimiter limiter{{}};
  std::unique_ptr<AdmissionReplayGuard> guard;
  OrgAdmissionNode node;
  std::shared_ptr<const OrgOwnerState> owner;
  Digest32 handshake{};
  // The null third field means that no provider policy is consulted. Tests that need one build
  // their own registration.
  ServiceRegistration same_org{OrgAccess::SameOrg, std::nullopt, nullptr};
  ServiceRegistration granted{OrgAccess::Granted, std::nullopt, nullptr};

  // The single x-trace header is relied on later: attach appends its own header behind it, so
  // headers.back() is the proof on an attached request, and a count of 1 shows that a refused
  // attach added nothing.
  rpc::RpcRequestEnvelope request(std::string service = "svc", size_t body = 3,
                                  uint16_t flags = rpc::FLAG_RPC_ACCEPTS_FRAGMENTS) {
    rpc::RpcRequestEnvelope r;
    r.service = std::move(service);
    r.deadline_ns = 0;
    r.flags = flags;
    r.headers.push_back({"x-trace", {1, 2}});
    r.body.assign(body, 0x61);
    return r;
  }
  // Membership and dispatcher both come from org, while the target stays the fixture's provider.
  // Passing caller_org thus makes a foreign caller, and a test for one bad relation overwrites a
  // single field afterwards. The service must match the one in the request, or attach refuses.
  OrgCallCredentials credentials(const testing::TestMember& who, const testing::TestOrg& org,
                                 std::optional<OrgCapabilityGrant> grant = std::nullopt,
                                 std::string_view service = "svc") {
    OrgCallCredentials c;
    c.membership = org.cert(who.id());
    c.dispatcher = org.dispatcher(who.id());
    c.grant = std::move(grant);
    c.provider_org = provider_org.id();
    c.provider = provider->entity_id();
    c.capability = capability_id(service);
    // The highest value that attach accepts; its range is 1 to 30.
    c.ttl_secs = 30;
    c.keypair = who.key;
    return c;
  }
  AttachNode attach_node() {
    AttachNode n;
    n.clock = &clock;
    // The hash is read from the fixture when attach asks for it, not copied here, so the
    // AttachNode must not outlive the fixture.
    n.handshake_hash = [this](uint64_t) { return std::optional<Digest32>(handshake); };
    return n;
  }
  // The request with its header attached; fails the test when attaching fails.
  rpc::RpcRequestEnvelope attached(rpc::RpcRequestEnvelope r, const OrgCallCredentials& c, uint64_t call_id,
                                   uint8_t shape = 0) {
    // r is this method's own copy, so the caller's request stays without a proof and can be
    // attached again under another call id.
    auto ok = OrgAdmissionHeader::attach(attach_node(), 77, call_id, c, r, shape);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    return r;
  }
  // Every member gets the same session key and origin hash here. A test that needs a second
  // session changes session_key itself, and a charge to origin 4242 counts against all callers
  // built by this method.
  CallerSession session(const testing::TestMember& who) {
    CallerSession s;
    s.session_key.fill(1);
    s.peer_entity = who.id();
    s.handshake_hash = handshake;
    s.origin_hash = 4242;
    return s;
  }
  // Encodes r on each call, so a test can edit the envelope and send it again, and call_id may
  // differ from the signed one. Without s the peer is member, so a request signed by somebody else
  // needs its own session. When the returned outcome is not kept, its registration ends with the
  // statement.
  AdmissionOutcome admit(const rpc::RpcRequestEnvelope& r, uint64_t call_id, const ServiceRegistration& reg,
                         std::optional<CallerSession> s = std::nullopt, uint8_t shape = 0) {
    std::vector<uint8_t> bytes;
    r.encode(bytes);
    return OrgAdmission::verify_request(node, reg, AdmissionRequest{bytes, call_id, shape}, s ? *s : session(member),
                                        clock.wall_ns(), clock.monotonic_ns());
  }
  // Gives nullopt for an admission and for RateLimited alike, as neither holds an R. Use
  // admitted() where the difference matters.
  static std::optional<R> refusal(const AdmissionOutcome& o) {
    if (auto* r = std::get_if<R>(&o)) return *r;
    return std::nullopt;
  }
  static bool admitted(const AdmissionOutcome& o) { return std::holds_alternative<OrgAttribution>(o); }
};

TEST_F(OrgAdmissionFixture, AttachThenVerifyAdmitsSameOrg) {
  auto r = attached(request(), credentials(member, provider_org), 11);
  auto outcome = admit(r, 11, same_org);
  // gtest evaluates the streamed text only when the assertion fails, so the empty optional is not
  // read after an admission.
  ASSERT_TRUE(admitted(outcome)) << refusal_name(*refusal(outcome));
  auto& a = std::get<OrgAttribution>(outcome);
  EXPECT_EQ(a.entity, member.id());
  EXPECT_EQ(a.acting_org, provider_org.id());
  EXPECT_EQ(a.provider_org, provider_org.id());
  EXPECT_EQ(a.provider, provider->entity_id());
  EXPECT_EQ(a.capability, capability_id("svc"));
  EXPECT_TRUE(a.is_same_org);
  EXPECT_FALSE(a.grant_used);
  EXPECT_EQ(a.membership_not_after_ns, (kNow + 10'000) * kAdmissionSec);
  EXPECT_EQ(a.provider_cert_not_after_ns, (kNow + 10'000) * kAdmissionSec);
  // The attribution inside outcome owns the active call: the count is 1 while it is held and 0
  // straight after release(), although outcome itself is still alive.
  EXPECT_EQ(registry->active_calls(), 1u);
  EXPECT_EQ(registry->active_calls_of(provider_org.id()), 1u);
  a.registration.release();
  EXPECT_EQ(registry->active_calls(), 0u);
}

TEST_F(OrgAdmissionFixture, AttachThenVerifyAdmitsAGrantedCaller) {
  testing::TestMember foreigner;
  // The grant goes from the provider's org to the caller's org and does not name the foreigner.
  // The link to the person calling is the membership certificate that caller_org issues.
  auto grant = provider_org.grant(caller_org.id(), "svc");
  auto r = attached(request(), credentials(foreigner, caller_org, grant), 12);
  auto outcome = admit(r, 12, granted, session(foreigner));
  ASSERT_TRUE(admitted(outcome)) << refusal_name(*refusal(outcome));
  const auto& a = std::get<OrgAttribution>(outcome);
  EXPECT_FALSE(a.is_same_org);
  EXPECT_TRUE(a.grant_used);
  EXPECT_EQ(a.grant_not_after_ns, grant.not_after * kAdmissionSec);
}

TEST_F(OrgAdmissionFixture, StreamingProofsBindTheSession) {
  auto stream_request = request("svc", 3, rpc::FLAG_RPC_STREAMING_RESPONSE);
  auto r = attached(stream_request, credentials(member, provider_org), 13, 1);
  auto value = std::find_if(r.headers.begin(), r.headers.end(),
                            [](const rpc::Header& h) { return h.name == rpc::kOrgAdmissionHeader; })->value;
  auto proof = OrgAdmissionProof::decode_stream(value);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->stream->shape, 1);
  EXPECT_EQ(proof->stream->session_binding, handshake);
  // The streaming flag on the request decides this refusal. At the end of the test a stream-form
  // proof under the default flags gets further on the same path and fails on its signature
  // instead.
  EXPECT_EQ(refusal(admit(r, 13, same_org)), R::StreamingUnsupported);  // unary path
  auto other = session(member);
  other.handshake_hash->fill(0xCD);
  // Both the call id and the handshake hash are wrong here, and BindingInvalid wins, so the
  // signature is checked before the session binding. With the signed id 13, the next call reaches
  // SessionBindingMismatch.
  EXPECT_EQ(refusal(admit(r, 14, same_org, other, 1)), R::BindingInvalid);  // call id 14 is not signed
  EXPECT_EQ(refusal(admit(r, 13, same_org, other, 1)), R::SessionBindingMismatch);
  EXPECT_EQ(refusal(admit(r, 13, same_org, std::nullopt, 2)), R::ShapeMismatch);
  // The same proof passes after four refusals, so none of those checks may spend it.
  EXPECT_TRUE(admitted(admit(r, 13, same_org, std::nullopt, 1)));
  // A unary-form proof on a streaming path lacks shape and binding.
  auto unary = attached(request("svc", 3, rpc::FLAG_RPC_STREAMING_RESPONSE), credentials(member, provider_org), 15);
  EXPECT_EQ(refusal(admit(unary, 15, same_org, std::nullopt, 1)), R::MalformedProof);
  // A stream-form proof on the unary path decodes and fails its signature.
  auto stream_on_unary = attached(request(), credentials(member, provider_org), 16, 2);
  EXPECT_EQ(refusal(admit(stream_on_unary, 16, same_org)), R::BindingInvalid);
}

TEST_F(OrgAdmissionFixture, ReplayAndCallIdReuse) {
  auto r = attached(request(), credentials(member, provider_org), 21);
  auto first = admit(r, 21, same_org);
  ASSERT_TRUE(admitted(first));
  // The answer follows what is still held. While first owns call 21 it is ActiveCallOwned; after
  // the release the guard still knows the proof and it is Replay; a 9-byte body under the same id
  // makes a different request, which is a CallIdCollision.
  EXPECT_EQ(refusal(admit(r, 21, same_org)), R::ActiveCallOwned);
  std::get<OrgAttribution>(first).registration.release();
  EXPECT_EQ(refusal(admit(r, 21, same_org)), R::Replay);
  auto other_body = attached(request("svc", 9), credentials(member, provider_org), 21);
  EXPECT_EQ(refusal(admit(other_body, 21, same_org)), R::CallIdCollision);
  // A proof refused at the policy step stays spent.
  ServiceRegistration no{OrgAccess::SameOrg, std::nullopt, [](const OrgAdmissionProof&) { return false; }};
  auto r2 = attached(request(), credentials(member, provider_org), 22);
  // The proof is recorded before the policy callback runs. Sending the same request to a service
  // without a policy is therefore a replay, and the refused call leaves nothing active.
  EXPECT_EQ(refusal(admit(r2, 22, no)), R::ProviderPolicyRejected);
  EXPECT_EQ(refusal(admit(r2, 22, same_org)), R::Replay);
  EXPECT_EQ(registry->active_calls(), 0u);
}

TEST_F(OrgAdmissionFixture, ProofLifetimeEdges) {
  // Builds the proof by hand because attach takes its lifetime in whole seconds from 1 to 30 and
  // could not hit these edges. The request digest is computed and signed before the header is
  // pushed, and call_id must equal the id later given to admit.
  auto signed_request = [&](uint64_t expires_ns, uint64_t call_id) {
    auto c = credentials(member, provider_org);
    auto r = request();
    OrgAdmissionProof p;
    p.membership = c.membership;
    p.dispatcher = c.dispatcher;
    p.expires_at_ns = expires_ns;
    OrgCall intent = intent_for(p, c.provider_org, c.provider, call_id, c.capability, *rpc::org_request_digest(r));
    p.signature = member.key->sign(intent.digest());
    r.headers.push_back({std::string(rpc::kOrgAdmissionHeader), *p.encode()});
    return r;
  };
  const uint64_t now = clock.wall_ns();
  // An expiry must lie after now and at most 30 s ahead. So now is refused and now + 1 ns passes,
  // while now + 30 s passes and 1 ns more is refused.
  EXPECT_TRUE(admitted(admit(signed_request(now + 30 * kAdmissionSec, 31), 31, same_org)));
  EXPECT_EQ(refusal(admit(signed_request(now + 30 * kAdmissionSec + 1, 32), 32, same_org)), R::ProofExpired);
  EXPECT_EQ(refusal(admit(signed_request(now + 31 * kAdmissionSec, 33), 33, same_org)), R::ProofExpired);
  EXPECT_EQ(refusal(admit(signed_request(now, 34), 34, same_org)), R::ProofExpired);
  EXPECT_TRUE(admitted(admit(signed_request(now + 1, 35), 35, same_org)));
}

TEST_F(OrgAdmissionFixture, HeaderRefusals) {
  auto plain = request();
  EXPECT_EQ(refusal(admit(plain, 41, same_org)), R::MissingHeader);
  auto r = attached(request(), credentials(member, provider_org), 42);
  auto twice = r;
  // Both copies are valid, and the request is still refused instead of one of them being picked.
  twice.headers.push_back(twice.headers.back());
  EXPECT_EQ(refusal(admit(twice, 42, same_org)), R::MultipleHeaders);
  // A valid proof does not help on a registration left at its defaults, because that service has
  // not asked for org admission.
  EXPECT_EQ(refusal(admit(r, 42, ServiceRegistration{})), R::NotOrgProtected);
  auto big = r;
  // The limit on the header value is 1024 bytes, so 1025 is malformed whatever it holds. None of
  // the refusals so far has spent the proof, which is why the padded 1024-byte form under call 42
  // can still be admitted.
  big.headers.back().value.resize(1025, 0);
  EXPECT_EQ(refusal(admit(big, 42, same_org)), R::MalformedProof);
  auto exact = r;
  exact.headers.back().value.resize(1024, 0);  // decodes (trailing bytes of the unary form are ignored)
  EXPECT_EQ(refusal(admit(exact, 42, same_org)), std::nullopt);
  std::vector<uint8_t> garbage{1, 2, 3};
  EXPECT_EQ(refusal(OrgAdmission::verify_request(node, same_org, AdmissionRequest{garbage, 43, 0}, session(member),
                                                  clock.wall_ns(), clock.monotonic_ns())),
            R::MalformedProof);
}

TEST_F(OrgAdmissionFixture, CredentialRelations) {
  testing::TestMember foreigner, stranger;
  auto grant = provider_org.grant(caller_org.id(), "svc");
  // attached expects attach to succeed for every case, so the refusals come from the provider's
  // checks. Each case has its own call id, which keeps replay and collision answers out of the
  // results.
  auto case_of = [&](const OrgCallCredentials& c, const ServiceRegistration& reg, const testing::TestMember& peer,
                     uint64_t call_id) { return refusal(admit(attached(request(), c, call_id), call_id, reg, session(peer))); };
  auto mixed = credentials(member, provider_org);
  // Membership is now from provider_org and dispatcher from caller_org, so the two disagree on the
  // acting org.
  mixed.dispatcher = caller_org.dispatcher(member.id());
  EXPECT_EQ(case_of(mixed, same_org, member, 51), R::ActingOrgMismatch);
  // The credentials belong to member, but the session was opened by stranger; a certificate counts
  // only for the peer it names.
  EXPECT_EQ(case_of(credentials(member, provider_org), same_org, stranger, 52), R::MemberBindingMismatch);
  // A grant on a SameOrg service is refused, not ignored. The reverse holds in case 55: a Granted
  // service wants a grant even from a member of the provider's own org.
  EXPECT_EQ(case_of(credentials(member, provider_org, grant), same_org, member, 53), R::UnexpectedCapabilityGrant);
  EXPECT_EQ(case_of(credentials(foreigner, caller_org), same_org, foreigner, 54), R::GranteeMismatch);
  EXPECT_EQ(case_of(credentials(member, provider_org), granted, member, 55), R::MissingCapabilityGrant);
  // caller_org issues this grant to itself. Grantee and service are right, but the issuer has to
  // be the provider's org.
  EXPECT_EQ(case_of(credentials(foreigner, caller_org, caller_org.grant(caller_org.id(), "svc")), granted, foreigner, 56),
            R::ForeignIssuer);
  testing::TestOrg third;
  EXPECT_EQ(case_of(credentials(foreigner, caller_org, provider_org.grant(third.id(), "svc")), granted, foreigner, 57),
            R::GranteeMismatch);
  SecretKey32 key;
  // The grant below carries DISCOVER in place of INVOKE. It names the right service and the right
  // org, and still does not allow a call.
  DiscoveryBinding binding{{}, audience_commitment(key.span())};
  EXPECT_EQ(case_of(credentials(foreigner, caller_org, provider_org.grant(caller_org.id(), "svc", DISCOVER,
                                                                        std::nullopt, binding)),
                    granted, foreigner, 58),
            R::InsufficientRights);
  EXPECT_EQ(case_of(credentials(foreigner, caller_org, provider_org.grant(caller_org.id(), "other")), granted,
                    foreigner, 59),
            R::CapabilityMismatch);
  // Cases 60 and 61 differ only in the node named by the grant: another entity's id is refused,
  // the provider's own id is admitted.
  GrantTarget elsewhere{GrantTarget::Kind::Node, stranger.id().bytes};
  EXPECT_EQ(case_of(credentials(foreigner, caller_org, provider_org.grant(caller_org.id(), "svc", INVOKE, elsewhere)),
                    granted, foreigner, 60),
            R::TargetNotCovered);
  GrantTarget here{GrantTarget::Kind::Node, provider->entity_id().bytes};
  EXPECT_EQ(case_of(credentials(foreigner, caller_org, provider_org.grant(caller_org.id(), "svc", INVOKE, here)),
                    granted, foreigner, 61),
            std::nullopt);
  // A dispatcher certificate can miss in two ways with the same refusal: it is limited to another
  // capability, as here, or it names someone other than the caller, as in the next case.
  auto scoped = credentials(member, provider_org);
  scoped.dispatcher = provider_org.dispatcher(member.id(), capability_id("other"));
  EXPECT_EQ(case_of(scoped, same_org, member, 62), R::DispatcherGrantScope);
  auto delegated = credentials(member, provider_org);
  delegated.dispatcher = provider_org.dispatcher(stranger.id());
  EXPECT_EQ(case_of(delegated, same_org, member, 63), R::DispatcherGrantScope);
}

TEST_F(OrgAdmissionFixture, CredentialValidity) {
  auto case_of = [&](const OrgCallCredentials& c, const ServiceRegistration& reg, uint64_t call_id,
                     const testing::TestMember& peer) { return refusal(admit(attached(request(), c, call_id), call_id, reg, session(peer))); };
  auto expired = credentials(member, provider_org);
  // The window closed one second before kNow, while the two later cases use windows that open 100
  // s after it, so both ends are covered.
  expired.membership = provider_org.cert(member.id(), 1, kNow - 100, kNow - 1);
  EXPECT_EQ(case_of(expired, same_org, 71, member), R::MembershipInvalid);
  auto dispatcher_late = credentials(member, provider_org);
  dispatcher_late.dispatcher = provider_org.dispatcher(member.id(), std::nullopt, kNow + 100, kNow + 200);
  EXPECT_EQ(case_of(dispatcher_late, same_org, 72, member), R::DispatcherGrantInvalid);
  testing::TestMember foreigner;
  auto grant_late = credentials(
      foreigner, caller_org,
      provider_org.grant(caller_org.id(), "svc", INVOKE, std::nullopt, std::nullopt, kNow + 100, kNow + 200));
  EXPECT_EQ(case_of(grant_late, granted, 73, foreigner), R::CapabilityGrantInvalid);
  // A floor on the member above its certificate's generation.
  std::vector<FloorRaise> raise{{provider_org.id(), member.id(), 2}};
  // This has to stay the last case. The raised floor remains in the store that the node checks, so
  // later calls with this member's certificate would be refused too.
  ASSERT_TRUE(owner->revocation->raise_floors(raise));
  EXPECT_EQ(case_of(credentials(member, provider_org), same_org, 74, member), R::MembershipRevoked);
}

TEST_F(OrgAdmissionFixture, AuthorityProblemsAreUnavailable) {
  auto r = attached(request(), credentials(member, provider_org), 81);
  auto not_current = session(member);
  not_current.current = false;
  EXPECT_EQ(refusal(admit(r, 81, same_org, not_current)), R::AuthorityChanged);
  // Retiring goes by session key. The same member with the same request is admitted again under a
  // key filled with 2, so the refusal concerns the session and neither the member nor the proof.
  registry->retire_session(session(member).session_key);
  EXPECT_EQ(refusal(admit(r, 81, same_org)), R::AuthorityChanged);
  auto fresh = session(member);
  fresh.session_key.fill(2);
  EXPECT_TRUE(admitted(admit(r, 81, same_org, fresh)));
  // Nothing installed in the node's slots.
  slots.owner_state.store(nullptr);
  auto r2 = attached(request(), credentials(member, provider_org), 82);
  EXPECT_EQ(refusal(admit(r2, 82, same_org, fresh)), R::ProviderAuthorityUnavailable);
  EXPECT_EQ(bucket_of(R::ProviderAuthorityUnavailable), ReplyBucket::Unavailable);
}

TEST_F(OrgAdmissionFixture, ReinstallDuringAdmissionIsAuthorityChanged) {
  SubnetExports exports;
  auto state = std::make_shared<SubnetExportState>();
  state->expires_at_secs = kNow + 100;
  state->entries = {{7, kExportServable}};
  exports.state.store(state);
  auto policy = std::make_shared<SubnetExportPolicyState>();
  policy->ids = {7};
  exports.policy.store(policy);
  int calls = 0;
  // An exported service makes verify_request call resolve more than once, which gives the test a
  // hook in the middle of an admission. The counter selects the moment. EXPECT is used because
  // gtest's ASSERT macros return no value and this lambda must return one.
  exports.resolve = [&](const SubnetExportBinding&) -> uint64_t {
    if (++calls == 1) {  // between the authority's two reads, another load is installed
      // The directory has not changed since SetUp, so the refusal comes from the new install
      // itself and not from different contents.
      auto again = OrgOwnerState::load(dir.string(), provider->entity_id());
      EXPECT_TRUE(again && install_org_authority(slots, *registry, *again));
    }
    return 0;
  };
  node.exports = &exports;
  ServiceRegistration exported{OrgAccess::SameOrg, SubnetExportBinding{{}, 7, 0}, nullptr};
  auto r = attached(request(), credentials(member, provider_org), 91);
  auto outcome = admit(r, 91, exported);
  EXPECT_EQ(refusal(outcome), R::AuthorityChanged);  // the reservation was made under the old authority
  // Without this reset, calls == 2 would no longer mean the second call within one admission.
  calls = 0;
  exports.resolve = [&](const SubnetExportBinding&) -> uint64_t {
    if (++calls == 2) {  // at step 30
      auto again = OrgOwnerState::load(dir.string(), provider->entity_id());
      EXPECT_TRUE(again && install_org_authority(slots, *registry, *again));
    }
    return 0;
  };
  auto r2 = attached(request(), credentials(member, provider_org), 92);
  EXPECT_EQ(refusal(admit(r2, 92, exported)), R::AuthorityChanged);
  EXPECT_EQ(bucket_of(R::AuthorityChanged), ReplyBucket::Unavailable);
  exports.resolve = [](const SubnetExportBinding&) -> uint64_t { return 0; };
  auto r3 = attached(request(), credentials(member, provider_org), 93);
  EXPECT_TRUE(admitted(admit(r3, 93, exported)));
  // Only the epoch differs from the admitted call 93, so an export that no longer fits the current
  // topology is enough to make the authority unavailable.
  exports.topology_epoch = 1;
  auto r4 = attached(request(), credentials(member, provider_org), 94);
  EXPECT_EQ(refusal(admit(r4, 94, exported)), R::ProviderAuthorityUnavailable);
}

TEST_F(OrgAdmissionFixture, FloorRaisedBeforeCommitIsRevoked) {
  // The policy approves the call but first raises the member's floor to 5. The membership check
  // has passed by then, so only a second look before the commit can notice it, and that one
  // answers Revoked instead of MembershipRevoked.
  ServiceRegistration raising{OrgAccess::SameOrg, std::nullopt, [&](const OrgAdmissionProof&) {
                                std::vector<FloorRaise> raise{{provider_org.id(), member.id(), 5}};
                                EXPECT_TRUE(owner->revocation->raise_floors(raise));
                                return true;
                              }};
  auto r = attached(request(), credentials(member, provider_org), 95);
  EXPECT_EQ(refusal(admit(r, 95, raising)), R::Revoked);
  EXPECT_EQ(registry->active_calls(), 0u);
}

TEST_F(OrgAdmissionFixture, LimitsAndRateLimit) {
  // Holding the outcomes keeps their calls active. If they were dropped in the loop, each slot
  // would come free again and the limit would not be reached.
  std::vector<AdmissionOutcome> held;
  for (uint64_t id = 100; id < 100 + CallLimits::kPerCaller; ++id) {
    held.push_back(admit(attached(request(), credentials(member, provider_org), id), id, same_org));
    ASSERT_TRUE(admitted(held.back()));
  }
  EXPECT_EQ(refusal(admit(attached(request(), credentials(member, provider_org), 999), 999, same_org)),
            R::ActiveStreamCapacity);
  held.clear();
  // The clock stands still, so nothing is refilled between the charges, and held was cleared first
  // so that capacity cannot be the cause. RateLimited is an alternative of its own, not a refusal
  // code.
  for (int i = 0; i < 64; ++i) limiter.charge(4242, clock.monotonic_ns());
  auto limited = admit(attached(request(), credentials(member, provider_org), 1000), 1000, same_org);
  EXPECT_TRUE(std::holds_alternative<RateLimited>(limited));
  EXPECT_EQ(limiter.rate_limited(), 1u);
  clock.advance_ns(kAdmissionSec);  // 8 tokens come back
  EXPECT_TRUE(admitted(admit(attached(request(), credentials(member, provider_org), 1001), 1001, same_org)));
  EXPECT_EQ(registry->active_calls(), 0u);
}

TEST_F(OrgAdmissionFixture, AttachRefusals) {
  auto c = credentials(member, provider_org);
  auto r = attached(request(), c, 1);
  EXPECT_EQ(OrgAdmissionHeader::attach(attach_node(), 77, 2, c, r, 0).error(),
            "org admission: request already carries a orv-org-admission header");
  auto other_service = request("elsewhere");
  EXPECT_EQ(OrgAdmissionHeader::attach(attach_node(), 77, 2, c, other_service, 0).error(),
            "org admission: intent capability does not match the invoked service `elsewhere`");
  auto long_ttl = c;
  long_ttl.ttl_secs = 31;
  // Reused after a refusal on purpose: had the first attach left a header behind, the second would
  // report the duplicate and not the TTL.
  auto fresh = request();
  EXPECT_EQ(OrgAdmissionHeader::attach(attach_node(), 77, 2, long_ttl, fresh, 0).error(),
            "org admission: proof TTL 31s out of range (1..=30)");
  long_ttl.ttl_secs = 0;
  EXPECT_EQ(OrgAdmissionHeader::attach(attach_node(), 77, 2, long_ttl, fresh, 0).error(),
            "org admission: proof TTL 0s out of range (1..=30)");
  AttachNode no_session = attach_node();
  no_session.handshake_hash = [](uint64_t) { return std::optional<Digest32>(); };
  auto stream = request();
  // A stream shape needs the handshake hash, shape 0 does not, so the same node without a session
  // still signs the unary form.
  EXPECT_EQ(OrgAdmissionHeader::attach(no_session, 77, 2, c, stream, 3).error(),
            "org admission: a streaming proof must bind the Noise handshake hash of the exact session it rides (§1.3)");
  EXPECT_TRUE(OrgAdmissionHeader::attach(no_session, 77, 2, c, stream, 0));
  auto crowded = request();
  crowded.headers.clear();
  // 32 headers are the limit, so the proof would be number 33. The refusal must leave the caller's
  // request untouched.
  for (int i = 0; i < 32; ++i) crowded.headers.push_back({"h" + std::to_string(i), {}});
  EXPECT_EQ(OrgAdmissionHeader::attach(attach_node(), 77, 2, c, crowded, 0).error(),
            "org admission: finalized request exceeds wire bounds: length 33 exceeds limit 32 for headers");
  EXPECT_EQ(crowded.headers.size(), 32u);  // left as it was
}

TEST_F(OrgAdmissionFixture, PacketBudgetEdge) {
  auto c = credentials(member, provider_org);
  // An empty body measures the fixed cost of offset, envelope and signed header. Each body byte
  // adds one byte, so a body of kPacketBudget - base lands exactly on 8108 and one byte more gives
  // 8109.
  auto probe = attached(request("svc", 0), c, 1);
  const size_t base = rpc::kRequestPayloadOffset + probe.encoded_size();
  auto exact = request("svc", kPacketBudget - base);
  ASSERT_TRUE(OrgAdmissionHeader::attach(attach_node(), 77, 2, c, exact, 0));
  EXPECT_EQ(rpc::kRequestPayloadOffset + exact.encoded_size(), 8108u);
  auto over = request("svc", kPacketBudget - base + 1);
  auto refused = OrgAdmissionHeader::attach(attach_node(), 77, 3, c, over, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "org admission: the finalized request is 8109 bytes with the signed admission proof on it, over the "
            "8108-byte per-packet budget; a frame that large is never delivered, so it is refused here");
  EXPECT_EQ(over.headers.size(), 1u);
}

TEST_F(OrgAdmissionFixture, ExpiryOfTheProofSaturates) {
  // The proof's 30 s added to this time would wrap round to 29,999,999,994 ns, far in the past.
  // The sum is held at the maximum instead.
  clock.set_wall_ns(UINT64_MAX - 5);
  auto r = attached(request(), credentials(member, provider_org), 1);
  auto value = r.headers.back().value;
  auto proof = OrgAdmissionProof::decode_unary(value);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->expires_at_ns, UINT64_MAX);
}

// 64 admissions at once on one node: each is admitted exactly once, and
// when they end and the node goes, nothing is left registered.
TEST_F(OrgAdmissionFixture, SixtyFourParallelAdmissions) {
  // The fixture's own registry is already in this count, which is why the test ends at before - 1.
  const size_t before = call_registry_count();
  constexpr int kCallers = 64;
  std::vector<testing::TestMember> callers(kCallers);
  std::vector<rpc::RpcRequestEnvelope> requests;
  for (int i = 0; i < kCallers; ++i) {
    // Signing happens on one thread beforehand, so the threads compete only in admission, and the
    // vector no longer grows while they read it. Separate members keep the per-caller limit out of
    // play.
    requests.push_back(attached(request(), credentials(callers[i], provider_org), 500 + i));
  }
  std::atomic<int> go{0};
  std::atomic<int> admitted_count{0};
  std::vector<std::thread> threads;
  std::vector<std::optional<OrgAttribution>> results(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      while (go.load() == 0) std::this_thread::yield();
      auto outcome = admit(requests[i], 500 + i, same_org, session(callers[i]));
      if (auto* a = std::get_if<OrgAttribution>(&outcome)) {
        ++admitted_count;
        // Moving the attribution out keeps its call active after the thread ends. Each thread
        // writes only its own element, so results needs no lock.
        results[i] = std::move(*a);
      }
    });
  }
  go = 1;
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted_count.load(), kCallers);
  EXPECT_EQ(registry->active_calls(), static_cast<uint64_t>(kCallers));
  results.clear();
  EXPECT_EQ(registry->active_calls(), 0u);
  // The calls are over, but the guard still remembers all 64 proofs; a spent proof outlives its
  // call.
  EXPECT_EQ(guard->entries(), static_cast<uint64_t>(kCallers));
  // Both owners have to let go, as the registry lives until its last shared_ptr is gone.
  node.registry.reset();
  registry.reset();
  EXPECT_EQ(call_registry_count(), before - 1);
}

TEST(OrgCallRegistries, OnePerLiveNode) {
  const size_t before = call_registry_count();
  auto a = call_registry_for_node(0xABCDEF);
  auto b = call_registry_for_node(0xABCDEF);
  EXPECT_EQ(a, b);
  EXPECT_EQ(call_registry_count(), before + 1);
  auto other = call_registry_for_node(0xABCDF0);
  EXPECT_NE(a, other);
  // b still owns the registry, so the count stays at before + 2. It falls only when b and other
  // are reset too.
  a.reset();
  EXPECT_EQ(call_registry_count(), before + 2);
  b.reset();
  other.reset();
  EXPECT_EQ(call_registry_count(), before);
}

TEST(OrgAdmissionBuckets, RefusalsMapToThreeBuckets) {
  // The bucket is coarser than the refusal: eight different causes below share "unavailable", so
  // the bucket name alone does not tell which check failed.
  EXPECT_EQ(bucket_name(bucket_of(R::StreamingUnsupported)), "not_supported");
  for (R r : {R::ActiveStreamCapacity, R::ProviderAuthorityUnavailable, R::AuthorityChanged, R::ReplayCapacity,
              R::PerCallerReplayCapacity, R::PerOrganizationReplayCapacity, R::ExternalPoolReplayCapacity,
              R::ResourceExhausted}) {
    EXPECT_EQ(bucket_name(bucket_of(r)), "unavailable") << refusal_name(r);
  }
  for (R r : {R::Replay, R::MalformedProof, R::Revoked, R::MembershipRevoked, R::ProofExpired,
              R::ProviderPolicyRejected}) {
    EXPECT_EQ(bucket_name(bucket_of(r)), "denied") << refusal_name(r);
  }
}

}  // namespace
}  // namespace orv::org
