// Secrets the identity exports build on the heap must not outlive the call in
// freed memory. The test binary routes operator new/delete through malloc so
// that, while a check is running on this thread, every block handed back is
// looked at before it is freed.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "orv/orv.h"

namespace {

thread_local bool t_watching = false;
thread_local int t_leaked_blocks = 0;
thread_local const char* t_needle = nullptr;

void look_at(void* p) noexcept {
  if (!t_watching || p == nullptr || t_needle == nullptr) return;
  size_t n = malloc_usable_size(p);
  std::string_view block(static_cast<const char*>(p), n);
  if (block.find(t_needle) != std::string_view::npos) ++t_leaked_blocks;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  look_at(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  look_at(p);
  std::free(p);
}

namespace {

// Watches the blocks freed on this thread for `needle`.
class FreedBlockWatch {
 public:
  explicit FreedBlockWatch(const char* needle) {
    t_needle = needle;
    t_leaked_blocks = 0;
    t_watching = true;
  }
  ~FreedBlockWatch() {
    t_watching = false;
    t_needle = nullptr;
  }
  int leaked() const { return t_leaked_blocks; }
};

TEST(CapiIdentitySecrets, TransportKeypairTextLeavesNoSecretInFreedMemory) {
  // The secret's key name followed by its opening quote: once the text is
  // built, any freed block still holding it held the secret digits too.
  static const char kNeedle[] = "\"secret_key\":\"";
  for (int round = 0; round < 8; ++round) {
    char* text = nullptr;
    int leaked = 0;
    {
      FreedBlockWatch watch(kNeedle);
      text = orv_generate_keypair();
      leaked = watch.leaked();
    }
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::strstr(text, kNeedle), nullptr);
    EXPECT_EQ(leaked, 0) << "round " << round;
    orv_free_string(text);
  }
}

}  // namespace
