/*
 * Calls the blob exports the way a C host would and compares literal status numbers, so a changed
 * constant shows up as a failure. Host is an in-memory store that the callbacks reach through ctx;
 * its fields make them fail or return odd buffers, and its counters show whether each buffer was
 * given back. The fixture registers one callback adapter per test, and the reference bytes from
 * publish are fed to resolve. The last tests swap in another fetch to hold a call open or to
 * re-enter an export.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "blob/blob_ref.h"
#include "capi/test_util.h"
#include "common/runtime.h"
#include "orv/orv.h"
#include "support/temp_dir.h"

namespace {

namespace blob = orv::blob;

std::vector<uint8_t> blob_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A host store kept in memory, with a record of every call.
struct Host {
  // Guards what the callbacks write: blobs, threads, last_uri and off_runtime_worker. The statuses
  // and flags need no lock because tests change them only between exports, which block until their
  // callbacks are done.
  std::mutex mu;
  std::map<std::string, std::vector<uint8_t>> blobs;  // by hash hex
  int32_t store_status = 0, fetch_status = 0, exists_status = 0;
  // Faults for give(): a length without a pointer, a real buffer reported as empty, and content
  // with one bit changed.
  bool fetch_null_with_len = false, fetch_empty_non_null = false, tamper = false;
  // outstanding is buffers given minus buffers released, so zero after a call means no leak and no
  // double release.
  std::atomic<int> calls{0}, releases{0}, outstanding{0};
  std::set<std::thread::id> threads;
  bool off_runtime_worker = true;
  std::string last_uri;

  void note() {
    std::lock_guard<std::mutex> lock(mu);
    ++calls;
    threads.insert(std::this_thread::get_id());
    // Callbacks belong on a blocking-pool thread: inside a runtime but not on a worker, where a
    // slow host would hold up other tasks. One call elsewhere clears the flag for good.
    if (orv::Runtime::on_worker_thread() || !orv::Runtime::inside_any_runtime()) off_runtime_worker = false;
  }
};

std::string hex32(const uint8_t* h) { return blob::hash_hex(*reinterpret_cast<const blob::Hash*>(h)); }

int32_t host_store(void* ctx, const char* uri, const uint8_t* hash, uint64_t, const uint8_t* data, size_t len) {
  auto* host = static_cast<Host*>(ctx);
  host->note();
  // An injected failure returns before anything is stored.
  if (host->store_status != 0) return host->store_status;
  // note() has already let go of the mutex; std::mutex cannot be locked twice by one thread.
  std::lock_guard<std::mutex> lock(host->mu);
  host->last_uri = uri;
  // Keyed by hash alone, so equal content under two URIs shares one entry.
  host->blobs[hex32(hash)] = std::vector<uint8_t>(data, data + len);
  return 0;
}

int32_t give(Host* host, const std::vector<uint8_t>& content, uint8_t** out_ptr, size_t* out_len) {
  // Claims 12 bytes but sets no pointer. Nothing is allocated, so outstanding does not change and
  // no release is due.
  if (host->fetch_null_with_len) {
    *out_len = 12;
    return 0;
  }
  // The extra byte keeps the request above zero, as malloc(0) may return null and empty content
  // should still get a real buffer.
  auto* buf = static_cast<uint8_t*>(std::malloc(content.size() + 1));
  std::memcpy(buf, content.data(), content.size());
  // Flips the lowest bit of the first byte, turning "some content" into "rome content": same
  // length, different hash. Empty content has no byte to change.
  if (host->tamper && !content.empty()) buf[0] ^= 1;
  *out_ptr = buf;
  *out_len = host->fetch_empty_non_null ? 0 : content.size();
  ++host->outstanding;
  return 0;
}

int32_t host_fetch(void* ctx, const char*, const uint8_t* hash, uint64_t, uint8_t** out_ptr, size_t* out_len) {
  auto* host = static_cast<Host*>(ctx);
  host->note();
  if (host->fetch_status != 0) return host->fetch_status;
  std::vector<uint8_t> content;
  {
    // The content is copied under the lock, so give() can work without holding it.
    std::lock_guard<std::mutex> lock(host->mu);
    auto it = host->blobs.find(hex32(hash));
    if (it == host->blobs.end()) return -113;
    content = it->second;
  }
  return give(host, content, out_ptr, out_len);
}

int32_t host_fetch_range(void* ctx, const char*, const uint8_t*, uint64_t, uint64_t, uint64_t, uint8_t**, size_t*) {
  static_cast<Host*>(ctx)->note();
  return -1;
}

int32_t host_exists(void* ctx, const char*, const uint8_t*, uint64_t, int32_t* out) {
  auto* host = static_cast<Host*>(ctx);
  host->note();
  // Reports presence as -5, so a caller that compares with 1 instead of testing for nonzero would
  // take the blob as absent.
  if (host->exists_status == 0) *out = -5;
  return host->exists_status;
}

// Has to be free(), because give() allocates with malloc.
void host_release(void* ctx, uint8_t* ptr, size_t) {
  auto* host = static_cast<Host*>(ctx);
  ++host->releases;
  --host->outstanding;
  std::free(ptr);
}

const BlobCallbacks kCallbacks = {host_store, host_fetch, host_fetch_range, host_exists, host_release};

// Owns one exported buffer and frees it on scope exit, also when an assertion returns early. Use a
// fresh one for each call that may succeed: the exports overwrite ptr, and the earlier buffer
// would be lost.
struct Out {
  uint8_t* ptr = nullptr;
  uint64_t len = 0;
  ~Out() { orv_blob_free_buffer(ptr, static_cast<ptrdiff_t>(len)); }
  std::vector<uint8_t> bytes() const { return ptr ? std::vector<uint8_t>(ptr, ptr + len) : std::vector<uint8_t>{}; }
};

struct BlobExports : ::testing::Test {
  Host host;
  // The registry is shared by the whole process, so the test's name keeps ids apart.
  std::string id = "cb-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { ASSERT_EQ(orv_blob_register_callback_adapter(id.c_str(), &kCallbacks, &host), 0); }
  // Runs before host is destroyed, so the registry does not keep an adapter pointing at a dead
  // Host.
  void TearDown() override { orv_blob_unregister_adapter(id.c_str()); }

  int32_t publish(std::string_view uri, const std::vector<uint8_t>& data, Out& out) {
    return orv_blob_publish(id.c_str(), std::string(uri).c_str(), data.data(), data.size(), &out.ptr, &out.len);
  }
  int32_t resolve(const std::vector<uint8_t>& payload, Out& out) {
    return orv_blob_resolve(id.c_str(), payload.data(), payload.size(), &out.ptr, &out.len);
  }
};

TEST(BlobRegistryExports, Registry) {
  EXPECT_EQ(orv_blob_register_fs_adapter(nullptr, "/x"), -2);
  EXPECT_EQ(orv_blob_register_fs_adapter("r", nullptr), -2);
  // The byte 0xFF never occurs in valid UTF-8.
  EXPECT_EQ(orv_blob_register_fs_adapter("\xff", "/x"), -2);
  // The empty text is a usable id, and the root need not exist at registration.
  EXPECT_EQ(orv_blob_register_fs_adapter("", "/no/such/dir"), 0);
  EXPECT_EQ(orv_blob_register_fs_adapter("", "/x"), -111);
  EXPECT_EQ(orv_blob_adapter_registered(""), 1);
  EXPECT_EQ(orv_blob_adapter_registered("R"), 0);
  EXPECT_EQ(orv_blob_unregister_adapter(""), 1);
  EXPECT_EQ(orv_blob_unregister_adapter(""), 0);
  EXPECT_EQ(orv_blob_adapter_registered(""), 0);
  EXPECT_EQ(orv_blob_adapter_registered(nullptr), -2);
  EXPECT_EQ(orv_blob_unregister_adapter(nullptr), -2);

  // With both arguments null the callback table is reported first; the next line shows the id's
  // own code.
  EXPECT_EQ(orv_blob_register_callback_adapter(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(orv_blob_register_callback_adapter(nullptr, &kCallbacks, nullptr), -2);
  BlobCallbacks missing = kCallbacks;
  missing.release = nullptr;
  EXPECT_EQ(orv_blob_register_callback_adapter("m", &missing, nullptr), -115);
  // The refused table left the id free, so the full table can take it next.
  EXPECT_EQ(orv_blob_adapter_registered("m"), 0);
  EXPECT_EQ(orv_blob_register_callback_adapter("m", &kCallbacks, nullptr), 0);
  EXPECT_EQ(orv_blob_register_callback_adapter("m", &kCallbacks, nullptr), -111);
  EXPECT_EQ(orv_blob_unregister_adapter("m"), 1);
}

TEST(BlobRegistryExports, EmptySmallOfFileXFromTheFileSystemAdapter) {
  orv::testing::TempDir dir;
  ASSERT_EQ(orv_blob_register_fs_adapter("fs-empty", (dir / "root").c_str()), 0);
  Out out;
  ASSERT_EQ(orv_blob_publish("fs-empty", "file:x", nullptr, 0, &out.ptr, &out.len), 0);
  auto expected = blob::BlobRef::small("file:x", orv::hash::blake3({}), 0).encode();
  EXPECT_EQ(out.bytes(), expected);
  // 45 bytes plus the 6 of "file:x".
  EXPECT_EQ(out.len, 51u);
  uint8_t h[32];
  ASSERT_EQ(orv_blob_ref_hash(out.ptr, out.len, h), 0);
  EXPECT_EQ(blob::hash_hex(*reinterpret_cast<blob::Hash*>(h)),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  Out back;
  ASSERT_EQ(orv_blob_resolve("fs-empty", out.ptr, out.len, &back.ptr, &back.len), 0);
  // Empty content comes back as null with length zero, so a host has to go by the status and not
  // by the pointer.
  EXPECT_EQ(back.ptr, nullptr);
  EXPECT_EQ(back.len, 0u);
  Out refused;
  EXPECT_EQ(orv_blob_publish("fs-empty", "mesh://x", nullptr, 0, &refused.ptr, &refused.len), -116);
  // The scheme is compared with case: "FILE:" is refused where "file:" is accepted.
  EXPECT_EQ(orv_blob_publish("fs-empty", "FILE:x", nullptr, 0, &refused.ptr, &refused.len), -116);
  orv_blob_unregister_adapter("fs-empty");
}

TEST(BlobRegistryExports, ARelativeFileSystemRootStaysTheDirectoryNamedAtRegistration) {
  orv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "served");
  std::filesystem::create_directories(dir / "elsewhere");
  // The working directory belongs to the whole process and must be put back for later tests.
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir / "served");
  ASSERT_EQ(orv_blob_register_fs_adapter("fs-relative", "root"), 0);
  const uint8_t data[] = {1, 2, 3};
  Out ref;
  // The status is only stored here. A failing ASSERT returns at once and would skip restoring the
  // directory and removing the adapter.
  int32_t published = orv_blob_publish("fs-relative", "file:r", data, sizeof data, &ref.ptr, &ref.len);
  std::filesystem::current_path(dir / "elsewhere");
  Out back;
  int32_t resolved = published == 0 ? orv_blob_resolve("fs-relative", ref.ptr, ref.len, &back.ptr, &back.len) : 1;
  std::filesystem::current_path(old);
  orv_blob_unregister_adapter("fs-relative");
  ASSERT_EQ(published, 0);
  ASSERT_EQ(resolved, 0);
  EXPECT_EQ(back.bytes(), std::vector<uint8_t>(data, data + sizeof data));
  // Resolving from another directory must not create a second root there.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

TEST_F(BlobExports, PublishResolveThroughTheHost) {
  auto data = blob_bytes("some content");
  Out ref;
  ASSERT_EQ(publish("any:thing", data, ref), 0);
  // The same 45 bytes plus the 9 of "any:thing".
  EXPECT_EQ(ref.len, 45u + 9);
  Out back;
  ASSERT_EQ(resolve(ref.bytes(), back), 0);
  EXPECT_EQ(back.bytes(), data);
  EXPECT_EQ(host.releases, 1);
  EXPECT_EQ(host.outstanding, 0);
  EXPECT_TRUE(host.off_runtime_worker);
  // The calling thread only waits; it runs none of the callbacks.
  EXPECT_FALSE(host.threads.contains(std::this_thread::get_id()));
  uint8_t h[32];
  ASSERT_EQ(orv_blob_ref_hash(ref.ptr, ref.len, h), 0);
  EXPECT_EQ(std::memcmp(h, orv::hash::blake3(data).data(), 32), 0);
  host.tamper = true;
  Out bad;
  EXPECT_EQ(resolve(ref.bytes(), bad), -114);
  EXPECT_EQ(bad.ptr, nullptr);
  // The altered buffer is given back even though its content was refused.
  EXPECT_EQ(host.releases, 2);
}

TEST_F(BlobExports, HostStatusTable) {
  auto data = blob_bytes("x");
  Out ref;
  ASSERT_EQ(publish("u", data, ref), 0);
  struct Case {
    int32_t host;
    int32_t exported;
  };
  // -113, -116 and -110 reach the caller unchanged. -7 is unknown and becomes -115, and so does 1,
  // since any nonzero status is a failure. -114 also turns into -115: a host cannot report a hash
  // mismatch itself.
  for (Case c : {Case{-113, -113}, Case{-7, -115}, Case{-114, -115}, Case{-116, -116}, Case{-110, -110}, Case{1, -115}}) {
    host.fetch_status = c.host;
    Out out;
    EXPECT_EQ(resolve(ref.bytes(), out), c.exported) << c.host;
    host.store_status = c.host;
    Out p;
    EXPECT_EQ(publish("u", data, p), c.exported) << c.host;
    host.store_status = 0;
  }
  EXPECT_EQ(host.releases, 0);  // a failing status hands nothing back
}

TEST_F(BlobExports, HostBuffersAndRefusedReferences) {
  auto data = blob_bytes("abc");
  Out ref;
  ASSERT_EQ(publish("u", data, ref), 0);
  host.fetch_null_with_len = true;
  Out a;
  EXPECT_EQ(resolve(ref.bytes(), a), -115);
  host.fetch_null_with_len = false;
  host.fetch_empty_non_null = true;
  Out b;
  EXPECT_EQ(resolve(ref.bytes(), b), -114);  // an empty buffer does not hash to the content
  // This release belongs to the second resolve; the first had no buffer to give back.
  EXPECT_EQ(host.releases, 1);
  host.fetch_empty_non_null = false;

  // Both references below must be refused before any callback runs, which the unchanged count
  // proves.
  int before = host.calls;
  auto manifest = blob::BlobRef::manifest(std::vector<blob::ChunkRef>{{orv::hash::blake3(data), 3}}, "m")->encode();
  Out c;
  EXPECT_EQ(resolve(manifest, c), -115);
  // The explicit length keeps the NUL inside the text. As a C string it would end after "ab", so
  // the host would see a different URI from the one in the reference.
  std::string uri_with_nul("ab\0cd", 5);
  auto nul_ref = blob::BlobRef::small(uri_with_nul, orv::hash::blake3(data), 3).encode();
  Out d;
  EXPECT_EQ(resolve(nul_ref, d), -115);
  EXPECT_EQ(host.calls, before);
}

TEST_F(BlobExports, InlinePayloadsAndArgumentOrder) {
  int before = host.calls;
  // Payloads that are not references come back byte for byte, without a call to the host.
  for (auto p : {std::vector<uint8_t>{}, blob_bytes("a"), blob_bytes("abc"), blob_bytes("inline event")}) {
    Out out;
    ASSERT_EQ(resolve(p, out), 0);
    EXPECT_EQ(out.bytes(), p);
    if (p.empty()) {
      EXPECT_EQ(out.ptr, nullptr);
    }
  }
  EXPECT_EQ(host.calls, before);
  Out out;
  // Unlike the payloads above, these bytes are refused as undecodable instead of being handed
  // back.
  EXPECT_EQ(resolve({0xB0, 0xB1, 0xB2, 0xB3}, out), -110);
  EXPECT_EQ(orv_blob_resolve("no such id", nullptr, 0, &out.ptr, &out.len), -112);
  EXPECT_EQ(orv_blob_resolve(id.c_str(), nullptr, 0, nullptr, &out.len), -1);
  EXPECT_EQ(orv_blob_resolve(nullptr, nullptr, 0, &out.ptr, &out.len), -2);
  EXPECT_EQ(orv_blob_resolve(id.c_str(), nullptr, 3, &out.ptr, &out.len), -1);
  uint8_t x = 0;
  // Only one byte stands behind the pointer, so the length has to be refused before the payload is
  // read.
  EXPECT_EQ(orv_blob_resolve(id.c_str(), &x, uint64_t{1} << 63, &out.ptr, &out.len), -3);
  EXPECT_EQ(orv_blob_publish(id.c_str(), nullptr, nullptr, 0, &out.ptr, &out.len), -2);
  EXPECT_EQ(orv_blob_publish(id.c_str(), "u", &x, uint64_t{1} << 63, &out.ptr, &out.len), -3);
  EXPECT_EQ(orv_blob_publish("no such id", "u", nullptr, 0, &out.ptr, &out.len), -112);
  uint8_t h[32];
  EXPECT_EQ(orv_blob_ref_hash(nullptr, 0, h), -1);
  EXPECT_EQ(orv_blob_ref_hash(&x, 1, nullptr), -1);
  EXPECT_EQ(orv_blob_ref_hash(&x, 1, h), -110);
  auto tree = blob::BlobRef::tree("t", {}, blob::Hash{}, 1, 1)->encode();
  // A tree reference decodes well but is not a small one, so it gets the same code as bytes that
  // do not decode.
  EXPECT_EQ(orv_blob_ref_hash(tree.data(), tree.size(), h), -110);
}

// A fetch that waits until the test lets it go.
std::atomic<bool> gate_entered{false}, gate_open{false};
int32_t gated_fetch(void* ctx, const char* uri, const uint8_t* hash, uint64_t size, uint8_t** p, size_t* n) {
  // Tells the test that the resolve has passed its lookup and is now inside the adapter.
  gate_entered = true;
  while (!gate_open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return host_fetch(ctx, uri, hash, size, p, n);
}

TEST(BlobRegistryExports, UnregisterDoesNotCutOffRunningCalls) {
  // Static, so that it outlives the test body: an early return from an ASSERT would leave the
  // adapter registered with this pointer.
  static Host host;
  BlobCallbacks cb = kCallbacks;
  cb.fetch = gated_fetch;
  ASSERT_EQ(orv_blob_register_callback_adapter("gated", &cb, &host), 0);
  auto data = blob_bytes("kept");
  Out ref;
  ASSERT_EQ(orv_blob_publish("gated", "u", data.data(), data.size(), &ref.ptr, &ref.len), 0);
  int32_t status = 1;
  Out out;
  std::thread t([&] { status = orv_blob_resolve("gated", ref.ptr, ref.len, &out.ptr, &out.len); });
  while (!gate_entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The fetch is still held at the gate here, so the id disappears while its adapter is in use.
  ASSERT_EQ(orv_blob_unregister_adapter("gated"), 1);
  gate_open = true;
  // Joining comes before status and out are read, because the other thread writes them.
  t.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.bytes(), data);
  // The release callback still works after the id is gone.
  EXPECT_EQ(host.releases, 1);
}

// A host function that calls back into a blocking export runs inside the
// runtime: the process ends with the blob area's fatal line.
int32_t reentrant_fetch(void*, const char*, const uint8_t*, uint64_t, uint8_t**, size_t*) {
  uint8_t* p = nullptr;
  uint64_t n = 0;
  // Does not return: the guard ends the process because this thread already belongs to the blob
  // runtime.
  orv_blob_publish("reentrant", "u", nullptr, 0, &p, &n);
  return 0;
}

TEST(BlobExportsDeathTest, PublishFromInsideACallbackAborts) {
  BlobCallbacks cb = kCallbacks;
  cb.fetch = reentrant_fetch;
  static Host host;
  // Registered before the death statement so that the child process has the adapter too.
  ASSERT_EQ(orv_blob_register_callback_adapter("reentrant", &cb, &host), 0);
  // Encoded directly without a publish; the process ends inside the fetch, before any content
  // could be checked.
  auto ref = blob::BlobRef::small("u", blob::Hash{}, 0).encode();
  EXPECT_DEATH(
      {
        uint8_t* p = nullptr;
        uint64_t n = 0;
        orv_blob_resolve("reentrant", ref.data(), ref.size(), &p, &n);
      },
      orv::capi::testing::whole_stderr("FATAL: blob FFI called from inside a task runtime context; aborting"));
  orv_blob_unregister_adapter("reentrant");
}

}  // namespace
