// A Python object following the daemon protocol, hosted as a daemon: the
// attributes are read once at registration; afterwards each operation calls
// the kept attribute under the interpreter lock and never lets a Python
// exception travel into the host.
#include <cstdio>
#include <string>

#include "core/convert.h"
#include "core/daemon_calls.h"
#include "core/error_envelopes.h"
#include "core/gil.h"
#include "dazade/dazade_family.h"

namespace orv::py::dazade {

namespace compute_core = orv::compute;

// Hosts a Python object as a mesh daemon and turns control events into dicts for it.
// python_daemon_adapter reads the name, the callables and the two tag sets once, and throws if
// they do not fit. After that the host deals with the C++ object: process, health, saturation and
// on_control first check that the interpreter is usable, then take its lock, and reduce a Python
// exception to an error string or to a logged line with a default. The name and the tag sets are
// C++ copies, so their getters need no lock.
Ref control_event_dict(const compute_core::ControlEvent& e) {
  Ref d = take(PyDict_New());
  check(PyDict_SetItemString(d.get(), "kind", to_python(compute_core::control_kind_name(e.kind)).get()));
  switch (e.kind) {
    case compute_core::ControlKind::Shutdown:
    case compute_core::ControlKind::DrainStart:
      check(PyDict_SetItemString(d.get(), "grace_period_ms", to_python(e.grace_period_ms).get()));
      break;
    case compute_core::ControlKind::BackpressureOn:
      check(PyDict_SetItemString(d.get(), "level", to_python(static_cast<double>(e.level)).get()));
      break;
    // Other kinds carry no extra key, so the Python side sees a dict with "kind" alone.
    default:
      break;
  }
  return d;
}

namespace {

std::set<std::string> tag_set(PyObject* obj, const char* attribute) {
  Ref v = optional_attribute(obj, attribute);
  if (!v) return {};
  // The attribute may be a plain list or a method returning one. None counts as no tags after the
  // call as well.
  if (PyCallable_Check(v.get())) {
    v = take(PyObject_CallNoArgs(v.get()));  // its exception goes out unchanged
    if (v.get() == Py_None) return {};
  }
  std::set<std::string> out;
  try {
    // A str is itself a sequence, so "gpu" would otherwise pass as the tags "g", "p" and "u".
    if (PyUnicode_Check(v.get())) throw type_error(kStrAsListText);
    check_sequence(v.get());
    for_each_item(v.get(), [&](PyObject* item) { out.emplace(from_python<std::string_view>(item)); });
  } catch (Error& e) {
    throw dazade_sdk_error("invalid_daemon", std::string(attribute) +
                                                 " must return a list/tuple of tag strings (or None): " +
                                                 error_text(e));
  }
  return out;
}

class PythonDazaDeDaemon final : public compute_core::MeshDaemon {
 public:
  std::string name_;
  // Destroyed through the daemon base, whose destructor lets no unwind
  // through: held so (ref.h).
  HeldRef process_, snapshot_, restore_, on_control_, health_, saturation_;
  std::set<std::string> required_, optional_;
  ~PythonDazaDeDaemon() noexcept override = default;

  std::string name() const override { return name_; }
  std::set<std::string> required_capabilities() const override { return required_; }
  std::set<std::string> optional_capabilities() const override { return optional_; }

  Result<std::vector<std::vector<uint8_t>>, std::string> process(const compute_core::CausalEvent& event) override {
    // This test must come before the lock is taken, since a thread cannot enter an interpreter
    // that is shutting down.
    if (!interpreter_usable()) return fail(std::string("process raised: the interpreter is shutting down"));
    // Declared ahead of the Refs below, so it is destroyed after them and their references are
    // dropped while the lock is still held.
    Gil gil;
    Ref dict;
    try {
      dict = take(PyDict_New());
      check(PyDict_SetItemString(dict.get(), "origin_hash", to_python(event.link.origin_hash).get()));
      check(PyDict_SetItemString(dict.get(), "sequence", to_python(event.link.sequence).get()));
      check(PyDict_SetItemString(dict.get(), "payload", bytes(event.payload).get()));
    } catch (Error& e) {
      return fail("build event dict: " + error_text(e));
    }
    Ref result;
    try {
      result = take(PyObject_CallOneArg(process_.get(), dict.get()));
    } catch (Error& e) {
      return fail("process raised: " + error_text(e));
    }
    if (result.get() == Py_None) return std::vector<std::vector<uint8_t>>{};
    return process_outputs(result.get(), "process must return None or an iterable of bytes; got ");
  }

  std::optional<std::vector<uint8_t>> snapshot() const override {
    return call_snapshot(snapshot_.get(), "DazaDE daemon snapshot raised: ",
                         "DazaDE daemon snapshot: return value is not bytes: ");
  }

  Result<void, std::string> restore(std::span<const uint8_t> data) override { return call_restore(restore_.get(), data); }

  compute_core::DaemonHealth health() const override {
    using K = compute_core::DaemonHealthKind;
    // A daemon without a health attribute gets the default DaemonHealth, the same value that
    // stands for a failed call or an unknown answer.
    if (!health_ || !interpreter_usable()) return {};
    Gil gil;
    Ref r;
    try {
      r = take(PyObject_CallNoArgs(health_.get()));
    } catch (Error& e) {
      stderr_line("DazaDE daemon health() raised: " + error_text(e) + "; treating as Healthy");
      return {};
    }
    // Only a degraded result keeps its reason. For example {"kind": "degraded", "reason": "disk"}
    // gives Degraded with "disk", while "unhealthy" drops the text.
    auto from_kind = [](std::string_view k, std::string reason) -> compute_core::DaemonHealth {
      if (k == "unhealthy" || k == "Unhealthy") return {K::Unhealthy, {}};
      if (k == "degraded" || k == "Degraded") return {K::Degraded, std::move(reason)};
      return {};
    };
    if (PyUnicode_Check(r.get())) {
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(r.get(), &n);
      if (s == nullptr) {
        // A str with lone surrogates has no UTF-8 form. The error must be cleared, or it would
        // stay pending and surface in some later Python call.
        PyErr_Clear();
        return {};
      }
      return from_kind(std::string_view(s, size_t(n)), {});
    }
    if (PyDict_Check(r.get())) {
      auto text_at = [&](const char* key) -> std::optional<std::string> {
        PyObject* v = PyDict_GetItemString(r.get(), key);  // a failing lookup is a missing key
        if (v == nullptr || !PyUnicode_Check(v)) return std::nullopt;
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(v, &n);
        if (s == nullptr) {
          PyErr_Clear();
          return std::nullopt;
        }
        return std::string(s, size_t(n));
      };
      return from_kind(text_at("kind").value_or("healthy"), text_at("reason").value_or(""));
    }
    return {};
  }

  float saturation() const override {
    if (!saturation_ || !interpreter_usable()) return 0.0f;
    Gil gil;
    Ref r;
    try {
      r = take(PyObject_CallNoArgs(saturation_.get()));
    } catch (Error& e) {
      stderr_line("DazaDE daemon saturation() raised: " + error_text(e) + "; treating as 0.0");
      return 0.0f;
    }
    const double d = PyFloat_AsDouble(r.get());
    // -1.0 is both a legal value and the error mark of PyFloat_AsDouble, so the pending error
    // decides. A genuine -1.0 goes on to be clamped to 0.
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return 0.0f;
    }
    const float f = static_cast<float>(d);
    // Clamps to the range 0 to 1: -0.2 gives 0, 1.7 gives 1, and 0.4 is returned as it is. NaN
    // fails both comparisons.
    if (f < 0.0f) return 0.0f;
    if (f > 1.0f) return 1.0f;
    return f;  // NaN passes
  }

  void on_control(const compute_core::ControlEvent& event) override {
    if (!on_control_ || !interpreter_usable()) return;
    Gil gil;
    Ref dict;
    try {
      dict = control_event_dict(event);
    } catch (Error& e) {
      stderr_line("DazaDE daemon on_control: failed to build event dict: " + error_text(e));
      return;
    }
    try {
      take(PyObject_CallOneArg(on_control_.get(), dict.get()));
    } catch (Error& e) {
      stderr_line("DazaDE daemon on_control raised: " + error_text(e) + "; ignoring");
    }
  }
};

}  // namespace

std::unique_ptr<compute_core::MeshDaemon> python_daemon_adapter(PyObject* daemon) {
  auto d = std::make_unique<PythonDazaDeDaemon>();
  PyObject* name = PyObject_GetAttrString(daemon, "name");
  if (name == nullptr) {
    Error e = Error::fetch();
    throw dazade_sdk_error("invalid_daemon", "daemon has no `name` attribute: " + error_text(e));
  }
  Ref name_ref = take(name);
  // The call runs before the assignment, so name_ref still keeps the callable alive while it
  // executes. An exception from it leaves unchanged.
  if (PyCallable_Check(name)) name_ref = take(PyObject_CallNoArgs(name));
  d->name_ = std::string(from_python<std::string_view>(name_ref.get()));
  PyObject* process = PyObject_GetAttrString(daemon, "process");
  if (process == nullptr) {
    Error e = Error::fetch();
    throw dazade_sdk_error("invalid_daemon", "daemon has no `process` method: " + error_text(e));
  }
  d->process_ = take(process);
  // These five may be absent. The empty reference is then what health, saturation and on_control
  // test before they do anything.
  d->snapshot_ = optional_attribute(daemon, "snapshot");
  d->restore_ = optional_attribute(daemon, "restore");
  d->on_control_ = optional_attribute(daemon, "on_control");
  d->health_ = optional_attribute(daemon, "health");
  d->saturation_ = optional_attribute(daemon, "saturation");
  // Capability callables run here, once; later changes on the Python object do not reach the host.
  d->required_ = tag_set(daemon, "required_capabilities");
  d->optional_ = tag_set(daemon, "optional_capabilities");
  return d;
}

}  // namespace orv::py::dazade
