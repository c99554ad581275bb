// The provider's append-only billing log: one canonical billing event per
// line, appended under the log's lock companion, owner-only, never through
// a link.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "payments/billing_event.h"
#include "payments/payment_error.h"

namespace orv::payments {

class BillingLog {
 public:
  explicit BillingLog(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // Lock, open (create owner-only, or append to a regular file), write the
  // line, fsync, close, unlock. An event published twice is written twice;
  // reading drops the repeat.
  asio::awaitable<Result<void, PaymentError>> append(const BillingEvent& event) const;
  Result<void, PaymentError> append_blocking(std::string_view line) const;

  // Every line parsed and verified, repeats (by billing_event_id) dropped.
  static Result<std::vector<BillingEvent>, PaymentError> read_events(const std::filesystem::path& path);

 private:
  std::filesystem::path path_;
};

}  // namespace orv::payments
