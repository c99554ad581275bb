// The one process-wide table from adapter id to blob adapter that both faces
// use. The C library and the Python extension each carry their own copy of
// the core, so the table is shared between copies (see registry.cpp), but an
// adapter runs only on the copy that made it: its operations use that copy's
// runtime. Another copy sees it listed, can test and remove it, and gets a
// Backend error when it asks to use it. Sharded, each shard under its own reader-writer lock, the shard picked
// by a keyed hash with a per-process random key. Entries are shared
// references: an adapter removed from the table stays alive for the calls
// already holding it, and no lock is held while an adapter operation runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blob/blob_adapter.h"

namespace orv::blob {

class BlobAdapterRegistry {
 public:
  // The process's registry, created on first use and never destroyed.
  static BlobAdapterRegistry& global();
  // This copy of the library's own registry, which global() falls back to
  // when no other copy in the process offers one; never destroyed.
  static BlobAdapterRegistry* this_copy_registry();

  BlobAdapterRegistry();
  ~BlobAdapterRegistry();

  // Files the adapter under its own id. A taken id keeps the existing entry
  // and fails with "blob adapter id already registered: {id}".
  Result<void, std::string> register_adapter(std::shared_ptr<BlobAdapter> adapter);
  // The removed adapter, or null.
  std::shared_ptr<BlobAdapter> unregister(std::string_view id);
  // The adapter, or null when none is registered or it belongs to another
  // copy of the library (see is_foreign).
  std::shared_ptr<BlobAdapter> get(std::string_view id) const;
  // Whether `id` is registered, by any copy.
  bool contains(std::string_view id) const;
  // Whether `id` is registered by another copy of the library.
  bool is_foreign(std::string_view id) const;
  // A snapshot of the ids, in no particular order.
  std::vector<std::string> ids() const;

  // Backend "blob adapter {id} belongs to another copy of the orv library in
  // this process and cannot run here".
  static BlobError foreign_adapter(std::string_view id);

 private:
  struct Shards;
  std::unique_ptr<Shards> shards_;
};

}  // namespace orv::blob
