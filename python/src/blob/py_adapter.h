// A blob adapter implemented by a Python object with store, fetch,
// fetch_range and exists methods, plain or `async def`.
//
// Each call runs the method on a blocking-pool thread of the runtime that
// runs the operation, with the interpreter lock taken there and never on a
// runtime worker. A method that returns a coroutine has it run on one
// private asyncio loop (a daemon thread shared by every Python adapter for
// the life of the process); the operation then waits for it without holding
// a pool thread, and cancels it when the caller abandons the operation.
#pragma once

#include <memory>
#include <string>

#include "blob/blob_adapter.h"
#include "core/ref.h"

namespace orv::py::blob {

class PyBlobAdapter final : public orv::blob::BlobAdapter {
 public:
  PyBlobAdapter(std::string id, Ref instance);

  const std::string& id() const override { return id_; }
  std::span<const std::string_view> schemes() const override { return {}; }
  asio::awaitable<Result<void, orv::blob::BlobError>> store(const orv::blob::BlobRef& ref,
                                                            std::span<const uint8_t> data) override;
  asio::awaitable<Result<orv::blob::Bytes, orv::blob::BlobError>> fetch(const orv::blob::BlobRef& ref) override;
  asio::awaitable<Result<orv::blob::Bytes, orv::blob::BlobError>> fetch_range(const orv::blob::BlobRef& ref,
                                                                              uint64_t start, uint64_t end) override;
  asio::awaitable<Result<bool, orv::blob::BlobError>> exists(const orv::blob::BlobRef& ref) override;

 private:
  std::string id_;
  // Shared with the calls in flight, so the object outlives its registration
  // until the last of them ends.
  std::shared_ptr<Ref> instance_;
};

}  // namespace orv::py::blob
