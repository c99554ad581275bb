/*
 * Tracks, per thread, the locals of the innermost open LoopScope, which current_loop_locals
 * returns before it tries the running loop.
 */
#include "core/loop_locals.h"

#include "core/error.h"

namespace orv::py {
namespace {

thread_local const std::shared_ptr<const LoopLocals>* t_scope = nullptr;

// asyncio.get_running_loop, looked up once and kept for the process.
PyObject* get_running_loop() {
  static PyObject* fn = nullptr;
  if (fn == nullptr) {
    Ref asyncio = take(PyImport_ImportModule("asyncio"));
    // A failed lookup throws before `fn` is set, so the next call tries again.
    fn = take(PyObject_GetAttrString(asyncio.get(), "get_running_loop")).release();
  }
  return fn;
}

}  // namespace

std::shared_ptr<const LoopLocals> current_loop_locals() {
  if (t_scope != nullptr) return *t_scope;
  auto locals = std::make_shared<LoopLocals>();
  locals->loop = take(PyObject_CallNoArgs(get_running_loop()));
  locals->context = take(PyContext_CopyCurrent());
  return locals;
}

LoopScope::LoopScope(std::shared_ptr<const LoopLocals> locals) noexcept
    : locals_(std::move(locals)), previous_(t_scope) {
  t_scope = &locals_;
}

// Scopes must close in reverse order on the thread that opened them, as each puts back the pointer
// it found.
LoopScope::~LoopScope() { t_scope = previous_; }

}  // namespace orv::py
