// The subnet tables' concurrent maps: the wire layer's sharded map, keyed
// with a random SipHash key since peers choose the keys.
#pragma once

#include "subnet/bytes.h"
#include "wire/sharded_map.h"

namespace orv::subnet {

template <class K, class V>
using ShardedMap = wire::ShardedMap<K, V, KeyedHasher>;

}  // namespace orv::subnet
