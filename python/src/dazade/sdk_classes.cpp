// DazaDeDaemonSdk and DazaDeDaemonHandle, and their asyncio twins.
//
// A synchronous SDK owns a private runtime (through a shared guard) on which
// its handles block; the DazaDE loop and executor run on their own threads.
// The asyncio twins take the core objects over and guard them with a one-
// permit lock: immediate calls try it and refuse with kind "busy", awaitable
// work queues for it. Their work runs on the binding runtime, so they hold
// no share of the SDK's private runtime.
#include <cstdio>
#include <deque>
#include <optional>
#include <string>

#include "mesh/discovery/dict_checks.h"
#include "common/async.h"
#include "common/async_semaphore.h"
#include "core/awaitable.h"
#include "core/convert.h"
#include "core/error_envelopes.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/handoff.h"
#include "core/list_arguments.h"
#include "core/runtime_guard.h"
#include "dazade/daemon_sdk.h"
#include "dazade/dazade_family.h"
#include "identity/identity_family.h"

namespace orv::py::dazade {

// Gives Python the life of a DazaDE daemon in a blocking and an asyncio form: start an SDK,
// register a daemon, receive control events, publish log lines, shut down. Each object holds its
// core in a pointer or optional that is emptied by the call that consumes it, be it shutdown,
// context exit or from_sync, and an empty one is what later calls recognise as consumed. Control
// events and metadata go out as dicts, and core errors are turned into Python errors at the
// boundary. A from_sync call moves the core out of the blocking object into lock-guarded state, so
// one core has one owner.
std::optional<uint8_t> log_level_of(std::string_view text) {
  static constexpr std::pair<std::string_view, uint8_t> kLevels[] = {
      {"trace", 0}, {"TRACE", 0}, {"Trace", 0}, {"debug", 1},   {"DEBUG", 1},   {"Debug", 1},
      {"info", 2},  {"INFO", 2},  {"Info", 2},  {"warn", 3},    {"WARN", 3},    {"Warn", 3},
      {"warning", 3}, {"WARNING", 3}, {"error", 4}, {"ERROR", 4}, {"Error", 4}};
  // Compares whole spellings without folding case, so "INFO" gives 2 while "iNFO" falls through to
  // nullopt. Callers decide how to report that.
  for (const auto& [spelling, level] : kLevels) {
    if (spelling == text) return level;
  }
  return std::nullopt;
}

namespace {

namespace core = orv::dazade;
using core::DazaDeDaemonHandleCore;

// The blocking and asyncio classes have separate texts, but the kind raised with them is
// already_shutdown in both cases.
constexpr const char* kSdkConsumed = "DazaDeDaemonSdk was already consumed by shutdown";
constexpr const char* kAsyncSdkConsumed = "DazaDeDaemonSdk was already consumed";
constexpr const char* kHandleConsumed = "daemon handle was already consumed by graceful_shutdown";
constexpr const char* kAsyncHandleConsumed = "daemon handle was already consumed";
constexpr const char* kSdkBusy = "another async task holds the SDK's lock";
constexpr const char* kHandleBusy = "another async task holds the handle's lock";

Error already_shutdown(const char* text) { return dazade_sdk_error("already_shutdown", text); }

// Double quotes, backslash escapes for quote, backslash, tab, CR, LF and NUL,
// and \u{hex} for every other control or non-printable character.
std::string repr_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A byte that starts no complete sequence keeps these defaults: it stands for itself with
    // length 1. That covers ASCII and also a sequence cut short at the end, so the loop advances
    // in every case and does not read past the view.
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) {
      // The lead byte gives its low five bits and the next byte its low six. For C3 A9 that is (3
      // << 6) | 0x29 = 0xE9.
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && i + 2 < s.size()) {
      len = 3;
      // Four bits and then twice six. For E2 82 AC that is 0x2000 | 0x80 | 0x2C = 0x20AC.
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    } else if (c >= 0xF0 && i + 3 < s.size()) {
      len = 4;
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
    }
    // Decides on the decoded code point, not on the raw byte, so that a multi-byte character is
    // judged as a whole.
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && !Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp)))) {
          // The largest value the four-byte branch can form is 0x1FFFFF, which prints as ten
          // characters plus the terminator, so 16 bytes are enough.
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out += buf;
        } else {
          // Copies the original bytes of the character, so printable text passes through unchanged
          // without being encoded again.
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  return out + "\"";
}

// Turns a level name into its number or raises invalid_log_level. The message quotes the rejected
// text through repr_quoted, so control characters in it show up as escapes.
uint8_t parse_level(std::string_view s) {
  if (auto level = log_level_of(s)) return *level;
  throw dazade_sdk_error("invalid_log_level", log_level_refusal(s));
}

// Shared by the blocking and asyncio handles; a refusal by the core becomes a Python exception
// here. The caller must have made sure that the core is present.
void publish(DazaDeDaemonHandleCore& h, uint8_t level, std::string_view message) {
  auto r = h.publish_log(level, message);
  if (r) return;
  throw dazade_error(r.error());
}

const char* maintenance_name(uint8_t code) {
  static constexpr const char* kNames[] = {"Active",           "EnteringMaintenance", "Maintenance",
                                           "ExitingMaintenance", "DrainFailed",       "Recovery"};
  // The bound check keeps the index inside the six names; a code of 6 or more reads as "Active".
  return code < 6 ? kNames[code] : "Active";
}

// The dict takes its own reference to the value, so the caller's Ref stays valid and is released
// as usual.
void put(PyObject* d, const char* key, const Ref& v) { check(PyDict_SetItemString(d, key, v.get())); }
// An empty optional becomes None, so the key stays in the dict and readers need not test for its
// presence. A float is widened to double, the type behind Python's float.
template <class T>
Ref opt(const std::optional<T>& v) {
  if (!v) return none();
  if constexpr (std::is_same_v<T, float>) {
    return to_python(static_cast<double>(*v));
  } else {
    return to_python(*v);
  }
}

// Builds a fresh dict for each call, so changes a caller makes to it do not reach the cached view.
Ref metadata_dict(const core::DaemonMetadataView& v) {
  Ref d = take(PyDict_New());
  put(d.get(), "node_id", to_python(v.node_id));
  put(d.get(), "daemon_id", to_python(v.daemon_id));
  put(d.get(), "daemon_name", to_python(v.daemon_name));
  Ref m = take(PyDict_New());
  const auto& ms = v.maintenance;
  put(m.get(), "kind", to_python(maintenance_name(ms.code)));
  // The keys present depend on the state: "Active" has just kind, other states add since_ms, code
  // 1 adds deadline_remaining_ms and code 4 adds reason. Readers should look at kind before they
  // expect the rest.
  if (ms.code != 0) put(m.get(), "since_ms", to_python(ms.since_ms));
  // The key is present for code 1 even when no deadline is set; its value is then None.
  if (ms.code == 1) put(m.get(), "deadline_remaining_ms", opt(ms.deadline_remaining_ms));
  if (ms.code == 4) put(m.get(), "reason", to_python(ms.reason));
  put(d.get(), "maintenance_state", m);
  Ref peers = take(PyDict_New());
  static constexpr const char* kHealth[] = {"Healthy", "Degraded", "Unreachable"};
  for (const auto& [node, p] : v.peers) {
    Ref e = take(PyDict_New());
    put(e.get(), "rtt_ms", opt(p.rtt_ms));
    // A peer nothing was heard from has no health or maintenance phase yet:
    // None, as the status document's null, not a guess of "Healthy".
    put(e.get(), "health", p.health && *p.health < 3 ? to_python(kHealth[*p.health]) : none());
    put(e.get(), "maintenance", p.maintenance ? to_python(maintenance_name(*p.maintenance)) : none());
    put(e.get(), "cpu_load_1m", opt(p.cpu_load_1m));
    put(e.get(), "mem_used_bytes", opt(p.mem_used_bytes));
    put(e.get(), "mem_total_bytes", opt(p.mem_total_bytes));
    put(e.get(), "disk_used_bytes", opt(p.disk_used_bytes));
    put(e.get(), "disk_total_bytes", opt(p.disk_total_bytes));
    put(e.get(), "saturation_trend", opt(p.saturation_trend));
    Ref caps = take(PyList_New(0));
    for (const auto& c : p.capability_set) check(PyList_Append(caps.get(), to_python(c).get()));
    put(e.get(), "capability_set", caps);
    put(e.get(), "software_version", opt(p.software_version));
    put(e.get(), "forked_from", opt(p.forked_from));
    // The node is converted to a Python object for use as the key, which is why this is not the
    // string-key helper used for the inner entries.
    check(PyDict_SetItem(peers.get(), to_python(node).get(), e.get()));
  }
  put(d.get(), "peers", peers);
  return d;
}

Ref event_or_none(const std::optional<core::ControlEvent>& e) { return e ? control_event_dict(*e) : none(); }

// Turns an optional grace period into a signed duration, with the core default for a missing
// value. Zero is a value of its own and is kept.
std::chrono::milliseconds grace_of(std::optional<uint64_t> ms) {
  const uint64_t g = ms.value_or(core::kDefaultGraceMs);
  // The duration is signed, so values above INT64_MAX are capped first. Without the cap,
  // 18446744073709551615 would be cast to -1 and become a negative wait.
  return std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(g, INT64_MAX)));
}

std::string active_text(bool active) { return active ? "true" : "false"; }

// A capability dict is read as an announcement would read it, so that a
// malformed one fails here and now; the set itself is not kept.
void validate_capabilities(PyObject* caps) {
  if (caps == nullptr) return;  // the empty set
  try {
    (void)orv::py::mesh::capabilities_from_dict(caps);
  } catch (Error& e) {
    // Whatever the capability reader reports, the caller sees the single kind invalid_capabilities
    // with the reader's text kept.
    throw dazade_sdk_error("invalid_capabilities", error_text(e));
  }
}

// ---- values

struct SdkValue {
  // Shared with the handles made by sdk_register, so the runtime they block on lasts as long as
  // the last of them, even after the SDK object is gone.
  std::shared_ptr<RuntimeGuard> guard;
  std::shared_ptr<core::DazaDeDaemonSdk> core;  // empty once consumed
};

// Members are destroyed in reverse order of declaration, so core goes first and the guard after
// it; moving core above guard would undo that. The name and id are copies, so they can be read
// after the core has been taken.
struct HandleValue {
  std::shared_ptr<RuntimeGuard> guard;  // released after the core handle
  std::string name;
  uint64_t id = 0;
  std::optional<DazaDeDaemonHandleCore> core;  // empty once consumed
};

// Held through a shared pointer so that a running awaitable keeps the state alive even if the
// Python object is collected meanwhile. The core pointer may be read or replaced just while the
// permit is held.
struct AsyncSdkState {
  // A single permit makes this a mutex, but one a coroutine can wait for without blocking its
  // thread.
  orv::Semaphore lock{1};
  std::shared_ptr<core::DazaDeDaemonSdk> core;
};
struct AsyncSdkValue {
  std::shared_ptr<AsyncSdkState> state;
};

struct AsyncHandleState {
  orv::Semaphore lock{1};
  // Also guarded by the lock. It is empty after graceful_shutdown, and a caller that was queued
  // for the lock has to check it again once it gets the permit.
  std::optional<DazaDeDaemonHandleCore> slot;
  // Guarded by `lock`: control events taken off the handle whose awaitable
  // was cancelled on their way, front first, handed out before the channel's.
  std::deque<core::ControlEvent> given_back;
};

// A control event on its way to the caller; one dropped unclaimed goes back
// to the front of the handle, and the handle's lock is held until then.
using ControlHandoff = Handoff<core::ControlEvent>;

// Packs an event with the means to undo its delivery. The closure holds the state, so there is
// still a queue to return to, and the permit travels along, so nobody else can touch given_back in
// between. If event 1 is cancelled on its way, it goes to the front and the next call gets 1
// before 2.
ControlHandoff hand_over_control(std::shared_ptr<AsyncHandleState> s, core::ControlEvent e,
                                 orv::SemaphorePermit permit) {
  return ControlHandoff(
      std::move(e), [s](core::ControlEvent back) { s->given_back.push_front(std::move(back)); }, std::move(permit));
}

// The caller must hold the handle's permit, since this reads and changes the queue. An empty queue
// gives nullopt, and the caller then turns to the channel.
std::optional<core::ControlEvent> take_given_back(AsyncHandleState& s) {
  if (s.given_back.empty()) return std::nullopt;
  core::ControlEvent e = std::move(s.given_back.front());
  s.given_back.pop_front();
  return e;
}
// Name and id stay outside the locked state, so the getters and the repr can read them while
// another task holds the lock.
struct AsyncHandleValue {
  std::string name;
  uint64_t id = 0;
  std::shared_ptr<AsyncHandleState> state;
};

// Declared early because the methods create and borrow objects of these classes, while the class
// objects need the finished method tables.
extern const Class<SdkValue> sdk_cls;
extern const Class<HandleValue> handle_cls;
extern const Class<AsyncSdkValue> async_sdk_cls;
extern const Class<AsyncHandleValue> async_handle_cls;

// Registration steps shared by both SDKs: the adapter and the identity's key,
// before any lock or state is looked at.
struct Registration {
  std::unique_ptr<orv::compute::MeshDaemon> daemon;
  std::shared_ptr<const orv::identity::EntityKeypair> identity;
};
// Fills in the identity from argument 1 and leaves daemon null; each caller sets it from argument
// 0 before register_released. The keypair is copied, so the registration does not depend on the
// Python identity object staying alive.
Registration prepare(Args& a) {
  auto id = a.borrow(1, orv::py::identity::identity_class());
  Registration r;
  r.identity = std::make_shared<const orv::identity::EntityKeypair>(id->keypair());
  return r;
}
// Moves the core out and leaves the slot empty. The reset is needed because a moved-from optional
// still counts as filled, and the handle would go on looking active.
std::optional<DazaDeDaemonHandleCore> take_core(std::optional<DazaDeDaemonHandleCore>& slot) {
  std::optional<DazaDeDaemonHandleCore> out;
  if (slot) {
    out.emplace(std::move(*slot));
    slot.reset();
  }
  return out;
}

// Runs the core's registration without the GIL, so other Python threads can go on meanwhile.
// Expects r.daemon to be set.
DazaDeDaemonHandleCore register_released(core::DazaDeDaemonSdk& sdk, Registration r) {
  // The outcome is carried out of the block in two optionals, so that the Python exception is
  // built after the scope ends and the GIL is held again.
  std::optional<DazaDeDaemonHandleCore> handle;
  std::optional<core::DazaDeError> refused;
  {
    AllowThreads released;
    auto got = sdk.register_daemon(std::move(r.daemon), std::move(r.identity));
    if (got) {
      handle.emplace(std::move(*got));
    } else {
      refused = std::move(got.error());
    }
  }
  if (refused) throw dazade_error(*refused);
  return std::move(*handle);
}

// Takes the pointer by value, so the caller has already given up its own share and the SDK counts
// as consumed whatever happens here.
void shutdown_core(std::shared_ptr<core::DazaDeDaemonSdk> sdk) {
  // The result has to outlive the block below, so it starts with a dummy success that shutdown()
  // overwrites.
  Result<core::ShutdownResult, core::DazaDeError> r = core::ShutdownResult{};
  {
    // Threads that need the GIL, such as those calling into a Python daemon, can get it while the
    // shutdown runs.
    AllowThreads released;
    r = sdk->shutdown();
  }
  if (!r) throw dazade_sdk_error("shutdown_failed", "runtime shutdown failed: " + r.error().message);
}

// ---- DazaDeDaemonSdk

Ref sdk_start(Args& a) {
  (void)a.get<std::optional<Dict>>(0);
  const auto capacity = a.get<std::optional<uint64_t>>(1);
  // The config is parsed before the runtime is built, so a bad dict fails without starting
  // anything.
  core::DazaDeConfig cfg = dazade_config_from_dict(a.raw(0));
  // Comes before the core is started, so a failure here leaves no loop to stop. If the start then
  // fails, the guard is released as the function unwinds.
  auto guard = RuntimeGuard::create(orv::RuntimeOptions{});
  if (!guard) {
    throw dazade_sdk_error("runtime_start_failed", "building the DazaDE SDK runtime failed: " + guard.error().message);
  }
  auto sdk = core::DazaDeDaemonSdk::start(cfg, capacity.value_or(core::kDefaultControlCapacity));
  if (!sdk) throw dazade_error(sdk.error());
  return sdk_cls.create(SdkValue{std::move(*guard), std::move(*sdk)});
}

Ref sdk_register(Shared<SdkValue>& self, Args& a) {
  // The identity is converted first, then the consumed state is tested, then the daemon is
  // wrapped. A wrong identity is therefore reported even on an SDK that was shut down.
  Registration r = prepare(a);
  if (!self->core) throw already_shutdown(kSdkConsumed);
  r.daemon = python_daemon_adapter(a.raw(0));
  // Name and id are read now because the registration is moved away in the call below. The handle
  // keeps these copies for its lifetime.
  std::string name = r.daemon->name();
  const uint64_t id = r.identity->origin_hash();
  DazaDeDaemonHandleCore h = register_released(*self->core, std::move(r));
  // The handle gets its own share of the runtime guard, since its waiting calls block on that
  // runtime.
  HandleValue v{self->guard, std::move(name), id, std::nullopt};
  v.core.emplace(std::move(h));
  return handle_cls.create(std::move(v));
}

Ref sdk_dropped(Shared<SdkValue>& self, Args&) {
  if (!self->core) throw already_shutdown(kSdkConsumed);
  return to_python(self->core->dropped_control_events());
}

Ref sdk_shutdown(Exclusive<SdkValue>& self, Args&) {
  // The pointer is taken out before the shutdown runs, so a shutdown that fails still leaves the
  // SDK consumed and a second call raises already_shutdown.
  auto sdk = std::exchange(self->core, nullptr);
  if (!sdk) throw already_shutdown(kSdkConsumed);
  shutdown_core(std::move(sdk));
  return none();
}

Ref sdk_exit(Exclusive<SdkValue>& self, Args&) {
  // An SDK that is already consumed is passed over quietly, so the body of a with statement may
  // call shutdown() or hand the SDK to from_sync itself.
  if (auto sdk = std::exchange(self->core, nullptr)) shutdown_core(std::move(sdk));
  return to_python(false);
}

// Does not look at the consumed state: entering an SDK after shutdown succeeds, and the first call
// that needs the core raises.
PyObject* sdk_enter(PyObject* self, PyObject*) {
  return entry([&] {
    auto use = sdk_cls.borrow(self);
    return Ref::borrow(self);
  });
}

PyObject* sdk_repr(PyObject* self) {
  return entry([&] {
    auto use = sdk_cls.borrow(self);
    // A consumed SDK has no core to ask, so the count shows as 0. The repr thus works after
    // shutdown, where dropped_control_events() raises.
    const uint64_t dropped = use->core ? use->core->dropped_control_events() : 0;
    return to_python("DazaDeDaemonSdk(active=" + active_text(use->core != nullptr) +
                     ", dropped_control_events=" + std::to_string(dropped) + ")");
  });
}

const StaticMethodDecl kSdkStart{
    "DazaDeDaemonSdk", "start",
    "start(config=None, control_capacity=None)\n--\n\nStarts a private DazaDE runtime. config is a dict with the "
    "keys this_node, tick_interval_ms, event_queue_capacity and action_queue_capacity; missing keys take the "
    "core's defaults and other keys are ignored. control_capacity bounds each daemon's control queue (default 8; "
    "0 means 1). The loop publishes the status document that decks read (status, audit, streams) once per "
    "tick, so a commit shows there only after the next tick.",
    sdk_start};
const MethodDecl<SdkValue> kSdkRegister{
    &sdk_cls, "register_daemon",
    "register_daemon($self, daemon, identity)\n--\n\nRegisters a Python daemon: an object with a `name` (a str, "
    "or a method returning one), a `process(event)` method, and optional `snapshot`, `restore`, `on_control`, "
    "`health` and `saturation`; the methods are first called when DazaDE uses them, so a non-callable one fails "
    "then, not here. The identity's origin hash becomes the daemon's id. Returns a DazaDeDaemonHandle. "
    "Registration does not report the daemon to the DazaDE loop: the status document's daemons, and the "
    "deck's force_restart_daemon preview, know only daemons whose lifecycle reports reached the loop.",
    sdk_register};
const MethodDecl<SdkValue> kSdkDropped{
    &sdk_cls, "dropped_control_events",
    "dropped_control_events($self)\n--\n\nDiagnostic counter: control events dropped because a registered "
    "daemon's control queue was full.",
    sdk_dropped};
const ExclusiveMethodDecl<SdkValue> kSdkShutdown{
    &sdk_cls, "shutdown",
    "shutdown($self)\n--\n\nTears down the wrapped runtime and consumes the SDK; later calls raise "
    "already_shutdown.",
    sdk_shutdown};
const ExclusiveMethodDecl<SdkValue> kSdkExit{&sdk_cls, "__exit__",
                                             "__exit__($self, _exc_type=None, _exc_value=None, _exc_traceback=None)"
                                             "\n--\n\n"
    "Context-manager exit: shuts the SDK down as shutdown() does; returns False so that an exception in flight propagates.",
                                             sdk_exit};
// __enter__ is written out as a plain entry because it has to return the very object it was called
// on, and the raw function receives that pointer.
PyMethodDef sdk_methods[] = {
    static_method<kSdkStart>(),
    method<kSdkRegister>(),
    method<kSdkDropped>(),
    method<kSdkShutdown>(),
    {"__enter__", reinterpret_cast<PyCFunction>(&sdk_enter), METH_NOARGS, "__enter__($self)\n--\n\n"
    "Context-manager entry: returns the SDK itself."},
    method<kSdkExit>(),
    kMethodEnd};
PyType_Slot sdk_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&sdk_repr)}, {0, nullptr}};
const Class<SdkValue> sdk_cls(
    {.name = "_orv.DazaDeDaemonSdk",
     .doc = "Daemon-author entry point into DazaDE: DazaDeDaemonSdk.start(config=None), "
            "sdk.register_daemon(daemon, identity), sdk.shutdown(). Dispatched actions go to the core's "
            "LoggingDispatcher, which records them in memory.",
     .methods = sdk_methods,
     .slots = sdk_slots});

// ---- DazaDeDaemonHandle

DazaDeDaemonHandleCore& live(HandleValue& v) {
  // The gate for handle methods that need the core. The id and name getters and the repr do not
  // pass through it, so they work after shutdown.
  if (!v.core) throw already_shutdown(kHandleConsumed);
  return *v.core;
}

Ref handle_id(Shared<HandleValue>& self) { return to_python(self->id); }
Ref handle_name(Shared<HandleValue>& self) { return to_python(self->name); }
Ref handle_metadata(Shared<HandleValue>& self, Args&) { return metadata_dict(live(*self).metadata()); }
// Needs exclusive access because it replaces the cached view, whereas metadata() reads it and can
// share.
Ref handle_refresh(Exclusive<HandleValue>& self, Args&) { return metadata_dict(live(*self).refresh_metadata()); }

// Blocks the calling thread on the SDK's private runtime until an event, the timeout or the end of
// the channel. Exclusive access to the handle lasts for the whole wait, so other threads cannot
// use the handle meanwhile.
Ref handle_next(Exclusive<HandleValue>& self, Args& a) {
  const auto timeout = a.get<std::optional<uint64_t>>(0);
  DazaDeDaemonHandleCore& h = live(*self);
  return event_or_none(self->guard->block_on(h.next_control(timeout)));
}

Ref handle_try_next(Exclusive<HandleValue>& self, Args&) { return event_or_none(live(*self).try_next_control()); }

Ref handle_publish_log(Shared<HandleValue>& self, Args& a) {
  const std::string_view level_text = a.get<std::string_view>(0);
  const std::string_view message = a.get<std::string_view>(1);
  // The level is checked before the handle, so an unknown level raises invalid_log_level even on a
  // consumed handle.
  const uint8_t level = parse_level(level_text);
  DazaDeDaemonHandleCore& h = live(*self);
  // In a forked child no loop reads the line: refused as the blocking calls are.
  (void)self->guard->runtime();
  publish(h, level, message);
  return none();
}

Ref handle_publish_caps(Shared<HandleValue>& self, Args& a) {
  (void)a.get<std::optional<Dict>>(0);
  (void)live(*self);
  // Reached just for a live handle: a consumed one raises already_shutdown above, although the
  // check itself needs nothing from the core.
  validate_capabilities(a.raw(0));
  return none();
}

void shutdown_handle(HandleValue& v, std::optional<uint64_t> grace_ms) {
  // The core leaves the handle before the wait starts, so the handle stays consumed even if the
  // wait throws.
  auto h = take_core(v.core);
  if (!h) throw already_shutdown(kHandleConsumed);
  v.guard->block_on(DazaDeDaemonHandleCore::graceful_shutdown(std::move(*h), grace_of(grace_ms)));
}

Ref handle_graceful(Exclusive<HandleValue>& self, Args& a) {
  const auto grace = a.get<std::optional<uint64_t>>(0);
  shutdown_handle(*self, grace);
  return none();
}

Ref handle_exit(Exclusive<HandleValue>& self, Args&) {
  // Uses the default grace period, as nullopt goes through grace_of. A handle already shut down
  // inside the with block is skipped instead of raising.
  if (self->core) shutdown_handle(*self, std::nullopt);
  return to_python(false);
}

PyObject* handle_enter(PyObject* self, PyObject*) {
  return entry([&] { return Ref::borrow(self); });
}

// Reads the stored name and id and tests whether the core is present, so it also works on a
// consumed handle and then shows active=false.
PyObject* handle_repr(PyObject* self) {
  return entry([&] {
    auto use = handle_cls.borrow(self);
    return to_python("DazaDeDaemonHandle(daemon_id=" + hex_id(use->id) + ", name=" + repr_quoted(use->name) +
                     ", active=" + active_text(use->core.has_value()) + ")");
  });
}

const GetterDecl<HandleValue> kHandleId{&handle_cls, "daemon_id",
                                        "The substrate identifier (the keypair's origin hash), stable across the "
                                        "handle's lifetime, including after shutdown.",
                                        handle_id};
const GetterDecl<HandleValue> kHandleName{&handle_cls, "daemon_name",
                                          "The daemon's name at registration, stable across the handle's lifetime.",
                                          handle_name};
const MethodDecl<HandleValue> kMetadata{&handle_cls, "metadata",
                                        "metadata($self)\n--\n\nThe cached metadata view as a dict.", handle_metadata};
const ExclusiveMethodDecl<HandleValue> kRefresh{
    &handle_cls, "refresh_metadata",
    "refresh_metadata($self)\n--\n\nCheap: replaces the cached view from DazaDE's latest published one and "
    "returns it.",
    handle_refresh};
const ExclusiveMethodDecl<HandleValue> kNext{
    &handle_cls, "next_control",
    "next_control($self, timeout_ms=None)\n--\n\nWaits for the next control event (a dict); None on timeout or "
    "once the control queue is closed.",
    handle_next};
const ExclusiveMethodDecl<HandleValue> kTryNext{
    &handle_cls, "try_next_control",
    "try_next_control($self)\n--\n\nThe next control event if one is already queued, else None.", handle_try_next};
const MethodDecl<HandleValue> kPublishLog{
    &handle_cls, "publish_log",
    "publish_log($self, level, message)\n--\n\nPublishes one log line into DazaDE's log ring without waiting.",
    handle_publish_log};
const MethodDecl<HandleValue> kPublishCaps{
    &handle_cls, "publish_capabilities",
    "publish_capabilities($self, caps=None)\n--\n\nValidates a capability dict (hardware, software, models, tools, "
    "tags, limits) so that a malformed one fails at once; nothing is sent, stored or announced.",
    handle_publish_caps};
const ExclusiveMethodDecl<HandleValue> kGraceful{
    &handle_cls, "graceful_shutdown",
    "graceful_shutdown($self, grace_ms=None)\n--\n\nSends Shutdown with the grace period on the daemon's control "
    "channel, parks for up to grace_ms (default 5000) or until the daemon leaves the registry, unregisters, and "
    "leaves the handle consumed so that later method calls raise already_shutdown.",
    handle_graceful};
const ExclusiveMethodDecl<HandleValue> kHandleExit{
    &handle_cls, "__exit__", "__exit__($self, _exc_type=None, _exc_value=None, _exc_traceback=None)\n--\n\n"
    "Context-manager exit: shuts the daemon down as graceful_shutdown() does; returns False so that an exception in flight propagates.",
    handle_exit};
// The table mixes shared and exclusive methods; which access a call needs is fixed by the type of
// its declaration, not here.
PyMethodDef handle_methods[] = {
    method<kMetadata>(),    method<kRefresh>(),  method<kNext>(),     method<kTryNext>(),
    method<kPublishLog>(),  method<kPublishCaps>(), method<kGraceful>(),
    {"__enter__", reinterpret_cast<PyCFunction>(&handle_enter), METH_NOARGS, "__enter__($self)\n--\n\n"
    "Context-manager entry: returns the handle itself."},
    method<kHandleExit>(),  kMethodEnd};
PyGetSetDef handle_getset[] = {getter<kHandleId>(), getter<kHandleName>(), kGetSetEnd};
PyType_Slot handle_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&handle_repr)}, {0, nullptr}};
const Class<HandleValue> handle_cls(
    {.name = "_orv.DazaDeDaemonHandle",
     .doc = "Owner of one registered daemon's control-event channel, its publish-log surface and graceful "
            "shutdown. Dropping the handle without graceful_shutdown still unregisters cleanly: the daemon leaves "
            "the registry and pending control events are dropped.",
     .methods = handle_methods,
     .getset = handle_getset,
     .slots = handle_slots});

// ---- AsyncDazaDeDaemonSdk

Ref async_sdk_from_sync(Args& a) {
  // Exclusive access keeps other calls off the SDK while its core is taken. A missing argument is
  // replaced by None, so it fails as a wrong type with the argument's name attached.
  auto sync = with_argument_note("sdk", [&] { return sdk_cls.borrow_mut(a.raw(0) ? a.raw(0) : Py_None); });
  // Leaves the blocking SDK in the same state as a shutdown does. A second from_sync on it finds a
  // null pointer and raises.
  auto sdk = std::exchange(sync->core, nullptr);
  if (!sdk) throw already_shutdown(kAsyncSdkConsumed);
  auto state = std::make_shared<AsyncSdkState>();
  state->core = std::move(sdk);
  return async_sdk_cls.create(AsyncSdkValue{std::move(state)});
}

// Refuses at once when the permit is taken. Its callers are ordinary methods that may run on the
// event loop's thread, where waiting could hold up the very task that has the permit.
orv::SemaphorePermit try_lock(const orv::Semaphore& lock, const char* busy) {
  auto p = lock.try_acquire();
  if (!p) throw dazade_sdk_error("busy", busy);
  return std::move(*p);
}

Ref async_sdk_register(Shared<AsyncSdkValue>& self, Args& a) {
  Registration r = prepare(a);
  // The adapter is made and the name read before the lock is tried, so none of that work is done
  // with the permit held.
  r.daemon = python_daemon_adapter(a.raw(0));
  std::string name = r.daemon->name();
  const uint64_t id = r.identity->origin_hash();
  auto state = self->state;
  auto permit = try_lock(state->lock, kSdkBusy);
  // Tested under the permit, because a shutdown task empties the pointer while holding it.
  if (!state->core) throw already_shutdown(kAsyncSdkConsumed);
  DazaDeDaemonHandleCore h = register_released(*state->core, std::move(r));
  // The SDK's state is not needed any further, so the lock is given up before the Python handle is
  // built.
  permit.release();
  auto hs = std::make_shared<AsyncHandleState>();
  hs->slot.emplace(std::move(h));
  return async_handle_cls.create(AsyncHandleValue{std::move(name), id, std::move(hs)});
}

Ref async_sdk_dropped(Shared<AsyncSdkValue>& self, Args&) {
  auto permit = try_lock(self->state->lock, kSdkBusy);
  if (!self->state->core) throw already_shutdown(kAsyncSdkConsumed);
  return to_python(self->state->core->dropped_control_events());
}

Ref async_sdk_shutdown(Shared<AsyncSdkValue>& self, Args&) {
  // The state is passed as a parameter, not captured. A coroutine's parameters are copied into its
  // frame, while the captures of a lambda die with the temporary lambda at its first suspension.
  // The other awaitables here do the same.
  return spawn_awaitable(
      [](std::shared_ptr<AsyncSdkState> s) -> asio::awaitable<std::optional<core::DazaDeError>> {
        std::shared_ptr<core::DazaDeDaemonSdk> sdk;
        {
          // The permit is held just for the exchange and freed at the end of this block. Calls
          // made during the shutdown then find a null core and report already_shutdown instead of
          // busy.
          auto permit = co_await s->lock.acquire();
          sdk = std::exchange(s->core, nullptr);
        }
        if (!sdk) {
          // Errors leave the coroutine as values, since it runs on the binding runtime; the second
          // function turns them into Python exceptions.
          core::DazaDeError consumed{"already_shutdown", kAsyncSdkConsumed};
          co_return consumed;
        }
        // The job holds its own share of the core, so the object lives until the blocking call has
        // returned.
        auto job = [sdk] { return sdk->shutdown(); };
        // shutdown() is a synchronous call, so it goes to a blocking thread and does not stall the
        // runtime that drives the other awaitables.
        auto r = co_await orv::spawn_blocking(std::move(job));
        if (!r) {
          core::DazaDeError failed{"shutdown_failed", "runtime shutdown failed: " + r.error().message};
          co_return failed;
        }
        co_return std::nullopt;
      }(self->state),
      [](std::optional<core::DazaDeError> e) -> Ref {
        if (e) throw dazade_error(*e);
        return none();
      });
}

PyObject* async_sdk_repr(PyObject* self) {
  return entry([&] {
    auto use = async_sdk_cls.borrow(self);
    auto permit = use->state->lock.try_acquire();
    // If the lock is taken, the core must not be read, so the repr does not wait and shows
    // active=true. It can thus say true for a moment while a shutdown task is emptying the state.
    const bool active = !permit || use->state->core != nullptr;
    return to_python("AsyncDazaDeDaemonSdk(active=" + active_text(active) + ")");
  });
}

const StaticMethodDecl kAsyncSdkFromSync{
    "AsyncDazaDeDaemonSdk", "from_sync",
    "from_sync(sdk)\n--\n\nTakes over a started DazaDeDaemonSdk; the synchronous SDK becomes already_shutdown "
    "afterwards.",
    async_sdk_from_sync};
const MethodDecl<AsyncSdkValue> kAsyncSdkRegister{
    &async_sdk_cls, "register_daemon",
    "register_daemon($self, daemon, identity)\n--\n\nA synchronous registration that returns an "
    "AsyncDazaDeDaemonHandle, so asynchronous callers need no conversion.",
    async_sdk_register};
const MethodDecl<AsyncSdkValue> kAsyncSdkDropped{
    &async_sdk_cls, "dropped_control_events",
    "dropped_control_events($self)\n--\n\nDiagnostic counter of dropped control events.", async_sdk_dropped};
const MethodDecl<AsyncSdkValue> kAsyncSdkShutdown{&async_sdk_cls, "shutdown",
                                                  "shutdown($self)\n--\n\nAwaitable runtime shutdown. Consumes the SDK.",
                                                  async_sdk_shutdown};
PyMethodDef async_sdk_methods[] = {static_method<kAsyncSdkFromSync>(), method<kAsyncSdkRegister>(),
                                   method<kAsyncSdkDropped>(), method<kAsyncSdkShutdown>(), kMethodEnd};
PyType_Slot async_sdk_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&async_sdk_repr)}, {0, nullptr}};
// There is no constructor slot; instances come from from_sync, which supplies the state that the
// methods rely on.
const Class<AsyncSdkValue> async_sdk_cls(
    {.name = "_orv.AsyncDazaDeDaemonSdk",
     .doc = "The asynchronous sibling of DazaDeDaemonSdk; it consumes the synchronous SDK's inner state through "
            "from_sync(sdk).",
     .methods = async_sdk_methods,
     .slots = async_sdk_slots});

// ---- AsyncDazaDeDaemonHandle

Ref async_handle_from_sync(Args& a) {
  auto sync = with_argument_note("handle", [&] { return handle_cls.borrow_mut(a.raw(0) ? a.raw(0) : Py_None); });
  // Takes the core as graceful_shutdown does, but without stopping the daemon: the registration
  // and its channel carry on under the new handle.
  auto h = take_core(sync->core);
  if (!h) throw already_shutdown(kAsyncHandleConsumed);
  auto state = std::make_shared<AsyncHandleState>();
  state->slot.emplace(std::move(*h));
  // Name and id are copied, not moved, so the old handle can still report them.
  return async_handle_cls.create(AsyncHandleValue{sync->name, sync->id, std::move(state)});
}

Ref async_handle_id(Shared<AsyncHandleValue>& self) { return to_python(self->id); }
Ref async_handle_name(Shared<AsyncHandleValue>& self) { return to_python(self->name); }

Ref async_try_next(Shared<AsyncHandleValue>& self, Args&) {
  // A pending next_control holds the permit for its entire wait, so this raises busy during that
  // time instead of returning None.
  auto permit = try_lock(self->state->lock, kHandleBusy);
  // A consumed handle reads as "no event" here, whereas the blocking handle raises
  // already_shutdown in the same case.
  if (!self->state->slot) return none();
  // Returned events are older than anything still in the channel, so taking them first keeps the
  // order of delivery.
  if (auto e = take_given_back(*self->state)) return event_or_none(e);
  return event_or_none(self->state->slot->try_next_control());
}

Ref async_next(Shared<AsyncHandleValue>& self, Args& a) {
  // Converted before the awaitable is made, so a bad timeout raises at the call and not at the
  // await.
  const auto timeout = a.get<std::optional<uint64_t>>(0);
  return spawn_awaitable(
      [](std::shared_ptr<AsyncHandleState> s, std::optional<uint64_t> t) -> asio::awaitable<ControlHandoff> {
        // Waits in line behind other users of the handle. The timeout is handed to the core after
        // this point, so time spent queuing does not count: with a timeout of 100 ms behind a 300
        // ms wait, None may arrive after about 400 ms.
        auto permit = co_await s->lock.acquire();
        // The slot is looked at after the wait, since a shutdown that was ahead in the queue may
        // have emptied it. An empty handoff becomes None.
        if (!permit || !s->slot) co_return ControlHandoff();
        std::optional<core::ControlEvent> e = take_given_back(*s);
        // The permit stays held during this wait. Immediate calls are refused as busy, and a
        // graceful_shutdown queues until an event, the timeout or the end of the channel lets go
        // of it.
        if (!e) e = co_await s->slot->next_control(t);
        if (!e) co_return ControlHandoff();
        // The permit moves into the handoff and is not freed when the coroutine ends, so the next
        // waiter cannot overtake an event that might still come back.
        co_return hand_over_control(s, std::move(*e), std::move(*permit));
      }(self->state, timeout),
      [](ControlHandoff handoff) {
        std::optional<core::ControlEvent> e;
        // Claiming marks the event as delivered. If this function does not run because the
        // awaitable was cancelled, the unclaimed handoff puts the event back.
        if (!handoff.empty()) e = handoff.claim();
        return event_or_none(e);
      });
}

Ref async_publish_log(Shared<AsyncHandleValue>& self, Args& a) {
  const std::string_view level_text = a.get<std::string_view>(0);
  const std::string_view message = a.get<std::string_view>(1);
  // As in the blocking version, the level is checked first, so a bad level is reported in
  // preference to busy or already_shutdown.
  const uint8_t level = parse_level(level_text);
  auto permit = try_lock(self->state->lock, kHandleBusy);
  if (!self->state->slot) throw already_shutdown(kAsyncHandleConsumed);
  publish(*self->state->slot, level, message);
  return none();
}

Ref async_publish_caps(Shared<AsyncHandleValue>& self, Args& a) {
  (void)a.get<std::optional<Dict>>(0);
  auto permit = try_lock(self->state->lock, kHandleBusy);
  // Comes before the dict is examined, so a malformed dict on a consumed handle reports
  // already_shutdown, not invalid_capabilities.
  if (!self->state->slot) throw already_shutdown(kAsyncHandleConsumed);
  validate_capabilities(a.raw(0));
  return none();
}

Ref async_graceful(Shared<AsyncHandleValue>& self, Args& a) {
  const auto grace = grace_of(a.get<std::optional<uint64_t>>(0));
  return spawn_awaitable(
      [](std::shared_ptr<AsyncHandleState> s, std::chrono::milliseconds g) -> asio::awaitable<bool> {
        std::optional<DazaDeDaemonHandleCore> h;
        {
          // Queues behind a running next_control. Once the permit arrives, the core is moved out
          // and the lock freed at the end of the block, before the grace period begins.
          auto permit = co_await s->lock.acquire();
          if (s->slot) {
            h.emplace(std::move(*s->slot));
            s->slot.reset();
            // Events handed back by cancelled waits are dropped with the handle; with the slot
            // empty, no later call would get as far as reading them.
            s->given_back.clear();
          }
        }
        if (!h) co_return false;
        // Runs without the lock, so during the grace period other calls see an empty slot at once:
        // next_control gives None and publish_log raises.
        co_await DazaDeDaemonHandleCore::graceful_shutdown(std::move(*h), g);
        co_return true;
      }(self->state, grace),
      [](bool done) -> Ref {
        // False means that the slot was empty when this task got the lock. Of two shutdowns
        // awaited together, the first does the work and the second raises this.
        if (!done) throw already_shutdown(kAsyncHandleConsumed);
        return none();
      });
}

PyObject* async_handle_repr(PyObject* self) {
  return entry([&] {
    auto use = async_handle_cls.borrow(self);
    auto permit = use->state->lock.try_acquire();
    // As for the SDK, a taken lock is shown as active without looking at the slot.
    const bool active = !permit || use->state->slot.has_value();
    return to_python("AsyncDazaDeDaemonHandle(daemon_id=" + hex_id(use->id) + ", name=" + repr_quoted(use->name) +
                     ", active=" + active_text(active) + ")");
  });
}

const StaticMethodDecl kAsyncHandleFromSync{
    "AsyncDazaDeDaemonHandle", "from_sync",
    "from_sync(handle)\n--\n\nTransfers the synchronous handle's underlying core handle into a new asynchronous "
    "handle; the synchronous one is consumed.",
    async_handle_from_sync};
const GetterDecl<AsyncHandleValue> kAsyncHandleId{&async_handle_cls, "daemon_id", nullptr, async_handle_id};
const GetterDecl<AsyncHandleValue> kAsyncHandleName{&async_handle_cls, "daemon_name", nullptr, async_handle_name};
const MethodDecl<AsyncHandleValue> kAsyncTryNext{
    &async_handle_cls, "try_next_control",
    "try_next_control($self)\n--\n\nThe next queued control event, or None when the channel is empty, closed, or "
    "the handle was already shut down.",
    async_try_next};
const MethodDecl<AsyncHandleValue> kAsyncNext{
    &async_handle_cls, "next_control",
    "next_control($self, timeout_ms=None)\n--\n\nAwaitable of the next control event, or None on timeout, a "
    "closed channel or a handle already shut down.",
    async_next};
const MethodDecl<AsyncHandleValue> kAsyncPublishLog{&async_handle_cls, "publish_log",
                                                    "publish_log($self, level, message)\n--\n\n"
    "Publishes one log line into DazaDE's log ring without waiting.", async_publish_log};
const MethodDecl<AsyncHandleValue> kAsyncPublishCaps{&async_handle_cls, "publish_capabilities",
                                                     "publish_capabilities($self, caps=None)\n--\n\n"
    "Validates a capability dict (hardware, software, models, tools, tags, limits) so that a malformed one fails at once; nothing is sent, stored or announced.",
                                                     async_publish_caps};
const MethodDecl<AsyncHandleValue> kAsyncGraceful{
    &async_handle_cls, "graceful_shutdown",
    "graceful_shutdown($self, grace_ms=None)\n--\n\nAwaitable graceful shutdown; consumes the handle.",
    async_graceful};
PyMethodDef async_handle_methods[] = {static_method<kAsyncHandleFromSync>(), method<kAsyncTryNext>(),
                                      method<kAsyncNext>(),        method<kAsyncPublishLog>(),
                                      method<kAsyncPublishCaps>(), method<kAsyncGraceful>(),
                                      kMethodEnd};
PyGetSetDef async_handle_getset[] = {getter<kAsyncHandleId>(), getter<kAsyncHandleName>(), kGetSetEnd};
PyType_Slot async_handle_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&async_handle_repr)}, {0, nullptr}};
// This class has no context-manager methods, so callers await graceful_shutdown themselves.
const Class<AsyncHandleValue> async_handle_cls({.name = "_orv.AsyncDazaDeDaemonHandle",
                                                .doc = "The asynchronous sibling of DazaDeDaemonHandle: one registered "
                                                       "daemon's control channel, log and capabilities, with "
                                                       "awaitable waits.",
                                                .methods = async_handle_methods,
                                                .getset = async_handle_getset,
                                                .slots = async_handle_slots});

}  // namespace

// Fixes the order in which errors appear for functions that take an SDK with further arguments:
// first a wrong sdk type, then whatever convert_rest raises, then a consumed SDK. The returned
// pointer is a share of its own, so the core object stays alive for the caller even if the SDK is
// shut down afterwards.
std::shared_ptr<core::DazaDeDaemonSdk> running_sdk(PyObject* sdk, const std::function<void()>& convert_rest) {
  auto use = with_argument_note("sdk", [&] { return sdk_cls.borrow(sdk ? sdk : Py_None); });
  convert_rest();
  if (!use->core) throw deck_sdk_error("already_shutdown", kSdkConsumed);
  return use->core;
}

// Adds both pairs of classes, since the asyncio ones are reached through from_sync on objects of
// the blocking ones.
void register_sdk_classes(ModuleBuilder& m) {
  m.add_class(sdk_cls);
  m.add_class(handle_cls);
  m.add_class(async_sdk_cls);
  m.add_class(async_handle_cls);
}

// Puts the rejected text last and in quotes: for loud the message ends in got "loud", and an empty
// text shows as a pair of quotes.
std::string log_level_refusal(std::string_view text) {
  return "log level must be one of trace|debug|info|warn|error; got " + repr_quoted(text);
}

}  // namespace orv::py::dazade
