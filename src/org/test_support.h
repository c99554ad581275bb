// Test helper (header only, for *_test.cpp files): an org that issues
// certificates and grants, and a member that signs with its entity key.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/hex.h"
#include "identity/entity_keypair.h"
#include "org/org_cert.h"
#include "org/org_grants.h"

namespace orv::org::testing {

// The wall clock when the tests start: loading an authority checks the
// owner certificate against the real clock.
inline const uint64_t kNow = unix_now_ns() / 1'000'000'000ULL;

// Polls `done` for up to 20 s: background loops get plenty of slack on a
// loaded machine, and a passing test returns as soon as it holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// 32 bytes that all equal `b`, and ids made of them.
inline std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return a;
}
inline OrgId org_of(uint8_t b) { return OrgId(filled(b)); }
inline EntityId member_of(uint8_t b) { return EntityId(filled(b)); }

struct TestOrg {
  std::shared_ptr<const identity::EntityKeypair> key =
      std::make_shared<const identity::EntityKeypair>(identity::EntityKeypair::generate());
  OrgId id() const { return OrgId(key->entity_id().bytes); }

  OrgCert cert(const EntityId& member, uint32_t generation = 1, uint64_t nb = kNow - 100,
               uint64_t na = kNow + 10'000) const {
    OrgCert c;
    c.org = id();
    c.member = member;
    c.not_before = nb;
    c.not_after = na;
    c.generation = generation;
    c.aux = 7;
    c.signature = key->sign(c.signing_payload());
    return c;
  }
  OrgDispatcherGrant dispatcher(const EntityId& entity, std::optional<Digest32> capability = std::nullopt,
                                uint64_t nb = kNow - 100, uint64_t na = kNow + 10'000) const {
    OrgDispatcherGrant d;
    d.org = id();
    d.dispatcher = entity;
    d.capability = capability;
    d.not_before = nb;
    d.not_after = na;
    d.signature = key->sign(d.signing_payload());
    return d;
  }
  // A grant from this org to `grantee` for `service`, signed.
  OrgCapabilityGrant grant(const OrgId& grantee, std::string_view service, uint32_t rights = INVOKE,
                           std::optional<GrantTarget> target = std::nullopt,
                           std::optional<DiscoveryBinding> binding = std::nullopt, uint64_t nb = kNow - 100,
                           uint64_t na = kNow + 10'000) const {
    OrgCapabilityGrant g;
    g.grant_id.fill(0x5A);
    g.issuer_org = id();
    g.grantee_org = grantee;
    g.capability = capability_id(service);
    g.rights = rights;
    g.target = target ? *target : GrantTarget{GrantTarget::Kind::AnyNodeOwnedBy, id().bytes};
    g.discovery_binding = binding;
    g.not_before = nb;
    g.not_after = na;
    return resign(g);
  }
  OrgCapabilityGrant resign(OrgCapabilityGrant g) const {
    g.signature = key->sign(g.signing_payload());
    return g;
  }
  OrgDispatcherGrant resign(OrgDispatcherGrant d) const {
    d.signature = key->sign(d.signing_payload());
    return d;
  }
  OrgCert resign(OrgCert c) const {
    c.signature = key->sign(c.signing_payload());
    return c;
  }
};

struct TestMember {
  std::shared_ptr<const identity::EntityKeypair> key =
      std::make_shared<const identity::EntityKeypair>(identity::EntityKeypair::generate());
  EntityId id() const { return key->entity_id(); }
};

// Writes `content` to `path` with `mode`, replacing what is there.
inline void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600) {
  std::filesystem::remove(path);
  auto f = orv::fs::create_secret(path);
  if (!f || !f->write_all(content) || ::fchmod(f->fd(), mode) != 0) throw std::runtime_error("write " + path.string());
}

inline std::string membership_json(const OrgId& owner_org, const OrgCert& cert, std::optional<uint64_t> skew = {}) {
  std::string s = "{\"version\":1,\"owner_org\":\"" + owner_org.to_hex() + "\",\"owner_cert\":\"" +
                  hex::encode(cert.encode()) + "\"";
  if (skew) s += ",\"verification_skew_secs\":" + std::to_string(*skew);
  return s + "}";
}

inline std::string audience_key_file(uint8_t version = 2, uint8_t fill = 0x21, size_t size = 97) {
  std::string b(size, static_cast<char>(fill));
  if (size > 0) b[0] = static_cast<char>(version);
  return b;
}

// A complete authority directory for `node`, owned by `org`.
inline void provision_authority(const std::filesystem::path& dir, const TestOrg& org, const EntityId& node,
                                uint32_t generation = 1, std::string floors_json = "[]") {
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  write_file(dir / "owner-membership.json", membership_json(org.id(), org.cert(node, generation)));
  write_file(dir / "owner-audience.key", audience_key_file());
  write_file(dir / "revocation-state.json", "{\"version\":1,\"floors\":" + floors_json + "}");
}

inline std::string floor_entry(const OrgId& org, const EntityId& member, uint32_t floor) {
  return "{\"org\":\"" + org.to_hex() + "\",\"member\":\"" + member.to_hex() + "\",\"floor\":" +
         std::to_string(floor) + "}";
}

}  // namespace orv::org::testing
