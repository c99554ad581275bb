// The bus family's places in the module's registration order.
#include "bus/bus.h"
#include "bus/dedup.h"
#include "bus/keypair.h"
#include "bus/records.h"

namespace orv::py::bus {

PyTypeObject* orv_type();

void register_bus_classes(ModuleBuilder& m) {
  m.add_class(orv_type());
  m.add_class(ingest_result_type());
  m.add_class(stored_event_type());
  m.add_class(poll_response_type());
  m.add_class(stats_type());
  m.add_class(orv_keypair_type());
  m.add_class(redis_stream_dedup_type());
  m.add_function(generate_orv_keypair_def());
}

}  // namespace orv::py::bus
