// The JSON documents of the database models' exports: the task and memory
// filters, the memory store and retag inputs and the OrvDb configuration.
// Each is one JSON object or the array of its members in order; unknown
// members are ignored, a member given twice is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/memories.h"
#include "db/orvdb.h"
#include "db/tasks.h"

namespace orv::capi {

// The filter, or nothing when the document is refused (a bad status or
// order word included). Words are exact: "Pending" is refused.
std::optional<db::TasksFilter> read_tasks_filter(std::string_view text);
std::optional<db::MemoriesFilter> read_memories_filter(std::string_view text);

struct MemoryStoreDoc {
  uint64_t id = 0;
  std::string content;
  std::vector<std::string> tags;
  std::string source;
  uint64_t now_ns = 0;
};
struct MemoryRetagDoc {
  uint64_t id = 0;
  std::vector<std::string> tags;
  uint64_t now_ns = 0;
};
std::optional<MemoryStoreDoc> read_memory_store(std::string_view text);
std::optional<MemoryRetagDoc> read_memory_retag(std::string_view text);
std::optional<db::OrvDbOptions> read_orvdb_config(std::string_view text);

}  // namespace orv::capi
