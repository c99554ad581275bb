// stream_id_from_label: the stream id two parties derive from a label they
// agree on, without exchanging the id itself.
#include "bus/bus.h"
#include "wire/stream_id.h"
#include "core/convert.h"
#include "core/function.h"

namespace orv::py::bus {
namespace {

Ref stream_id_from_label(PyObject*, Args& a) {
  std::string_view label = a.get<std::string_view>(0);
  return to_python(orv::wire::stream_id_from_label(label));
}

const FunctionDecl kStreamId{"stream_id_from_label",
                             "stream_id_from_label(label)\n--\n\n"
                             "Stream id named by a text label: every party that uses the same label opens the same "
                             "stream.",
                             stream_id_from_label};

PyMethodDef stream_id_def = function<kStreamId>();

}  // namespace

void register_stream_id_function(ModuleBuilder& m) { m.add_function(stream_id_def); }

}  // namespace orv::py::bus
