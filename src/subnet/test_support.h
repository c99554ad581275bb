// Test helper (header only, for *_test.cpp files): root keys that sign
// subnet facts, grants and presentations the way an authority's tooling
// would.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/hex.h"
#include "subnet/admission_frames.h"
#include "subnet/authority.h"
#include "subnet/control_fact.h"
#include "subnet/credential_set.h"

namespace orv::subnet::testing {

// Each instance generates its own key pair, so keys and signatures differ from run to run; a copy
// keeps the same pair.
struct TestKey {
  crypto::Ed25519Keypair kp = crypto::ed25519_generate();
  const Key32& pub() const { return kp.public_key; }
  // The signature covers label and body joined as one message, so callers pass the body without
  // its label.
  Signature sign(std::string_view label, std::span<const uint8_t> body) const {
    std::vector<uint8_t> msg(label.begin(), label.end());
    msg.insert(msg.end(), body.begin(), body.end());
    return crypto::ed25519_sign(kp.seed, kp.public_key, msg);
  }
};

// Gives a repeatable 32-byte value with every byte equal to the fill; no signing seed comes with
// it.
inline Key32 key_of(uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

inline SubnetAuthority authority_of(const Key32& id, std::initializer_list<const TestKey*> roots,
                                    uint64_t lifetime = kMaxSubnetGrantSecs) {
  SubnetAuthority a;
  a.id = id;
  // Only public keys are copied, in the order given, so the TestKey objects need not outlive the
  // authority.
  for (const TestKey* r : roots) a.roots.push_back(r->pub());
  a.maximum_grant_lifetime_secs = lifetime;
  return a;
}

// Signs any fact kind with `key` as its signer.
template <class Fact>
Fact signed_fact(Fact f, const TestKey& key) {
  // The signer is set before the body is encoded, so the encoding sees the final signer.
  f.head.signer = key.pub();
  SubnetControlFact whole(f);
  f.signature = key.sign(fact_label(f.kKind), fact_signed_body(whole));
  return f;
}

// Encodes the fact as it stands and signs nothing, so a test can pass one altered after signing.
template <class Fact>
std::vector<uint8_t> fact_bytes(const Fact& f) {
  return encode_fact(SubnetControlFact(f));
}

inline SubnetGrant signed_grant(SubnetGrant g, const TestKey& issuer) {
  g.issuer_key = issuer.pub();
  auto msg = g.message();
  // Drops the leading label because sign() puts it back; left in, it would be signed twice.
  std::vector<uint8_t> body(msg.begin() + grant_label().size(), msg.end());
  g.signature = issuer.sign(grant_label(), body);
  return g;
}

// Unlike the grant helper, this fills in only the signature; the caller sets every other field
// beforehand.
inline SubnetIssuerGrant signed_issuer(SubnetIssuerGrant i, const TestKey& root) {
  auto msg = i.message();
  std::vector<uint8_t> body(msg.begin() + issuer_grant_label().size(), msg.end());
  i.signature = root.sign(issuer_grant_label(), body);
  return i;
}

inline SubnetPresentation signed_presentation(SubnetPresentation p, const TestKey& presenter) {
  // Set before message() is built, since a later change could leave the signature covering
  // different bytes.
  p.presenter = presenter.pub();
  auto msg = p.message();
  std::vector<uint8_t> body(msg.begin() + presentation_label().size(), msg.end());
  p.signature = presenter.sign(presentation_label(), body);
  return p;
}

}  // namespace orv::subnet::testing
