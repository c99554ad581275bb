// The query clients of the module: RegistryClient and FoldQueryClient over
// the core clients of the "aggregator.registry" and "fold.query" services,
// and their awaitable twins. A synchronous client and every twin built from
// it share one core (settings behind a reader-writer lock, and for the fold
// query the cache), so a setting or a cached answer reached through one face
// is seen through the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/function.h"
#include "core/runtime_guard.h"
#include "rpc_clients/query_clients.h"

namespace orv::py::query {

// The settings of one client, shared by its faces. Calls copy the client out
// under the read lock and run on the copy, so a later setting reaches only
// calls started after it.
template <class Client>
struct ClientCore {
  explicit ClientCore(Client c) : client(std::move(c)) {}
  mutable std::shared_mutex mu;
  Client client;
  Client snapshot() const {
    std::shared_lock lock(mu);
    return client;
  }
};
using RegistryCore = ClientCore<rpc::RegistryClient>;
using FoldCore = ClientCore<rpc::FoldQueryClient>;

// A count of milliseconds as a span, held at the longest span the clients
// can represent instead of wrapping.
inline std::chrono::nanoseconds millis_span(uint64_t ms) {
  constexpr uint64_t kMaxMs = uint64_t(std::numeric_limits<int64_t>::max()) / 1'000'000;
  return std::chrono::nanoseconds(int64_t(ms < kMaxMs ? ms : kMaxMs) * 1'000'000);
}

// "0x" and the lower-case hex digits of `p`, without padding: the repr of
// every face of one core names the same address.
std::string core_address(const void* p);

// The deadline setting both clients have, for either face of one core.
template <class V>
void set_deadline(Shared<V>& self, Args& a) {
  const auto span = millis_span(a.get<uint64_t>(0));
  std::unique_lock lock(self->core->mu);
  self->core->client.set_deadline(span);
}

// "Name(inner=0x…)": the faces of one core show one address.
template <class V, const Class<V>& Cls>
PyObject* client_repr(PyObject* self) {
  return entry([&] {
    auto use = Cls.borrow(self);
    return to_python(std::string(Cls.name()) + "(inner=" + core_address(use->core.get()) + ")");
  });
}

// A method that changes a setting and returns the object itself, so that
// calls chain: `impl` runs on a shared use with the bound arguments.
template <class T>
struct ChainDecl {
  const Class<T>* cls;
  const char* name;
  const char* doc;
  void (*impl)(Shared<T>& self, Args& args);
};

template <const auto& S>
PyObject* chain_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    static const Signature sig(S.cls->name(), S.doc);
    auto use = S.cls->borrow(self);
    call_bound(sig, args, nargs, kwnames, [&](Args& a) {
      S.impl(use, a);
      return none();
    });
    return Ref::borrow(self);
  });
}

template <const auto& S>
inline PyMethodDef chain_method() {
  return {S.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&chain_trampoline<S>)),
          METH_FASTCALL | METH_KEYWORDS, S.doc};
}

PyTypeObject* registry_client_type();
PyTypeObject* async_registry_client_type();
PyTypeObject* fold_query_client_type();
PyTypeObject* async_fold_query_client_type();

}  // namespace orv::py::query
