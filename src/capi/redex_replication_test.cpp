// Redex replication from C: enabling with a mesh reference (always
// consumed), the runtime count and the metrics text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "capi/mesh_handle.h"
#include "capi/redex_handle.h"
#include "mesh/mesh_node.h"
#include "orv/orv.h"

namespace orv::capi {
namespace {

// Port 0 lets the system choose a free port, so several nodes can exist at once. EXPECT is used
// because ASSERT cannot return from a function with a result; after a failure the caller gets
// null.
OrvMeshHandle* new_replica_mesh() {
  const std::string doc = "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" + std::string(64, '0') + "\"}";
  OrvMeshHandle* h = nullptr;
  EXPECT_EQ(orv_mesh_new(doc.c_str(), &h), 0);
  return h;
}

// Copies before freeing. The null case is replaced by an empty string because building a
// std::string from a null pointer is undefined.
std::string take_string(char* text) {
  EXPECT_NE(text, nullptr);
  std::string out = text ? text : "";
  orv_free_string(text);
  return out;
}

// For node 5 this gives
// {"replication":{"placement":"pinned","pinned_nodes":[5],"heartbeat_ms":100}}, a channel whose
// only replica is that node.
std::string replicated(uint64_t node) {
  return "{\"replication\":{\"placement\":\"pinned\",\"pinned_nodes\":[" + std::to_string(node) +
         "],\"heartbeat_ms\":100}}";
}

TEST(RedexReplicationC, EnableConsumesTheReferenceAndKeepsTheFirstMesh) {
  OrvMeshHandle* a = new_replica_mesh();
  OrvMeshHandle* b = new_replica_mesh();
  OrvRedexHandle* redex = orv_redex_new(nullptr);

  EXPECT_EQ(orv_redex_enable_replication(redex, nullptr), -1);
  MeshNodeRef* ref = orv_mesh_arc_clone(a);
  // A weak pointer watches the node without adding to its use count. The check below compares with
  // the count before the call, since the mesh handle holds references of its own.
  std::weak_ptr<mesh::MeshNode> weak = ref->node;
  const long before = weak.use_count();
  EXPECT_EQ(orv_redex_enable_replication(nullptr, ref), -1);
  EXPECT_EQ(weak.use_count(), before - 1) << "released even when refused";

  const uint64_t node_a = orv_mesh_node_id(a);
  const std::string config = replicated(node_a);
  OrvRedexFileHandle* f = nullptr;
  // The document is valid, but a manager without a mesh cannot serve it. The text that follows is
  // empty and not null, which sets this state apart from a freed handle.
  EXPECT_EQ(orv_redex_open_file(redex, "r/one", config.c_str(), &f), -103) << "before enabling";
  EXPECT_EQ(take_string(orv_redex_replication_prometheus_text(redex)), "");
  EXPECT_EQ(orv_redex_replication_runtime_count(redex), 0u);

  EXPECT_EQ(orv_redex_enable_replication(redex, orv_mesh_arc_clone(a)), 0);
  // The second enable reports success but does not replace the first mesh: the channels below pin
  // node a only, and each still gets its runtime.
  EXPECT_EQ(orv_redex_enable_replication(redex, orv_mesh_arc_clone(b)), 0);
  ASSERT_EQ(orv_redex_open_file(redex, "r/one", config.c_str(), &f), 0);
  EXPECT_EQ(orv_redex_replication_runtime_count(redex), 1u);
  OrvRedexFileHandle* g = nullptr;
  ASSERT_EQ(orv_redex_open_file(redex, "r/two", config.c_str(), &g), 0);
  EXPECT_EQ(orv_redex_replication_runtime_count(redex), 2u);
  // The runtimes run on node a, which the first enable named.
  EXPECT_EQ(redex->redex->replication_status("r/one").has_value(), true);

  const std::string text = take_string(orv_redex_replication_prometheus_text(redex));
  EXPECT_TRUE(text.starts_with("# HELP duzarirad_replication_lag_seconds Replica's tail_seq lag behind leader, per "
                               "role.\n# TYPE duzarirad_replication_lag_seconds gauge\n"))
      << text;
  // The two lines must be adjacent and in channel order. Both counters are 0 because there is no
  // second replica to sync with.
  EXPECT_NE(text.find("duzarirad_replication_sync_bytes_total{channel=\"r/one\"} 0\n"
                      "duzarirad_replication_sync_bytes_total{channel=\"r/two\"} 0\n"),
            std::string::npos)
      << text;

  orv_redex_file_free(f);
  orv_redex_file_free(g);
  orv_redex_free(redex);
  EXPECT_EQ(orv_redex_replication_prometheus_text(redex), nullptr) << "a freed handle";
  EXPECT_EQ(orv_redex_replication_runtime_count(redex), 0u);
  // The refused call still consumes the fresh reference, so the test has nothing more to release
  // than the two mesh handles.
  EXPECT_EQ(orv_redex_enable_replication(redex, orv_mesh_arc_clone(a)), -8);
  orv_mesh_free(a);
  orv_mesh_free(b);
}

TEST(RedexReplicationC, AShutDownMeshHasNoFailurePath) {
  OrvMeshHandle* a = new_replica_mesh();
  // Taken before the shutdown, so it is the enable that meets a stopped node and not the clone.
  MeshNodeRef* ref = orv_mesh_arc_clone(a);
  ASSERT_EQ(orv_mesh_shutdown(a), 0);
  OrvRedexHandle* redex = orv_redex_new(nullptr);
  EXPECT_EQ(orv_redex_enable_replication(redex, ref), 0);
  // Before enabling, the same call gives an empty text, so any content here proves that the
  // stopped node was installed.
  EXPECT_NE(take_string(orv_redex_replication_prometheus_text(redex)), "") << "enabled";
  orv_redex_free(redex);
  orv_mesh_free(a);
}

TEST(RedexReplicationC, StatusGivesTheRoleOfAReplicatedChannel) {
  OrvMeshHandle* a = new_replica_mesh();
  ASSERT_EQ(orv_mesh_start(a), 0);
  OrvRedexHandle* redex = orv_redex_new(nullptr);
  // Starting from 7, which no check below expects, shows that the call really wrote both outputs.
  int32_t role = 7;
  uint64_t diverged = 7;
  EXPECT_EQ(orv_redex_replication_status(nullptr, "r", &role, &diverged), -1);
  EXPECT_EQ(orv_redex_replication_status(redex, nullptr, &role, &diverged), -1);
  EXPECT_EQ(orv_redex_replication_status(redex, "r", nullptr, &diverged), -1);
  EXPECT_EQ(orv_redex_replication_status(redex, "r", &role, &diverged), 0);
  EXPECT_EQ(role, -1) << "no replication yet";
  EXPECT_EQ(diverged, 0u);

  ASSERT_EQ(orv_redex_enable_replication(redex, orv_mesh_arc_clone(a)), 0);
  OrvRedexFileHandle* f = nullptr;
  ASSERT_EQ(orv_redex_open_file(redex, "r", replicated(orv_mesh_node_id(a)).c_str(), &f), 0);
  OrvRedexFileHandle* plain = nullptr;
  ASSERT_EQ(orv_redex_open_file(redex, "plain", nullptr, &plain), 0);
  EXPECT_EQ(orv_redex_replication_status(redex, "plain", &role, &diverged), 0);
  EXPECT_EQ(role, -1) << "a channel without replication";

  // Alone in its pinned list, the node joins as a replica, hears no leader
  // and elects itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 20 ms and stops at the first role 0. The long deadline only bounds a failing run,
  // whose last role the check after the loop then reports.
  do {
    ASSERT_EQ(orv_redex_replication_status(redex, "r", &role, &diverged), 0);
    if (role == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(role, 0);
  EXPECT_EQ(diverged, 0u);

  orv_redex_file_free(f);
  orv_redex_file_free(plain);
  orv_redex_free(redex);
  EXPECT_EQ(orv_redex_replication_status(redex, "r", &role, &diverged), -8);
  orv_mesh_free(a);
}

}  // namespace
}  // namespace orv::capi
