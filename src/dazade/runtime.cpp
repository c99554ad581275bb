#include "dazade/runtime.h"

#include <unistd.h>

#include <array>

#include "common/random.h"

namespace orv::dazade {

uint64_t draw_epoch_id() {
  std::array<uint8_t, 8> b{};
  if (random::try_fill(b) == 0) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<size_t>(i)];
    return v;
  }
  static std::atomic<uint64_t> fallback_counter{0};
  return unix_now_ns() ^ (static_cast<uint64_t>(::getpid()) << 32) ^ fallback_counter.fetch_add(1);
}

void DazaDeRuntime::Done::finish(uint64_t v) {
  {
    std::lock_guard lock(mu);
    done = true;
    value = v;
  }
  cv.notify_all();
}

bool DazaDeRuntime::Done::wait_for(std::chrono::milliseconds d, uint64_t& v) {
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, d, [&] { return done; })) return false;
  v = value;
  return true;
}

std::shared_ptr<DazaDeRuntime> DazaDeRuntime::start(DazaDeConfig config, std::shared_ptr<ActionDispatcher> dispatcher,
                                                    RuntimeHooks hooks, std::shared_ptr<Clock> clock) {
  if (!validate_config(config)) bug("DazaDeRuntime::start with a configuration that validate_config refuses");
  std::shared_ptr<DazaDeRuntime> rt(new DazaDeRuntime());
  rt->config_ = config;
  rt->source_ = std::make_shared<DazaDeEventLoop::SourceQueue>(config.event_queue_capacity);
  rt->actions_ = std::make_shared<ActionQueue>(config.action_queue_capacity);
  rt->failures_ = std::make_shared<FailureLog>(clock);
  if (hooks.failure_observer) rt->failures_->set_observer(hooks.failure_observer);
  OutcomeSink sink = hooks.outcome_sink;
  auto loop = std::make_shared<DazaDeEventLoop>(config, clock, rt->source_, rt->actions_, rt->failures_,
                                                std::move(hooks), draw_epoch_id());
  rt->snapshot_ = loop->snapshot_cell();
  rt->change_ = loop->change_signal();
  auto exec = std::make_shared<DazaDeExecutor>(rt->actions_, config.executor, std::move(dispatcher), rt->failures_,
                                               clock, std::move(sink));
  rt->metrics_ = exec->shared_metrics();
  rt->loop_ = loop;
  // Both threads own what they touch, so a runtime that gave up waiting for
  // them can go while they finish on their own.
  std::thread([loop, done = rt->loop_done_] { done->finish(loop->run()); }).detach();
  std::thread([exec, done = rt->exec_done_] {
    exec->run();
    done->finish(exec->metrics().succeeded.load());
  }).detach();
  return rt;
}

// The last handle going is the last sender going: the loop handles what is
// already queued and then stops on its own; nothing waits for it here.
DazaDeRuntime::~DazaDeRuntime() {
  std::lock_guard lock(shutdown_mu_);
  if (!shutdown_result_) source_->close();
}

void DazaDeRuntime::set_verifier(std::shared_ptr<const AdminVerifier> v) { loop_->set_verifier(std::move(v)); }

bool DazaDeRuntime::loop_running() const { return !source_->closed(); }

void DazaDeRuntime::set_shutdown_timeouts_for_test(std::chrono::milliseconds loop, std::chrono::milliseconds exec) {
  loop_timeout_ = loop;
  exec_timeout_ = exec;
}

Result<void, DazaDeError> DazaDeRuntime::send_source(DazaDeSource msg) {
  if (source_->send(msg)) return fail(DazaDeError{"loop_closed", std::string(kLoopExited)});
  return {};
}

Result<void, DazaDeError> DazaDeRuntime::try_send_source(DazaDeSource msg) {
  if (auto refused = source_->try_send(msg)) {
    if (*refused == QueueRefusal::Full) return fail(DazaDeError{"queue_full", "DazaDE event queue at capacity"});
    return fail(DazaDeError{"loop_closed", std::string(kLoopExited)});
  }
  return {};
}

Result<void, DazaDeError> DazaDeRuntime::publish_log_line(std::optional<uint64_t> daemon_id, uint8_t level,
                                                          std::string_view message) {
  DazaDeSource msg = DaemonLog{daemon_id, level, std::string(message)};
  if (auto refused = source_->try_send(msg)) {
    if (*refused == QueueRefusal::Full) return fail(DazaDeError{"queue_full", std::string(kLogQueueFull)});
    return fail(DazaDeError{"loop_closed", std::string(kLogLoopClosed)});
  }
  return {};
}

Result<ShutdownResult, DazaDeError> DazaDeRuntime::shutdown() {
  std::lock_guard lock(shutdown_mu_);
  if (shutdown_result_) return *shutdown_result_;
  const auto started = std::chrono::steady_clock::now();
  // Waiting for room in a full queue counts against the loop's bound: a loop
  // stuck in one message must not hold shutdown forever.
  DazaDeSource stop = Shutdown{};
  (void)source_->send(stop, started + loop_timeout_);
  ShutdownResult out;
  auto left = loop_timeout_ - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started);
  if (!loop_done_->wait_for(std::max(left, std::chrono::milliseconds(0)), out.ticks)) {
    shutdown_result_ = fail(DazaDeError{"shutdown_failed", "LoopTimeout"});
    return *shutdown_result_;
  }
  if (!exec_done_->wait_for(exec_timeout_, out.executor_succeeded)) {
    shutdown_result_ = fail(DazaDeError{"shutdown_failed", "ExecutorTimeout"});
    return *shutdown_result_;
  }
  shutdown_result_ = out;
  return out;
}

}  // namespace orv::dazade
