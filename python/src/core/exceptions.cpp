/*
 * Creates the binding's Python exception classes on demand and hands out borrowed pointers to
 * them. A constant table holds each class's name, base and documentation, and an array of slots
 * holds the created class or null; both are indexed by the Exc value. exception_type reads the
 * slot without a mutex, then takes the slot's mutex, looks again, creates the base if needed and
 * publishes the result. The interpreter lock must be held on entry and is given up while waiting
 * for a mutex. The name lookups read just the table. internal_failure_type repeats the pattern
 * with a cache of its own.
 */
#include "core/exceptions.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/gil.h"

namespace orv::py {
namespace {

constexpr int kNoBase = -1;

// One row of the table below. The strings are literals, so the pointers stay valid for the life of
// the process and views into them may be handed out.
struct ExceptionDef {
  const char* qualified_name;
  int base;  // an Exc, or kNoBase for Exception
  const char* doc;
  ExceptionDef(const char* n, int b, const char* d) : qualified_name(n), base(b), doc(d) {}
  ExceptionDef(const char* n, Exc b, const char* d) : qualified_name(n), base(static_cast<int>(b)), doc(d) {}
};

// The row number is the Exc value: exception_type and exception_name index with the cast
// enumerator, so a row out of step with the enum gives a class the wrong name, base and text. A
// new exception needs its row at the same position as its enumerator. Each base named here is
// itself a row with kNoBase, so the hierarchy is at most two levels deep below Exception. Python
// programs see the names and documentation, and exception_by_name matches the part after "_orv.",
// so renaming a row also changes that lookup.
const ExceptionDef kDefs[] = {
    {"_orv.RpcError", kNoBase,
     "Base class for all OrvRPC failures. Catch with `except RpcError:` to handle any OrvRPC failure; drill down to the concrete subclass for specific handling."},
    {"_orv.RpcNoRouteError", Exc::RpcError,
     "Caller can't reach the target — either the target node id is unknown to the local mesh, the reply-channel registry is at its cap, or a dispatcher hash collision precluded a fresh registration. NOT retried by the default retry policy."},
    {"_orv.RpcTimeoutError", Exc::RpcError,
     "Caller's deadline elapsed before the server responded. The caller-side has already published a CANCEL to the server."},
    {"_orv.RpcServerError", Exc::RpcError,
     "Server returned a non-Ok status. `args` carries ONE formatted diagnostic string, `orvrpc:server_error: status=0x… message=…` — not a `(status, message)` pair. `orv.mesh_rpc` parses the code back out of that text; if you need it structurally, match on the prefix rather than indexing `args[1]`. (`RpcAppError` is the one that carries two values.)"},
    {"_orv.RpcTransportError", Exc::RpcError,
     "Underlying transport / publish failure (encryption, congestion, etc.). Distinct from RpcNoRouteError; the default retry policy retries Transport errors because they're typically transient."},
    {"_orv.RpcCodecError", Exc::RpcError,
     "Local serialization failure — the typed wrapper couldn't encode the request OR couldn't decode the response. Caller-fixable local bug; NOT retried by the default retry policy."},
    {"_orv.RpcAppError", Exc::RpcError,
     "Raised inside a serve handler to signal an application-defined status code (e.g. ORVRPC_TYPED_BAD_REQUEST = 0x8000). The serving side turns a raised ``RpcAppError(code, body)`` into a reply whose application status is ``code`` and whose response body is ``body``. Use this from typed wrappers to surface a typed bad-request without going through the generic Internal mapping."},
    {"_orv.RpcCancelledError", Exc::RpcError,
     "Raised when a unary call was cancelled mid-flight via ``Cancellable.cancel()``. CANCEL has been published to the server; the server-side handler observes its ``ctx.cancellation`` token. Caller-fixable / terminal — NOT retried by the default retry policy."},
    {"_orv.RpcCapabilityDeniedError", Exc::RpcError,
     "v0.4 capability-auth gate denied the call. The target's signed `CapabilityAnnouncement` either does not list the requested `orvrpc:<service>` tag, or it lists the tag with allow-lists the caller does not match. NOT retried by the default retry policy — only a fresh (more permissive) announcement from the target can change the verdict."},
    {"_orv.OrgError", kNoBase,
     "Base for organization capability errors. The `domain` attribute says WHERE the refusal happened; `is_local` is True iff nothing was sent. Subclasses: OrgCredentialsError, OrgDiscoveryError, OrgAdmissionDeniedError."},
    {"_orv.OrgCredentialsError", Exc::OrgError,
     "Local: the credential set could not authorize this call. Nothing was sent."},
    {"_orv.OrgDiscoveryError", Exc::OrgError,
     "Local: no provider this credential set may call was found. Nothing was sent."},
    {"_orv.OrgAdmissionDeniedError", Exc::OrgError,
     "Remote: the provider's admission engine refused the call. The reason is one of three coarse buckets by design — a precise remote reason would be a credential oracle."},
    {"_orv.OrgUnclassifiedError", Exc::OrgError,
     "The `org:` vocabulary could not be parsed — this build and the SDK disagree about the contract. An internal compatibility failure, NOT an admission result: it deliberately does not impersonate one of the four domains. A live in-version call never raises this; it is produced by `orv.org.classify_org_error(..)` when classifying a foreign or version-skewed `org:` string."},
    {"_orv.DaemonError", kNoBase,
     "Base class for compute-runtime errors. Message is prefixed with `daemon: `. Non-migration failures surface with a free-form detail (`daemon: <detail>`); migration failures use the `MigrationError` subclass with a `migration: <kind>` body — see `MigrationError` for the kind vocabulary."},
    {"_orv.MigrationError", Exc::DaemonError,
     "Migration-layer failure. Message has the form `daemon: migration: <kind>[: <detail>]`, where `<kind>` is one of `not-ready` | `factory-not-found` | `compute-not-supported` | `state-failed` | `already-migrating` | `identity-transport-failed` | `not-ready-timeout` | `daemon-not-found` | `target-unavailable` | `wrong-phase` | `snapshot-too-large`. Use the `orv.migration_error_kind` helper to extract the kind from a caught exception programmatically."},
    {"_orv.GroupError", Exc::DaemonError,
     "HA / scaling group failure. Message has the form `daemon: group: <kind>[: <detail>]`, where `<kind>` is one of `not-ready` | `factory-not-found` | `no-healthy-member` | `placement-failed` | `registry-failed` | `invalid-config` | `daemon`. Use the `orv.group_error_kind` helper to extract the kind programmatically."},
    {"_orv.ChannelError", kNoBase,
     "Raised when a channel operation fails for a reason other than auth: invalid name / visibility, unknown channel, rate limit, transport failure. Authorization-specific rejections raise the subclass `ChannelAuthError`."},
    {"_orv.ChannelAuthError", Exc::ChannelError,
     "Raised when a Subscribe / Unsubscribe is rejected because the publisher's ACL denied the subscriber. Subclass of `ChannelError`."},
    {"_orv.RegistryClientError", kNoBase,
     "Aggregator registry RPC failure. `.kind` is one of `transport` | `codec` | `unknown-template` | `duplicate-group-name` | `spawn-rejected` | `spawn-not-supported`. `.server_detail` carries the long-form text."},
    {"_orv.UnknownTemplate", Exc::RegistryClientError,
     "Daemon refused spawn — no template registered under the given name."},
    {"_orv.DuplicateGroupName", Exc::RegistryClientError,
     "Daemon refused spawn — a group with the requested name is already registered."},
    {"_orv.SpawnRejected", Exc::RegistryClientError,
     "Daemon's spawn callback rejected the request (placement / quota / policy)."},
    {"_orv.SpawnNotSupported", Exc::RegistryClientError,
     "Target daemon is read-only — it did not install a spawn callback."},
    {"_orv.FoldQueryClientError", kNoBase,
     "Fold-query RPC failure. `.kind` is one of `transport` | `codec` | `unknown-kind`. `.server_detail` carries the long-form text."},
    {"_orv.UnknownFoldKind", Exc::FoldQueryClientError,
     "Daemon does not register a summarizer for the requested fold kind."},
    {"_orv.BackpressureError", kNoBase,
     "Raised when a stream's per-stream in-flight window is full. The caller's events were NOT sent — decide whether to drop, retry, or buffer at the app layer. See send_with_retry / send_blocking for two built-in policies."},
    {"_orv.NotConnectedError", kNoBase,
     "Raised when a stream's peer session is gone (never connected, disconnected, or the stream was closed)."},
    {"_orv.SessionSupersededError", kNoBase,
     "Raised when the stream handle's session has been replaced by a successor incarnation of the same peer (S5-R12). The peer is connected and the stream id may even be open — on a different session, with its own credit, sequence space and reliability config. Never retryable with the same handle; re-open the stream against the current session."},
    {"_orv.PinsError", kNoBase,
     "Raised when the pin store fails: an I/O error reading/writing the store file, or a store file that exists but does not parse (corrupt stores error rather than silently dropping consent decisions)."},
    {"_orv.IdentityError", kNoBase,
     "Raised for malformed inputs at the identity layer (wrong seed length, invalid entity id, unknown scope, etc.). Token-validity failures raise `TokenError` instead."},
    {"_orv.TokenError", kNoBase,
     "Raised when a token fails validation. The message has the form `token: <kind>` where `<kind>` is one of `invalid_signature` | `not_yet_valid` | `expired` | `delegation_exhausted` | `delegation_not_allowed` | `not_authorized` | `invalid_format` | `read_only`."},
    {"_orv.SubnetProvisionError", kNoBase,
     "A subnet provisioning/configuration failure — the stable `subnet:<kind>` envelope (SUBNET_AUTH_SDK_PLAN.md R4). Always LOCAL and startup-shaped: configuration, decode, or install refused before (or without) any node-state mutation. Never a call-path domain — a remote exported-call refusal surfaces through the org taxonomy. The `kind` attribute is a core reason code or a local configuration kind."},
    {"_orv.PaymentRefused", kNoBase,
     "A paid A2A submission was refused on payment or admission grounds — the provider answered the `orv.payment` application error rather than an ack. `args` is `(message, schematic_json | None)`: the human refusal, and the machine-actionable `orv.payment.failure@1` document when the provider sent one (also on the `schematic` attribute). Distinct from a transport failure (`RuntimeError`) because the schematic says whether retrying, re-quoting, or neither is safe."},
    {"_orv.JournalOwnedElsewhere", kNoBase,
     "The A2A admission journal at this path is already owned by a live holder — another `PaymentProvider` in this process, or another process on this machine. Two writers over one set of admission records would each believe they may launch paid work, so opening fails closed instead. Ownership is held for the lifetime of the serve handle; stop the other provider (or serve a different path) rather than deleting the `.owner` sidecar."},
    {"_orv.DaduzoError", kNoBase,
     "Raised when a DaduZO adapter operation fails. Covers `adapter closed`, `fold stopped at seq N`, and underlying RedEX storage errors. Catch with `except DaduzoError:`."},
    {"_orv.OrvDbError", kNoBase,
     "Raised when a OrvDB operation fails. Covers snapshot encode / decode errors and missing-model accesses (tasks / memories not enabled on this handle). Per-adapter operations raise `DaduzoError`; this class is reserved for errors that span the OrvDB handle itself."},
    {"_orv.RedexError", kNoBase,
     "Raised when a raw RedEX file operation fails: append / tail / read / sync / close, invalid channel names, mutually-exclusive config options, or `persistent=True` without a `persistent_dir` on the owning `Redex`."},
    {"_orv.BlobError", kNoBase,
     "Raised on duzarirad blob operations: hash mismatch, missing content, unsupported URI scheme, adapter / network failures, and BlobRef decode errors. Catch with `except BlobError:`."},
    {"_orv.TransferError", kNoBase,
     "Raised on transfer operations: content not found, holder discovery failure, hash mismatch, engine-not-installed, manifest decode, unsafe path, or transport failures. Catch with `except TransferError:`."},
    {"_orv.ZazuVuError", kNoBase,
     "ZazuVU query failure — covers planner / executor / cache errors.\n\nThe exception's text is the core ZazuVU error's own text form, unchanged."},
    {"_orv.DazaDeSdkError", kNoBase,
     "DazaDE daemon-author SDK error. The message carries the substrate `<<dazade-sdk-kind:KIND>>MSG` envelope verbatim; programmatic callers should read the `.kind` attribute rather than parsing the message string."},
    {"_orv.DeckSdkError", kNoBase,
     "Deck SDK error. The message carries the substrate `<<deck-sdk-kind:KIND>>MSG` envelope verbatim; programmatic callers should read the `.kind` attribute rather than parsing the message string."},
};
// Catches a row added without its enumerator or the reverse, but only by count; two swapped rows
// still compile.
static_assert(std::size(kDefs) == kExceptionCount);

// Created classes, one strong reference each, never released. The mutex of
// a type is held by the one thread creating it; nobody waits on it while
// holding the interpreter lock.
struct Slot {
  std::atomic<PyObject*> type{nullptr};
  std::mutex creating;
};

// Made on first use, which C++ guards against concurrent callers. The array is allocated and not
// freed, so no destructor runs at process exit while another thread may still be using a slot or
// its mutex.
std::array<Slot, kExceptionCount>& slots() {
  static auto* s = new std::array<Slot, kExceptionCount>;
  return *s;
}

PyObject* create_type(const char* qualified_name, const char* doc, PyObject* base) {
  // Keeps the base alive for the duration of the call, which takes it as a borrowed argument; the
  // new class holds its own reference afterwards.
  Py_INCREF(base);
  PyObject* type = PyErr_NewExceptionWithDoc(qualified_name, doc, base, nullptr);
  Py_DECREF(base);
  if (type == nullptr) {
    // The Python exception is taken out of the interpreter and folded into the panic text, so none
    // stays set while the C++ exception unwinds. The default text stands when the API failed
    // without setting one.
    std::string cause = "no exception was set";
    if (PyErr_Occurred()) {
      Error e = Error::fetch();
      cause = error_text(e);
    }
    panic("Failed to initialize new exception type.: " + cause);
  }
  return type;
}

}  // namespace

// Returns a borrowed pointer: the slot keeps the one reference for good, so a caller that stores
// it somewhere must add its own. Either a usable class comes back or something is thrown; null is
// not returned.
PyObject* exception_type(Exc exc) {
  Slot& slot = slots()[static_cast<std::size_t>(exc)];
  // The usual path once the class exists. Acquire pairs with the release store below, so a thread
  // that sees the pointer also sees the finished class.
  if (PyObject* t = slot.type.load(std::memory_order_acquire)) return t;

  std::unique_lock<std::mutex> creating;
  {
    // The thread creating the class needs the interpreter lock to finish. Waiting for its mutex
    // with that lock held would leave each thread waiting for the other, so the lock is released
    // first and taken back when the block ends, with the mutex already held.
    AllowThreads released;
    creating = std::unique_lock<std::mutex>(slot.creating);
  }
  // Another thread may have created the class during the wait. Without this second look, two
  // classes of the same name could exist and an except clause holding one would miss the other.
  if (PyObject* t = slot.type.load(std::memory_order_acquire)) return t;

  const ExceptionDef& def = kDefs[static_cast<std::size_t>(exc)];
  // Recursion creates the base first. For MigrationError the base is DaemonError, whose own row
  // has kNoBase, so the inner call uses PyExc_Exception and stops there. The derived mutex is held
  // meanwhile; mutexes are taken from derived to base, so two threads cannot block each other in a
  // cycle.
  PyObject* base = def.base == kNoBase ? PyExc_Exception : exception_type(static_cast<Exc>(def.base));
  // If this throws, the mutex is released by its guard and the slot stays null, so a later call
  // tries again.
  PyObject* type = create_type(def.qualified_name, def.doc, base);
  slot.type.store(type, std::memory_order_release);
  return type;
}

std::string_view exception_name(Exc exc) noexcept {
  std::string_view q = kDefs[static_cast<std::size_t>(exc)].qualified_name;
  // For "_orv.RpcError" the dot is at 4, so the view starts at 5 and reads "RpcError". A name
  // without a dot would come back whole, since npos + 1 wraps to 0.
  return q.substr(q.find('.') + 1);
}

// A linear scan that compares the short name exactly, case included: "RpcError" is found,
// "_orv.RpcError" and "rpcerror" are not. It needs no interpreter lock, as no class is created.
std::optional<Exc> exception_by_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kExceptionCount; ++i) {
    if (exception_name(static_cast<Exc>(i)) == name) return static_cast<Exc>(i);
  }
  return std::nullopt;
}

// Kept apart from the table, whose rows can derive only from Exception or another row, while this
// class has BaseException as its base. Failure comes back as null with the Python exception left
// set rather than as a panic, and raise_internal_failure tests for it.
PyObject* internal_failure_type() {
  static std::atomic<PyObject*> cached{nullptr};
  static std::mutex creating;
  if (PyObject* t = cached.load(std::memory_order_acquire)) return t;
  std::unique_lock<std::mutex> lock;
  {
    AllowThreads released;
    // Same order as in exception_type: interpreter lock released, mutex taken, interpreter lock
    // taken back, then a second look at the cache.
    lock = std::unique_lock<std::mutex>(creating);
  }
  if (PyObject* t = cached.load(std::memory_order_acquire)) return t;
  PyObject* type = PyErr_NewExceptionWithDoc(
      "_orv.InternalFailure",
      "An internal invariant of the orv extension broke. This is a bug in orv, not an error of "
      "the calling program; it derives from BaseException so that handlers for Exception do not "
      "swallow it.",
      PyExc_BaseException, nullptr);
  // Only a success is cached, so a failed creation is tried again at the next call. The cache
  // keeps the reference from creation, and callers get a borrowed pointer.
  if (type != nullptr) cached.store(type, std::memory_order_release);
  return type;
}

}  // namespace orv::py
