// Blob adapters for greedy cache tests: one that only prefetches, and one
// whose prefetch pulls the blob from its publisher over blob transfer into
// this node's chunk store.
#pragma once

#include <memory>
#include <string>

#include "blob/blob_adapter.h"
#include "blob/blob_ref.h"
#include "blob/mesh_blob_adapter.h"
#include "mesh/mesh_node.h"
#include "transfer/blob_transfer.h"

namespace orv::greedy::testing {

// Everything but prefetch does nothing: the greedy cache only prefetches.
struct PrefetchOnlyAdapter : blob::BlobAdapter {
  std::string id_;
  explicit PrefetchOnlyAdapter(std::string id) : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  std::span<const std::string_view> schemes() const override { return {}; }
  asio::awaitable<Result<void, blob::BlobError>> store(const blob::BlobRef&, std::span<const uint8_t>) override {
    co_return Result<void, blob::BlobError>{};
  }
  asio::awaitable<Result<blob::Bytes, blob::BlobError>> fetch(const blob::BlobRef&) override {
    co_return Result<blob::Bytes, blob::BlobError>{};
  }
  asio::awaitable<Result<blob::Bytes, blob::BlobError>> fetch_range(const blob::BlobRef&, uint64_t, uint64_t) override {
    co_return Result<blob::Bytes, blob::BlobError>{};
  }
  asio::awaitable<Result<bool, blob::BlobError>> exists(const blob::BlobRef&) override { co_return false; }
};

struct TransferPrefetch : PrefetchOnlyAdapter {
  TransferPrefetch() : PrefetchOnlyAdapter("greedy-prefetch") {}
  std::shared_ptr<mesh::MeshNode> node;
  uint64_t holder = 0;
  std::shared_ptr<blob::MeshBlobAdapter> local;
  asio::awaitable<Result<void, blob::BlobError>> prefetch(const blob::BlobRef& ref) override {
    using R = Result<void, blob::BlobError>;
    auto got = co_await transfer::transfer_control(*node, ref.hash(), holder);
    if (!got) co_return R(fail(std::move(got.error())));
    co_return co_await local->store_chunk(ref.hash(), **got);
  }
};

}  // namespace orv::greedy::testing
