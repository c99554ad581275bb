// The background tasks of one channel, detached on the runtime the manager
// was given and ended by the channel's stop token (close or destruction):
// - the flush task of a persistent channel whose fsync policy asks for one:
//   it flushes when the appends' flush request arrives, when its timer runs
//   out, or both; a flush runs on the blocking pool, and its result is kept
//   by the disk side (a failure makes later explicit flushes report it); it
//   holds the disk side until it takes its stop signal, while the files and
//   the directory lock go with the channel's close or its last handle;
// - the mark task of a persistent channel whose policy starts no flush task:
//   about once a second, when appends completed since the mark beside "idx"
//   was last moved, it flushes the channel's files, which moves the mark, so
//   that an open after a crash tests only what came after;
// - the retention task of a channel opened with trim_on_append and
//   retention limits: after an append crossed a limit it drops the oldest
//   events, off the append path.
#pragma once

#include <memory>

#include "common/async_cancel.h"
#include "common/runtime.h"
#include "redex/config.h"
#include "redex/disk.h"

namespace orv::redex {

class RedexFile;

// Flush thresholds the policy leaves in the disk side: {count, bytes}.
std::pair<uint64_t, uint64_t> flush_thresholds(const FsyncPolicy& policy) noexcept;
// Whether the policy starts a flush task.
bool needs_flush_task(const FsyncPolicy& policy) noexcept;

void start_flush_task(Runtime& rt, const FsyncPolicy& policy, std::shared_ptr<RedexDisk> disk,
                      CancellationToken stop);
void start_mark_task(Runtime& rt, std::shared_ptr<RedexDisk> disk, CancellationToken stop);
void start_retention_task(Runtime& rt, std::weak_ptr<RedexFile> file, Notifier notify, CancellationToken stop);

}  // namespace orv::redex
