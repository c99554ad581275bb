// Announcing a capability document from C: which documents a host may hand
// over, in the order the export checks them.
#include <gtest/gtest.h>

#include <string>

#include "orv/orv.h"

namespace {
// Named, so that a unity batch with the island tests keeps the two
// fixtures apart.
namespace discovery_test {

OrvMeshHandle* make_node() {
  OrvMeshHandle* h = nullptr;
  const std::string doc = "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" + std::string(64, '0') + "\"}";
  EXPECT_EQ(orv_mesh_new(doc.c_str(), &h), 0);
  return h;
}

TEST(MeshDiscoveryCapi, AnnounceDocumentTable) {
  OrvMeshHandle* node = make_node();
  ASSERT_NE(node, nullptr);
  struct Case {
    const char* doc;
    int32_t status;
  };
  const Case cases[] = {
      {"{}", 0},
      {"[]", 0},
      {" \t\n{} \r\n", 0},
      {"{\"other\":[1,{\"x\":null}],\"hardware\":null,\"limits\":null}", 0},
      {"[null,null,[],[],[\"a\"],null]", 0},
      {"{\"hardware\":{\"cpu_threads\":4,\"gpu\":{\"vendor\":\" NVIDIA\",\"compute_units\":70000}}}", 0},
      {"{\"software\":{\"runtimes\":[[\"python\"],[\"python\",\"3.11\",\"extra\"]]}}", 0},
      {"{\"models\":[{\"modalities\":[\"IMAGE\",\"text\",\"image\",\"tool-use\"]}]}", 0},
      {"{\"tools\":[{\"tool_id\":\"t\",\"input_schema\":\"{}\"}]}", 0},
      {"{\"tags\":[\"\",\"heat:x\",\"scope:other\",\"scope:tenant:\",\"scope:region:\",\"scope:tenant:acme\","
       "\"scope:subnet-local\",\"gpu\",\"gpu\"]}",
       0},
      {"null", -3},
      {"7", -3},
      {"", -3},
      {"   ", -3},
      {"{} x", -3},
      {"{\"tags\":[],\"tags\":[]}", -3},
      {"[null,null,[],[],[],null,null]", -3},
      {"{\"hardware\":{\"memory_gb\":5000000000}}", -3},
      {"{\"hardware\":{\"memory_gb\":-1}}", -3},
      {"{\"hardware\":{\"memory_gb\":1.5}}", -3},
      {"{\"tools\":[{\"input_schema\":{}}]}", -3},
      {"{\"models\":[{\"modalities\":[\"text\",\"\"]}]}", -3},
      {"{\"models\":[{\"modalities\":[\"smell\"]}]}", -3},
      {"{\"tags\":\"gpu\"}", -3},
      // Only the document itself may be an array; its records are objects.
      {"{\"limits\":[1,2,3,4,5,6]}", -3},
      {"{\"hardware\":[8]}", -3},
      {"{\"hardware\":{\"gpu\":[\"nvidia\"]}}", -3},
      {"{\"models\":[[\"m\"]]}", -3},
      {"{\"tools\":[[\"t\"]]}", -3},
      {"[null,{\"os\":\"linux\"}]", 0},
      {"[null,[\"linux\"]]", -3},
      // A member given twice is refused, whether or not it is one the reader knows.
      {"{\"other\":1,\"other\":2}", -3},
      {"{\"hardware\":{\"x\":1,\"x\":1}}", -3},
      {"{\"limits\":{\"rate_limit_rpm\":1,\"rate_limit_rpm\":2}}", -3},
      {"{\"\xff\":1}", -2},
  };
  for (const Case& c : cases) EXPECT_EQ(orv_mesh_announce_capabilities(node, c.doc), c.status) << c.doc;
  EXPECT_EQ(orv_mesh_announce_capabilities(node, nullptr), -1);
  EXPECT_EQ(orv_mesh_announce_capabilities(nullptr, "{}"), -1);
  orv_mesh_free(node);
  // A closed handle is refused before the document is looked at.
  EXPECT_EQ(orv_mesh_announce_capabilities(node, "null"), -8);
  EXPECT_EQ(orv_mesh_announce_capabilities(node, "{}"), -8);
}

// The search exports' order of checks and statuses; nothing reaches the
// node's index before the documents are read.
TEST(MeshDiscoveryCapi, SearchStatusTable) {
  OrvMeshHandle* node = make_node();
  ASSERT_NE(node, nullptr);
  char* json = nullptr;
  size_t len = 0;
  ASSERT_EQ(orv_mesh_find_nodes(node, "{}", &json, &len), 0);
  EXPECT_STREQ(json, "[]");
  EXPECT_EQ(len, 2u);
  orv_free_string(json);
  ASSERT_EQ(orv_mesh_announce_capabilities(node, "{\"hardware\":{\"memory_gb\":16}}"), 0);
  const std::string self = "[" + std::to_string(orv_mesh_node_id(node)) + "]";
  struct Case {
    const char* filter;
    const char* scope;  // nullptr: the unscoped export
    int32_t status;
    const char* answer;  // for status 0; nullptr: any answer
  };
  const Case cases[] = {
      {"{}", nullptr, 0, self.c_str()},
      {"{\"min_memory_gb\":16,\"require_tags\":[],\"min_memory_gb\":16}", nullptr, -3, nullptr},
      {"{\"min_memory_gb\":null}", nullptr, 0, self.c_str()},
      {"{\"min_memory_gb\":17}", nullptr, 0, "[]"},
      {"{\"require_gpu\":false}", nullptr, 0, self.c_str()},
      {"{\"min_vram_gb\":0}", nullptr, 0, "[]"},
      {"{\"gpu_vendor\":\"no such vendor\"}", nullptr, 0, "[]"},
      // Accepted; whether the index query weighs modalities is the index's own business.
      {"{\"require_modalities\":[\"TEXT\",\"tool-use\"]}", nullptr, 0, nullptr},
      {"{\"require_modalities\":[\"\"]}", nullptr, -3, nullptr},
      {"{\"min_memory_gb\":8.5}", nullptr, -3, nullptr},
      {"{\"min_memory_gb\":-1}", nullptr, -3, nullptr},
      {"{\"min_memory_gb\":4294967296}", nullptr, -3, nullptr},
      {"{\"require_tags\":null}", nullptr, -3, nullptr},
      {"{} {}", nullptr, -3, nullptr},
      {"", nullptr, -3, nullptr},
      {"\xff", nullptr, -2, nullptr},
      {"{}", "{\"kind\":\"any\",\"tenant\":\"t\"}", 0, self.c_str()},
      {"{}", "{\"kind\":\"globalOnly\"}", 0, self.c_str()},
      {"{}", "{\"kind\":\"tenant\"}", -12, nullptr},
      {"{}", "{\"kind\":\"tenants\",\"tenants\":[\"\",\"\"]}", -12, nullptr},
      {"{}", "{\"kind\":\"Any\"}", -12, nullptr},
      {"{}", "{\"tenant\":\"t\"}", -3, nullptr},
      {"{}", "\xff", -2, nullptr},
      {"{\"require_modalities\":[\"smell\"]}", "{\"kind\":\"nowhere\"}", -3, nullptr},
      // A member given twice is refused, known or not; an array is no document here.
      {"{\"other\":1,\"other\":1}", nullptr, -3, nullptr},
      {"{}", "{\"kind\":\"any\",\"note\":1,\"note\":2}", -3, nullptr},
      {"[]", nullptr, -3, nullptr},
  };
  for (const Case& c : cases) {
    json = reinterpret_cast<char*>(1);
    len = 9;
    const int32_t rc = c.scope ? orv_mesh_find_nodes_scoped(node, c.filter, c.scope, &json, &len)
                               : orv_mesh_find_nodes(node, c.filter, &json, &len);
    EXPECT_EQ(rc, c.status) << c.filter << " / " << (c.scope ? c.scope : "-");
    if (rc == 0) {
      if (c.answer) {
        EXPECT_STREQ(json, c.answer) << c.filter;
      }
      orv_free_string(json);
    } else {
      EXPECT_EQ(json, reinterpret_cast<char*>(1)) << "no output on failure: " << c.filter;
      EXPECT_EQ(len, 9u);
    }
  }
  uint64_t best = 42;
  int32_t found = -1;
  EXPECT_EQ(orv_mesh_find_best_node(node, "{\"filter\":{\"min_memory_gb\":17}}", &best, &found), 0);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(best, 42u);
  EXPECT_EQ(orv_mesh_find_best_node(node, "{\"x\":0,\"x\":0}", &best, &found), -3);
  EXPECT_EQ(orv_mesh_find_best_node(node, "{\"filter\":{\"x\":0,\"x\":0}}", &best, &found), -3);
  EXPECT_EQ(orv_mesh_find_best_node(node, "{\"prefer_more_memory\":7,\"prefer_more_vram\":-2}", &best, &found), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(best, orv_mesh_node_id(node));
  EXPECT_EQ(orv_mesh_find_best_node(node, "{\"filter\":null}", &best, &found), -3);
  EXPECT_EQ(orv_mesh_find_best_node_scoped(node, "{}", "{\"kind\":\"region\",\"region\":\"\"}", &best, &found), -12);
  EXPECT_EQ(orv_mesh_find_best_node_scoped(node, "{}", nullptr, &best, &found), -1);
  EXPECT_EQ(orv_mesh_find_nodes(node, "{}", nullptr, &len), -1);
  orv_mesh_free(node);
  EXPECT_EQ(orv_mesh_find_nodes(node, "not json", &json, &len), -8);
  EXPECT_EQ(orv_mesh_find_best_node_scoped(node, "{}", "{\"kind\":\"Any\"}", &best, &found), -8);
  EXPECT_EQ(orv_mesh_find_nodes(node, "{}", &json, nullptr), -1);
}

}  // namespace discovery_test
}  // namespace
