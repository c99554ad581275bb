// The mesh node's NAT face from C: class and reflex address before and after
// an override, a probe between two connected handles, the sweep, the
// counters' record layout and the direct connect's statuses.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>

#include "capi/mesh_handle.h"
#include "capi/mesh_test_util.h"
#include "mesh/test_support.h"
#include "orv/orv.h"

namespace {

using namespace orv::mesh::testing;

OrvMeshHandle* make() {
  const std::string doc = "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" + std::string(64, '0') + "\"}";
  OrvMeshHandle* h = nullptr;
  EXPECT_EQ(orv_mesh_new(doc.c_str(), &h), 0);
  return h;
}

// The text an export hands out, or "<status>" when it fails.
template <class F>
std::string text_of(F&& call) {
  char* t = nullptr;
  size_t n = 0;
  const int32_t status = call(&t, &n);
  if (status != 0) return "<" + std::to_string(status) + ">";
  std::string out(t, n);
  orv_free_string(t);
  return out;
}

std::string nat_type(OrvMeshHandle* h) {
  return text_of([&](char** t, size_t* n) { return orv_mesh_nat_type(h, t, n); });
}
std::string reflex(OrvMeshHandle* h) {
  return text_of([&](char** t, size_t* n) { return orv_mesh_reflex_addr(h, t, n); });
}

TEST(MeshNatExports, RecordLayout) {
  EXPECT_EQ(sizeof(OrvTraversalStatsV2), 160u);
  EXPECT_EQ(offsetof(OrvTraversalStatsV2, port_mapping_active), 88u);
  EXPECT_EQ(offsetof(OrvTraversalStatsV2, port_mapping_external), 89u);
}

TEST(MeshNatExports, OverrideAndReads) {
  OrvMeshHandle* h = make();
  EXPECT_EQ(nat_type(h), "unknown");
  EXPECT_EQ(reflex(h), "");
  EXPECT_EQ(orv_mesh_set_reflex_override(h, "203.0.113.7:40000"), 0);
  EXPECT_EQ(nat_type(h), "open");
  EXPECT_EQ(reflex(h), "203.0.113.7:40000");
  for (const char* refused : {"host:1", "203.0.113.7", "::1:80", "[::1]", ""}) {
    EXPECT_EQ(orv_mesh_set_reflex_override(h, refused), -110) << refused;
  }
  EXPECT_EQ(orv_mesh_set_reflex_override(h, "\xff"), -2);
  EXPECT_EQ(orv_mesh_set_reflex_override(h, nullptr), -1);
  EXPECT_EQ(reflex(h), "203.0.113.7:40000");  // a refused text changes nothing
  EXPECT_EQ(orv_mesh_clear_reflex_override(h), 0);
  EXPECT_EQ(nat_type(h), "unknown");
  EXPECT_EQ(reflex(h), "");
  EXPECT_EQ(orv_mesh_clear_reflex_override(h), 0);

  EXPECT_EQ(text_of([&](char** t, size_t* n) { return orv_mesh_peer_nat_type(h, 42, t, n); }), "unknown");
  OrvTraversalStatsV2 s;
  std::memset(&s, 0xAB, sizeof s);
  ASSERT_EQ(orv_mesh_traversal_stats_v2(h, &s), 0);
  EXPECT_EQ(s.punches_attempted, 0u);
  EXPECT_EQ(s.port_mapping_active, 0);
  for (char c : s.port_mapping_external) EXPECT_EQ(c, 0);
  EXPECT_EQ(orv_mesh_traversal_stats(h, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(orv_mesh_traversal_stats_v2(h, nullptr), -1);
  size_t n = 0;
  EXPECT_EQ(orv_mesh_nat_type(h, nullptr, &n), -1);

  // No coordinator for a punch pair (own unknown, peer symmetric would need
  // one; an unknown peer is tried directly and is not reachable).
  const std::string key(64, 'a');
  EXPECT_EQ(orv_mesh_connect_direct_auto(h, 42, key.c_str()), -131);
  EXPECT_EQ(orv_mesh_connect_direct_auto(h, 42, "zz"), -111);
  EXPECT_EQ(orv_mesh_connect_direct(h, 42, key.c_str(), 7), -131);

  EXPECT_EQ(orv_mesh_shutdown(h), 0);
  orv_mesh_free(h);

  // A closed handle: every export answers -8 and nothing waits on the network.
  char* text = nullptr;
  uint64_t counter = 0;
  EXPECT_EQ(orv_mesh_nat_type(h, &text, &n), -8);
  EXPECT_EQ(orv_mesh_peer_nat_type(h, 42, &text, &n), -8);
  EXPECT_EQ(orv_mesh_reflex_addr(h, &text, &n), -8);
  EXPECT_EQ(orv_mesh_probe_reflex(h, 42, &text, &n), -8);
  EXPECT_EQ(orv_mesh_reclassify_nat(h), -8);
  EXPECT_EQ(orv_mesh_set_reflex_override(h, "\xff"), -8);
  EXPECT_EQ(orv_mesh_clear_reflex_override(h), -8);
  EXPECT_EQ(orv_mesh_traversal_stats(h, &counter, nullptr, nullptr), -8);
  EXPECT_EQ(orv_mesh_traversal_stats_v2(h, &s), -8);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(orv_mesh_traversal_stats(nullptr, &counter, nullptr, nullptr), -1);
}

TEST(MeshNatExports, ProbeAndSweepBetweenHandles) {
  OrvMeshHandle* a = make();
  OrvMeshHandle* b = make();
  orv::capi::testing::pair_mesh_handles(a, b);
  ASSERT_EQ(orv_mesh_start(a), 0);
  ASSERT_EQ(orv_mesh_start(b), 0);

  auto probe = [&](uint64_t peer) {
    return text_of([&](char** t, size_t* n) { return orv_mesh_probe_reflex(a, peer, t, n); });
  };
  EXPECT_EQ(probe(orv_mesh_node_id(b)), "127.0.0.1:" + std::to_string(a->node->local_addr().port()));
  EXPECT_EQ(probe(12345), "<-131>");
  EXPECT_EQ(orv_mesh_reclassify_nat(a), 0);  // one peer: nothing changes
  EXPECT_EQ(nat_type(a), "unknown");

  EXPECT_EQ(orv_mesh_shutdown(a), 0);
  EXPECT_EQ(orv_mesh_shutdown(b), 0);
  orv_mesh_free(a);
  orv_mesh_free(b);
}

}  // namespace
