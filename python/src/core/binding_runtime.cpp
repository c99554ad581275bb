#include "core/binding_runtime.h"

#include <unistd.h>

#include <atomic>
#include <memory>

#include "common/runtime.h"
#include "core/error.h"
#include "core/gil.h"

namespace orv::py {
namespace {
std::atomic<orv::Runtime*> g_runtime{nullptr};
std::atomic<long> g_owner_pid{0};
}

orv::Runtime* binding_runtime() noexcept { return g_runtime.load(std::memory_order_acquire); }

bool binding_runtime_inherited_through_fork() noexcept {
  return binding_runtime() != nullptr && g_owner_pid.load(std::memory_order_acquire) != static_cast<long>(::getpid());
}

void start_binding_runtime() {
  if (binding_runtime() != nullptr) return;
  orv::RuntimeOptions options;
  options.thread_name = kBindingThreadName;
  options.worker_threads = 0;  // one per processor
  options.max_blocking_threads = 512;
  Result<std::unique_ptr<orv::Runtime>, orv::RuntimeError> built = [&] {
    AllowThreads released;
    return orv::Runtime::create(options);
  }();
  if (!built) throw runtime_error("async bridge init: " + built.error().message);
  orv::Runtime* expected = nullptr;
  // Never released: the runtime lives until the process ends. A runtime built
  // by a thread that lost the race is dropped here.
  if (g_runtime.compare_exchange_strong(expected, built->get(), std::memory_order_acq_rel)) {
    g_owner_pid.store(static_cast<long>(::getpid()), std::memory_order_release);
    built->release();
  } else {
    AllowThreads released;
    built->reset();
  }
}

}  // namespace orv::py
