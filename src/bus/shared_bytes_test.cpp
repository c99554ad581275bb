#include "bus/shared_bytes.h"
#include "common/hash.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orv::bus {
namespace {

// Byte i is (31 i + 17 salt) mod 256. As 31 * 223 = 1 mod 256, that is byte
// i + 223 * 17 * salt of the salt-0 run, so each pattern is cut from one
// long run: a byte-at-a-time loop per copy and per check was most of this
// file's time under ThreadSanitizer.
std::string pattern(size_t n, size_t salt) {
  static const std::string run = [] {
    std::string s(70000 + 256, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char((i * 31) & 0xff);
    return s;
  }();
  if (n + 256 > run.size()) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + salt * 17) & 0xff);
    return s;
  }
  return run.substr((salt * 17 * 223) & 0xff, n);
}

// Sizes around every kind of block: empty, the pool's classes and their
// edges, the largest pooled size and past it.
const std::vector<size_t> kSizes = {0,   1,   15,  16,  17,  63,   64,   65,   240,  256,  257,
                                    300, 500, 512, 513, 1000, 1024, 1025, 2047, 4080, 4096, 4097,
                                    8192, 70000};

TEST(SharedBytes, CopiesOfEverySizeKeepTheirBytesWhileOthersComeAndGo) {
  std::vector<SharedBytes> kept;
  for (int round = 0; round < 4; ++round) {
    for (size_t n : kSizes) {
      auto b = SharedBytes::copy_of(pattern(n, n + round));
      ASSERT_EQ(b.size(), n);
      ASSERT_EQ(b.view(), pattern(n, n + round));
      if (n % 2 == 0) kept.push_back(b);  // the rest go at once and are reused
    }
  }
  size_t i = 0;
  for (int round = 0; round < 4; ++round)
    for (size_t n : kSizes)
      if (n % 2 == 0) {
        EXPECT_EQ(kept[i].view(), pattern(n, n + round)) << n;
        EXPECT_EQ(kept[i++].use_count(), 1u);
      }
}

// Producers copy, a consumer thread holds and drops the last references, as
// a batch worker does; the producers go on copying into reused blocks.
TEST(SharedBytes, LastReferenceDroppedOnAnotherThread) {
  constexpr int kProducers = 4;
  constexpr size_t kEach = 20000;
  std::vector<std::vector<SharedBytes>> made(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (size_t i = 0; i < kEach; ++i) made[p].push_back(SharedBytes::copy_of(pattern(kSizes[i % kSizes.size()], i + p)));
    });
  for (auto& t : producers) t.join();
  size_t bad = 0;
  std::thread consumer([&] {
    for (int p = 0; p < kProducers; ++p) {
      for (size_t i = 0; i < kEach; ++i)
        if (made[p][i].view() != pattern(kSizes[i % kSizes.size()], i + p)) ++bad;
      made[p].clear();
    }
  });
  consumer.join();
  EXPECT_EQ(bad, 0u);
  // The blocks the consumer freed serve new copies intact.
  std::vector<SharedBytes> again;
  for (size_t i = 0; i < kEach; ++i) again.push_back(SharedBytes::copy_of(pattern(64, i)));
  for (size_t i = 0; i < kEach; ++i) ASSERT_EQ(again[i].view(), pattern(64, i));
}

// Copies of each buffer, pooled or in a slab, read and dropped at once on
// several threads: whichever drops last, seeing itself the only holder,
// frees the buffer after every other holder's reads, exactly once.
TEST(SharedBytes, CopiesDroppedTogetherOnManyThreadsFreeOnce) {
  constexpr size_t kBuffers = 2000, kThreads = 4;
  std::vector<std::vector<SharedBytes>> copies(kThreads);
  {
    std::vector<SharedBytes> made;
    SharedBytesSlab slab(kBuffers / 2, kBuffers / 2 * 64);
    for (size_t i = 0; i < kBuffers; ++i) {
      const std::string text = pattern(64, i);
      made.push_back(i % 2 ? SharedBytes::copy_of(text)
                           : slab.add(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), 64)));
    }
    for (auto& c : copies) c = made;
  }  // the builder and the first references are gone: the threads hold all
  std::vector<size_t> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < kBuffers; ++i) {
        // Threads walk the buffers in different orders so the last holder varies.
        const size_t k = t % 2 ? kBuffers - 1 - i : i;
        if (copies[t][k].view() != pattern(64, k)) ++bad[t];
        copies[t][k].reset();
      }
    });
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0u);
}

TEST(SharedBytes, SlabBuffersAndOwnCopiesLiveSideBySide) {
  std::vector<SharedBytes> out;
  {
    SharedBytesSlab slab(3, 3 * 64);
    for (size_t i = 0; i < 3; ++i) out.push_back(slab.add(std::span<const uint8_t>(
                                       reinterpret_cast<const uint8_t*>(pattern(64, i).data()), 64)));
    // Past the room asked for: a copy with a block of its own.
    auto extra = pattern(100, 9);
    out.push_back(slab.add(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(extra.data()), extra.size())));
  }
  out.push_back(SharedBytes::copy_of(pattern(64, 5)));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(out[i].view(), pattern(64, i));
  EXPECT_EQ(out[3].view(), pattern(100, 9));
  EXPECT_EQ(out[4].view(), pattern(64, 5));
  // Dropped in an order that frees the slab before the last own copy.
  out.erase(out.begin(), out.begin() + 3);
  EXPECT_EQ(out[0].view(), pattern(100, 9));
  out.clear();
}


// The buffers of one slab share one count: every copy and drop of any of
// them moves it, and the slab's memory goes with the last reference,
// whichever buffer holds it and whether the builder is still there.
TEST(SharedBytes, SlabBuffersShareOneCountAndOutliveTheBuilder) {
  std::vector<SharedBytes> out;
  std::optional<SharedBytesSlab> slab;
  slab.emplace(4, 4 * 64);
  for (size_t i = 0; i < 3; ++i) out.push_back(slab->add(hash::as_bytes(pattern(64, i))));
  // The builder and the four counts it reserved.
  EXPECT_EQ(out[0].use_count(), 5u);
  SharedBytes copy = out[1];
  EXPECT_EQ(out[2].use_count(), 6u);
  slab.reset();  // the unused reservation goes with the builder
  EXPECT_EQ(out[0].use_count(), 4u);
  copy.reset();
  EXPECT_EQ(out[0].use_count(), 3u);
  // Dropped last to first: the bytes stay intact until the very last.
  for (size_t i = 3; i-- > 0;) {
    for (size_t k = 0; k <= i; ++k) EXPECT_EQ(out[k].view(), pattern(64, k));
    out.pop_back();
  }
}

// copy_each and release_all count a run of one slab's buffers with one
// atomic: runs broken by own copies, empty references, another slab and a
// return to the first slab must all come out counted right.
TEST(SharedBytes, RunsOfCopiesAndReleasesCountEachSlab) {
  std::vector<SharedBytes> refs;
  std::vector<std::string> texts;
  {
    SharedBytesSlab a(6, 6 * 40), b(3, 3 * 40);
    auto add = [&](SharedBytesSlab* slab, size_t salt) {
      texts.push_back(pattern(40, salt));
      refs.push_back(slab ? slab->add(hash::as_bytes(texts.back())) : SharedBytes::copy_of(texts.back()));
    };
    add(&a, 0), add(&a, 1), add(&a, 2), add(nullptr, 3), add(&b, 4), add(&b, 5), add(&a, 6);
    refs.emplace_back();
    texts.emplace_back();
    add(&a, 7), add(&b, 8), add(&a, 9);
  }
  // Slab a: 6 buffers, slab b: 3, each held once; one own copy.
  EXPECT_EQ(refs[0].use_count(), 6u);
  EXPECT_EQ(refs[4].use_count(), 3u);
  EXPECT_EQ(refs[3].use_count(), 1u);

  std::vector<SharedBytes> copies;
  SharedBytes::copy_each(refs, [&](SharedBytes c) { copies.push_back(std::move(c)); });
  ASSERT_EQ(copies.size(), refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    EXPECT_EQ(copies[i].view(), texts[i]) << i;
    EXPECT_EQ(copies[i].data(), refs[i].data()) << i;  // the same bytes, not a copy of them
  }
  EXPECT_EQ(refs[0].use_count(), 12u);
  EXPECT_EQ(refs[4].use_count(), 6u);
  EXPECT_EQ(refs[3].use_count(), 2u);

  // A part of the list, from the middle of a run to the middle of another.
  SharedBytes::release_all(std::span<SharedBytes>(refs).subspan(1, 5));
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(refs[i].data(), nullptr) << i;
  EXPECT_EQ(refs[0].use_count(), 10u);
  EXPECT_EQ(copies[4].use_count(), 4u);
  EXPECT_EQ(copies[3].use_count(), 1u);
  SharedBytes::release_all(refs);
  EXPECT_EQ(copies[0].use_count(), 6u);
  EXPECT_EQ(copies[4].use_count(), 3u);
  for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(copies[i].view(), texts[i]) << i;
  SharedBytes::release_all(copies);
  for (const auto& c : copies) EXPECT_EQ(c.data(), nullptr);
}

// Copies counted in runs on one thread, dropped one by one and in runs on
// others, in different orders, while the builder goes first: each slab is
// freed once, after every read (AddressSanitizer and ThreadSanitizer check
// what this cannot).
TEST(SharedBytes, SlabRunsCopiedAndDroppedOnManyThreads) {
  constexpr size_t kBuffers = 3000, kThreads = 4;
  std::vector<SharedBytes> made;
  {
    std::optional<SharedBytesSlab> slab;
    for (size_t i = 0; i < kBuffers; ++i) {
      if (!slab || !slab->has_room(1, 48)) slab.emplace(100, 100 * 48);
      made.push_back(i % 7 == 3 ? SharedBytes::copy_of(pattern(48, i)) : slab->add(hash::as_bytes(pattern(48, i))));
    }
  }
  std::vector<std::vector<SharedBytes>> copies(kThreads);
  for (auto& c : copies) SharedBytes::copy_each(made, [&](SharedBytes b) { c.push_back(std::move(b)); });
  SharedBytes::release_all(made);
  std::vector<size_t> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto& mine = copies[t];
      for (size_t i = 0; i < kBuffers; ++i)
        if (mine[i].view() != pattern(48, i)) ++bad[t];
      if (t % 2 == 0) {
        SharedBytes::release_all(mine);
      } else {
        for (size_t i = kBuffers; i-- > 0;) mine[i].reset();
      }
    });
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0u);
}

}  // namespace
}  // namespace orv::bus
