#pragma once
// Freed-block watching for tests that prove secrets are wiped before their
// memory goes back: while a FreedBlockWatch lives on a thread, every block
// that thread frees is searched for the watch's needle before it is freed.
// A test program using it expands ORV_WATCH_FREED_BLOCKS() once, at global
// scope, in one of its files.
//
// Elsewhere the program routes operator new/delete through malloc and looks
// in its delete. ThreadSanitizer's runtime defines operator new/delete
// itself, and clang links it into the program, where a second definition
// does not link; there the runtime's free hook does the looking instead
// (it sees what operator delete frees and every free() too). The hook needs
// default visibility: GCC's runtime is a shared library that calls it from
// outside the program.
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string_view>

namespace orv::testing {
namespace freed_block_detail {

inline thread_local bool watching = false;
inline thread_local int leaked = 0;
inline thread_local std::string_view needle;

inline void look_at(void* p) noexcept {
  if (!watching || p == nullptr || needle.empty()) return;
  const std::string_view block(static_cast<const char*>(p), malloc_usable_size(p));
  if (block.find(needle) != std::string_view::npos) ++leaked;
}

}  // namespace freed_block_detail

// Watches the blocks freed on this thread for `needle`.
class FreedBlockWatch {
 public:
  explicit FreedBlockWatch(std::string_view needle) {
    freed_block_detail::needle = needle;
    freed_block_detail::leaked = 0;
    freed_block_detail::watching = true;
  }
  ~FreedBlockWatch() { stop(); }
  FreedBlockWatch(const FreedBlockWatch&) = delete;
  FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;

  // Blocks seen holding the needle so far.
  int leaked() const { return freed_block_detail::leaked; }
  // Ends the watch; what it saw.
  int stop() {
    freed_block_detail::watching = false;
    freed_block_detail::needle = {};
    return freed_block_detail::leaked;
  }
};

}  // namespace orv::testing

#if defined(__SANITIZE_THREAD__)
#define ORV_FREED_BLOCK_HOOK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORV_FREED_BLOCK_HOOK_UNDER_TSAN 1
#endif
#endif

#ifdef ORV_FREED_BLOCK_HOOK_UNDER_TSAN
#define ORV_WATCH_FREED_BLOCKS()                                                                            \
  extern "C" __attribute__((visibility("default"))) void __sanitizer_free_hook(const volatile void* p) { \
    ::orv::testing::freed_block_detail::look_at(const_cast<void*>(p));                                     \
  }
#else
#define ORV_WATCH_FREED_BLOCKS()                              \
  void* operator new(std::size_t n) {                         \
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;      \
    throw std::bad_alloc();                                   \
  }                                                           \
  void operator delete(void* p) noexcept {                    \
    ::orv::testing::freed_block_detail::look_at(p);           \
    std::free(p);                                             \
  }                                                           \
  void operator delete(void* p, std::size_t) noexcept {       \
    ::orv::testing::freed_block_detail::look_at(p);           \
    std::free(p);                                             \
  }
#endif
#undef ORV_FREED_BLOCK_HOOK_UNDER_TSAN
