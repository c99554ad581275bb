/*
 * Exercises the default adapter operations, the adapter registry, publish and resolve, and the
 * mapping of host callback statuses to blob errors. An in-memory adapter stands behind most tests:
 * its call counter shows whether storage was reached, and its tamper switch makes stored bytes
 * come back altered. Coroutines are run to completion on the fixture's runtime, while the registry
 * is called directly and needs none.
 */
#include "blob/blob_adapter.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <map>
#include <thread>

#include "blob/callback_adapter.h"
#include "blob/dispatch.h"
#include "blob/registry.h"
#include "blob/test_support.h"
#include "common/async.h"
#include "support/test_runtime.h"

namespace orv::blob {
namespace {

// Keeps blobs in a map; counts calls; can hand back altered bytes.
class MapAdapter final : public BlobAdapter {
 public:
  // The scheme views are not owned, so their text must outlive the adapter; the tests pass string
  // literals.
  explicit MapAdapter(std::string id, std::vector<std::string_view> schemes = {})
      : id_(std::move(id)), schemes_(std::move(schemes)) {}
  const std::string& id() const override { return id_; }
  std::span<const std::string_view> schemes() const override { return schemes_; }
  asio::awaitable<Result<void, BlobError>> store(const BlobRef& ref, std::span<const uint8_t> data) override {
    ++calls;
    // Copies the bytes, because the span is only borrowed from the caller. The hash is taken on
    // trust and used as the key, so storing the same hash twice replaces the first entry.
    blobs[ref.hash()] = Bytes(data.begin(), data.end());
    co_return Result<void, BlobError>{};
  }
  asio::awaitable<Result<Bytes, BlobError>> fetch(const BlobRef& ref) override {
    ++calls;
    auto it = blobs.find(ref.hash());
    if (it == blobs.end()) co_return fail(not_found(ref.uri()));
    Bytes out = it->second;
    // Flips one bit of the copy, leaving the stored blob intact. An empty blob has no byte to
    // alter and comes back unchanged.
    if (tamper && !out.empty()) out[0] ^= 1;
    co_return out;
  }
  // Defined because the interface leaves it abstract; it fails so that a range read cannot go
  // unnoticed.
  asio::awaitable<Result<Bytes, BlobError>> fetch_range(const BlobRef&, uint64_t, uint64_t) override {
    co_return fail(backend("no ranges"));
  }
  asio::awaitable<Result<bool, BlobError>> exists(const BlobRef& ref) override { co_return blobs.contains(ref.hash()); }

  std::map<Hash, Bytes> blobs;
  // Counts store and fetch; exists and fetch_range leave it alone. It is a plain int, so the tests
  // run one operation on an adapter at a time.
  int calls = 0;
  bool tamper = false;

 private:
  std::string id_;
  std::vector<std::string_view> schemes_;
};

struct AdapterTest : ::testing::Test {
  orv::testing::TestRuntime rt{2};
};

TEST_F(AdapterTest, DefaultOperations) {
  MapAdapter a("m");
  auto ref = BlobRef::small("u", hash::blake3(std::vector<uint8_t>{1, 2}), 2);
  std::deque<StreamItem> items;
  items.emplace_back(Bytes{1});
  items.emplace_back(Bytes{});
  items.emplace_back(Bytes{2});
  ItemsStream stream(std::move(items));
  // The hint of 0 reserves nothing, and the empty middle piece must not be taken for the end of
  // the stream: 1, nothing and 2 join to {1, 2}.
  ASSERT_TRUE(rt.block_on(a.store_stream(ref, stream, 0)));
  EXPECT_EQ(a.blobs[ref.hash()], (Bytes{1, 2}));
  auto s = rt.block_on(a.fetch_stream(ref));
  ASSERT_TRUE(s);
  // The default stream carries the whole blob as one piece, so one item is announced before
  // reading and the second next() reports the end.
  EXPECT_EQ((*s)->size_hint().first, 1u);
  auto piece = rt.block_on((*s)->next());
  ASSERT_TRUE(piece && *piece);
  EXPECT_EQ(**piece, (Bytes{1, 2}));
  EXPECT_FALSE(rt.block_on((*s)->next()));
  // The failure belongs to fetch_stream itself, not to a later next(), so a caller learns of a
  // missing blob before it starts reading.
  auto missing = rt.block_on(a.fetch_stream(BlobRef::small("gone", Hash{}, 0)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "blob not found: gone");
  EXPECT_TRUE(rt.block_on(a.remove(ref)));
  EXPECT_TRUE(rt.block_on(a.prefetch(ref)));
  EXPECT_TRUE(rt.block_on(a.list())->empty());
  EXPECT_FALSE(a.capability_flag());
  auto tree = *BlobRef::tree("t", Encoding::rs(4, 2), Hash{}, 77, 1);
  // The tree was never stored; the answer of 77 bytes and its encoding comes from the reference
  // alone.
  EXPECT_EQ(*rt.block_on(a.stat(tree)), (BlobStat{std::nullopt, 77, 0, 0, Encoding::rs(4, 2)}));
}

TEST_F(AdapterTest, StoreStreamStopsAtItsCapAndOnErrors) {
  MapAdapter a("m");
  std::deque<StreamItem> items;
  items.emplace_back(Bytes(6, 1));
  items.emplace_back(Bytes(4, 1));
  ItemsStream exact(std::move(items));
  // 6 + 4 reaches the cap of 10 exactly, which is still allowed.
  EXPECT_EQ(rt.block_on(collect_stream(exact, std::nullopt, 10))->size(), 10u);
  std::deque<StreamItem> over;
  over.emplace_back(Bytes(6, 1));
  over.emplace_back(Bytes(5, 1));
  ItemsStream more(std::move(over));
  // 6 + 5 = 11 would pass the cap, and the message names the 6 bytes held before the refused
  // piece. The hint is one above the 16777216 reserve limit, so it is ignored rather than refused.
  EXPECT_EQ(rt.block_on(collect_stream(more, 16777217, 10)).error().message,
            "blob backend error: store_stream: accumulated 6 bytes exceeds 10 cap");
  std::deque<StreamItem> broken;
  broken.emplace_back(Bytes(1, 1));
  broken.emplace_back(fail(backend("pipe")));
  ItemsStream bad(std::move(broken));
  EXPECT_EQ(rt.block_on(a.store_stream(BlobRef::small("u", Hash{}, 0), bad, std::nullopt)).error().message,
            "blob backend error: pipe");
  // One good byte arrived before the error, yet store was not called: a broken stream leaves no
  // partial blob.
  EXPECT_EQ(a.calls, 0);
  ItemsStream empty({});
  // A stream without pieces is still stored, as an empty blob, which raises the counter to 1.
  ASSERT_TRUE(rt.block_on(a.store_stream(BlobRef::small("e", Hash{}, 0), empty, std::nullopt)));
  EXPECT_EQ(a.calls, 1);
}

TEST(Registry, RegisterLookupRemove) {
  BlobAdapterRegistry reg;
  EXPECT_TRUE(reg.ids().empty());
  auto first = std::make_shared<MapAdapter>("");
  ASSERT_TRUE(reg.register_adapter(first));
  auto second = std::make_shared<MapAdapter>("");
  EXPECT_EQ(reg.register_adapter(second).error(), "blob adapter id already registered: ");
  // The registry must not hold on to an adapter it refused, so the test's own pointer is the only
  // one left.
  EXPECT_EQ(second.use_count(), 1);
  EXPECT_EQ(reg.get("").get(), first.get());
  EXPECT_EQ(reg.get("A"), nullptr);
  ASSERT_TRUE(reg.register_adapter(std::make_shared<MapAdapter>("a")));
  ASSERT_TRUE(reg.register_adapter(std::make_shared<MapAdapter>("A")));
  auto ids = reg.ids();
  // Sorted here so that the test does not depend on the order in which the registry lists its ids.
  // "A" and "a" are separate ids.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"", "A", "a"}));
  // Removal hands back the registered adapter itself; removing the same id again gives null.
  EXPECT_EQ(reg.unregister("").get(), first.get());
  EXPECT_EQ(reg.unregister(""), nullptr);
}

TEST(Registry, ConcurrentRegistrationsOfOneIdLeaveOne) {
  BlobAdapterRegistry reg;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  // Eight threads race for one id. Exactly one may win, which requires the lookup and the
  // insertion to happen as a single step inside the registry.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (reg.register_adapter(std::make_shared<MapAdapter>("same"))) ++won;
    });
  }
  // Joining first makes sure that no thread is still adding to the count when it is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won, 1);
}

TEST_F(AdapterTest, PublishAndResolve) {
  auto a = std::make_shared<MapAdapter>("m");
  auto encoded = rt.block_on(dispatch_blob_publish(a, "file:x", std::vector<uint8_t>{}));
  ASSERT_TRUE(encoded);
  // A Small is 4 discriminator bytes, 1 version byte, 32 hash bytes, 8 size bytes and the uri: 45
  // + 6 for "file:x" = 51.
  EXPECT_EQ(encoded->size(), 51u);
  EXPECT_TRUE(rt.block_on(dispatch_blob_resolve(a, *encoded))->empty());
  std::vector<uint8_t> data = {5, 6, 7};
  auto ref = *rt.block_on(dispatch_blob_publish(a, "no-colon", data));
  EXPECT_EQ(*rt.block_on(dispatch_blob_resolve(a, ref)), data);
  // From here each fetched blob differs from its hash in one bit, which resolve must notice by
  // hashing what it received.
  a->tamper = true;
  auto bad = rt.block_on(dispatch_blob_resolve(a, ref));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, BlobErrorKind::HashMismatch);
  EXPECT_TRUE(bad.error().message.starts_with("blob hash mismatch (expected " + hash_hex(hash::blake3(data))));
  // Inline payloads pass through untouched.
  int calls = a->calls;
  // Neither payload begins with the discriminator, so both count as data rather than references,
  // and the unchanged call count shows that the adapter was not asked.
  for (auto inline_payload : {std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>{'p', 'l', 'a', 'i', 'n'}}) {
    EXPECT_EQ(*rt.block_on(dispatch_blob_resolve(a, inline_payload)), inline_payload);
  }
  EXPECT_EQ(a->calls, calls);
  // The four discriminator bytes alone mark a reference cut short, which is an error and not an
  // inline payload.
  EXPECT_EQ(rt.block_on(dispatch_blob_resolve(a, std::vector<uint8_t>{0xB0, 0xB1, 0xB2, 0xB3})).error().message,
            "blob ref decode failed: frame too short for version byte: 4 bytes");
  auto tree = BlobRef::tree("t", {}, Hash{}, 1, 1)->encode();
  EXPECT_EQ(rt.block_on(dispatch_blob_resolve(a, tree)).error().kind, BlobErrorKind::NotFound);
}

// A Small over the size cap does not decode, so a publish that stored one
// and returned its reference would report success for a blob that can never
// be resolved. The payload is a mapping of zero pages: nothing is allocated.
TEST_F(AdapterTest, PublishRefusesAPayloadItsReferenceCouldNotName) {
  // small() does not check the size, so an oversized reference can be built and encoded; it is
  // decode that refuses it.
  auto over = BlobRef::small("u", Hash{}, kMaxBlobSizeBytes + 1).encode();
  ASSERT_FALSE(BlobRef::decode(over));
  const size_t len = kMaxBlobSizeBytes + 1;
  // Publish needs only to read the payload, so PROT_READ is enough, and MAP_NORESERVE asks the
  // kernel to set no swap aside for the 16 GiB range. The test is skipped where even the addresses
  // are not to be had.
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "no address space for the mapping";
  // Releases the mapping on every way out of the test, including the early return of a failed
  // ASSERT.
  struct Unmap {
    void* p;
    size_t len;
    ~Unmap() { ::munmap(p, len); }
  } unmap{p, len};
  // Counts stores and keeps nothing, so a store of the whole payload costs
  // no memory either.
  struct Counting final : BlobAdapter {
    std::string name = "count";
    int stores = 0;
    const std::string& id() const override { return name; }
    std::span<const std::string_view> schemes() const override { return {}; }
    asio::awaitable<Result<void, BlobError>> store(const BlobRef&, std::span<const uint8_t>) override {
      ++stores;
      co_return Result<void, BlobError>{};
    }
    asio::awaitable<Result<Bytes, BlobError>> fetch(const BlobRef& ref) override { co_return fail(not_found(ref.uri())); }
    asio::awaitable<Result<Bytes, BlobError>> fetch_range(const BlobRef& ref, uint64_t, uint64_t) override {
      co_return fail(not_found(ref.uri()));
    }
    asio::awaitable<Result<bool, BlobError>> exists(const BlobRef&) override { co_return false; }
  };
  auto a = std::make_shared<Counting>();
  auto r = rt.block_on(dispatch_blob_publish(a, "u", std::span<const uint8_t>(static_cast<const uint8_t*>(p), len)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlobErrorKind::Decode);
  // The payload is one byte over the cap of 16 GiB, and the error is worded as decode words it for
  // such a reference.
  EXPECT_EQ(r.error().message, "blob ref decode failed: blob size 17179869185 exceeds cap 17179869184");
  // The refusal has to come before the adapter is asked to store anything.
  EXPECT_EQ(a->stores, 0);
}

TEST_F(AdapterTest, SchemeCheck) {
  auto fs_like = std::make_shared<MapAdapter>("f", std::vector<std::string_view>{"file"});
  std::vector<uint8_t> data = {1};
  EXPECT_TRUE(rt.block_on(dispatch_blob_publish(fs_like, "file:/a", data)));
  // Schemes match exactly, so "FILE" is not "file", and a uri without a colon has no scheme to
  // match.
  for (std::string uri : {"mesh://abc", "no-colon", "FILE:x", ""}) {
    auto r = rt.block_on(dispatch_blob_publish(fs_like, uri, data));
    ASSERT_FALSE(r) << uri;
    EXPECT_EQ(r.error().message, "blob scheme not supported: " + uri);
  }
  // Only the accepted publish reached store; the four refusals stopped at the scheme check.
  EXPECT_EQ(fs_like->calls, 1);
  // An adapter that lists no schemes takes any uri, even one without a scheme.
  auto any = std::make_shared<MapAdapter>("a");
  EXPECT_TRUE(rt.block_on(dispatch_blob_publish(any, "", data)));
  EXPECT_EQ(uri_scheme("file:a:b"), "file");
}

}  // namespace
}  // namespace orv::blob

namespace orv::blob {
namespace {

// Host functions whose status the test picks; exists leaves its output alone.
struct HostStatus {
  int32_t store = 0, exists = 0;
};
// ctx is the pointer handed to the adapter's constructor, which is how a plain function reaches
// the test's state.
int32_t status_store(void* ctx, const char*, const uint8_t*, uint64_t, const uint8_t*, size_t) {
  return static_cast<HostStatus*>(ctx)->store;
}
int32_t status_exists(void* ctx, const char*, const uint8_t*, uint64_t, int32_t*) {
  return static_cast<HostStatus*>(ctx)->exists;
}

TEST_F(AdapterTest, CallbackAdapterMapsHostStatuses) {
  HostStatus host;
  HostCallbacks cb;
  cb.store = status_store;
  cb.exists = status_exists;
  // The adapter works on host through this pointer, so host must outlive it, and statuses changed
  // later are seen by the next call.
  CallbackBlobAdapter a("cb", cb, &host);
  const Bytes data = {1, 2, 3};
  const BlobRef ref = BlobRef::small("x:1", hash::blake3(data), data.size());
  // Status 0 without touching the output answers false.
  EXPECT_FALSE(*rt.block_on(a.exists(ref)));
  // Backend errors carry the operation name with an explanation, or with the bare code when the
  // status has no text, as for -1. The other kinds carry just the operation name.
  struct Case {
    int32_t status;
    BlobErrorKind kind;
    const char* store_text;
    const char* exists_text;
  } cases[] = {
      {-114, BlobErrorKind::Backend, "store: substrate hash mismatch (caller returned wrong bytes)",
       "exists: substrate hash mismatch (caller returned wrong bytes)"},
      {-1, BlobErrorKind::Backend, "store: code -1", "exists: code -1"},
      {-113, BlobErrorKind::NotFound, "store", "exists"},
      {-116, BlobErrorKind::UnsupportedScheme, "store", "exists"},
      {-110, BlobErrorKind::Decode, "store", "exists"},
  };
  for (const Case& c : cases) {
    // Sets both functions to the same status, so each case checks that store and exists map it
    // alike.
    host = {c.status, c.status};
    auto stored = rt.block_on(a.store(ref, data));
    ASSERT_FALSE(stored) << c.status;
    EXPECT_TRUE(stored.error().is(c.kind)) << c.status;
    EXPECT_EQ(stored.error().detail, c.store_text);
    auto present = rt.block_on(a.exists(ref));
    ASSERT_FALSE(present) << c.status;
    EXPECT_TRUE(present.error().is(c.kind)) << c.status;
    EXPECT_EQ(present.error().detail, c.exists_text);
  }
}

}  // namespace
}  // namespace orv::blob
