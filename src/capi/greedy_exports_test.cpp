// The greedy cache and data gravity from C: the configuration document and
// its refusals, the mesh reference always consumed, enable twice keeping
// the first configuration, and the count and text with and without a cache.
#include <gtest/gtest.h>

#include <string>

#include "capi/mesh_handle.h"
#include "capi/redex_handle.h"
#include "greedy/wiring.h"
#include "mesh/mesh_node.h"
#include "orv/orv.h"

namespace orv::capi {
namespace {

OrvMeshHandle* new_mesh() {
  const std::string doc = "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" + std::string(64, '0') + "\"}";
  OrvMeshHandle* h = nullptr;
  EXPECT_EQ(orv_mesh_new(doc.c_str(), &h), 0);
  return h;
}

std::string take(char* text) {
  EXPECT_NE(text, nullptr);
  std::string out = text ? text : "";
  orv_free_string(text);
  return out;
}

TEST(GreedyC, ConfigurationDocumentsAndTheirStatus) {
  OrvMeshHandle* mesh = new_mesh();
  struct Case {
    const char* doc;
    int32_t status;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {"{}", 0},
      {"{\"per_channel_cap_bytes\":1048575}", -103},
      {"{\"per_channel_cap_bytes\":1048576}", 0},
      {"{\"total_cap_bytes\":104857599}", -103},
      {"{\"total_cap_bytes\":104857600}", 0},
      {"{\"bandwidth_budget_fraction\":0}", -103},
      {"{\"bandwidth_budget_fraction\":1.5}", -103},
      {"{\"bandwidth_budget_fraction\":-1}", -103},
      {"{\"bandwidth_budget_fraction\":1.0}", 0},
      {"{\"proximity_max_rtt_ms\":0}", -103},
      {"{\"proximity_max_rtt_ms\":1}", 0},
      // In nanoseconds this wraps to 0: held at the longest bound instead.
      {"{\"proximity_max_rtt_ms\":288230376151711744}", 0},
      {"{\"intent_match\":\"Strict\"}", -103},
      {"{\"intent_match\":\"strict\"}", 0},
      {"{\"colocation_policy\":\"strict\"}", -103},
      {"{\"colocation_policy\":\"strict_required\"}", 0},
      {"{\"observer_inflight_cap\":0}", 0},
      {"{\"observer_inflight_cap\":2305843009213693952}", -103},
      {"{\"scopes\":[\"eu\"],\"intent_match\":null}", 0},
      {"{\"scopes\":\"eu\"}", -3},
      {"{\"total_cap_bytes\":1,\"total_cap_bytes\":2}", -3},
      {"{\"note\":1,\"note\":2}", -3},
      {"[null,null,null,null,null,null,null,\"disabled\",null]", 0},
      {"{} x", -3},
      {"\xff", -2},
  };
  for (const auto& c : cases) {
    OrvRedexHandle* redex = orv_redex_new(nullptr);
    EXPECT_EQ(orv_redex_enable_greedy_duzarirad(redex, orv_mesh_arc_clone(mesh), c.doc), c.status)
        << (c.doc ? c.doc : "NULL");
    EXPECT_EQ(greedy::installed_greedy(*redex->redex) != nullptr, c.status == 0) << (c.doc ? c.doc : "NULL");
    orv_redex_free(redex);
  }
  orv_mesh_free(mesh);
}

TEST(GreedyC, ReferenceConsumedFirstConfigurationKeptAndReadersAnswerEmpty) {
  OrvMeshHandle* mesh = new_mesh();
  OrvRedexHandle* redex = orv_redex_new(nullptr);
  MeshNodeRef* ref = orv_mesh_arc_clone(mesh);
  std::weak_ptr<mesh::MeshNode> weak = ref->node;
  const long before = weak.use_count();
  EXPECT_EQ(orv_redex_enable_greedy_duzarirad(nullptr, ref, nullptr), -1);
  EXPECT_EQ(weak.use_count(), before - 1) << "released even when refused";
  EXPECT_EQ(orv_redex_enable_greedy_duzarirad(redex, nullptr, nullptr), -1);

  EXPECT_EQ(orv_redex_greedy_cached_channel_count(redex), 0u);
  EXPECT_EQ(take(orv_redex_greedy_prometheus_text(redex)), "");
  EXPECT_EQ(orv_redex_enable_gravity_for_greedy(redex, orv_mesh_arc_clone(mesh), nullptr), -103)
      << "gravity before greedy";

  EXPECT_EQ(orv_redex_enable_greedy_duzarirad(redex, orv_mesh_arc_clone(mesh), "{\"observer_inflight_cap\":7}"), 0);
  EXPECT_EQ(orv_redex_enable_greedy_duzarirad(redex, orv_mesh_arc_clone(mesh), "{\"observer_inflight_cap\":9}"), 0);
  EXPECT_EQ(greedy::installed_greedy(*redex->redex)->config().observer_inflight_cap, 7u);
  // Still checked while installed.
  EXPECT_EQ(orv_redex_enable_greedy_duzarirad(redex, orv_mesh_arc_clone(mesh), "{\"proximity_max_rtt_ms\":0}"),
            -103);
  const std::string text = take(orv_redex_greedy_prometheus_text(redex));
  EXPECT_TRUE(text.starts_with("# HELP duzarirad_greedy_cache_hits_total ")) << text;
  EXPECT_NE(mesh->node->receive().event_observer(), nullptr);

  struct Gravity {
    const char* doc;
    int32_t status;
  };
  for (const auto& g : {Gravity{"{\"emit_threshold_ratio\":1.0}", -103}, Gravity{"{\"emit_threshold_ratio\":10.5}", -103},
                        Gravity{"{\"emit_threshold_ratio\":1.01}", 0}, Gravity{"{\"emit_threshold_ratio\":10.0}", 0},
                        Gravity{"{\"decay_half_life_secs\":0}", -103},
                        // In nanoseconds this wraps to 0: held at the longest half-life instead.
                        Gravity{"{\"decay_half_life_secs\":36028797018963968}", 0},
                        Gravity{"{\"normalization_reference_rate\":1.4}", -103},
                        Gravity{"{\"normalization_reference_rate\":1.5}", 0}, Gravity{"{\"tick_interval_ms\":0}", -103},
                        Gravity{"", 0}, Gravity{"{\"enabled\":1}", -3}}) {
    EXPECT_EQ(orv_redex_enable_gravity_for_greedy(redex, orv_mesh_arc_clone(mesh), g.doc), g.status) << g.doc;
  }
  // A half-life past 2^32 seconds is taken as given.
  EXPECT_EQ(orv_redex_enable_gravity_for_greedy(redex, orv_mesh_arc_clone(mesh), "{\"decay_half_life_secs\":5000000000}"),
            0);
  EXPECT_EQ(greedy::installed_greedy(*redex->redex)->gravity()->config.decay_half_life, std::chrono::seconds(5000000000));
  EXPECT_EQ(orv_redex_disable_gravity_for_greedy(redex), 0);
  EXPECT_EQ(orv_redex_disable_gravity_for_greedy(redex), 0);

  EXPECT_EQ(orv_redex_disable_greedy_duzarirad(redex), 0);
  EXPECT_EQ(orv_redex_disable_greedy_duzarirad(redex), 0);
  EXPECT_EQ(mesh->node->receive().event_observer(), nullptr);
  EXPECT_EQ(take(orv_redex_greedy_prometheus_text(redex)), "");
  EXPECT_EQ(orv_redex_greedy_cached_channel_count(redex), 0u);
  // Reconfigured after the disable.
  EXPECT_EQ(orv_redex_enable_greedy_duzarirad(redex, orv_mesh_arc_clone(mesh), "{\"observer_inflight_cap\":9}"), 0);
  EXPECT_EQ(greedy::installed_greedy(*redex->redex)->config().observer_inflight_cap, 9u);

  orv_redex_free(redex);
  EXPECT_EQ(orv_redex_greedy_prometheus_text(redex), nullptr) << "a freed handle";
  EXPECT_EQ(orv_redex_greedy_cached_channel_count(redex), 0u);
  EXPECT_EQ(orv_redex_enable_greedy_duzarirad(redex, orv_mesh_arc_clone(mesh), nullptr), -8);
  EXPECT_EQ(orv_redex_disable_greedy_duzarirad(redex), -8);
  orv_mesh_free(mesh);
}

// A node reference made in another process is neither used nor let go of.
// Every check that comes before the reference is used answers first, with
// its own code; only an export that would go on to build on it answers -12.
TEST(GreedyC, AReferenceOfAnotherProcessIsRefusedOnlyWhereItWouldBeUsed) {
  OrvMeshHandle* mesh = new_mesh();
  OrvRedexHandle* live = orv_redex_new(nullptr);
  OrvRedexHandle* freed = orv_redex_new(nullptr);
  orv_redex_free(freed);
  using Export = int32_t (*)(OrvRedexHandle*, MeshNodeRef*, const char*);
  const Export replication = [](OrvRedexHandle* r, MeshNodeRef* m, const char*) {
    return orv_redex_enable_replication(r, m);
  };
  const Export greedy = orv_redex_enable_greedy_duzarirad;
  const Export gravity = orv_redex_enable_gravity_for_greedy;
  struct Case {
    const char* name;
    Export call;
    OrvRedexHandle* redex;
    const char* doc;
    int32_t status;
  };
  const Case cases[] = {
      {"replication, no manager", replication, nullptr, nullptr, -1},
      {"replication, freed manager", replication, freed, nullptr, -8},
      {"replication", replication, live, nullptr, -12},
      {"greedy, no manager", greedy, nullptr, nullptr, -1},
      {"greedy, freed manager", greedy, freed, nullptr, -8},
      {"greedy, not UTF-8", greedy, live, "\xff", -2},
      {"greedy, not a document", greedy, live, "[", -3},
      {"greedy, unknown intent match", greedy, live, "{\"intent_match\":\"Strict\"}", -103},
      {"greedy", greedy, live, nullptr, -12},
      {"gravity, no manager", gravity, nullptr, nullptr, -1},
      {"gravity, freed manager", gravity, freed, nullptr, -8},
      {"gravity, not a document", gravity, live, "{\"enabled\":1}", -3},
      {"gravity", gravity, live, nullptr, -12},
  };
  MeshNodeRef* foreign = orv_mesh_arc_clone(mesh);
  foreign->state.owner_process = process_generation() + 1;
  std::weak_ptr<mesh::MeshNode> weak = foreign->node;
  const long held = weak.use_count();
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(c.redex, foreign, c.doc), c.status) << c.name;
    EXPECT_EQ(weak.use_count(), held) << c.name << ": left as it is";
    EXPECT_TRUE(handle_of_kind(foreign)) << c.name;
  }
  EXPECT_EQ(greedy::installed_greedy(*live->redex), nullptr);
  EXPECT_EQ(orv_redex_replication_runtime_count(live), 0u);
  // This process's own reference is taken and let go of by the same calls.
  for (const auto& c : cases) {
    MeshNodeRef* own = orv_mesh_arc_clone(mesh);
    EXPECT_EQ(c.call(c.redex, own, c.doc), c.status == -12 ? 0 : c.status) << c.name << ", own reference";
  }
  ASSERT_NE(greedy::installed_greedy(*live->redex), nullptr);
  EXPECT_NE(greedy::installed_greedy(*live->redex)->gravity(), nullptr);
  orv_redex_free(live);
  EXPECT_EQ(weak.use_count(), held) << "every own reference let go of";
  live = nullptr;
  foreign->state.owner_process = process_generation();
  orv_mesh_arc_free(foreign);
  orv_mesh_free(mesh);
}

TEST(GreedyC, AShutDownMeshIsAccepted) {
  OrvMeshHandle* mesh = new_mesh();
  MeshNodeRef* ref = orv_mesh_arc_clone(mesh);
  ASSERT_EQ(orv_mesh_shutdown(mesh), 0);
  OrvRedexHandle* redex = orv_redex_new(nullptr);
  // The node's state is not one of the checks: the cache is installed and
  // simply sees no events.
  EXPECT_EQ(orv_redex_enable_greedy_duzarirad(redex, ref, nullptr), 0);
  EXPECT_NE(greedy::installed_greedy(*redex->redex), nullptr);
  EXPECT_EQ(orv_redex_greedy_cached_channel_count(redex), 0u);
  EXPECT_EQ(orv_redex_enable_gravity_for_greedy(redex, orv_mesh_arc_clone(mesh), nullptr), 0);
  EXPECT_EQ(orv_redex_disable_greedy_duzarirad(redex), 0);
  orv_redex_free(redex);
  orv_mesh_free(mesh);
}

}  // namespace
}  // namespace orv::capi
