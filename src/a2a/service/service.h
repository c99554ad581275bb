// The A2A task service of a provider node: five unary mesh services
// ("orv.a2a.task", "orv.a2a.status", "orv.a2a.cancel", "orv.a2a.prepare",
// "orv.a2a.describe") over one shared, immutable state. Every task is
// admitted through the admission journal before it runs, so a task launches
// at most once and a paid one never runs unpaid.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "a2a/client_error.h"
#include "a2a/journal/journal_backend.h"
#include "a2a/offer.h"
#include "a2a/service/task_table.h"
#include "mesh/rpc/mesh_rpc.h"
#include "rpc/server.h"

namespace orv::a2a {

inline constexpr std::string_view kTaskService = "orv.a2a.task";
inline constexpr std::string_view kStatusService = "orv.a2a.status";
inline constexpr std::string_view kCancelService = "orv.a2a.cancel";
inline constexpr std::string_view kPrepareService = "orv.a2a.prepare";
inline constexpr std::string_view kDescribeService = "orv.a2a.describe";


// The application's own admission check; it runs at prepare and at submit
// and must answer alike for the same inputs. A text refuses.
class TaskPreflight {
 public:
  virtual ~TaskPreflight() = default;
  virtual asio::awaitable<std::optional<std::string>> check(AdmissionOwner owner, A2aOffer offer,
                                                            TaskBrief brief) = 0;
};

// The provider's payment admission for priced services.
struct GateRedeemed {
  std::string quote_id;
  journal::Payer payer{};
};
struct GateFailure {
  std::string message;
  FailureSchematic failure;
};
class TaskAdmissionGate {
 public:
  virtual ~TaskAdmissionGate() = default;
  // `admitted_input` is the purchase hash of the admission being paid for.
  virtual asio::awaitable<std::variant<GateRedeemed, GateFailure>> admit(std::string capability, std::string quote_id,
                                                                         std::vector<uint8_t> binding_signature,
                                                                         std::string admitted_input) = 0;
};

// Whom a submission is attributed to.
enum class A2aPrincipal : uint8_t { SessionPeer, SameOrg, Granted };

struct A2aServiceConfig {
  // Durable admission journal (AdmissionJournal::open); none keeps
  // admissions in memory for the service's life (free services only).
  std::shared_ptr<journal::JournalBackend> journal;
  A2aCatalog catalog;
  std::shared_ptr<TaskAdmissionGate> gate;
  std::shared_ptr<TaskPreflight> preflight;
  A2aPrincipal principal = A2aPrincipal::SessionPeer;
};

struct A2aConfigError {
  enum class Kind : uint8_t {
    InvalidServiceName,
    AlreadyServing,
    UnenforcedPricing,
    GateWithoutPricing,
    WireBounds,
    PaidMisconfigured,
    NoNodeAuthority,
    InvalidProtectedRegistration,
    SubnetExportUnauthorized,
  };
  Kind kind = Kind::PaidMisconfigured;
  std::string detail;  // the placeholder's text
  std::string to_string() const;
};

// The decision on one fresh submission.
struct AdmitDecision {
  enum class Kind : uint8_t { Launch, AlreadyLaunched, Refused, Failure };
  Kind kind = Kind::Refused;
  std::string text;  // AlreadyLaunched: the task id; Refused: the reason; Failure: the message
  std::optional<FailureSchematic> failure;
  static AdmitDecision launch() { return {Kind::Launch, {}, {}}; }
  static AdmitDecision already_launched(std::string id) { return {Kind::AlreadyLaunched, std::move(id), {}}; }
  static AdmitDecision refused(std::string text) { return {Kind::Refused, std::move(text), {}}; }
  static AdmitDecision failed(FailureSchematic f) {
    std::string m = f.message;
    return {Kind::Failure, std::move(m), std::move(f)};
  }
};

class A2aService;

// Holds the five services; dropping it (or stop) withdraws them and
// releases the journal once running tasks have finished with it.
class A2aServeHandle {
 public:
  A2aServeHandle() = default;
  A2aServeHandle(A2aServeHandle&&) noexcept = default;
  A2aServeHandle& operator=(A2aServeHandle&& o) noexcept {
    if (this != &o) {
      stop();
      handles_ = std::move(o.handles_);
      service_ = std::move(o.service_);
    }
    return *this;
  }
  ~A2aServeHandle() { stop(); }
  void stop();
  bool is_open() const { return !handles_.empty(); }
  const std::shared_ptr<A2aService>& service() const { return service_; }

 private:
  friend class A2aService;
  std::vector<mesh::ServeHandle> handles_;
  std::shared_ptr<A2aService> service_;
};

class A2aService : public std::enable_shared_from_this<A2aService> {
 public:
  // Checks the catalog and starts the five services, all or none.
  static Result<A2aServeHandle, A2aConfigError> serve(const std::shared_ptr<mesh::MeshNode>& node,
                                                      std::shared_ptr<A2aTaskTable> table,
                                                      std::shared_ptr<TaskExecutor> executor, A2aServiceConfig config,
                                                      Runtime* runtime = nullptr);
  // The start-up checks alone (the catalog against the wire and the gate).
  static Result<void, A2aConfigError> check_config(const A2aServiceConfig& config);

  asio::awaitable<rpc::HandlerOutcome> handle_describe(rpc::HandlerContext& ctx);
  asio::awaitable<rpc::HandlerOutcome> handle_prepare(rpc::HandlerContext& ctx);
  asio::awaitable<rpc::HandlerOutcome> handle_task(rpc::HandlerContext& ctx);
  asio::awaitable<rpc::HandlerOutcome> handle_status(rpc::HandlerContext& ctx);
  asio::awaitable<rpc::HandlerOutcome> handle_cancel(rpc::HandlerContext& ctx);

  const std::shared_ptr<A2aTaskTable>& table() const { return table_; }
  const std::shared_ptr<journal::JournalBackend>& journal() const { return journal_; }

  // Terminal states the journal refused, each retried until it was written
  // or the service ended, and journal reads that failed under a status
  // request (answered null).
  uint64_t outcome_write_failures() const { return counters_->outcome_write_failures.load(); }
  uint64_t outcome_writes_abandoned() const { return counters_->outcome_writes_abandoned.load(); }
  uint64_t status_journal_errors() const { return counters_->status_journal_errors.load(); }

  // Back-off of the terminal-state write retries (tests shorten it).
  struct RetryPolicy {
    std::chrono::milliseconds first{50};
    std::chrono::milliseconds longest{5000};
  };
  void set_retry_policy(RetryPolicy p) { retry_ = p; }

  struct Counters {
    std::atomic<uint64_t> outcome_write_failures{0};
    std::atomic<uint64_t> outcome_writes_abandoned{0};
    std::atomic<uint64_t> status_journal_errors{0};
  };

  A2aService() = default;

 private:
  friend class A2aServeHandle;
  struct Submission;
  asio::awaitable<AdmitDecision> admit_paid_launch(Submission& s);
  TerminalStateHook terminal_hook();
  Result<AdmissionOwner, rpc::HandlerOutcome> owner_of(const rpc::HandlerContext& ctx) const;

  std::shared_ptr<A2aTaskTable> table_;
  std::shared_ptr<TaskExecutor> executor_;
  std::shared_ptr<journal::JournalBackend> journal_;
  A2aCatalog catalog_;
  std::shared_ptr<TaskAdmissionGate> gate_;
  std::shared_ptr<TaskPreflight> preflight_;
  uint64_t node_id_ = 0;
  A2aPrincipal principal_ = A2aPrincipal::SessionPeer;
  RetryPolicy retry_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  // Cleared when the handle stops: outcome retries end with the service.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// 64-bit id of a Unix-seconds clock reading (0 before 1970).
uint64_t unix_seconds_now();

}  // namespace orv::a2a
