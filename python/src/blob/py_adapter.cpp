#include "blob/py_adapter.h"

#include <asio/error.hpp>
#include <functional>

#include "blob/blob_family.h"
#include "common/async.h"
#include "common/async_oneshot.h"
#include "core/convert.h"
#include "core/entry.h"
#include "core/error.h"
#include "core/gil.h"
#include "core/handler_loop.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::blob {

namespace core = orv::blob;
using core::BlobError;
using BlobBytes = core::Bytes;

namespace {

struct Unit {};

template <class T>
using AdapterOutcome = Result<T, BlobError>;

BlobError labelled(std::string_view label, Error& e) { return core::backend(std::string(label) + ": " + error_text(e)); }

// Result conversions, under the lock.
AdapterOutcome<Unit> ignore_result(PyObject*, std::string_view) { return Unit{}; }

AdapterOutcome<BlobBytes> bytes_result(PyObject* value, std::string_view method) {
  try {
    return to_byte_vec(value);
  } catch (Error& e) {
    return fail(labelled(std::string(method) + " return", e));
  }
}

AdapterOutcome<bool> bool_result(PyObject* value, std::string_view method) {
  try {
    return to_bool(value);
  } catch (Error& e) {
    return fail(labelled(std::string(method) + " return", e));
  }
}

const char* const kDoneCapsule = "orv.blob.adapter.done";
using DoneFn = std::function<void(PyObject* future)>;

void free_done(PyObject* capsule) { delete static_cast<DoneFn*>(PyCapsule_GetPointer(capsule, kDoneCapsule)); }

PyObject* on_done(PyObject* capsule, PyObject* future) {
  return entry([&] {
    auto* fn = static_cast<DoneFn*>(PyCapsule_GetPointer(capsule, kDoneCapsule));
    if (fn == nullptr) throw_current();
    (*fn)(future);
    return none();
  });
}

PyMethodDef done_def = {"_orv_blob_adapter_done", on_done, METH_O, nullptr};

// Builds the method's arguments under the lock.
using ArgsBuilder = std::function<Ref()>;

template <class T>
asio::awaitable<AdapterOutcome<T>> call_method(std::shared_ptr<Ref> instance, const char* method, ArgsBuilder build,
                                               AdapterOutcome<T> (*convert)(PyObject*, std::string_view)) {
  OneShot<AdapterOutcome<T>> done;
  auto job = [instance, method, build = std::move(build), convert, done]() -> std::optional<AdapterOutcome<T>> {
    if (!interpreter_usable())
      return AdapterOutcome<T>(fail(core::backend(std::string(method) + ": interpreter is finalizing")));
    Gil gil;
    Ref result;
    try {
      Ref args = build();
      Ref bound = take(PyObject_GetAttrString(instance->get(), method));
      result = take(PyObject_CallObject(bound.get(), args.get()));
    } catch (Error& e) {
      return AdapterOutcome<T>(fail(labelled(method, e)));
    }
    if (!PyCoro_CheckExact(result.get())) return convert(result.get(), method);
    PyObject* loop = nullptr;
    try {
      loop = adapter_loop();
    } catch (Error& e) {
      return AdapterOutcome<T>(fail(labelled("async-loop init", e)));
    }
    try {
      Ref asyncio = take(PyImport_ImportModule("asyncio"));
      Ref fut = take(PyObject_CallMethod(asyncio.get(), "run_coroutine_threadsafe", "OO", result.get(), loop));
      auto* fn = new DoneFn([done, convert, method](PyObject* f) {
        Ref value = Ref::steal(PyObject_CallMethod(f, "result", nullptr));
        if (!value) {
          Error e = Error::fetch();
          done.set(fail(labelled(method, e)));
          return;
        }
        done.set(convert(value.get(), method));
      });
      Ref capsule = Ref::steal(PyCapsule_New(fn, kDoneCapsule, free_done));
      if (!capsule) {
        delete fn;
        throw_current();
      }
      Ref callback = take(PyCFunction_New(&done_def, capsule.get()));
      take(PyObject_CallMethod(fut.get(), "add_done_callback", "O", callback.get()));
    } catch (Error& e) {
      return AdapterOutcome<T>(fail(labelled(method, e)));
    }
    return std::nullopt;
  };

  // A caller that drops the operation does not stop the Python call: the
  // coroutine runs to its end on the adapter loop and its outcome is dropped.
  std::optional<AdapterOutcome<T>> first;
  try {
    first = co_await spawn_blocking(std::move(job));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(core::backend(std::string("blocking job of ") + method + " failed: " + e.what()));
  } catch (const std::exception& e) {
    co_return fail(core::backend(std::string("blocking job of ") + method + " failed: " + e.what()));
  }
  if (first) co_return std::move(*first);

  // The coroutine runs on the adapter loop; no pool thread waits for it, so
  // coroutines that take long cannot use up the pool that every completion
  // needs.
  auto got = co_await done.wait();
  if (!got) co_return fail(core::backend(std::string(method) + ": coroutine ended without a result"));
  co_return std::move(*got);
}

Ref ref_args(const core::BlobRef& ref) {
  Ref r = new_blob_ref(ref);
  return take(PyTuple_Pack(1, r.get()));
}

}  // namespace

PyBlobAdapter::PyBlobAdapter(std::string id, Ref instance)
    : id_(std::move(id)), instance_(std::make_shared<HeldRef>(std::move(instance))) {}

asio::awaitable<Result<void, BlobError>> PyBlobAdapter::store(const core::BlobRef& ref, std::span<const uint8_t> data) {
  ArgsBuilder build = [r = ref, copy = BlobBytes(data.begin(), data.end())] {
    Ref py_ref = new_blob_ref(r);
    Ref py_data = bytes(copy);
    return take(PyTuple_Pack(2, py_ref.get(), py_data.get()));
  };
  auto out = co_await call_method<Unit>(instance_, "store", std::move(build), &ignore_result);
  if (!out) co_return fail(out.error());
  co_return Result<void, BlobError>{};
}

asio::awaitable<Result<BlobBytes, BlobError>> PyBlobAdapter::fetch(const core::BlobRef& ref) {
  ArgsBuilder build = [r = ref] { return ref_args(r); };
  co_return co_await call_method<BlobBytes>(instance_, "fetch", std::move(build), &bytes_result);
}

asio::awaitable<Result<BlobBytes, BlobError>> PyBlobAdapter::fetch_range(const core::BlobRef& ref, uint64_t start,
                                                                     uint64_t end) {
  ArgsBuilder build = [r = ref, start, end] {
    Ref py_ref = new_blob_ref(r);
    Ref s = to_python(start);
    Ref e = to_python(end);
    return take(PyTuple_Pack(3, py_ref.get(), s.get(), e.get()));
  };
  co_return co_await call_method<BlobBytes>(instance_, "fetch_range", std::move(build), &bytes_result);
}

asio::awaitable<Result<bool, BlobError>> PyBlobAdapter::exists(const core::BlobRef& ref) {
  ArgsBuilder build = [r = ref] { return ref_args(r); };
  co_return co_await call_method<bool>(instance_, "exists", std::move(build), &bool_result);
}

}  // namespace orv::py::blob
