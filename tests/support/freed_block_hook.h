#pragma once
// ORV_LOOK_AT_EVERY_FREED_BLOCK(fn): a test program that proves secrets are
// wiped before their memory goes back sees every freed block through
// `fn(void*)`, called before the block is freed. Use it once per program, at
// global scope.
//
// Elsewhere the program routes operator new/delete through malloc and looks
// in its delete. ThreadSanitizer's runtime defines operator new/delete
// itself, and clang links it into the program, where a second definition
// does not link; there the runtime's free hook does the looking instead
// (it sees what operator delete frees and every free() too). The hook needs
// default visibility: GCC's runtime is a shared library that calls it from
// outside the program.
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define ORV_FREED_BLOCK_HOOK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORV_FREED_BLOCK_HOOK_UNDER_TSAN 1
#endif
#endif

#ifdef ORV_FREED_BLOCK_HOOK_UNDER_TSAN
#define ORV_LOOK_AT_EVERY_FREED_BLOCK(fn)                                                                    \
  extern "C" __attribute__((visibility("default"))) void __sanitizer_free_hook(const volatile void* p) { \
    fn(const_cast<void*>(p));                                                                              \
  }
#else
#define ORV_LOOK_AT_EVERY_FREED_BLOCK(fn)               \
  void* operator new(std::size_t n) {                   \
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p; \
    throw std::bad_alloc();                             \
  }                                                     \
  void operator delete(void* p) noexcept {              \
    fn(p);                                              \
    std::free(p);                                       \
  }                                                     \
  void operator delete(void* p, std::size_t) noexcept { \
    fn(p);                                              \
    std::free(p);                                       \
  }
#endif
#undef ORV_FREED_BLOCK_HOOK_UNDER_TSAN
