// Every fuzz target lives in the one program orv_fuzz (fuzz_main.cpp), which
// runs one target per process: `orv_fuzz <name> <libFuzzer arguments>`.
// A target file names its entry point with
//
//   ORV_FUZZ_TARGET(token_fuzz, data, size) { ...; return 0; }
//
// in place of libFuzzer's LLVMFuzzerTestOneInput, and, if it must see the
// arguments before the first input, ORV_FUZZ_INITIALIZE(token_fuzz, argc,
// argv) { ...; return 0; } in place of LLVMFuzzerInitialize. The name is the
// file's base name, which scripts/fuzz passes and names the corpus, seed,
// artifact and log by.
//
// A target's globals are built in every process, whichever target it runs:
// state a target needs goes in a function-local static (built on first use)
// or its initialize hook, never in a namespace-scope object whose
// constructor opens, starts or registers anything.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv::fuzz {

using TestOneInput = int (*)(const uint8_t* data, size_t size);
using Initialize = int (*)(int* argc, char*** argv);

// Called by the macros below while the program's globals are built; a name
// given twice ends the program with a message saying so. Returns true.
bool add_target(const char* name, TestOneInput run);
bool add_initialize(const char* name, Initialize init);

}  // namespace orv::fuzz

#define ORV_FUZZ_TARGET(name, data, size)                                                          \
  static int orv_fuzz_test_one_input(const uint8_t* data, size_t size);                           \
  [[maybe_unused]] static const bool orv_fuzz_target_added =                                      \
      ::orv::fuzz::add_target(#name, orv_fuzz_test_one_input);                                    \
  static int orv_fuzz_test_one_input(const uint8_t* data, size_t size)

#define ORV_FUZZ_INITIALIZE(name, argc, argv)                                                      \
  static int orv_fuzz_initialize(int* argc, char*** argv);                                        \
  [[maybe_unused]] static const bool orv_fuzz_initialize_added =                                  \
      ::orv::fuzz::add_initialize(#name, orv_fuzz_initialize);                                    \
  static int orv_fuzz_initialize([[maybe_unused]] int* argc, [[maybe_unused]] char*** argv)
