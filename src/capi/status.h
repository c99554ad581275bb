// The status codes every export shares. Area-specific codes live with their
// exports.
#pragma once

#include <cstdint>

namespace orv::capi {

inline constexpr int32_t kOk = 0;
// A required pointer is null, or a bus handle is not 128-byte aligned.
inline constexpr int32_t kNullArgument = -1;
// A text is not valid UTF-8.
inline constexpr int32_t kNotUtf8 = -2;
// Bad JSON or wrong shape, a negative length, or an otherwise invalid value.
inline constexpr int32_t kInvalidArgument = -3;
// The bus did not accept an event.
inline constexpr int32_t kNotAccepted = -5;
// A bus poll failed: undecodable cursor or a failing storage adapter.
inline constexpr int32_t kPollFailed = -6;
// The caller's buffer is too small; nothing was written.
inline constexpr int32_t kBufferTooSmall = -7;
// The handle is closed or its shutdown has begun.
inline constexpr int32_t kClosed = -8;
// A count or length does not fit in a signed 32-bit result.
inline constexpr int32_t kTooLarge = -9;
// A stream handle belongs to another mesh node.
inline constexpr int32_t kForeignStream = -10;
// The next cursor of a poll would contain a NUL byte.
inline constexpr int32_t kCursorHasNul = -11;
// The handle was made in another process: a child after fork() cannot use
// its parent's bus, whose threads exist only in the parent.
inline constexpr int32_t kOtherProcess = -12;
// Internal failure: the operation failed, or a text answer could not be made.
inline constexpr int32_t kInternal = -99;

}  // namespace orv::capi
