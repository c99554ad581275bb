// Islands from C: the criteria and record documents' tables of statuses,
// the order of the argument checks, the outputs each status leaves, and
// reservations between two handles on loopback.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "capi/mesh_handle.h"
#include "capi/mesh_test_util.h"
#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"
#include "orv/orv.h"

namespace {

using namespace orv::mesh::testing;

const std::string kIslandPsk = std::string(64, '0');

// Port 0 lets the system pick a free port, so two nodes can live in one process. The caller frees
// the handle. EXPECT is used because ASSERT cannot return from a function with a result.
OrvMeshHandle* make_node() {
  OrvMeshHandle* h = nullptr;
  const std::string doc = "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" + kIslandPsk + "\"}";
  EXPECT_EQ(orv_mesh_new(doc.c_str(), &h), 0);
  return h;
}

// The node's own announcement puts it in its capability fold: its islands
// can then match.
void announce(OrvMeshHandle* h) { ASSERT_EQ(orv_mesh_announce_capabilities(h, "{\"tags\":[\"island-host\"]}"), 0); }

using orv::capi::testing::pair_mesh_handles;

int32_t publish(OrvMeshHandle* h, const std::string& doc, uint64_t* count = nullptr) {
  return orv_mesh_publish_island_topology(h, doc.c_str(), count);
}

// A null id array with capacity 0 asks for the count alone; n starts at 99 so that an unwritten
// count would show.
size_t match_count(OrvMeshHandle* h, const std::string& doc) {
  size_t n = 99;
  EXPECT_EQ(orv_mesh_match_islands(h, doc.c_str(), nullptr, 0, &n), 0) << doc;
  return n;
}

TEST(IslandCapi, CriteriaDocumentTable) {
  OrvMeshHandle* h = make_node();
  announce(h);
  // One island with two units and a load of 0.5: the filter checks after the table are tuned to
  // these numbers.
  ASSERT_EQ(publish(h, "{\"id\":7,\"units\":[1,2],\"load\":0.5}"), 0);
  struct Case {
    std::string doc;
    int32_t status;
  };
  // null is accepted for selection, region and max_load but refused for min_units and tags_all. A
  // repeated member is refused even when its name is unknown. The array form gives the members by
  // position and may stop early.
  const std::vector<Case> cases = {
      {"{}", 0},
      {"[]", 0},
      {"{\"selection\":null,\"region\":null,\"max_load\":null}", 0},
      {"{\"selection\":\"pack\",\"load_band_target\":0.9}", 0},
      {"{\"colour\":\"blue\"}", 0},  // unknown members are ignored
      {"[[],[],[],null,2]", 0},
      {"{\"max_p50_latency_us\":4294967295}", 0},
      {"{\"selection\":\"Least_Loaded\"}", -140},
      {"{\"selection\":\"\"}", -140},
      {"{\"max_p50_latency_us\":4294967296}", -140},
      {"{\"min_units\":null}", -140},
      {"{\"min_units\":-1}", -140},
      {"{\"min_units\":1.5}", -140},
      {"{\"tags_all\":null}", -140},
      {"{\"tags_all\":\"gpu\"}", -140},
      {"{\"tags_all\":[],\"tags_all\":[]}", -140},
      {"{\"note\":1,\"note\":1}", -140},
      {"[[],[],[],null,0,null,null,[],[],null,null,null,null]", -140},  // 13 elements
      {"{} x", -140},
      {"not json", -140},
  };
  for (const auto& c : cases) {
    size_t n = 99;
    EXPECT_EQ(orv_mesh_match_islands(h, c.doc.c_str(), nullptr, 0, &n), c.status) << c.doc;
    if (c.status != 0) {
      EXPECT_EQ(n, 99u) << c.doc;  // nothing written on failure
    }
  }
  EXPECT_EQ(match_count(h, "{\"min_units\":2}"), 1u);
  // The island has two units, so asking for three finds nothing.
  EXPECT_EQ(match_count(h, "{\"min_units\":3}"), 0u);
  // The load limit is inclusive: 0.5 passes at 0.5 and fails at 0.49.
  EXPECT_EQ(match_count(h, "{\"max_load\":0.5}"), 1u);
  EXPECT_EQ(match_count(h, "{\"max_load\":0.49}"), 0u);
  EXPECT_EQ(match_count(h, "{\"tags_all\":[\"island-host\"]}"), 1u);
  EXPECT_EQ(match_count(h, "{\"tags_all\":[\"elsewhere\"]}"), 0u);

  size_t n = 0;
  // The byte 0xFF occurs in no UTF-8 text, so the encoding check answers before the JSON is read.
  const char bad_utf8[] = {'{', char(0xff), '}', 0};
  EXPECT_EQ(orv_mesh_match_islands(h, bad_utf8, nullptr, 0, &n), -2);
  EXPECT_EQ(orv_mesh_match_islands(h, "{}", nullptr, 0, nullptr), -1);
  EXPECT_EQ(orv_mesh_match_islands(nullptr, "{}", nullptr, 0, &n), -1);
  orv_mesh_free(h);
  EXPECT_EQ(orv_mesh_match_islands(h, "{}", nullptr, 0, &n), -8);
  // The handle is freed and the count pointer is null: -1 wins over -8 because nulls are checked
  // before the handle is entered.
  EXPECT_EQ(orv_mesh_match_islands(h, "{}", nullptr, 0, nullptr), -1);
}

TEST(IslandCapi, RecordDocumentTableAndPublication) {
  OrvMeshHandle* h = make_node();
  announce(h);
  struct Case {
    std::string doc;
    int32_t status;
  };
  // Only id is required, so {} and [] are refused. The array form holds at most five elements, and
  // a unit must fit 32 bits, which 4294967296 does not.
  const std::vector<Case> cases = {
      {"{\"id\":7}", 0},
      {"[8,[3,1,3,2],[\"model:ab\"],0.25,10]", 0},
      {"{\"id\":9,\"region\":\"eu\"}", 0},
      {"{\"id\":10,\"load\":2}", 0},
      {"{}", -140},
      {"[]", -140},
      {"[1,[],[],0,0,6]", -140},
      {"{\"id\":7,\"id\":8}", -140},
      {"{\"id\":7,\"region\":1,\"region\":1}", -140},
      {"{\"id\":1.5}", -140},
      {"{\"id\":-1}", -140},
      {"{\"id\":1,\"units\":[4294967296]}", -140},
      {"{\"id\":1,\"load\":null}", -140},
      {"{\"id\":1,\"units\":null}", -140},
      {"{\"id\":1} 2", -140},
  };
  for (const auto& c : cases) {
    uint64_t count = 99;
    EXPECT_EQ(publish(h, c.doc, &count), c.status) << c.doc;
    EXPECT_EQ(count, c.status == 0 ? 0u : 99u) << c.doc;  // no peers
  }
  EXPECT_EQ(publish(h, "{\"id\":11}", nullptr), 0);
  // Units taken as a set; the record is the host's own.
  h->node->islands().folds().island.read([&](const orv::behavior::FoldEntries& entries) {
    // The second part of the key is the island id, 8, published by the array row of the table.
    auto it = entries.find({0, 8});
    ASSERT_NE(it, entries.end());
    const auto& rec = std::get<orv::behavior::IslandRecord>(it->second.payload);
    EXPECT_EQ(rec.units, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(rec.host, h->node->node_id());
  });
  // 1e39 is an infinite load: published (0) but kept by no fold.
  EXPECT_EQ(publish(h, "{\"id\":12,\"load\":1e39}"), 0);
  // Islands 7, 8, 9 and 10 from the table plus 11; 12 is not among them.
  EXPECT_EQ(match_count(h, "{}"), 5u);

  // capacity 2 of 5 matches: two ids written, the count is 5.
  uint64_t ids[3] = {0, 0, 77};
  size_t n = 0;
  // lowest_id fixes the order of the results, so the two ids written are known to be 7 and 8.
  ASSERT_EQ(orv_mesh_match_islands(h, "{\"selection\":\"lowest_id\"}", ids, 2, &n), 0);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(ids[0], 7u);
  EXPECT_EQ(ids[1], 8u);
  // The slot past the capacity keeps its marker.
  EXPECT_EQ(ids[2], 77u);

  // 0xC3 opens a two-byte sequence that the terminator cuts off.
  const char bad_utf8[] = {'{', char(0xc3), 0};
  EXPECT_EQ(publish(h, bad_utf8), -2);
  EXPECT_EQ(orv_mesh_publish_island_topology(h, nullptr, nullptr), -1);
  orv_mesh_free(h);
  // The text would give -140 on a live handle; the handle is entered first, so -8 is the answer.
  EXPECT_EQ(publish(h, "not even json"), -8);
  EXPECT_EQ(orv_mesh_publish_island_topology(nullptr, "{}", nullptr), -1);
}

TEST(IslandCapi, ReservationsAndClaimsBetweenTwoHandles) {
  OrvMeshHandle* a = make_node();
  OrvMeshHandle* b = make_node();
  pair_mesh_handles(a, b);
  ASSERT_EQ(orv_mesh_start(a), 0);
  ASSERT_EQ(orv_mesh_start(b), 0);
  announce(a);
  announce(b);
  // Announcements arrive asynchronously, and an island matches only once its host's announcement
  // is known. Both directions are awaited before publishing.
  ASSERT_TRUE(eventually([&] { return b->node->discovery().announcements().bound_entity(a->node->node_id()).has_value(); }));
  ASSERT_TRUE(eventually([&] { return a->node->discovery().announcements().bound_entity(b->node->node_id()).has_value(); }));
  uint64_t peers = 0;
  ASSERT_EQ(publish(a, "{\"id\":1,\"load\":0.1}", &peers), 0);
  EXPECT_EQ(peers, 1u);
  ASSERT_EQ(publish(a, "{\"id\":2,\"load\":0.2}"), 0);
  ASSERT_TRUE(eventually([&] { return match_count(b, "{}") == 2; }));

  // 3,600,000,000 microseconds are one hour, so no reservation runs out during the test.
  const uint64_t far = orv::Clock::system()->wall_us() + 3'600'000'000ull;
  uint32_t outcome = 9;
  ASSERT_EQ(orv_mesh_reserve_island(a, 1, far, &outcome), 0);
  EXPECT_EQ(outcome, 0u);
  // b decides from its own fold, so it must have seen a's hold before it competes for island 1.
  ASSERT_TRUE(eventually([&] {
    orv::behavior::Fold f = b->node->islands().folds().resource;
    return f.holder_of(1) == a->node->node_id();
  }));
  ASSERT_EQ(orv_mesh_reserve_island(b, 1, far, &outcome), 0);
  // 1 tells that the island is held by another node; the call itself still succeeds.
  EXPECT_EQ(outcome, 1u);
  ASSERT_EQ(orv_mesh_release_island(b, 1, &outcome), 0);
  EXPECT_EQ(outcome, 1u);  // not the holder

  // The claim skips the held island and takes the next.
  uint32_t found = 9;
  uint64_t island = 9;
  ASSERT_EQ(orv_mesh_claim_island(b, "{}", far, &found, &island), 0);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(island, 2u);
  // Neither island was published with units, and both are held by now, so nothing is claimed. The
  // status stays 0 and the outputs go back to zero.
  ASSERT_EQ(orv_mesh_claim_island(b, "{\"min_units\":1}", far, &found, &island), 0);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(island, 0u);

  // The outputs are zero after every status but -1, which leaves them.
  found = 9, island = 9;
  // Selection names are case-sensitive: "pack" is accepted in the criteria table, "Pack" is not.
  EXPECT_EQ(orv_mesh_claim_island(b, "{\"selection\":\"Pack\"}", far, &found, &island), -140);
  EXPECT_EQ(found + island, 0u);
  found = 9, island = 9;
  const char bad_utf8[] = {char(0xfe), 0};
  EXPECT_EQ(orv_mesh_claim_island(b, bad_utf8, far, &found, &island), -2);
  EXPECT_EQ(found + island, 0u);
  found = 9, island = 9;
  EXPECT_EQ(orv_mesh_claim_island(b, nullptr, far, &found, &island), -1);
  // 9 + 9: both outputs were left as they were.
  EXPECT_EQ(found + island, 18u);

  EXPECT_EQ(orv_mesh_reserve_island(a, 1, far, nullptr), -1);
  EXPECT_EQ(orv_mesh_release_island(nullptr, 1, &outcome), -1);
  ASSERT_EQ(orv_mesh_release_island(a, 1, &outcome), 0);
  EXPECT_EQ(outcome, 0u);
  // The first release gave the island up, so a is no longer its holder and the second gets 1.
  ASSERT_EQ(orv_mesh_release_island(a, 1, &outcome), 0);
  EXPECT_EQ(outcome, 1u);

  EXPECT_EQ(orv_mesh_shutdown(a), 0);
  EXPECT_EQ(orv_mesh_shutdown(b), 0);
  orv_mesh_free(a);
  orv_mesh_free(b);
  outcome = 9;
  EXPECT_EQ(orv_mesh_reserve_island(a, 1, far, &outcome), -8);
  // A refused reservation leaves the outcome alone, whereas the claim below has already zeroed its
  // outputs when the handle is refused.
  EXPECT_EQ(outcome, 9u);
  found = 9, island = 9;
  EXPECT_EQ(orv_mesh_claim_island(b, "{}", far, &found, &island), -8);
  EXPECT_EQ(found + island, 0u);
}

}  // namespace
