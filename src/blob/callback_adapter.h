// A blob adapter whose storage is a C host's own functions. Small references
// only. Every host call runs on a blocking-pool thread (never on the caller's
// thread or a runtime worker), one call per operation, with nothing held
// around it, so the host's functions may be entered concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "blob/blob_adapter.h"

namespace orv::blob {

// The host's functions, in the C face's record order. Status 0 is success.
struct HostCallbacks {
  int32_t (*store)(void* ctx, const char* uri, const uint8_t* hash, uint64_t size, const uint8_t* data,
                   size_t data_len) = nullptr;
  int32_t (*fetch)(void* ctx, const char* uri, const uint8_t* hash, uint64_t size, uint8_t** out_ptr,
                   size_t* out_len) = nullptr;
  int32_t (*fetch_range)(void* ctx, const char* uri, const uint8_t* hash, uint64_t size, uint64_t start, uint64_t end,
                         uint8_t** out_ptr, size_t* out_len) = nullptr;
  int32_t (*exists)(void* ctx, const char* uri, const uint8_t* hash, uint64_t size, int32_t* out_exists) = nullptr;
  void (*release)(void* ctx, uint8_t* ptr, size_t len) = nullptr;
};

// Host statuses with a meaning of their own.
inline constexpr int32_t kHostUnsupportedScheme = -116;
inline constexpr int32_t kHostNotFound = -113;
inline constexpr int32_t kHostDecode = -110;
inline constexpr int32_t kHostHashMismatch = -114;

// A non-zero host status as the error of operation `op`.
BlobError map_host_status(int32_t status, std::string_view op);

class CallbackBlobAdapter final : public BlobAdapter {
 public:
  // `ctx` is passed back to every call and never dereferenced here.
  CallbackBlobAdapter(std::string id, HostCallbacks callbacks, void* ctx);

  const std::string& id() const override { return id_; }
  std::span<const std::string_view> schemes() const override { return {}; }
  asio::awaitable<Result<void, BlobError>> store(const BlobRef& ref, std::span<const uint8_t> data) override;
  asio::awaitable<Result<Bytes, BlobError>> fetch(const BlobRef& ref) override;
  asio::awaitable<Result<Bytes, BlobError>> fetch_range(const BlobRef& ref, uint64_t start, uint64_t end) override;
  asio::awaitable<Result<bool, BlobError>> exists(const BlobRef& ref) override;

  // Holds the host's context pointer for as long as the adapter or a host
  // call in progress needs it.
  struct HostContext {
    void* ctx;
  };

 private:
  std::string id_;
  HostCallbacks callbacks_;
  std::shared_ptr<HostContext> context_;
};

}  // namespace orv::blob
