// Incremental RESP2 reply parser over hiredis's redisReader, with limits a
// hostile or broken server cannot get past: bulk strings longer than
// `max_bulk_len` and arrays longer than `max_array_len` are refused as soon as
// their header is seen, and the bytes buffered for one unfinished reply
// element never exceed the bulk limit by more than a header's worth.
//
// After an error the parser stays failed; the connection using it must be
// dropped and a new parser made for the next one.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "redis/redis_error.h"
#include "redis/redis_reply.h"

namespace orv::redis {

struct RespLimits {
  // The server's own default limit of one bulk string (proto-max-bulk-len).
  size_t max_bulk_len = 512u * 1024 * 1024;
  size_t max_array_len = 1u << 24;
};

class RespReader {
 public:
  explicit RespReader(RespLimits limits = {});
  ~RespReader();
  RespReader(const RespReader&) = delete;
  RespReader& operator=(const RespReader&) = delete;

  // Hands received bytes to the parser. Fails (Protocol) once the parser has
  // failed or would hold too many unparsed bytes.
  Result<void, RedisError> feed(std::string_view bytes);
  // The next complete reply, nothing when more bytes are needed, or the
  // parse error (Protocol).
  Result<std::optional<Reply>, RedisError> next();

  bool failed() const noexcept { return failed_.has_value(); }

 private:
  Result<void, RedisError> fail_with(std::string detail);
  // Bytes fed but not yet consumed by a finished element.
  size_t unparsed() const noexcept;
  // The declared length of a bulk string whose bytes are still arriving, if
  // the parser is waiting for one.
  std::optional<long long> pending_bulk_len() const noexcept;

  struct ReaderDeleter {
    void operator()(void* r) const noexcept;
  };
  std::unique_ptr<void, ReaderDeleter> reader_;
  RespLimits limits_;
  std::optional<RedisError> failed_;
};

}  // namespace orv::redis
