// The mesh blob adapter handle and the blob transfer exports as a host sees
// them: the status table, the overflow document, freed handles, and the
// transfer refusals of a node alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "blob/test_support.h"
#include "capi/test_util.h"
#include "common/runtime.h"
#include "common/hash.h"
#include "common/hex.h"
#include "orv/orv.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kBlobPsk = std::string(64, '0');
std::string mesh_doc() { return "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" + kBlobPsk + "\"}"; }

std::string take_text(char* text) {
  std::string out = text == nullptr ? "<null>" : text;
  orv_free_string(text);
  return out;
}

struct MeshBlobCapi : ::testing::Test {
  orv::testing::TempDir dir;
  OrvRedexHandle* redex = orv_redex_new(dir.path().c_str());
  OrvMeshBlobAdapterHandle* adapter = orv_mesh_blob_adapter_new(redex, "blobs", 1, nullptr);
  ~MeshBlobCapi() override {
    orv_mesh_blob_adapter_free(adapter);
    orv_redex_free(redex);
  }
  Bytes publish(const std::string& uri, const Bytes& data, int32_t want = 0) {
    uint8_t* out = nullptr;
    int64_t len = 0;
    EXPECT_EQ(orv_mesh_blob_adapter_publish(adapter, uri.data(), int64_t(uri.size()), data.data(),
                                            int64_t(data.size()), &out, &len),
              want);
    Bytes ref(out, out + len);
    orv_blob_free_buffer(out, len);
    return ref;
  }
};

TEST_F(MeshBlobCapi, StoreFetchExistsPublish) {
  ASSERT_NE(adapter, nullptr);
  Bytes data = orv::blob::testing::random_bytes(1000, 1);
  Bytes ref = publish("mesh://one", data);
  ASSERT_FALSE(ref.empty());
  EXPECT_EQ(publish("mesh://one", data), ref);  // the same bytes again: the same reference
  uint8_t* out = nullptr;
  int64_t len = 0;
  ASSERT_EQ(orv_mesh_blob_adapter_fetch(adapter, ref.data(), int64_t(ref.size()), &out, &len), 0);
  EXPECT_EQ(Bytes(out, out + len), data);
  orv_blob_free_buffer(out, len);
  int32_t present = -1;
  ASSERT_EQ(orv_mesh_blob_adapter_exists(adapter, ref.data(), int64_t(ref.size()), &present), 0);
  EXPECT_EQ(present, 1);

  Bytes empty_ref = publish("mesh://empty", {});
  out = reinterpret_cast<uint8_t*>(1);
  ASSERT_EQ(orv_mesh_blob_adapter_fetch(adapter, empty_ref.data(), int64_t(empty_ref.size()), &out, &len), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0);

  publish("MESH://x", data, -116);
  publish("nocolon", data, -116);
  publish("mesh:anything", data, 0);
  const char bad_uri[] = {'m', 'e', 's', 'h', ':', char(0xFF)};
  uint8_t* o = nullptr;
  int64_t l = 0;
  EXPECT_EQ(orv_mesh_blob_adapter_publish(adapter, bad_uri, 6, data.data(), 10, &o, &l), -2);
  // No bytes behind a length: the empty payload, whatever the length says
  // (its sign is still tested first).
  const Bytes empty_n = publish("mesh://n", {});
  ASSERT_EQ(orv_mesh_blob_adapter_publish(adapter, "mesh://n", 8, nullptr, 100, &o, &l), 0);
  EXPECT_EQ(Bytes(o, o + l), empty_n);
  orv_free_bytes(o, static_cast<ptrdiff_t>(l));
  EXPECT_EQ(orv_mesh_blob_adapter_publish(adapter, "mesh://n", 8, nullptr, -1, &o, &l), -3);
  o = nullptr;
  l = 0;

  Bytes not_ref = {1, 2, 3, 4, 5};
  EXPECT_EQ(orv_mesh_blob_adapter_store(adapter, not_ref.data(), 5, data.data(), 10), -110);
  EXPECT_EQ(orv_mesh_blob_adapter_fetch(adapter, not_ref.data(), 5, &o, &l), -110);
  EXPECT_EQ(orv_mesh_blob_adapter_exists(adapter, not_ref.data(), 5, &present), -110);
  Bytes other = data;
  other[0] ^= 1;
  EXPECT_EQ(orv_mesh_blob_adapter_store(adapter, ref.data(), int64_t(ref.size()), other.data(), 1000), -114);
  // No bytes behind a length: the empty payload, which the adapter's own
  // checks against the reference then refuse.
  EXPECT_EQ(orv_mesh_blob_adapter_store(adapter, ref.data(), int64_t(ref.size()), nullptr, 1000), -115);
  EXPECT_EQ(orv_mesh_blob_adapter_store(adapter, ref.data(), -1, data.data(), 10), -3);
  EXPECT_EQ(orv_mesh_blob_adapter_store(adapter, nullptr, 1, data.data(), 10), -1);

  std::string text = take_text(orv_mesh_blob_adapter_prometheus_text(adapter));
  EXPECT_NE(text.find("adapter=\"blobs\""), std::string::npos) << text;
}

// A chunk whose stored record the event log found damaged is a backend
// failure (-115), not missing (-113): it was stored and cannot be read back.
TEST_F(MeshBlobCapi, ADamagedChunkIsCorruptNotMissing) {
  Bytes data = orv::blob::testing::random_bytes(1000, 2);
  Bytes ref = publish("mesh://damaged", data);
  orv_mesh_blob_adapter_free(adapter);
  orv_redex_free(redex);
  const std::string hex = orv::hex::encode(orv::hash::blake3(data));
  const std::filesystem::path dat = dir.path() / "duzarirad" / "blob" / hex / "v0000000001" / "dat";
  {
    std::fstream f(dat, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put(static_cast<char>(data[10] ^ 0x01));
  }
  redex = orv_redex_new(dir.path().c_str());
  adapter = orv_mesh_blob_adapter_new(redex, "blobs", 1, nullptr);
  uint8_t* out = nullptr;
  int64_t len = 0;
  EXPECT_EQ(orv_mesh_blob_adapter_fetch(adapter, ref.data(), int64_t(ref.size()), &out, &len), -115);
  Bytes never = orv::blob::testing::random_bytes(1000, 3);
  Bytes absent = publish("mesh://never", never);
  orv_mesh_blob_adapter_free(adapter);
  orv_redex_free(redex);
  redex = orv_redex_new(dir.path().c_str());
  adapter = orv_mesh_blob_adapter_new(redex, "blobs", 0, nullptr);  // in memory: nothing stored there
  EXPECT_EQ(orv_mesh_blob_adapter_fetch(adapter, absent.data(), int64_t(absent.size()), &out, &len), -113);
}

TEST_F(MeshBlobCapi, FreedHandlesAndAFreedRedex) {
  Bytes data = {1, 2, 3};
  orv_redex_free(redex);  // the adapter keeps its manager
  Bytes ref = publish("mesh://x", data);
  ASSERT_FALSE(ref.empty());
  orv_mesh_blob_adapter_free(adapter);
  orv_mesh_blob_adapter_free(adapter);  // a second free does nothing
  uint8_t* o = nullptr;
  int64_t l = 0;
  int32_t flag = 0;
  EXPECT_EQ(orv_mesh_blob_adapter_store(adapter, ref.data(), int64_t(ref.size()), data.data(), 3), -1);
  EXPECT_EQ(orv_mesh_blob_adapter_store(adapter, ref.data(), -1, data.data(), 3), -3);
  EXPECT_EQ(orv_mesh_blob_adapter_fetch(adapter, ref.data(), int64_t(ref.size()), &o, &l), -1);
  EXPECT_EQ(orv_mesh_blob_adapter_exists(adapter, ref.data(), int64_t(ref.size()), &flag), -1);
  EXPECT_EQ(orv_mesh_blob_adapter_publish(adapter, "mesh://y", 8, data.data(), 3, &o, &l), -1);
  EXPECT_EQ(orv_mesh_blob_adapter_prometheus_text(adapter), nullptr);
  EXPECT_EQ(orv_mesh_blob_adapter_overflow_enabled(adapter), -1);
  EXPECT_EQ(orv_mesh_blob_adapter_overflow_active(adapter), -1);
  EXPECT_EQ(orv_mesh_blob_adapter_overflow_config(adapter), nullptr);
  EXPECT_EQ(orv_mesh_blob_adapter_set_overflow_enabled(adapter, 1), -1);
  EXPECT_EQ(orv_mesh_blob_adapter_set_overflow_config(adapter, "{}"), -1);
  EXPECT_EQ(orv_mesh_blob_adapter_set_overflow_config(adapter, "nope"), -3);
  redex = nullptr;
}

TEST_F(MeshBlobCapi, OverflowDocument) {
  const std::string defaults =
      R"({"enabled":false,"high_water_ratio":0.85,"low_water_ratio":0.7,"max_pushes_per_tick":16,"scope":"mesh","tick_interval_ms":30000})";
  EXPECT_EQ(take_text(orv_mesh_blob_adapter_overflow_config(adapter)), defaults);
  EXPECT_EQ(orv_mesh_blob_adapter_overflow_enabled(adapter), 0);
  EXPECT_EQ(orv_mesh_blob_adapter_overflow_active(adapter), 0);
  struct Case {
    const char* doc;
    int32_t status;
    int32_t enabled;
  };
  for (const auto& c : std::vector<Case>{{R"({"enabled":true})", 0, 1},
                                         {"", 0, 0},
                                         {" ", -3, 0},
                                         {R"({"scope":"REGION","enabled":true})", 0, 1},
                                         {R"({"tick_interval_ms":0})", -3, 1},
                                         {R"({"high_water_ratio":0.5,"low_water_ratio":0.9})", -3, 1},
                                         {R"({"enabled":null})", -3, 1},
                                         {R"({"a":1,"a":2})", -3, 1}}) {
    EXPECT_EQ(orv_mesh_blob_adapter_set_overflow_config(adapter, c.doc), c.status) << c.doc;
    EXPECT_EQ(orv_mesh_blob_adapter_overflow_enabled(adapter), c.enabled) << c.doc;
  }
  EXPECT_NE(take_text(orv_mesh_blob_adapter_overflow_config(adapter)).find("\"scope\":\"region\""), std::string::npos);
  // Ratios read back in their shortest form: an integral one without a
  // fraction.
  ASSERT_EQ(orv_mesh_blob_adapter_set_overflow_config(adapter, R"({"high_water_ratio":1,"low_water_ratio":0.25})"), 0);
  EXPECT_EQ(take_text(orv_mesh_blob_adapter_overflow_config(adapter)),
            R"({"enabled":false,"high_water_ratio":1,"low_water_ratio":0.25,"max_pushes_per_tick":16,"scope":"mesh",)"
            R"("tick_interval_ms":30000})");
  EXPECT_EQ(orv_mesh_blob_adapter_set_overflow_enabled(adapter, 2), 0);
  EXPECT_EQ(orv_mesh_blob_adapter_set_overflow_enabled(adapter, 0), 0);
  EXPECT_EQ(orv_mesh_blob_adapter_overflow_enabled(adapter), 0);
  const char not_utf8[] = {'{', char(0xC3), '}', 0};
  EXPECT_EQ(orv_mesh_blob_adapter_set_overflow_config(adapter, not_utf8), -2);
  EXPECT_EQ(orv_mesh_blob_adapter_new(redex, "x", 0, R"({"tick_interval_ms":0})"), nullptr);
  EXPECT_EQ(orv_mesh_blob_adapter_new(redex, "x", 0, "[1]"), nullptr);
  EXPECT_EQ(orv_mesh_blob_adapter_new(nullptr, "x", 0, nullptr), nullptr);
}

TEST_F(MeshBlobCapi, TransferRefusalsOfALoneNode) {
  OrvMeshHandle* node = nullptr;
  ASSERT_EQ(orv_mesh_new(mesh_doc().c_str(), &node), 0);
  uint8_t hash[32] = {};
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  size_t len = 9;
  EXPECT_EQ(orv_fetch_blob(node, 42, hash, &out, &len), -206);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(orv_serve_blob_transfer(node, adapter), 0);
  EXPECT_EQ(orv_serve_blob_transfer(node, adapter), 0);
  EXPECT_EQ(orv_fetch_blob(node, 42, hash, &out, &len), -207);  // no session with 42
  EXPECT_EQ(orv_fetch_blob_discovered(node, hash, &out, &len), -202);
  EXPECT_EQ(orv_fetch_blob(node, 42, nullptr, &out, &len), -204);
  EXPECT_EQ(orv_fetch_blob_discovered(nullptr, hash, &out, &len), -204);
  EXPECT_EQ(orv_serve_blob_transfer(node, nullptr), -204);
  orv_mesh_free(node);
  EXPECT_EQ(orv_fetch_blob(node, 42, hash, &out, &len), -205);
  EXPECT_EQ(orv_fetch_blob_discovered(node, hash, &out, &len), -205);
  EXPECT_EQ(orv_serve_blob_transfer(node, adapter), -205);
}


// Publishing runs its whole operation, the scheme test included, behind the
// runtime guard: from a runtime thread even a refused scheme ends the process.
void publish_from_a_runtime_thread(OrvMeshBlobAdapterHandle* adapter, const std::string& uri) {
  auto rt = orv::Runtime::create();
  if (!rt) std::abort();
  orv::WorkerScope scope(**rt);
  uint8_t* out = nullptr;
  int64_t len = 0;
  (void)orv_mesh_blob_adapter_publish(adapter, uri.data(), int64_t(uri.size()), nullptr, 0, &out, &len);
  std::exit(0);
}

TEST_F(MeshBlobCapi, PublishMeetsTheRuntimeGuardBeforeItsSchemeTest) {
  ASSERT_NE(adapter, nullptr);
  for (const std::string uri : {"mesh://x", "http://x", ""}) {
    EXPECT_DEATH(publish_from_a_runtime_thread(adapter, uri),
                 orv::capi::testing::whole_stderr("FATAL: blob FFI called from inside a task runtime context; aborting"))
        << uri;
  }
  // Outside a runtime the scheme is refused without storing anything.
  publish("http://x", Bytes{1, 2, 3}, -116);
  publish("", Bytes{1, 2, 3}, -116);
  publish("Mesh://x", Bytes{1, 2, 3}, -116);
}

}  // namespace
