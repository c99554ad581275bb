// PaymentProvider, the supply side of paid capabilities on an OrvMesh node,
// and the module function build_pricing_terms. The provider stands up one
// payment engine behind the quote and pay services; everything else it
// offers (pricing terms, the billing log, priced tools, paid A2A serving and
// its resolution) reuses that engine. Arguments are converted and checked
// here; the work is the provider core's.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "a2a/a2a_family.h"
#include "a2a/journal/journal_backend.h"
#include "common/async.h"
#include "common/async_oneshot.h"
#include "common/hex.h"
#include "common/json_record.h"
#include "core/convert.h"
#include "core/entry.h"
#include "core/error.h"
#include "core/exceptions.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/handler_loop.h"
#include "core/runtime_guard.h"
#include "mcp/publish.h"
#include "mesh/mesh_family.h"
#include "payments/flow/payment_provider.h"
#include "payments/payments_family.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace orv::py::payments {
namespace {

namespace flow = orv::payments::flow;
namespace core_a2a = orv::a2a;
namespace j = orv::a2a::journal;

using mesh::kNodeShutDown;
// Shared by a2a_unresolved and a2a_resolve through open_journal, which raises it as a ValueError
// when the core holds no journal.
constexpr const char* kNoJournal =
    "no A2A admission journal is open — call serve_a2a_configured(...) first and keep the handle it returns alive; it "
    "opens the journal and takes exclusive ownership of it for as long as that handle serves";

// What a PaymentProvider object owns. Members are destroyed in reverse order, so the reference to
// core, which was created with a pointer to the guard's runtime, is dropped before the reference
// to that guard. Keep core declared last.
struct ProviderValue {
  std::shared_ptr<orv::mesh::MeshNode> node;
  std::shared_ptr<RuntimeGuard> guard;
  std::shared_ptr<flow::PaymentProviderCore> core;
};

// Declared ahead of its definition because the two refer to each other: the declarations below
// take this address, while the definition reads kNew and the tables built from those declarations.
extern const Class<ProviderValue> provider_class;

// Turns a core failure into a Python exception. The core decides the type through its value_error
// flag: ValueError when it is set, RuntimeError otherwise. The text is passed on unchanged.
[[noreturn]] void raise(const flow::ProviderError& e) {
  if (e.value_error) throw value_error(e.text);
  throw runtime_error(e.text);
}

// Gives a journal held by another owner its own exception type, so that Python code can tell that
// case from the rest without reading the message. Any other journal failure becomes a
// RuntimeError.
[[noreturn]] void raise_journal(const j::JournalError& e) {
  if (e.kind == j::JournalError::Kind::OwnedElsewhere) throw error(Exc::JournalOwnedElsewhere, e.to_string());
  throw runtime_error(flow::journal_error_text(e));
}

// ---- construction and getters ----

Ref provider_new(PyTypeObject* subtype, Args& a) {
  Shared<mesh::OrvMeshValue> mesh = a.borrow(0, mesh::orv_mesh());
  flow::ProviderSettings s;
  s.state_path = a.get<PathText>(1).text;
  if (auto p = a.get<std::optional<PathText>>(2)) s.billing_log_path = p->text;
  s.facilitator_url = a.get<std::optional<std::string>>(3);
  s.facilitator_auth_token = a.get<std::optional<std::string>>(4);
  // Optional flags are tested with present() before they are read, so an omitted argument takes
  // the default written here. The mock facilitator is off and, on the next line, invocation
  // binding is on unless the caller says otherwise.
  s.unsafe_dev_mock_facilitator = a.present(5) ? a.get<bool>(5) : false;
  s.require_invocation_binding = a.present(6) ? a.get<bool>(6) : true;
  // The node is tested after the arguments are converted, so a bad argument is reported first even
  // on a mesh that has been shut down.
  if (!mesh->node) throw runtime_error(kNodeShutDown);
  auto node = mesh::node_keeping_runtime(*mesh);
  // The guard is the mesh's own, not a new one, so the provider's blocking calls and its core run
  // on the same runtime as the mesh.
  auto guard = mesh->guard;
  auto core = flow::PaymentProviderCore::create(node, std::move(s), &guard->runtime());
  if (!core) raise(core.error());
  return provider_class.create(subtype, ProviderValue{std::move(node), std::move(guard), std::move(*core)});
}

// Returns the raw bytes of the id, not hex text; build_pricing_terms takes its first argument in
// the same form.
Ref provider_entity_id(Shared<ProviderValue>& self) { return bytes(self->core->provider_entity_id().bytes); }
Ref registry_version(Shared<ProviderValue>& self) { return to_python(self->core->registry_version()); }

// ---- pricing terms ----

Ref provider_pricing_terms(Shared<ProviderValue>& self, Args& a) {
  std::string capability = a.get<std::string>(0);
  std::string requirements = a.get<std::string>(1);
  // The local shared_ptr holds the core for the whole of the blocking call below.
  auto core = self->core;
  // The backend check may ask the facilitator: the lock is released for it.
  auto terms = self->guard->block_on(core->pricing_terms(std::move(capability), std::move(requirements)));
  if (!terms) throw value_error(terms.error());
  return to_python(*terms);
}

// Needs no provider, so the caller supplies the two facts a provider would know: the entity id and
// the registry flag. Nothing here blocks on a runtime, unlike provider_pricing_terms, which waits
// on a coroutine of the core.
Ref build_pricing_terms(PyObject*, Args& a) {
  std::vector<uint8_t> id = a.get<std::vector<uint8_t>>(0);
  std::string capability = a.get<std::string>(1);
  std::string requirements = a.get<std::string>(2);
  const bool production = a.present(3) ? a.get<bool>(3) : false;
  // Must come before the copy, which writes as many bytes as it is given into the id's fixed
  // storage. With 33 bytes it would run past the end, and with 31 the last byte would silently
  // stay zero.
  if (id.size() != 32) throw value_error("provider_entity_id must be 32 bytes (got " + std::to_string(id.size()) + ")");
  orv::payments::EntityId provider{};
  std::copy(id.begin(), id.end(), provider.bytes.begin());
  auto terms = flow::PaymentProviderCore::author_pricing_terms(provider, capability, requirements, production);
  if (!terms) throw value_error(terms.error());
  return to_python(*terms);
}

// ---- the billing log ----

Ref provider_read_billing(Shared<ProviderValue>& self, Args&) {
  // Tested first so that a provider built without a log raises ValueError, a matter of
  // configuration, while a log that cannot be read raises RuntimeError below.
  if (!self->core->has_billing_log()) {
    throw value_error("no billing log configured — construct PaymentProvider with billing_log_path");
  }
  auto core = self->core;
  auto events = self->guard->block_on(core->read_billing());
  if (!events) throw runtime_error("read billing log: " + events.error());
  return to_python(*events);
}

// ---- priced tools ----

std::map<std::string, std::string> pricing_argument(Args& a, std::size_t i) {
  Dict d = a.get<Dict>(i);
  std::map<std::string, std::string> out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  try {
    // PyDict_Next hands out borrowed references, which are good only while the dict keeps its
    // entries. Key and value are therefore converted to owned strings at once, and no Python
    // reference leaves the loop.
    while (PyDict_Next(d.obj, &pos, &key, &value)) {
      out[from_python<std::string>(key)] = from_python<std::string>(value);
    }
  } catch (Error& e) {
    // A key or value that is not a string is reported against argument i, as though the whole
    // argument had failed to convert.
    a.fail(i, std::move(e));
  }
  return out;
}

// Checks everything that can be checked, then sets the prices, then publishes. The order matters:
// only the last step can fail once prices have changed, and it is the one step covered by the
// rollback.
Ref provider_publish_paid_tools(Shared<ProviderValue>& self, Args& a) {
  mcp::LocalTools t;
  t.tools = extract_tools_argument(a.raw(0));
  // Takes a reference of its own, since the callback has to outlive this call's arguments.
  t.callback = Ref::borrow(a.get<Object>(1).obj);
  std::map<std::string, std::string> pricing = pricing_argument(a, 2);
  t.version = a.present(3) ? a.get<std::string>(3) : std::string();
  t.owner_origin = a.get<std::optional<uint64_t>>(4);
  t.allow_any_caller = a.present(5) ? a.get<bool>(5) : false;
  // The names are collected now because t is moved into the publication below.
  std::vector<std::string> names;
  names.reserve(t.tools.size());
  for (const auto& tool : t.tools) names.push_back(tool.name);
  // Compares the tool names with the price map without touching the provider's prices, so a
  // refusal here has nothing to undo.
  if (auto priced = flow::PaymentProviderCore::check_paid_publication(names, pricing); !priced) {
    throw value_error(priced.error());
  }
  // Priced before the tools are announced, so that a payer who sees them
  // can be quoted at once; a publication that fails puts the old prices back.
  auto previous = self->core->quoted().price(pricing);
  try {
    // The map can be moved away here because price() has already been given it. The gate comes
    // from the same core whose prices were just set, so quotes and redemption meet in one engine.
    return mcp::publish_local_tools(self->node, self->guard, std::move(t), std::move(pricing),
                                    self->core->tool_gate());
  } catch (...) {
    // Catches every exception type, since a failure may come from Python as well as from the core.
    // The bare rethrow keeps the original exception and its type.
    self->core->quoted().restore(std::move(previous));
    throw;
  }
}

// ---- paid A2A serving ----

// The preflight: an async Python callable asked at prepare and at submit.
using Verdict = Result<std::optional<std::string>, std::string>;
using VerdictDone = OneShot<Verdict>;
// Heap home for the completion, owned by a Python capsule so that the future's callback can reach
// it. It is freed by free_verdict once the capsule exists.
struct VerdictCell {
  VerdictDone done;
};
// Used both to make the capsule and to open it; PyCapsule_GetPointer returns null when the names
// differ. The capsule stores only the pointer, so the string must outlive every capsule, as this
// literal does.
const char* const kVerdictCapsule = "orv.payments.preflight.done";
constexpr const char* kRefused = "preflight refused: ";

// Runs when the last reference to the capsule goes, whether or not on_verdict was called. Closing
// the completion wakes a check() that is still waiting, which then refuses; without it, a future
// dropped before it finished would leave the admission hanging.
void free_verdict(PyObject* capsule) {
  auto* cell = static_cast<VerdictCell*>(PyCapsule_GetPointer(capsule, kVerdictCapsule));
  cell->done.close();
  delete cell;
}

// Done callback of the preflight's future. Its first parameter is the capsule, because
// PyCFunction_New was given the capsule as the function's self object. It turns the finished
// future into one Verdict and hands that to the waiting check().
PyObject* on_verdict(PyObject* capsule, PyObject* future) {
  return entry([&] {
    auto* cell = static_cast<VerdictCell*>(PyCapsule_GetPointer(capsule, kVerdictCapsule));
    if (cell == nullptr) throw_current();
    Verdict out = fail(std::string());
    try {
      // Cancellation has to be asked about first: on a cancelled future, exception() and result()
      // raise CancelledError instead of returning. Likewise exception() is asked before result(),
      // which would raise the stored exception again.
      Ref cancelled = take(PyObject_CallMethod(future, "cancelled", nullptr));
      if (cancelled.get() == Py_True) {
        out = fail(std::string(kRefused) + "the preflight raised: RuntimeError: async handler coroutine was cancelled");
      } else if (Ref exc = take(PyObject_CallMethod(future, "exception", nullptr)); exc.get() != Py_None) {
        out = fail(std::string(kRefused) + "the preflight raised: " + exception_text(exc.get()));
      } else {
        Ref value = take(PyObject_CallMethod(future, "result", nullptr));
        if (value.get() == Py_None) {
          // A successful Verdict holding no string is the only outcome that admits. A returned str
          // is passed on as the reason, without the prefix that marks the failures.
          out = std::optional<std::string>();
        } else if (PyUnicode_Check(value.get())) {
          out = std::optional<std::string>(from_python<std::string>(value.get()));
        } else {
          out = fail(std::string(kRefused) + "the preflight must return None (admit) or a str reason (refuse)");
        }
      }
    } catch (Error& e) {
      // Errors while questioning the future or converting its result end up here and become a
      // refusal, so the completion below is still set and the waiter is answered.
      out = fail(std::string(kRefused) + "the preflight raised: " + error_text(e));
    }
    cell->done.set(std::move(out));
    return none();
  });
}

// Function objects keep a pointer to their PyMethodDef, so this has to have static storage. METH_O
// means the callback takes exactly one argument, the finished future.
PyMethodDef verdict_def = {"_orv_preflight_done", on_verdict, METH_O, nullptr};

// Writes the owner in the form the preflight receives. A local owner gives {"kind":"local"}; an
// entity owner gives its id as hex under "entity", followed by "kind". The keys are written in
// alphabetical order by hand.
std::string owner_json(const j::AdmissionOwner& owner) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  switch (owner.kind) {
    case j::AdmissionOwner::Kind::Local: w.key("kind").value("local"); break;
    case j::AdmissionOwner::Kind::Peer: w.key("kind").value("peer").key("node").value(owner.node); break;
    case j::AdmissionOwner::Kind::Entity:
      w.key("entity").value(hex::encode(owner.entity)).key("kind").value("entity");
      break;
  }
  w.end_object();
  return out;
}

// Adapts a Python async callable to the interface the A2A core asks before admitting a task. One
// instance may serve many checks: it holds only the callable, and each check has its own
// completion and loop call.
class PythonPreflight final : public core_a2a::TaskPreflight {
 public:
  explicit PythonPreflight(std::shared_ptr<const Ref> check) : check_(std::move(check)) {}

  // Returns no value to admit and a reason to refuse. The Python coroutine is started on a
  // blocking thread, runs on the handler loop, and reports back through on_verdict; this coroutine
  // only waits.
  asio::awaitable<std::optional<std::string>> check(core_a2a::AdmissionOwner owner, core_a2a::A2aOffer offer,
                                                    core_a2a::TaskBrief brief) override {
    Runtime* rt = Runtime::current();
    VerdictDone done;
    auto loop_call = std::make_shared<LoopCall>();
    // The three JSON texts are built here, before any Python is involved. The closure owns
    // everything it needs, because it runs on another thread; loop_call is shared with the guard,
    // which may have to cancel the call.
    auto start = [check = check_, texts = std::array<std::string, 3>{owner_json(owner), core_a2a::to_json(offer),
                                                                       core_a2a::to_json(brief)},
                  done, loop_call]() -> std::optional<std::string> {
      return begin_check(*check, texts, done, *loop_call);
    };
    // A check abandoned before its coroutine ended cancels the coroutine.
    LoopCallGuard guard(rt, loop_call);
    // Starting the check takes the GIL, which may be held elsewhere for a long time, so it is done
    // away from the runtime's own threads.
    std::optional<std::string> early = co_await spawn_blocking(std::move(start));
    // A value at this point means the check could not be started, so no callback will deliver a
    // verdict. Waiting on done would be pointless, and the reason is returned directly.
    if (early) {
      guard.disarm();
      co_return std::move(*early);
    }
    auto got = co_await done.wait();
    // The wait is over, so there is nothing left to cancel when the guard goes out of scope.
    guard.disarm();
    // Every failure is a refusal: an admission never passes on an error.
    if (!got) {
      co_return std::string(kRefused) +
                "the preflight raised: RuntimeError: async handler dispatcher channel closed before result";
    }
    // There are two layers to unwrap. The outer result says whether a verdict arrived at all; the
    // inner one is either a failure text or the preflight's own answer. A failure text becomes an
    // ordinary refusal reason.
    if (!*got) co_return std::move(got->error());
    co_return std::move(**got);
  }

 private:
  // Calls the Python function and schedules its coroutine, returning no value when the verdict
  // will come later through done. Any text returned is a refusal to be used at once.
  static std::optional<std::string> begin_check(const Ref& check, const std::array<std::string, 3>& texts, VerdictDone done,
                                          LoopCall& call) {
    // Asked before the GIL is taken, since a thread that tries to take it while the interpreter is
    // finalizing may never return.
    if (!interpreter_usable()) return std::string(kRefused) + "calling the preflight failed: the interpreter is finalizing";
    Gil gil;
    try {
      Ref a0 = to_python(texts[0]), a1 = to_python(texts[1]), a2 = to_python(texts[2]);
      Ref coro = take(PyObject_CallFunctionObjArgs(check.get(), a0.get(), a1.get(), a2.get(), nullptr));
      Ref fut = submit_to_handler_loop(coro.get(), call);
      // The unique_ptr owns the cell until the capsule exists, so a failing PyCapsule_New does not
      // leak it. After release() the capsule's destructor is the sole owner; releasing earlier
      // would leak, and not releasing would free the cell twice.
      auto held = std::make_unique<VerdictCell>(VerdictCell{std::move(done)});
      Ref capsule = take(PyCapsule_New(held.get(), kVerdictCapsule, free_verdict));
      held.release();
      // The function object holds a reference to the capsule, and the future holds the function.
      // The cell therefore lives as long as the future can still call back, with no reference kept
      // here.
      Ref callback = take(PyCFunction_New(&verdict_def, capsule.get()));
      take(PyObject_CallMethod(fut.get(), "add_done_callback", "O", callback.get()));
      keep_on_handler_loop(call, std::move(fut));
      return std::nullopt;
    } catch (Error& e) {
      return std::string(kRefused) + "calling the preflight failed: " + error_text(e);
    }
  }

  std::shared_ptr<const Ref> check_;
};

std::string debug_quoted(std::string_view s) {
  std::string out;
  json::append_debug_quoted(out, s);
  return out;
}

// One entry of `services` as an offer; the first fault raises.
core_a2a::A2aOffer offer_of(const std::string& id, PyObject* value) {
  // The service id quoted and escaped once, for use in all the messages below. Id chat gives
  // messages that start with services["chat"].
  const std::string sid = debug_quoted(id);
  // Required before the lookups, because PyDict_GetItemWithError fails with an internal error on
  // anything but a dict.
  if (!PyDict_Check(value)) {
    throw value_error("services[" + sid +
                      "] must be a dict of {revision, pricing_terms, bounds, reservation_ttl_secs, "
                      "reservation_retention_secs, retention_secs, description}");
  }
  // Treats None like an absent key, so a required key set to None is reported as missing. The
  // result is borrowed from the dict and must not be released.
  auto lookup = [](PyObject* dict, const char* key) -> PyObject* {
    PyObject* v = PyDict_GetItemWithError(dict, Ref::steal(PyUnicode_FromString(key)).get());
    // A null result means either no such key or a failed lookup, for instance when hashing or
    // comparing a key raises. Only the pending exception tells them apart.
    if (v == nullptr && PyErr_Occurred()) throw_current();
    return v == Py_None ? nullptr : v;
  };
  auto missing = [&](const char* key) {
    return value_error("services[" + sid + "] is missing required key " + debug_quoted(key));
  };
  // With optional set, an absent key gives no value; otherwise it raises. A value of the wrong
  // type raises in both cases, so a mistyped optional field is never taken as left out.
  auto text = [&](PyObject* dict, const char* key, bool optional) -> std::optional<std::string> {
    PyObject* v = lookup(dict, key);
    if (v == nullptr) {
      if (optional) return std::nullopt;
      throw missing(key);
    }
    try {
      return from_python<std::string>(v);
    } catch (Error& e) {
      throw value_error("services[" + sid + "][" + debug_quoted(key) + "] must be a str" + (optional ? " or None" : "") +
                        ": " + error_text(e));
    }
  };
  auto number = [&](PyObject* dict, const char* key) -> uint64_t {
    PyObject* v = lookup(dict, key);
    if (v == nullptr) throw missing(key);
    try {
      return from_python<uint64_t>(v);
    } catch (Error& e) {
      throw value_error("services[" + sid + "][" + debug_quoted(key) + "] must be a non-negative int: " + error_text(e));
    }
  };
  core_a2a::A2aOffer o;
  o.service_id = id;
  // The dereference relies on text() throwing for an absent required key, so a return always
  // carries a value.
  o.revision = *text(value, "revision", false);
  o.description = text(value, "description", true);
  // Leaving this out is what makes a service unpriced: the caller sets the catalog entry's priced
  // flag from whether these terms are present.
  o.pricing_terms = text(value, "pricing_terms", true);
  PyObject* bounds = lookup(value, "bounds");
  if (bounds == nullptr) throw value_error("services[" + sid + "] is missing required key \"bounds\"");
  if (!PyDict_Check(bounds)) {
    throw value_error("services[" + sid +
                      "][\"bounds\"] must be a dict of {max_prompt_bytes, max_context_refs, max_tags, max_tag_bytes, "
                      "max_in_flight}");
  }
  o.bounds.max_prompt_bytes = number(bounds, "max_prompt_bytes");
  o.bounds.max_context_refs = number(bounds, "max_context_refs");
  o.bounds.max_tags = number(bounds, "max_tags");
  o.bounds.max_tag_bytes = number(bounds, "max_tag_bytes");
  o.bounds.max_in_flight = number(bounds, "max_in_flight");
  // Back in the outer dict: the three durations sit beside bounds, not inside it.
  o.reservation_ttl_secs = number(value, "reservation_ttl_secs");
  o.reservation_retention_secs = number(value, "reservation_retention_secs");
  o.retention_secs = number(value, "retention_secs");
  return o;
}

// Checks the arguments and builds the whole catalog before it opens the journal, so a bad service
// or principal is reported without taking ownership of the file. The opened journal is then moved
// into the core together with the executor and the optional preflight.
Ref provider_serve_a2a_configured(Shared<ProviderValue>& self, Args& a) {
  Object callback = a.get<Object>(0);
  Dict services = a.get<Dict>(1);
  const std::string journal_path = a.get<PathText>(2).text;
  const std::string principal_text = a.present(3) ? a.get<std::string>(3) : std::string("session_peer");
  std::optional<Object> preflight;
  // Passing None and leaving the argument out mean the same: no preflight, and the core gets a
  // null check.
  if (a.present(4) && a.raw(4) != Py_None) preflight = a.get<Object>(4);

  if (PyDict_Size(services.obj) == 0) {
    throw value_error("serve_a2a_configured needs at least one service — an empty catalog refuses every brief");
  }
  core_a2a::A2aCatalog catalog;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(services.obj, &pos, &key, &value)) {
    std::string id;
    try {
      id = from_python<std::string>(key);
    } catch (Error& e) {
      throw value_error("services keys must be service-id strings: " + error_text(e));
    }
    core_a2a::A2aOffer offer = offer_of(id, value);
    // Read before the offer is moved into the catalog entry.
    const bool priced = offer.pricing_terms.has_value();
    catalog.insert_or_assign(id, core_a2a::CatalogEntry{priced, std::move(offer)});
  }
  core_a2a::A2aPrincipal principal = core_a2a::A2aPrincipal::SessionPeer;
  if (principal_text == "same_org") {
    principal = core_a2a::A2aPrincipal::SameOrg;
  } else if (principal_text == "granted") {
    // Each accepted name has its own enum value, and session_peer keeps the initial one. An
    // unknown name raises instead of falling back to that default.
    principal = core_a2a::A2aPrincipal::Granted;
  } else if (principal_text != "session_peer") {
    throw value_error("principal " + debug_quoted(principal_text) +
                      " is not one of \"session_peer\" (the AEAD-authenticated session peer; direct sessions only), "
                      "\"same_org\" or \"granted\" (the entity an organization admission proof names, which "
                      "additionally enforces payer == caller)");
  }
  // The path is a by-value parameter, so it lives in the coroutine's frame while the journal
  // opens. The lambda captures nothing, which leaves no reference that could dangle.
  auto opened = self->guard->block_on(
      [](std::filesystem::path p) -> asio::awaitable<j::JournalResult<std::shared_ptr<j::FileJournalBackend>>> {
        co_return co_await j::AdmissionJournal::open(std::move(p));
      }(journal_path));
  if (!opened) raise_journal(opened.error());
  std::shared_ptr<core_a2a::TaskPreflight> check;
  // Created as a HeldRef but stored through a pointer to const Ref. The shared_ptr remembers the
  // type it was made with, so HeldRef's destructor is the one that runs at the end.
  if (preflight) check = std::make_shared<PythonPreflight>(std::make_shared<const HeldRef>(Ref::borrow(preflight->obj)));
  auto executor = a2a::python_task_executor(callback, true);
  auto served = self->core->serve_a2a_configured(std::move(catalog), principal, std::move(*opened), std::move(executor),
                                                 std::move(check), &self->guard->runtime());
  if (!served) raise(served.error());
  return a2a::a2a_serve_handle(self->node, std::move(*served));
}

// ---- the operator's queue of unresolved admissions ----

std::shared_ptr<j::JournalBackend> open_journal(const ProviderValue& v) {
  // The returned shared_ptr keeps the journal object alive through the caller's blocking calls,
  // even if the core lets go of it meanwhile.
  auto journal = v.core->journal();
  if (!journal) throw value_error(kNoJournal);
  return journal;
}

Ref provider_a2a_unresolved(Shared<ProviderValue>& self, Args&) {
  auto journal = open_journal(*self);
  auto rows = self->guard->block_on(journal->unresolved());
  if (!rows) raise_journal(rows.error());
  return to_python(flow::unresolved_rows_json(*rows));
}

// Without a generation, the row is named by owner and task id alone. With one, the queue is read
// first and the exact row is picked from it, so that an earlier or later admission of the same
// task is not closed by mistake.
Ref provider_a2a_resolve(Shared<ProviderValue>& self, Args& a) {
  const std::string owner_text = a.get<std::string>(0);
  std::string task_id = a.get<std::string>(1);
  const std::string state_text = a.get<std::string>(2);
  const std::optional<uint64_t> generation = a.get<std::optional<uint64_t>>(3);
  // Comes before the JSON is parsed, so a provider with no open journal says so even when the
  // owner or state text is malformed.
  auto journal = open_journal(*self);
  auto owner = flow::parse_owner_json(owner_text);
  if (!owner) throw value_error(owner.error());
  auto state = flow::parse_resolution_state_json(state_text);
  if (!state) throw value_error(state.error());
  const uint64_t now = core_a2a::unix_seconds_now();
  if (!generation) {
    auto r = self->guard->block_on(journal->resolve(*owner, std::move(task_id), std::move(*state), now));
    if (!r) raise_journal(r.error());
    return none();
  }
  auto rows = self->guard->block_on(journal->unresolved());
  if (!rows) raise_journal(rows.error());
  // Points into rows, which must stay alive and unchanged until the ticket has been made from it.
  const j::AdmissionRecord* chosen = nullptr;
  for (const auto& r : *rows) {
    // All three must match. If task t1 has unresolved rows of generations 1 and 2, asking for 2
    // skips the first row; asking for 3 matches neither and raises.
    if (r.owner == *owner && r.task_id == task_id && r.generation == *generation) {
      chosen = &r;
      break;
    }
  }
  if (chosen == nullptr) {
    throw value_error("no unresolved admission of task " + debug_quoted(task_id) + " has generation " +
                      std::to_string(*generation) + "; read the `generation` field off the row you mean in "
                      "a2a_unresolved()");
  }
  // The ticket is built from the chosen row, so the write is aimed at that admission and not at
  // whatever the task id currently names. The time is read anew, after the queue read.
  auto r = self->guard->block_on(
      journal->resolve_incarnation(j::AdmissionTicket::of(*chosen), std::move(*state), core_a2a::unix_seconds_now()));
  if (!r) raise_journal(r.error());
  return none();
}

// ---- declarations ----

const ConstructorDecl<ProviderValue> kNew{
    &provider_class,
    "PaymentProvider(mesh, state_path, billing_log_path=None, facilitator_url=None, facilitator_auth_token=None, "
    "unsafe_dev_mock_facilitator=False, require_invocation_binding=True)\n--\n\n"
    "A paid-capability provider over an embedded `OrvMesh` node — the supply\nside. Construction stands up one "
    "`PaymentEngine` behind the quote/pay\nwire; :meth:`publish_paid_tools` publishes priced tools gated by that\n"
    "same engine, so a quote paid over the wire is the quote the gate\nredeems. Hold the provider to keep the wire "
    "served.",
    provider_new};
const GetterDecl<ProviderValue> kEntityId{
    &provider_class, "provider_entity_id",
    "The node's 32-byte mesh entity id — the provider identity these tools\nprice + quote under.",
    provider_entity_id};
const GetterDecl<ProviderValue> kRegistryVersion{
    &provider_class, "registry_version",
    "The asset registry revision this provider issues quotes under — \"orv-production-1\" behind a real "
    "facilitator, \"orv-default-1\" behind the mock (which additionally carries the valueless mock asset).\n\n"
    "Call `build_pricing_terms` with `production_registry=True` exactly when this reads \"orv-production-1\". The "
    "getter makes the settlement backend observable: a provider configured with a facilitator URL can be shown "
    "never to have fallen back to the mock.",
    registry_version};
const MethodDecl<ProviderValue> kPricingTerms{
    &provider_class, "pricing_terms",
    "pricing_terms($self, capability, requirements_json)\n--\n\n"
    "The canonical, byte-preserved `orv.pricing.terms@1` text for `capability`: the same authoring as\n"
    "`build_pricing_terms` minus the two ways to get it wrong (a provider id or a registry flag that\ndisagrees "
    "with the provider that will quote). Every entry is checked against the registry and\nagainst the settlement "
    "backend's GET /supported (behind the mock only the registry check\napplies). It reaches the facilitator over "
    "the network, so call it when\npublishing, not per request.",
    provider_pricing_terms};
const MethodDecl<ProviderValue> kReadBilling{
    &provider_class, "read_billing",
    "read_billing($self)\n--\n\nThe immutable billing events this provider recorded, oldest first —\neach a "
    "``orv.billing.event@1`` JSON string. Read-only (billing is\nemitted by the engine; this only reads). "
    "Requires a\n``billing_log_path`` at construction, else raises ``ValueError``.\nReleases the GIL while reading.",
    provider_read_billing};
const MethodDecl<ProviderValue> kPublishPaid{
    &provider_class, "publish_paid_tools",
    "publish_paid_tools($self, tools, callback, pricing, version=..., owner_origin=None, allow_any_caller=False)\n"
    "--\n\nPublish priced tools, gated by this provider's payment engine. As `OrvMesh.publish_tools`, but `pricing` "
    "maps every tool name to its orv.pricing.terms@1 JSON, and every call must present a paid quote, redeemed once; "
    "a tool without a price is never published free. Returns a LocalPublicationHandle.",
    provider_publish_paid_tools};
const MethodDecl<ProviderValue> kServeA2a{
    &provider_class, "serve_a2a_configured",
    "serve_a2a_configured($self, callback, services, journal_path, *, principal=\"session_peer\", preflight=None)\n"
    "--\n\nServe the catalog `services` (service id -> its offer) as an A2A task provider: priced services are "
    "admitted only for a quote paid to this provider's engine, and every admission is recorded in the journal at "
    "`journal_path`, owned exclusively while the returned A2aServeHandle serves. `callback(task_id, prompt, "
    "context_refs, tags, *, service, revision)` is an async function returning the result reference; "
    "`preflight(owner_json, offer_json, brief_json)`, when given, an async check returning None to admit or a "
    "reason to refuse.",
    provider_serve_a2a_configured};
const MethodDecl<ProviderValue> kUnresolved{
    &provider_class, "a2a_unresolved",
    "a2a_unresolved($self)\n--\n\nThe admissions of the open journal where money may have moved but the work's "
    "outcome is not recorded, as a JSON array of rows: the operator's queue.",
    provider_a2a_unresolved};
const MethodDecl<ProviderValue> kProviderResolve{
    &provider_class, "a2a_resolve",
    "a2a_resolve($self, owner_json, task_id, state_json, *, generation=None)\n--\n\nClose one row of "
    "a2a_unresolved() with how the task ended (completed, failed, cancelled or interrupted), as established out of "
    "band. It only records: nothing is launched again.",
    provider_a2a_resolve};

PyMethodDef provider_methods[] = {method<kPricingTerms>(),
                                  method<kReadBilling>(),
                                  method<kPublishPaid>(),
                                  method<kServeA2a>(),
                                  method<kUnresolved>(),
                                  method<kProviderResolve>(),
                                  kMethodEnd};
PyGetSetDef provider_getset[] = {getter<kEntityId>(), getter<kRegistryVersion>(), kGetSetEnd};
PyType_Slot provider_slots[] = {constructor<kNew>(), {0, nullptr}};
// Must stay below kNew and the tables: objects in one source file are initialised in the order
// they are defined, and this one reads kNew.doc and takes the arrays.
const Class<ProviderValue> provider_class({.name = "orv._orv.PaymentProvider", .doc = kNew.doc,
                                           .methods = provider_methods, .getset = provider_getset,
                                           .slots = provider_slots});

const FunctionDecl kBuildPricingTerms{
    "build_pricing_terms",
    "build_pricing_terms(provider_entity_id, capability, requirements_json, production_registry=False)\n--\n\n"
    "Author the canonical, byte-preserved terms string for `capability`: an `orv.pricing.terms@1`\ndocument whose "
    "accepts[] carries each x402 requirement of `requirements_json`. `production_registry`\nmust match the provider "
    "that will quote (True for a provider built with a real `facilitator_url`,\nwhose revision is "
    "\"orv-production-1\"); prefer `PaymentProvider.pricing_terms` when a provider exists.",
    build_pricing_terms};
// Kept at namespace scope because a Python function object refers to its PyMethodDef for as long
// as it exists.
PyMethodDef build_terms_def = function<kBuildPricingTerms>();

}  // namespace

void register_provider_classes(ModuleBuilder& m) {
  m.add_function(build_terms_def);
  m.add_class(provider_class.type());
}

}  // namespace orv::py::payments
