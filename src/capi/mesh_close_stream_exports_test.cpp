// Closing a mesh stream through its C handle: the status a host reads for a
// stream reopened under its id, for a session replaced since the open, and
// for a repeated or empty close.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "capi/mesh_handle.h"
#include "capi/mesh_test_util.h"
#include "orv/orv.h"

namespace close_stream_capi {
namespace {

std::string doc() {
  return "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" + std::string(64, '0') + "\"}";
}

using orv::capi::testing::pair_mesh_handles;

OrvMeshStreamHandle* open(OrvMeshHandle* a, OrvMeshHandle* b, uint64_t id) {
  OrvMeshStreamHandle* s = nullptr;
  EXPECT_EQ(orv_mesh_open_stream(a, orv_mesh_node_id(b), id, nullptr, &s), 0);
  return s;
}

TEST(MeshCapiCloseStream, StatusesOfAReopenedStreamAReplacedSessionAndARepeat) {
  OrvMeshHandle* a = nullptr;
  OrvMeshHandle* b = nullptr;
  ASSERT_EQ(orv_mesh_new(doc().c_str(), &a), 0);
  ASSERT_EQ(orv_mesh_new(doc().c_str(), &b), 0);
  pair_mesh_handles(a, b);
  EXPECT_EQ(orv_mesh_close_stream(nullptr), -1);

  // Two handles of one stream: the first close removes it, the second finds
  // nothing under the id and succeeds.
  OrvMeshStreamHandle* first = open(a, b, 5);
  OrvMeshStreamHandle* same = open(a, b, 5);
  EXPECT_EQ(orv_mesh_close_stream(first), 0);
  EXPECT_EQ(orv_mesh_close_stream(same), 0);

  // A handle of the closed stream meets the stream reopened under its id:
  // refused, and the reopened stream stays open.
  OrvMeshStreamHandle* old = open(a, b, 6);
  OrvMeshStreamHandle* stale = open(a, b, 6);
  EXPECT_EQ(orv_mesh_close_stream(old), 0);
  OrvMeshStreamHandle* reopened = open(a, b, 6);
  EXPECT_EQ(orv_mesh_close_stream(stale), -113);
  EXPECT_TRUE(a->node->streams().stream_stats(orv_mesh_node_id(b), 6).has_value());
  EXPECT_EQ(orv_mesh_close_stream(reopened), 0);
  EXPECT_FALSE(a->node->streams().stream_stats(orv_mesh_node_id(b), 6).has_value());

  // A handle opened on a session that has been replaced since.
  OrvMeshStreamHandle* before = open(a, b, 7);
  pair_mesh_handles(a, b);
  OrvMeshStreamHandle* after = open(a, b, 7);
  EXPECT_EQ(orv_mesh_close_stream(before), -117);
  EXPECT_TRUE(a->node->streams().stream_stats(orv_mesh_node_id(b), 7).has_value());
  EXPECT_EQ(orv_mesh_close_stream(after), 0);

  EXPECT_EQ(orv_mesh_shutdown(a), 0);
  EXPECT_EQ(orv_mesh_shutdown(b), 0);
  orv_mesh_free(a);
  orv_mesh_free(b);
}

}  // namespace
}  // namespace close_stream_capi
