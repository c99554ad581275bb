// The process-wide runtime of the event log's and database models'
// blocking calls: one guard in a once-filled cell, handed out as counted
// references; a racing builder's runtime is dropped and the cell's kept.
// A forked child finds the parent's guard, whose runtime has no threads
// there: it fills the cell again with a runtime of its own.
#include <mutex>

#include "core/error.h"
#include "redex/redex_family.h"

namespace orv::py::redex {
namespace {

struct Cell {
  std::mutex mu;
  std::shared_ptr<RuntimeGuard> guard;
};

Cell& cell() {
  static Cell* c = new Cell();  // never destroyed: holders may outlive static destruction
  return *c;
}

}  // namespace

std::shared_ptr<RuntimeGuard> create_daduzo_runtime() {
  Cell& c = cell();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.guard && !c.guard->inherited_through_fork()) return c.guard;
  }
  auto built = RuntimeGuard::create(orv::RuntimeOptions{});
  if (!built) throw runtime_error("could not create the daduzo runtime: " + built.error().message);
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.guard || c.guard->inherited_through_fork()) c.guard = std::move(*built);
  return c.guard;
}

}  // namespace orv::py::redex
