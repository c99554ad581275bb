#include "blob/chunk_hash.h"

#include <atomic>
#include <utility>
#include <vector>

#include "common/async_oneshot.h"
#include "common/runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::blob {
namespace {

unsigned piece_depth(size_t size) {
  if (size >= 4 * kBlake3PieceBytes) return 2;
  if (size >= 2 * kBlake3PieceBytes) return 1;
  return 0;
}

// What the pieces of one hash share with the task that waits for them. Each
// job writes only its own value and then its flag (release); the task reads
// them once the count of outstanding pieces (atomic) has reached zero and
// the one-shot it then set has ended the wait.
struct Pieces {
  std::shared_ptr<const void> owner;
  std::span<const uint8_t> bytes;
  std::vector<hash::Blake3Piece> pieces;
  std::vector<hash::Digest32> values;
  std::unique_ptr<std::atomic<bool>[]> done;
  std::atomic<size_t> outstanding{0};
  OneShot<bool> all_ended;

  // A lone piece is the whole chunk: its value is the digest itself.
  hash::Digest32 value_of(size_t i) const {
    return pieces.size() == 1 ? hash::blake3(bytes) : hash::blake3_piece_cv(bytes, pieces[i]);
  }
  void end_one() {
    if (outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) all_ended.set(true);
  }
};

// One piece's job. A job the pool drops unrun still ends its piece (then
// left for the waiting task), so the wait always finishes.
class PieceJob {
 public:
  PieceJob(std::shared_ptr<Pieces> p, size_t i) : p_(std::move(p)), i_(i) {}
  PieceJob(PieceJob&& o) noexcept : p_(std::move(o.p_)), i_(o.i_) {}
  PieceJob& operator=(PieceJob&&) = delete;
  ~PieceJob() {
    if (p_) p_->end_one();
  }
  void operator()() {
    if (!p_) return;
    p_->values[i_] = p_->value_of(i_);
    p_->done[i_].store(true, std::memory_order_release);
    std::exchange(p_, nullptr)->end_one();
  }

 private:
  std::shared_ptr<Pieces> p_;
  size_t i_;
};

}  // namespace

asio::awaitable<hash::Digest32> hash_chunk_bytes(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes) {
  Runtime* rt = Runtime::current();
  if (bytes.size() < kBlake3InlineLimit || rt == nullptr) co_return hash::blake3(bytes);
  const unsigned depth = piece_depth(bytes.size());
  auto p = std::make_shared<Pieces>();
  p->owner = std::move(owner);
  p->bytes = bytes;
  p->pieces = hash::blake3_pieces(bytes.size(), depth);
  // Not split: one piece, the whole chunk.
  if (p->pieces.empty()) p->pieces.push_back(hash::Blake3Piece{0, bytes.size(), 0});
  const size_t n = p->pieces.size();
  p->values.resize(n);
  p->done = std::make_unique<std::atomic<bool>[]>(n);
  p->outstanding.store(n, std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) (void)rt->post_blocking(PieceJob(p, i));
  (void)co_await p->all_ended.wait();
  for (size_t i = 0; i < n; ++i)
    if (!p->done[i].load(std::memory_order_acquire)) p->values[i] = p->value_of(i);
  if (n == 1) co_return p->values[0];
  co_return hash::blake3_join(bytes.size(), depth, p->values);
}

}  // namespace orv::blob
