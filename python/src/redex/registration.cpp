/*
 * Adds the six event-log class objects to the module, in the order the header promises.
 */
#include "redex/redex_family.h"

namespace orv::py::redex {

void register_redex_classes(ModuleBuilder& m) {
  for (PyTypeObject* t : {redex_type(), redex_file_type(), tail_iter_type(), async_redex_file_type(),
                          async_tail_iter_type(), redex_event_type()}) {
    m.add_class(t);
  }
}

}  // namespace orv::py::redex
