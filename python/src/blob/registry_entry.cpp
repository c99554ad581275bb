// The entry point through which every copy of the blob store loaded into
// this process (liborv.so among them) finds the Python extension's
// blob adapter registry, so the process has one (see blob/registry.cpp).
#include "blob/registry.h"

extern "C" __attribute__((visibility("default"))) void* orv_blob_registry_v1() {
  return orv::blob::BlobAdapterRegistry::this_copy_registry();
}
