// The asyncio event loop and contextvars context a piece of bridged work
// belongs to.
//
// An awaitable method captures them on the caller's thread: the running loop
// and a copy of the current context. Work that calls back into Python from a
// runtime thread opens a LoopScope, so that an awaitable method called from
// there resolves on the original caller's loop (asyncio has no running loop
// on runtime threads).
#pragma once

#include <memory>

#include "core/python.h"
#include "core/ref.h"

namespace orv::py {

// Held by shared_ptr, so its references are held so (ref.h).
struct LoopLocals {
  HeldRef loop;
  HeldRef context;
};

// The locals of the open LoopScope on this thread, else those of the running
// loop (asyncio's RuntimeError propagates as py::Error when none runs).
// Needs the lock.
ORV_PY_API std::shared_ptr<const LoopLocals> current_loop_locals();

class ORV_PY_API LoopScope {
 public:
  explicit LoopScope(std::shared_ptr<const LoopLocals> locals) noexcept;
  ~LoopScope();
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;

 private:
  std::shared_ptr<const LoopLocals> locals_;
  const std::shared_ptr<const LoopLocals>* previous_;
};

}  // namespace orv::py
