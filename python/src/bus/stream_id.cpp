// stream_id_from_label: the stream id two parties derive from a label they
// agree on, without exchanging the id itself.
#include "bus/bus.h"
#include "common/hash.h"
#include "core/convert.h"
#include "core/function.h"

namespace orv::py::bus {
namespace {

// Bit 49 marks a label-derived id; bits 0-47 carry the label's hash. The C
// face derives the same ids.
constexpr std::uint64_t kLabelIdTag = std::uint64_t{1} << 49;
constexpr std::uint64_t kLabelHashMask = (std::uint64_t{1} << 48) - 1;

Ref stream_id_from_label(PyObject*, Args& a) {
  std::string_view label = a.get<std::string_view>(0);
  return to_python(kLabelIdTag | (orv::hash::xxh3_64(orv::hash::as_bytes(label)) & kLabelHashMask));
}

const FunctionSpec kStreamId{"stream_id_from_label",
                             "stream_id_from_label(label)\n--\n\n"
                             "Stream id named by a text label: every party that uses the same label opens the same "
                             "stream.",
                             stream_id_from_label};

PyMethodDef stream_id_def = function<kStreamId>();

}  // namespace

void register_stream_id_function(ModuleBuilder& m) { m.add_function(stream_id_def); }

}  // namespace orv::py::bus
