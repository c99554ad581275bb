#include "redis/resp_reader.h"

#include <hiredis/read.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string>

namespace orv::redis {
namespace {

// A length line ("$" is already consumed), the CRLF after the bytes, and a
// partial type byte: what one pending bulk string may hold beyond its bytes.
constexpr size_t kBulkOverhead = 64;

// Replies are built straight into our own tree through hiredis's object
// hooks. The hooks are C callbacks without a user pointer that reaches every
// nesting level in all hiredis versions, so the limits and the first failure
// travel in a thread-local set for the duration of one parse call.
struct BuildContext {
  const RespLimits* limits = nullptr;
  std::string error;
};
thread_local BuildContext* tl_build = nullptr;

void* set_error(std::string text) {
  if (tl_build && tl_build->error.empty()) tl_build->error = std::move(text);
  return nullptr;
}

// Parents receive their elements in index order, so an element is appended.
// Appending may move earlier siblings, which hiredis never touches again; the
// open ancestors stay put because their own parents do not grow meanwhile.
void* place(const redisReadTask* task, Reply&& value) {
  try {
    if (task->parent != nullptr) {
      auto* parent = static_cast<Reply*>(task->parent->obj);
      if (parent == nullptr || task->idx < 0 || static_cast<size_t>(task->idx) != parent->elements.size())
        return set_error("reply elements out of order");
      parent->elements.push_back(std::move(value));
      return &parent->elements.back();
    }
    return new Reply(std::move(value));
  } catch (const std::bad_alloc&) {
    return set_error("out of memory while reading a reply");
  }
}

void* create_string(const redisReadTask* task, char* str, size_t len) {
  if (tl_build && len > tl_build->limits->max_bulk_len) return set_error("bulk string longer than the limit");
  Reply r;
  switch (task->type) {
    case REDIS_REPLY_ERROR:
      r.type = Reply::Type::Error;
      break;
    case REDIS_REPLY_STATUS:
      r.type = Reply::Type::Status;
      break;
    default:
      r.type = Reply::Type::String;
      break;
  }
  try {
    r.str.assign(str, len);
  } catch (const std::bad_alloc&) {
    return set_error("out of memory while reading a reply");
  }
  return place(task, std::move(r));
}

void* create_array(const redisReadTask* task, int elements) {
  if (elements < 0 || (tl_build && static_cast<size_t>(elements) > tl_build->limits->max_array_len))
    return set_error("array longer than the limit");
  Reply r;
  r.type = Reply::Type::Array;
  try {
    // Reserve only what is cheap: the declared count is the server's claim.
    r.elements.reserve(std::min<size_t>(static_cast<size_t>(elements), 1024));
  } catch (const std::bad_alloc&) {
    return set_error("out of memory while reading a reply");
  }
  return place(task, std::move(r));
}

void* create_integer(const redisReadTask* task, long long value) {
  return place(task, Reply::of_integer(static_cast<int64_t>(value)));
}

void* create_nil(const redisReadTask* task) { return place(task, Reply::nil()); }

// hiredis frees only the root of a reply (the tree owns the rest).
void free_object(void* obj) { delete static_cast<Reply*>(obj); }

redisReplyObjectFunctions kFunctions = {create_string, create_array, create_integer, create_nil, free_object};

redisReader* as_reader(void* p) { return static_cast<redisReader*>(p); }

class ScopedBuild {
 public:
  ScopedBuild(BuildContext& ctx) : saved_(tl_build) { tl_build = &ctx; }
  ~ScopedBuild() { tl_build = saved_; }

 private:
  BuildContext* saved_;
};

}  // namespace

void RespReader::ReaderDeleter::operator()(void* r) const noexcept { redisReaderFree(as_reader(r)); }

RespReader::RespReader(RespLimits limits) : limits_(limits) {
  redisReader* r = redisReaderCreateWithFunctions(&kFunctions);
  if (r == nullptr) throw std::bad_alloc();
  // Keep the buffer between replies instead of shrinking it after each one.
  r->maxbuf = 0;
  reader_.reset(r);
}

RespReader::~RespReader() {
  // Freeing a half-built reply runs free_object; no limits are consulted.
  reader_.reset();
}

Result<void, RedisError> RespReader::fail_with(std::string detail) {
  failed_ = RedisError::make(RedisErrorKind::Protocol, "protocol error: " + std::move(detail));
  return fail(*failed_);
}

size_t RespReader::unparsed() const noexcept {
  const redisReader* r = as_reader(reader_.get());
  return r->len - r->pos;
}

std::optional<long long> RespReader::pending_bulk_len() const noexcept {
  const redisReader* r = as_reader(reader_.get());
  if (r->ridx < 0 || r->rstack[r->ridx].type != REDIS_REPLY_STRING) return std::nullopt;
  // The parser re-reads the length line from its cursor until the bytes are
  // all there; the line may itself be incomplete.
  const char* p = r->buf + r->pos;
  const char* end = r->buf + r->len;
  bool neg = false;
  if (p < end && *p == '-') {
    neg = true;
    ++p;
  }
  long long v = 0;
  int digits = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p, ++digits) {
    if (digits >= 18) return neg ? -1 : std::numeric_limits<long long>::max();
    v = v * 10 + (*p - '0');
  }
  if (p == end || digits == 0) return std::nullopt;
  return neg ? -v : v;
}

Result<void, RedisError> RespReader::feed(std::string_view bytes) {
  if (failed_) return fail(*failed_);
  if (bytes.empty()) return {};
  if (redisReaderFeed(as_reader(reader_.get()), bytes.data(), bytes.size()) != REDIS_OK)
    return fail_with("could not buffer received bytes");
  return {};
}

Result<std::optional<Reply>, RedisError> RespReader::next() {
  using R = Result<std::optional<Reply>, RedisError>;
  if (failed_) return R(fail(*failed_));
  redisReader* r = as_reader(reader_.get());

  BuildContext ctx{&limits_, {}};
  void* out = nullptr;
  int rc;
  {
    ScopedBuild scope(ctx);
    rc = redisReaderGetReply(r, &out);
  }
  if (rc != REDIS_OK) {
    (void)fail_with(!ctx.error.empty() ? ctx.error : std::string(r->errstr));
    return R(fail(*failed_));
  }
  if (out != nullptr) {
    std::unique_ptr<Reply> reply(static_cast<Reply*>(out));
    return R(std::optional<Reply>(std::move(*reply)));
  }

  // A bulk string declared longer than the limit is refused before its
  // bytes are waited for.
  if (auto len = pending_bulk_len(); len && *len > 0 && static_cast<unsigned long long>(*len) > limits_.max_bulk_len) {
    (void)fail_with("bulk string longer than the limit");
    return R(fail(*failed_));
  }
  if (unparsed() > limits_.max_bulk_len + kBulkOverhead) {
    (void)fail_with("reply element longer than the limit");
    return R(fail(*failed_));
  }
  return R(std::optional<Reply>());
}

}  // namespace orv::redis
