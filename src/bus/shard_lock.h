// A shard's lock is held for one push or one chunk copy.
#pragma once

#include "common/futex_lock.h"

namespace orv::bus {

using ShardLock = FutexLock;

}  // namespace orv::bus
