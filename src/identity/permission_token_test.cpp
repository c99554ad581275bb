/*
 * Checks the token code from several sides: its byte layout against a hand-written offset table
 * and a Python decoder, the limits on lifetime, the order of delegation errors, and the chain
 * encoding. Keys come from fixed seeds and most times from one constant, so apart from random
 * nonces and one wall-clock case the inputs are the same on each run. Tokens that the issuing
 * functions would refuse to make are built by editing fields and signing them directly.
 */
#include "identity/permission_token.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/hex.h"
#include "identity/test_python.h"
#include "identity/token_chain.h"

namespace orv::identity {
namespace {

constexpr uint64_t kTokenNow = 1'700'000'000;

// The same byte gives the same key pair, so tests can name parties by small numbers and call this
// again to get an identical identity.
EntityKeypair seeded(uint8_t b) {
  std::array<uint8_t, 32> s{};
  s.fill(b);
  return EntityKeypair::from_seed(std::span<const uint8_t, 32>(s));
}

// Signs an arbitrary body, bypassing issue's checks, to build defective parents.
PermissionToken signed_token(const EntityKeypair& issuer, PermissionToken t) {
  // The issuer is part of the signed bytes, so it has to be set before signing. The token is taken
  // by value, which leaves the caller's template untouched.
  t.issuer = issuer.entity_id();
  t.signature = issuer.sign(t.signed_bytes());
  return t;
}

TEST(IdentityToken, LayoutMatchesOffsetTableAndPythonVerifies) {
  EntityKeypair issuer = seeded(7);
  EntityId subject = seeded(9).entity_id();
  // The generation and channel hash have a different value in each byte, so a swapped byte order
  // or shifted offset shows up: 0x01020304 must appear as 04 03 02 01 from offset 76.
  auto t = issue_token(issuer, 0x01020304, subject, scope::kPublish | scope::kDelegate, 0x1122334455667788ULL, 3600,
                       5, kTokenNow);
  ASSERT_TRUE(t) << t.error().message;
  auto b = t->to_bytes();
  ASSERT_EQ(b.size(), 169u);

  // Offsets, widths and little-endian values written out independently of the encoder.
  struct Field {
    size_t offset, width;
    uint64_t value;
  };
  const Field ints[] = {{64, 4, scope::kPublish | scope::kDelegate},
                        {68, 8, 0x1122334455667788ULL},
                        {76, 4, 0x01020304},
                        {80, 8, kTokenNow},
                        {88, 8, kTokenNow + 3600},
                        {96, 1, 5},
                        {97, 8, t->nonce}};
  for (const auto& f : ints) {
    uint64_t v = 0;
    // Rebuilds the integer from single bytes, lowest first, without the le helpers, so an error in
    // those helpers cannot cancel itself out.
    for (size_t i = 0; i < f.width; ++i) v |= uint64_t(b[f.offset + i]) << (8 * i);
    EXPECT_EQ(v, f.value) << "offset " << f.offset;
  }
  EXPECT_TRUE(std::equal(issuer.entity_id().bytes.begin(), issuer.entity_id().bytes.end(), b.begin()));
  EXPECT_TRUE(std::equal(subject.bytes.begin(), subject.bytes.end(), b.begin() + 32));
  EXPECT_TRUE(std::equal(t->signature.begin(), t->signature.end(), b.begin() + 105));

  // The '<' in the struct format selects little-endian and turns off alignment padding, so the
  // fields add up to exactly 169 bytes. verify raises on a bad signature, in which case print is
  // not reached.
  std::string script =
      "import struct\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
      "b = bytes.fromhex('" + hex::encode(b) + "')\n"
      "iss, sub, scope, ch, gen, nb, na, depth, nonce, sig = struct.unpack('<32s32sIQIQQBQ64s', b)\n"
      "Ed25519PublicKey.from_public_bytes(iss).verify(sig, b[:105])\n"
      "print(scope, ch, gen, nb, na, depth, nonce)\n";
  std::istringstream out(testing::run_python(script));
  // All are read as 64-bit integers, depth included, because extracting into a uint8_t would read
  // a single character instead of a number.
  uint64_t sc, ch, gen, nb, na, depth, nonce;
  // Also fails when the script printed too little, for instance after a failed verification.
  ASSERT_TRUE(out >> sc >> ch >> gen >> nb >> na >> depth >> nonce);
  EXPECT_EQ(sc, t->scope);
  EXPECT_EQ(ch, t->channel_hash);
  EXPECT_EQ(gen, t->issuer_generation);
  EXPECT_EQ(nb, kTokenNow);
  EXPECT_EQ(na, kTokenNow + 3600);
  EXPECT_EQ(depth, 5u);
  EXPECT_EQ(nonce, t->nonce);

  auto back = PermissionToken::from_bytes(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *t);
}

TEST(IdentityToken, FlippingAnyByteFailsVerification) {
  EntityKeypair issuer = seeded(1);
  auto t = issue_token(issuer, 0, seeded(2).entity_id(), scope::kSubscribe, 42, 60, 0, kTokenNow).value();
  auto b = t.to_bytes();
  ASSERT_TRUE(PermissionToken::from_bytes(b)->verify_signature());
  // Covers issuer, signed fields and signature alike. Parsing still succeeds for each altered copy
  // because the length is unchanged, so the rejection has to come from verify_signature.
  for (size_t i = 0; i < b.size(); ++i) {
    auto c = b;
    c[i] ^= 0x01;
    EXPECT_FALSE(PermissionToken::from_bytes(c)->verify_signature()) << "byte " << i;
    // Applied on top of the earlier 0x01, this undoes the low bit and flips the top one, so each
    // byte is tried with a net change of 0x01 and then of 0x80.
    c[i] ^= 0x81;
    EXPECT_FALSE(PermissionToken::from_bytes(c)->verify_signature()) << "byte " << i;
  }
}

TEST(IdentityToken, WrongLengthIsInvalidFormat) {
  // Takes in the empty buffer, one byte either side of the right size, and 338, which is two whole
  // tokens end to end and must not be read as one.
  for (size_t n : {0, 1, 168, 170, 338}) {
    std::vector<uint8_t> b(n);
    auto t = PermissionToken::from_bytes(b);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, TokenErrorKind::InvalidFormat);
    EXPECT_EQ(t.error().message, "invalid token format");
  }
}

TEST(IdentityToken, TtlBounds) {
  EntityKeypair issuer = seeded(1);
  EntityId sub = seeded(2).entity_id();
  // The maximum itself is allowed; one second more, tried next, is refused.
  auto max = issue_token(issuer, 0, sub, 0, 1, 31'536'000, 0, kTokenNow);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->not_after - max->not_before, 31'536'000u);
  auto over = issue_token(issuer, 0, sub, 0, 1, 31'536'001, 0, kTokenNow);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, TokenErrorKind::TtlTooLong);
  EXPECT_EQ(over.error().message, "token TTL exceeds the maximum of 31536000 seconds");
  auto zero = issue_token(issuer, 0, sub, 0, 1, 0, 0, kTokenNow);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "token TTL must be > 0 seconds");
  // The TTL checks come before the read-only check.
  auto ro = EntityKeypair::from_public(issuer.entity_id());
  EXPECT_EQ(issue_token(ro, 0, sub, 0, 1, 0, 0, kTokenNow).error().kind, TokenErrorKind::ZeroTtl);
  auto r = issue_token(ro, 0, sub, 0, 1, 10, 0, kTokenNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "signer keypair is public-only");
  // Issued with the system clock: valid now.
  auto live = issue_token(issuer, 0, sub, 0, 1, 10, 255);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->delegation_depth, 255);
  EXPECT_TRUE(live->is_usable_at(unix_now_secs()));
}

TEST(IdentityToken, SignedWindowOverAYearIsNeverUsable) {
  // Issuing refuses such a window, but a token from elsewhere may carry one
  // under a genuine signature: it must not be honoured inside that window.
  EntityKeypair issuer = seeded(5);
  PermissionToken t;
  t.subject = seeded(6).entity_id();
  t.scope = scope::kPublish;
  // Starting ten seconds in the past puts kTokenNow inside both windows, so the only thing that
  // can separate the two results is the window's length.
  t.not_before = kTokenNow - 10;
  for (uint64_t window : {kMaxTokenTtlSecs, kMaxTokenTtlSecs + 1}) {
    t.not_after = t.not_before + window;
    PermissionToken s = signed_token(issuer, t);
    // Confirms that the signature is genuine even for the overlong window, so the refusal below
    // cannot be blamed on a bad signature.
    ASSERT_TRUE(s.verify_signature());
    EXPECT_EQ(s.is_usable_at(kTokenNow), window <= kMaxTokenTtlSecs) << window;
  }
}

// Several parents carry more than one defect, so the error returned shows which check runs first.
// Reordering the checks in issue_delegated breaks these cases.
TEST(IdentityToken, DelegationErrorsInOrder) {
  EntityKeypair root = seeded(1);
  EntityKeypair holder = seeded(2);
  EntityKeypair other = seeded(3);
  EntityId next = seeded(4).entity_id();
  PermissionToken good;
  good.subject = holder.entity_id();
  good.scope = scope::kPublish | scope::kDelegate;
  good.channel_hash = 77;
  good.not_before = kTokenNow - 10;
  good.not_after = kTokenNow + 100;
  good.delegation_depth = 2;
  good = signed_token(root, good);

  // Edits a copy of the good parent. By default it is signed again so that the edit reaches the
  // later checks; with resign false the old signature stays and no longer fits the fields.
  auto with = [&](auto change, bool resign = true) {
    PermissionToken t = good;
    change(t);
    return resign ? signed_token(root, t) : t;
  };
  struct Case {
    const char* name;
    PermissionToken parent;
    // Points at key pairs local to this test, which must outlive the case list.
    const EntityKeypair* signer;
    TokenErrorKind want;
    const char* text;
  };
  EntityKeypair holder_ro = EntityKeypair::from_public(holder.entity_id());
  // Two rows share a 40,000,000-second head start, beyond the 31,536,000 limit. The one ending at
  // kTokenNow reports Expired, as that check comes first; the other runs to kTokenNow + 100, is
  // still valid, and so reaches the window check and gives TtlTooLong ahead of its zero depth.
  std::vector<Case> cases = {
      {"bad signature, also expired",
       with([](PermissionToken& t) { t.not_after = kTokenNow - 1; t.signature[0] ^= 1; }, false), &holder,
       TokenErrorKind::InvalidSignature, "invalid token signature"},
      {"issuer not a point", with([](PermissionToken& t) { t.issuer = EntityId(); t.issuer.bytes[0] = 2; }, false),
       &holder, TokenErrorKind::InvalidSignature, "invalid token signature"},
      {"not yet valid, depth 0", with([](PermissionToken& t) { t.not_before = kTokenNow + 1; t.delegation_depth = 0; }),
       &holder, TokenErrorKind::NotYetValid, "token not yet valid"},
      {"expired with too long a window",
       with([](PermissionToken& t) { t.not_before = kTokenNow - 40'000'000; t.not_after = kTokenNow; }), &holder,
       TokenErrorKind::Expired, "token expired"},
      {"window too long",
       with([](PermissionToken& t) { t.not_before = kTokenNow - 40'000'000; t.delegation_depth = 0; }), &holder,
       TokenErrorKind::TtlTooLong, "token TTL exceeds the maximum of 31536000 seconds"},
      {"depth 0 with delegate, no delegate bit either",
       with([](PermissionToken& t) { t.delegation_depth = 0; t.scope = scope::kPublish; }), &holder,
       TokenErrorKind::DelegationExhausted, "delegation depth exhausted"},
      {"no delegate bit, wrong holder", with([](PermissionToken& t) { t.scope = scope::kPublish; }), &other,
       TokenErrorKind::DelegationNotAllowed, "delegation not allowed by scope"},
      {"wrong holder", good, &other, TokenErrorKind::NotAuthorized, "not authorized"},
      {"public-only holder", good, &holder_ro, TokenErrorKind::ReadOnly, "signer keypair is public-only"},
  };
  for (const auto& c : cases) {
    // The arguments other than parent and signer are acceptable and the same throughout, so each
    // failure stems from the case itself.
    auto r = issue_delegated(c.parent, *c.signer, 0, next, scope::kPublish, kTokenNow);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.want) << c.name;
    EXPECT_EQ(r.error().message, c.text) << c.name;
  }
  // At not_before exactly: valid; at not_after exactly: expired.
  EXPECT_TRUE(issue_delegated(good, holder, 0, next, 0, good.not_before));
  EXPECT_EQ(issue_delegated(good, holder, 0, next, 0, good.not_after).error().kind, TokenErrorKind::Expired);
}

TEST(IdentityToken, DelegatedChildNarrowsAndNeverOutlivesParent) {
  EntityKeypair root = seeded(1);
  EntityKeypair holder = seeded(2);
  EntityId next = seeded(4).entity_id();
  // Issued long ago with the longest window.
  auto parent = issue_token(root, 3, holder.entity_id(), scope::kPublish | scope::kDelegate, 99, 31'536'000, 2,
                            kTokenNow - 30'000'000)
                    .value();
  // At this time the parent has 31,536,000 - 30,000,000 = 1,536,000 seconds left, so a child given
  // a fresh full TTL would outlive it. Admin is requested although the parent lacks it.
  auto child = issue_delegated(parent, holder, 8, next, scope::kPublish | scope::kAdmin, kTokenNow);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->issuer, holder.entity_id());
  EXPECT_EQ(child->subject, next);
  // Admin is gone because the parent lacks it, and delegate because it was not requested.
  EXPECT_EQ(child->scope, scope::kPublish);
  EXPECT_EQ(child->channel_hash, 99u);
  // The generation is the signer's own, passed in the call, not the parent's 3.
  EXPECT_EQ(child->issuer_generation, 8u);
  EXPECT_EQ(child->not_before, kTokenNow);
  EXPECT_EQ(child->not_after, parent.not_after);
  EXPECT_EQ(child->delegation_depth, 1);
  // Nonces are random 64-bit draws, so an equal pair would almost surely mean that the parent's
  // was copied.
  EXPECT_NE(child->nonce, parent.nonce);
  EXPECT_TRUE(child->verify_signature());
}

TEST(IdentityToken, ErrorKindNames) {
  const std::pair<TokenErrorKind, const char*> names[] = {
      {TokenErrorKind::InvalidSignature, "invalid_signature"},
      {TokenErrorKind::NotYetValid, "not_yet_valid"},
      {TokenErrorKind::Expired, "expired"},
      {TokenErrorKind::DelegationExhausted, "delegation_exhausted"},
      {TokenErrorKind::DelegationNotAllowed, "delegation_not_allowed"},
      {TokenErrorKind::NotAuthorized, "not_authorized"},
      {TokenErrorKind::Revoked, "revoked"},
      {TokenErrorKind::InvalidFormat, "invalid_format"},
      {TokenErrorKind::ReadOnly, "read_only"},
      {TokenErrorKind::ZeroTtl, "zero_ttl"},
      {TokenErrorKind::TtlTooLong, "ttl_too_long"},
  };
  for (auto [k, n] : names) EXPECT_EQ(token_error_kind_name(k), n);
  // Neither issue_token nor issue_delegated returns Revoked, so its text is checked directly here.
  EXPECT_EQ(make_token_error(TokenErrorKind::Revoked).message, "token chain link is revoked");
}

TEST(IdentityTokenChain, EncodesAndDecodes) {
  EntityKeypair issuer = seeded(1);
  std::vector<PermissionToken> tokens;
  // Grows the chain from one link to eight and round-trips each length. The encoding is a count
  // byte followed by whole tokens, so eight links take 1 + 8 * 169 = 1353 bytes.
  for (int i = 0; i < 8; ++i) {
    tokens.push_back(
        issue_token(issuer, 0, seeded(uint8_t(10 + i)).entity_id(), 1, uint64_t(i), 60, 0, kTokenNow).value());
    auto bytes = encode_chain(tokens).value();
    ASSERT_EQ(bytes.size(), 1 + 169 * tokens.size());
    EXPECT_EQ(bytes[0], tokens.size());
    auto t1 = tokens.back().to_bytes();
    // The newest token must sit at the tail, which shows that links are written in the order
    // given.
    EXPECT_TRUE(std::equal(t1.begin(), t1.end(), bytes.end() - 169));
    auto back = decode_chain(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, tokens);
  }
  auto eight = encode_chain(tokens).value();
  // In turn: no count byte at all, a count of zero, a last token cut short by one byte, one byte
  // left over, and a count of seven in front of eight tokens.
  std::vector<std::vector<uint8_t>> bad = {{},
                                           {0},
                                           std::vector<uint8_t>(eight.begin(), eight.end() - 1),
                                           [&] { auto b = eight; b.push_back(0); return b; }(),
                                           [&] { auto b = eight; b[0] = 7; return b; }()};
  tokens.push_back(tokens[0]);
  // The encoder accepts nine links but the decoder must refuse them, so the bytes are well formed
  // and only the number of links is at fault.
  bad.push_back(encode_chain(tokens).value());  // nine links
  for (const auto& b : bad) {
    auto r = decode_chain(b);
    ASSERT_FALSE(r) << b.size();
    EXPECT_EQ(r.error().kind, TokenErrorKind::InvalidFormat);
  }
  // The count is one byte: 256 links cannot be expressed and must fail rather than wrap to 0,
  // while 255 still fits.
  std::vector<PermissionToken> many(256, tokens[0]);
  EXPECT_FALSE(encode_chain(many));
  many.pop_back();
  EXPECT_EQ(encode_chain(many).value()[0], 255);
}

}  // namespace
}  // namespace orv::identity
