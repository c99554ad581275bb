// The directory exports as a host sees them: a tree stored on one node and
// fetched by another over loopback, the manifest JSON, and the status table.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "capi/dir_status.h"
#include "orv/orv.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::string kDirPsk = std::string(64, '1');

uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Node {
  orv::testing::TempDir dir;
  uint16_t port = free_port();
  OrvMeshHandle* mesh = nullptr;
  OrvRedexHandle* redex = orv_redex_new(nullptr);
  OrvMeshBlobAdapterHandle* adapter = orv_mesh_blob_adapter_new(redex, "dir", 0, nullptr);
  Node() {
    std::string doc = "{\"bind_addr\":\"127.0.0.1:" + std::to_string(port) + "\",\"psk_hex\":\"" + kDirPsk + "\"}";
    EXPECT_EQ(orv_mesh_new(doc.c_str(), &mesh), 0);
  }
  ~Node() {
    orv_mesh_blob_adapter_free(adapter);
    orv_redex_free(redex);
    orv_mesh_free(mesh);
  }
  std::string key() {
    char* k = nullptr;
    size_t n = 0;
    EXPECT_EQ(orv_mesh_public_key_hex(mesh, &k, &n), 0);
    std::string out(k, n);
    orv_free_string(k);
    return out;
  }
  uint64_t id() { return orv_mesh_node_id(mesh); }
  Bytes publish(const Bytes& data) {
    uint8_t* out = nullptr;
    int64_t len = 0;
    EXPECT_EQ(orv_mesh_blob_adapter_publish(adapter, "mesh://m", 8, data.data(), int64_t(data.size()), &out, &len), 0);
    Bytes ref(out, out + len);
    orv_blob_free_buffer(out, len);
    return ref;
  }
};

struct DirCapi : ::testing::Test {
  Node a, b;  // a fetches, b holds
  orv::testing::TempDir tmp;
  DirCapi() {
    std::thread t([&] {
      char* addr = nullptr;
      size_t n = 0;
      EXPECT_EQ(orv_mesh_accept(b.mesh, a.id(), &addr, &n), 0);
      orv_free_string(addr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string to = "127.0.0.1:" + std::to_string(b.port);
    EXPECT_EQ(orv_mesh_connect(a.mesh, to.c_str(), b.key().c_str(), b.id()), 0);
    t.join();
    EXPECT_EQ(orv_mesh_start(a.mesh), 0);
    EXPECT_EQ(orv_mesh_start(b.mesh), 0);
    EXPECT_EQ(orv_serve_blob_transfer(b.mesh, b.adapter), 0);
  }
  Bytes store(const fs::path& root, int32_t want = 0) {
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    size_t len = 9;
    EXPECT_EQ(orv_store_dir(b.adapter, root.c_str(), &out, &len), want);
    Bytes token(out, out + len);
    orv_free_bytes(out, ptrdiff_t(len));
    return token;
  }
  int32_t fetch(const Bytes& token, const std::string& dest, uint64_t* files = nullptr, uint64_t* bytes = nullptr) {
    return orv_fetch_dir(a.mesh, b.id(), token.data(), int64_t(token.size()), dest.c_str(), files, bytes);
  }
  std::string read_json(const Bytes& token, int32_t want = 0) {
    char* json = reinterpret_cast<char*>(1);
    size_t len = 9;
    EXPECT_EQ(orv_dir_manifest_read(a.mesh, b.id(), token.data(), int64_t(token.size()), &json, &len), want);
    std::string out = json ? std::string(json, len) : "<null>";
    orv_free_string(json);
    return out;
  }
};

TEST_F(DirCapi, StoreFetchAndReadTheManifest) {
  const fs::path src = tmp.path() / "src";
  fs::create_directories(src);
  Bytes empty = store(src);
  EXPECT_EQ(read_json(empty, -206), "<null>");  // the fetcher has no engine yet
  EXPECT_EQ(orv_serve_blob_transfer(a.mesh, a.adapter), 0);
  EXPECT_EQ(read_json(empty), "{\"version\":1,\"entries\":[]}");

  write_file(src / "d/f", "hello");
  fs::create_symlink("d/f", src / "l");
  Bytes token = store(src);
  const std::string json = read_json(token);
  EXPECT_EQ(json.rfind("{\"version\":1,\"entries\":[{\"path\":\"d\",\"kind\":{\"Dir\":{\"mode\":0}}},"
                       "{\"path\":\"d/f\",\"kind\":{\"File\":{\"mode\":0,\"blob\":[176,177,178,179,",
                       0),
            0u)
      << json;
  EXPECT_NE(json.find("{\"path\":\"l\",\"kind\":{\"Symlink\":{\"target\":\"d/f\"}}}]}"), std::string::npos) << json;

  uint64_t files = 7, bytes = 7;
  const fs::path dest = tmp.path() / "out/site";
  ASSERT_EQ(fetch(token, dest.string(), &files, &bytes), 0);
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(bytes, 5u);
  EXPECT_EQ(fs::read_symlink(dest / "l"), "d/f");
  EXPECT_EQ(std::system(("diff -r --no-dereference '" + src.string() + "' '" + dest.string() + "'").c_str()), 0);
  EXPECT_EQ(fetch(token, dest.string()), 0);  // again, with no counts asked for
}

TEST_F(DirCapi, StatusTable) {
  EXPECT_EQ(orv_serve_blob_transfer(a.mesh, a.adapter), 0);
  const fs::path src = tmp.path() / "src";
  write_file(src / "f", "x");
  Bytes token = store(src);
  const std::string dest = (tmp.path() / "dest").string();
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  size_t len = 9;
  char* json = nullptr;
  uint64_t files = 9;

  // Arguments.
  EXPECT_EQ(orv_store_dir(nullptr, src.c_str(), &out, &len), -204);
  EXPECT_EQ(orv_store_dir(b.adapter, src.c_str(), nullptr, &len), -204);
  EXPECT_EQ(orv_fetch_dir(a.mesh, b.id(), nullptr, 4, dest.c_str(), nullptr, nullptr), -204);
  EXPECT_EQ(orv_fetch_dir(a.mesh, b.id(), token.data(), int64_t(token.size()), nullptr, nullptr, nullptr), -204);
  EXPECT_EQ(orv_dir_manifest_read(a.mesh, b.id(), token.data(), int64_t(token.size()), nullptr, &len), -204);
  EXPECT_EQ(orv_fetch_dir(a.mesh, b.id(), token.data(), -1, dest.c_str(), &files, nullptr), -209);
  EXPECT_EQ(files, 0u);
  EXPECT_EQ(orv_fetch_dir(a.mesh, b.id(), token.data(), 3, dest.c_str(), nullptr, nullptr), -209);
  EXPECT_EQ(orv_dir_manifest_read(a.mesh, b.id(), token.data(), 3, &json, &len), -209);
  EXPECT_EQ(orv_fetch_dir(a.mesh, b.id(), token.data(), 6, dest.c_str(), nullptr, nullptr), -207);
  const char bad_utf8[] = {'/', 't', 'm', 'p', '/', char(0xFF), 0};
  EXPECT_EQ(orv_fetch_dir(a.mesh, b.id(), token.data(), int64_t(token.size()), bad_utf8, nullptr, nullptr), -209);
  EXPECT_EQ(orv_store_dir(b.adapter, bad_utf8, &out, &len), -209);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0u);

  // Outcomes.
  store(tmp.path() / "missing", -213);
  EXPECT_EQ(fetch(token, (tmp.path() / "p/..").string()), -211);
  EXPECT_FALSE(fs::exists(tmp.path() / "p"));
  Bytes v2 = b.publish(Bytes{0x02, 0x01, 0x01, 'd', 0x01, 0x00});
  EXPECT_EQ(fetch(v2, dest), -210);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(read_json(v2), "{\"version\":2,\"entries\":[{\"path\":\"d\",\"kind\":{\"Dir\":{\"mode\":0}}}]}");
  Bytes garbage = b.publish(Bytes{0x01, 0x05});
  EXPECT_EQ(read_json(garbage, -210), "<null>");
  Bytes unsafe = b.publish(Bytes{0x01, 0x01, 0x04, '.', '.', '/', 'x', 0x01, 0x00});
  EXPECT_EQ(fetch(unsafe, dest), -211);
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
  // A manifest only the fetcher has.
  EXPECT_EQ(fetch(a.publish(Bytes{0x01, 0x00}), dest), -200);

  // Closed handles, outputs cleared first.
  orv_mesh_blob_adapter_free(b.adapter);
  out = reinterpret_cast<uint8_t*>(1);
  len = 9;
  EXPECT_EQ(orv_store_dir(b.adapter, src.c_str(), &out, &len), -205);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0u);
  b.adapter = nullptr;
  orv_mesh_free(a.mesh);
  EXPECT_EQ(fetch(token, dest), -205);
  EXPECT_EQ(orv_dir_manifest_read(a.mesh, b.id(), token.data(), int64_t(token.size()), &json, &len), -205);
  a.mesh = nullptr;
}

// Names are bytes to the system and text in a manifest: two names that are
// not UTF-8 would become one path, so such a tree is refused (-209) rather
// than stored with one file lost; names that differ only by Unicode
// normalization come back as two files.
TEST_F(DirCapi, NamesThatAreNotUtf8RefuseTheStoreAndNormalizationVariantsSurvive) {
  EXPECT_EQ(orv_serve_blob_transfer(a.mesh, a.adapter), 0);
  const fs::path src = tmp.path() / "src";
  write_file(src / "\xc3\xa9", "CCCC");
  write_file(src / "e\xcc\x81", "DDDD");
  Bytes token = store(src);
  uint64_t files = 0, bytes = 0;
  const fs::path dest = tmp.path() / "out";
  ASSERT_EQ(fetch(token, dest.string(), &files, &bytes), 0);
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(std::system(("diff -r --no-dereference '" + src.string() + "' '" + dest.string() + "'").c_str()), 0);

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"two names",
       [](const fs::path& r) {
         write_file(r / "\xff", "AAAA");
         write_file(r / "\xfe", "BBBB");
       }},
      {"one name below", [](const fs::path& r) { write_file(r / "d/\xff", "AAAA"); }},
      {"link target", [](const fs::path& r) { fs::create_symlink("\xff", r / "l"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = tmp.path() / c.name;
    fs::create_directories(root);
    write_file(root / "\xc3\xa9", "CCCC");
    c.make(root);
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    size_t len = 9;
    EXPECT_EQ(orv_store_dir(b.adapter, root.c_str(), &out, &len), -209);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
  }
}

TEST(DirStatus, EveryKindOfFailureHasItsCode) {
  namespace blob = orv::blob;
  namespace dir = orv::dir;
  struct Case {
    dir::DirTransferError error;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {dir::blob_error(blob::not_found("x")), -200},
      {dir::blob_error(blob::hash_mismatch({}, {})), -201},
      {dir::blob_error(blob::cancelled()), -203},
      {dir::blob_error(blob::backend("blob transfer: engine not installed (serve_blob_transfer?)")), -206},
      {dir::blob_error(blob::backend("dir transfer: BlobRef::Tree not supported by the directory wrapper")), -207},
      {dir::blob_error(blob::decode_error("x")), -207},
      {dir::bad_manifest("decode: x"), -210},
      {dir::unsafe_path("../x"), -211},
      {dir::io_errno(EACCES), -213},
      {dir::not_utf8("path is not valid UTF-8:", "\xff"), -209},
  };
  for (const auto& c : cases) EXPECT_EQ(orv::capi::dir_error_to_status(c.error), c.code) << c.error.message;
}

}  // namespace
