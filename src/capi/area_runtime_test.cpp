/*
 * Checks what a blocking call does on and off a task runtime thread, and what becomes of an
 * exception at the export boundary. The fatal lines are first pinned as literal text; the death
 * tests then build their expected output from the same functions, so a wording change fails in one
 * place. Each refused call runs in a child process, since the refusal ends it. The last tests pass
 * throwing and returning bodies through ffi_boundary.
 */
#include "capi/area_runtime.h"

#include <gtest/gtest.h>

#include "capi/area_block.h"
#include "capi/boundary.h"
#include "capi/handle.h"
#include "capi/test_util.h"
#include "common/async.h"

namespace orv::capi {
namespace {

using testing::whole_stderr;

asio::awaitable<int> answer() { co_return 42; }

TEST(CapiRuntimeGuard, LinesAreExact) {
  EXPECT_EQ(inside_runtime_line(Area::Mesh),
            "FATAL: mesh FFI called from inside a task runtime context; aborting to avoid runtime-in-runtime panic "
            "across the FFI boundary");
  EXPECT_EQ(inside_runtime_line(Area::Daduzo),
            "FATAL: daduzo FFI called from inside a task runtime context; aborting to avoid runtime-in-runtime panic "
            "across the FFI boundary");
  EXPECT_EQ(inside_runtime_line(Area::Blob), "FATAL: blob FFI called from inside a task runtime context; aborting");
  EXPECT_EQ(runtime_build_failure_line(Area::Mesh, "E"),
            "FATAL: mesh FFI task runtime build failure (E); aborting to avoid panic across the FFI boundary");
  EXPECT_EQ(runtime_build_failure_line(Area::Daduzo, "E"),
            "FATAL: daduzo FFI task runtime build failure (E); aborting to avoid panic across the FFI boundary");
  EXPECT_EQ(runtime_build_failure_line(Area::Blob, "E"), "FATAL: blob FFI task runtime build failure (E); aborting");
}

TEST(CapiRuntimeGuard, AreaHelperWorksFromAPlainThread) {
  EXPECT_EQ(block_on_area(Area::Mesh, answer()), 42);
  // Created once, then the same runtime.
  EXPECT_EQ(&area_runtime(Area::Mesh), &area_runtime(Area::Mesh));
  // Areas do not share a runtime, so work on one cannot use up the threads of the other.
  EXPECT_NE(&area_runtime(Area::Mesh), &area_runtime(Area::Blob));
}

// A blocking mesh export reached from a runtime worker thread.
void mesh_call_from_worker() {
  auto rt = Runtime::create();
  // Aborting prints no fatal line, so a runtime that cannot be created makes the death test fail
  // instead of passing for the wrong reason.
  if (!rt) std::abort();
  auto r = block_on(**rt, []() -> asio::awaitable<int> { co_return block_on_area(Area::Mesh, answer()); }());
  (void)r;
}

// The same reached from a blocking-pool thread of another runtime.
void area_call_from_blocking_thread(Area area) {
  auto rt = Runtime::create();
  if (!rt) std::abort();
  // The area is a coroutine parameter, which is copied into the coroutine frame, so the body does
  // not depend on the lambda object staying alive.
  auto r = block_on(**rt, [](Area a) -> asio::awaitable<int> {
    co_return co_await spawn_blocking([a] { return block_on_area(a, answer()); });
  }(area));
  (void)r;
}

TEST(CapiRuntimeGuardDeathTest, MeshExportFromAWorkerThreadEndsTheProcess) {
  EXPECT_DEATH(mesh_call_from_worker(), whole_stderr(inside_runtime_line(Area::Mesh)));
}

TEST(CapiRuntimeGuardDeathTest, EveryAreaRefusesABlockingPoolThread) {
  for (Area a : {Area::Mesh, Area::Daduzo, Area::Blob}) {
    EXPECT_DEATH(area_call_from_blocking_thread(a), whole_stderr(inside_runtime_line(a)));
  }
}

TEST(CapiRuntimeGuardDeathTest, AnAreaRuntimeThatCannotBeBuiltEndsTheProcess) {
  // The probe fails with the same kind of bad options as the areas below. Its message becomes the
  // expected text, so the test does not repeat the runtime's wording.
  RuntimeOptions bad = area_runtime_options(Area::Blob);
  bad.max_blocking_threads = 0;
  auto probe = Runtime::create(bad);
  // Must hold before error() is read, because a successful result carries no error.
  ASSERT_FALSE(probe.has_value());
  std::string error = probe.error().message;
  for (Area a : {Area::Mesh, Area::Daduzo, Area::Blob}) {
    RuntimeOptions o = area_runtime_options(a);
    o.max_blocking_threads = 0;
    EXPECT_DEATH((void)build_area_runtime(a, o), whole_stderr(runtime_build_failure_line(a, error)));
  }
}

// Makes the moment of unwinding visible in the child's standard error.
struct SaysCleanup {
  ~SaysCleanup() { fputs("cleanup ran\n", stderr); }
};

TEST(CapiBoundaryDeathTest, AThrownFaultRunsCleanupThenEndsTheProcess) {
  HandleState h;
  auto body = [&]() -> int {
    // Declared before s and therefore destroyed after it: unwinding prints the clean-up line first
    // and then leaves the handle.
    auto entry = HandleEntry::of_state(h);
    SaysCleanup s;
    throw std::runtime_error("boom");
  };
  // The anchored pattern fixes the order as well as the text: the clean-up line has to come before
  // the BUG line, which shows that unwinding finished before the process ended.
  EXPECT_DEATH(ffi_boundary("orv_example", body), "^cleanup ran\nBUG: orv_example: boom\n$");
  EXPECT_DEATH(ffi_boundary("orv_example", []() -> int { throw std::bad_alloc(); }),
               "^FATAL: orv_example: out of memory\n$");
}

TEST(CapiBoundary, ValuesPassThrough) {
  EXPECT_EQ(ffi_boundary("orv_example", [] { return 7; }), 7);
  int n = 0;
  // A body returning void must compile and run too; its effect is seen through n.
  ffi_boundary("orv_example", [&] { n = 1; });
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace orv::capi
