// The event-log family of the module: Redex, RedexFile, RedexTailIter,
// AsyncRedexFile, AsyncRedexTailIter, RedexEvent, and the process-wide
// database-and-log runtime their blocking calls share.
#pragma once

#include <memory>

#include "core/module_builder.h"
#include "core/ref.h"
#include "core/runtime_guard.h"
#include "redex/file.h"
#include "redex/manager.h"
#include "redex/segment.h"
#include "redex/tail_cursor.h"

namespace orv::py::redex {

// The shared runtime on which the synchronous tails (and later the database
// models) block, built on first use; RuntimeError when it cannot be built.
std::shared_ptr<RuntimeGuard> create_daduzo_runtime();

// What a RedexFile / AsyncRedexFile object holds.
struct FileObject {
  std::shared_ptr<orv::redex::RedexFile> file;
  std::shared_ptr<RuntimeGuard> runtime;  // empty for AsyncRedexFile
};

// A new RedexFile object.
Ref make_redex_file(FileObject value);
// A new RedexEvent owning a copy of the event's payload.
Ref make_redex_event(const orv::redex::RedexEvent& event);
// New tail iterators over a cursor.
Ref make_tail_iter(std::shared_ptr<orv::redex::TailCursor> cursor, std::shared_ptr<RuntimeGuard> runtime);
Ref make_async_tail_iter(std::shared_ptr<orv::redex::TailCursor> cursor);
// RedexError with `prefix` and the core error's text: "append: file closed".
Error redex_error(std::string_view prefix, const orv::redex::RedexError& e);

// The manager inside a Redex object (TypeError naming `argument` for any
// other object), with the runtime its models fold on.
struct ManagerUse {
  std::shared_ptr<orv::redex::Redex> redex;
  std::shared_ptr<RuntimeGuard> runtime;
};
ManagerUse manager_of(PyObject* redex, std::string_view argument);

// The class objects, for the registration step.
PyTypeObject* redex_type();
PyTypeObject* redex_file_type();
PyTypeObject* async_redex_file_type();
PyTypeObject* redex_event_type();
PyTypeObject* tail_iter_type();
PyTypeObject* async_tail_iter_type();

// Redex, RedexFile, RedexTailIter, AsyncRedexFile, AsyncRedexTailIter,
// RedexEvent, in that order.
void register_redex_classes(ModuleBuilder& m);

}  // namespace orv::py::redex
