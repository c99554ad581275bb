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

namespace {

// What a thread's body left behind when it threw instead of returning.
std::string thread_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
  }
  return "<non-string panic>";
}

}  // namespace

void DazaDeRuntime::Done::finish(uint64_t v) {
  {
    std::lock_guard lock(mu);
    done = true;
    value = v;
  }
  cv.notify_all();
}

void DazaDeRuntime::Done::fail(std::string why) {
  {
    std::lock_guard lock(mu);
    done = true;
    failure = std::move(why);
  }
  cv.notify_all();
}

bool DazaDeRuntime::Done::wait_for(std::chrono::milliseconds d, uint64_t& v, std::optional<std::string>& failed) {
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, d, [&] { return done; })) return false;
  v = value;
  failed = failure;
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
  // them can go while they finish on their own. A body that throws ends its
  // thread, not the process: shutdown reports it, and the queues it served
  // are closed as its normal end closes them, so nobody waits on it.
  std::thread([loop, done = rt->loop_done_, source = rt->source_, actions = rt->actions_] {
    try {
      done->finish(loop->run());
    } catch (...) {
      source->close(true);
      actions->close();
      loop->change_signal()->close();
      done->fail(thread_failure(std::current_exception()));
    }
  }).detach();
  std::thread([exec, done = rt->exec_done_, actions = rt->actions_] {
    try {
      exec->run();
      done->finish(exec->metrics().succeeded.load());
    } catch (...) {
      actions->close(true);
      done->fail(thread_failure(std::current_exception()));
    }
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
bool DazaDeRuntime::install_verifier(std::shared_ptr<const AdminVerifier> v) {
  return loop_->install_verifier(std::move(v));
}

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
    if (*refused == QueueRefusal::Full) {
      return fail(DazaDeError{"queue_full", "DazaDE source channel at capacity \xE2\x80\x94 back off + retry"});
    }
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
  // Waits for room, as long as the loop is given to stop: a loop stuck in
  // one message frees none, and shutdown must not wait for it for ever. A
  // loop that has ended refuses the send at once, which is no failure.
  DazaDeSource stop = Shutdown{};
  const auto refused = source_->send(stop, std::chrono::steady_clock::now() + loop_timeout_);
  ShutdownResult out;
  std::optional<std::string> failed;
  // The loop's time to stop counts from here, once its Shutdown is queued.
  if (refused == QueueRefusal::TimedOut || !loop_done_->wait_for(loop_timeout_, out.ticks, failed)) {
    shutdown_result_ = fail(DazaDeError{"shutdown_failed", "LoopTimeout"});
    return *shutdown_result_;
  }
  if (failed) {
    shutdown_result_ = fail(DazaDeError{"shutdown_failed", "LoopJoinError(" + *failed + ")"});
    return *shutdown_result_;
  }
  if (!exec_done_->wait_for(exec_timeout_, out.executor_succeeded, failed)) {
    shutdown_result_ = fail(DazaDeError{"shutdown_failed", "ExecutorTimeout"});
    return *shutdown_result_;
  }
  if (failed) {
    shutdown_result_ = fail(DazaDeError{"shutdown_failed", "ExecutorJoinError(" + *failed + ")"});
    return *shutdown_result_;
  }
  shutdown_result_ = out;
  return out;
}

}  // namespace orv::dazade
