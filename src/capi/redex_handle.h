// The C handles of the event log: a manager, one open channel, one tail.
// Each carries the handle state of handle.h; the core object is touched only
// by calls that entered the handle, and released only by the free that
// drained them. The records themselves are never freed.
#pragma once

#include <cstdint>
#include <memory>

#include "capi/handle.h"
#include "redex/file.h"
#include "redex/manager.h"
#include "redex/tail_cursor.h"

struct OrvRedexHandle {
  orv::capi::HandleState state;
  std::shared_ptr<orv::redex::Redex> redex;
};

struct OrvRedexFileHandle {
  orv::capi::HandleState state;
  std::shared_ptr<orv::redex::RedexFile> file;
};

struct OrvRedexTailHandle {
  orv::capi::HandleState state;
  std::shared_ptr<orv::redex::TailCursor> cursor;
};

namespace orv::capi {

// The event log refused or failed the operation.
inline constexpr int32_t kRedexFailed = -103;
// orv_redex_tail_next outcomes besides 0 (an event).
inline constexpr int32_t kTailTimedOut = 1;
inline constexpr int32_t kTailEnded = 2;

// {"seq":N,"payload_hex":"..","checksum":N,"is_inline":false}
void append_event_json(std::string& out, const redex::RedexEvent& event);

}  // namespace orv::capi
