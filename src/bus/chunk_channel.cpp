#include "bus/chunk_channel.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace orv::bus::detail {

ChunkChannel::ChunkChannel(const asio::any_io_executor& ex, size_t capacity)
    : strand_(asio::make_strand(ex)), wake_(strand_), capacity_(capacity) {}

std::pair<ChunkSender, ChunkReceiver> ChunkChannel::create(const asio::any_io_executor& ex, size_t capacity) {
  auto ch = std::make_shared<ChunkChannel>(ex, capacity);
  ch->senders_ = 1;
  return {ChunkSender(ch), ChunkReceiver(ch)};
}

// Called with mu_ held; the wake-up itself runs on the strand. A receiver
// that is about to wait has already set receiver_waiting_ under mu_, and its
// wait is armed before the posted cancel can run on the same strand, so no
// wake-up is lost.
void ChunkChannel::wake_receiver_locked(std::unique_lock<std::mutex>& lock) {
  if (!receiver_waiting_) return;
  receiver_waiting_ = false;
  lock.unlock();
  asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
}

void ChunkChannel::add_sender() {
  std::lock_guard<std::mutex> g(mu_);
  ++senders_;
}

void ChunkChannel::drop_sender() {
  std::unique_lock<std::mutex> lock(mu_);
  if (--senders_ == 0) wake_receiver_locked(lock);
}

ChunkSender::ChunkSender(const ChunkSender& o) : ch_(o.ch_) {
  if (ch_) ch_->add_sender();
}

ChunkSender& ChunkSender::operator=(const ChunkSender& o) {
  if (this != &o) {
    reset();
    ch_ = o.ch_;
    if (ch_) ch_->add_sender();
  }
  return *this;
}

ChunkSender& ChunkSender::operator=(ChunkSender&& o) noexcept {
  if (this != &o) {
    reset();
    ch_ = std::move(o.ch_);
  }
  return *this;
}

ChunkSender::~ChunkSender() { reset(); }

void ChunkSender::reset() noexcept {
  if (ch_) {
    ch_->drop_sender();
    ch_.reset();
  }
}

ChunkSender::SendResult ChunkSender::try_send(Chunk& chunk) {
  std::unique_lock<std::mutex> lock(ch_->mu_);
  if (ch_->receiver_gone_) return SendResult::ReceiverGone;
  if (ch_->queue_.size() >= ch_->capacity_) return SendResult::Full;
  ch_->queue_.push_back(std::move(chunk));
  ch_->wake_receiver_locked(lock);
  return SendResult::Sent;
}

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& o) noexcept {
  if (this != &o) {
    this->~ChunkReceiver();
    new (this) ChunkReceiver(std::move(o));
  }
  return *this;
}

ChunkReceiver::~ChunkReceiver() {
  if (!ch_) return;
  std::lock_guard<std::mutex> g(ch_->mu_);
  ch_->receiver_gone_ = true;
  ch_->receiver_waiting_ = false;  // nobody is left to wake
  ch_->queue_.clear();
}

const asio::strand<asio::any_io_executor>& ChunkReceiver::executor() const { return ch_->strand_; }

asio::awaitable<ChunkReceiver::Received> ChunkReceiver::receive_until(TimePoint deadline) {
  auto ch = ch_;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(ch->mu_);
      if (!ch->queue_.empty()) {
        Chunk c = std::move(ch->queue_.front());
        ch->queue_.pop_front();
        co_return Received(std::move(c));
      }
      if (ch->senders_ == 0) co_return Received(Closed{});
      if (std::chrono::steady_clock::now() >= deadline) co_return Received(TimedOut{});
      ch->receiver_waiting_ = true;
    }
    ch->wake_.expires_at(deadline);
    co_await ch->wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    std::lock_guard<std::mutex> g(ch->mu_);
    ch->receiver_waiting_ = false;
  }
}

}  // namespace orv::bus::detail
