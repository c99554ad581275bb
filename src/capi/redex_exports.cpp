// The event log from C: managers, channels, appends, range reads, sync,
// close and live tails.
//
// Every export runs on the calling thread without entering a runtime, except
// orv_redex_tail_next, which blocks on the process-wide database-and-log
// runtime. Background tasks that an open starts (a channel's flush or
// retention task) run on that same runtime.
#include <chrono>
#include <string>

#include "capi/area_block.h"
#include "capi/args.h"
#include "capi/boundary.h"
#include "capi/out.h"
#include "capi/redex_document.h"
#include "capi/redex_handle.h"
#include "capi/status.h"
#include "common/json.h"
#include "orv/orv.h"

namespace orv::capi {

// Appends to the caller's buffer, so a range read can build its whole array in one string. Nothing
// needs escaping, because the variable parts are decimal numbers and hex digits.
void append_event_json(std::string& out, const redex::RedexEvent& event) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "{\"seq\":";
  out += std::to_string(event.seq());
  out += ",\"payload_hex\":\"";
  // High half first: the byte 0x68 becomes "68", and an empty payload leaves an empty string
  // between the quotes.
  for (uint8_t byte : event.payload.span()) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  out += "\",\"checksum\":";
  out += std::to_string(event.checksum());
  out += event.is_inline() ? ",\"is_inline\":true}" : ",\"is_inline\":false}";
}

}  // namespace orv::capi

namespace {

using namespace orv::capi;
namespace redex = orv::redex;

}  // namespace

// A directory that is null or not UTF-8 is no error: the manager is made without one, and only a
// later open that asks for persistence fails, with kRedexFailed.
extern "C" ORV_API OrvRedexHandle* orv_redex_new(const char* persistent_dir) {
  return ffi_boundary("orv_redex_new", [&] {
    redex::RedexOptions o;
    if (persistent_dir != nullptr && is_utf8(c_text(persistent_dir))) o.persistent_dir = std::string(persistent_dir);
    // Passing a function means the runtime is not looked up here, only when the core asks for it.
    // It is the same area that orv_redex_tail_next blocks on.
    o.runtime = []() -> orv::Runtime& { return area_task_runtime(Area::Daduzo); };
    auto* h = new_owned_record<OrvRedexHandle>();
    h->redex = std::make_shared<redex::Redex>(std::move(o));
    return h;
  });
}

// Drops only the manager's own reference. Channels opened from it stay usable, since each file
// handle holds a shared pointer of its own.
extern "C" ORV_API void orv_redex_free(OrvRedexHandle* redex) {
  ffi_boundary("orv_redex_free", [&] { free_handle(redex, [](OrvRedexHandle& h) { h.redex.reset(); }); });
}

extern "C" ORV_API int32_t orv_redex_open_file(OrvRedexHandle* redex, const char* name, const char* config_json,
                                               OrvRedexFileHandle** out) {
  return ffi_boundary("orv_redex_open_file", [&]() -> int32_t {
    // Null arguments are refused before the handle is entered or an output is touched. Past this
    // check the output is cleared first, so each later refusal leaves the caller a null handle.
    if (redex == nullptr || name == nullptr || out == nullptr) return kNullArgument;
    *out = nullptr;
    // Counts this call as in flight until it returns, which makes a concurrent free wait for it. A
    // handle already closed refuses entry, and the core object must not be touched then.
    HandleEntry entry(redex);
    if (!entry) return entry.refusal();
    std::string_view name_text = c_text(name);
    if (!is_utf8(name_text)) return kNotUtf8;
    // The name is judged before the configuration, so a bad name with a bad document reports the
    // name's status.
    auto channel = orv::wire::ChannelName::parse(name_text);
    if (!channel) return kRedexFailed;
    // A null config_json keeps this default document, which gives the same result as "{}".
    RedexFileDoc doc;
    if (config_json != nullptr) {
      std::string_view text = c_text(config_json);
      if (!is_utf8(text)) return kNotUtf8;
      auto read = read_redex_file_doc(text);
      if (!read) return kInvalidArgument;
      doc = std::move(*read);
    }
    auto config = redex_file_config(doc);
    if (!config) return kRedexFailed;
    auto file = redex->redex->open_file(*channel, std::move(*config));
    if (!file) return kRedexFailed;
    // Records are never given back, so one is made only after the open has succeeded; failed opens
    // leave nothing behind.
    auto* h = new_owned_record<OrvRedexFileHandle>();
    h->file = std::move(*file);
    *out = h;
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_redex_file_append(OrvRedexFileHandle* file, const uint8_t* payload, ptrdiff_t len,
                                                 uint64_t* out_seq) {
  return ffi_boundary("orv_redex_file_append", [&]() -> int32_t {
    if (file == nullptr || payload == nullptr || out_seq == nullptr) return kNullArgument;
    HandleEntry entry(file);
    if (!entry) return entry.refusal();
    // Must precede the cast: -1 as a size_t would be the largest possible length. A length of 0 is
    // accepted, though the payload pointer must still be non-null.
    if (len < 0) return kInvalidArgument;
    auto seq = file->file->append({payload, static_cast<size_t>(len)});
    if (!seq) return kRedexFailed;
    *out_seq = *seq;
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_redex_file_read_range(OrvRedexFileHandle* file, uint64_t start, uint64_t end,
                                                     char** out_json, size_t* out_len) {
  return ffi_boundary("orv_redex_file_read_range", [&]() -> int32_t {
    if (file == nullptr || out_json == nullptr || out_len == nullptr) return kNullArgument;
    HandleEntry entry(file);
    if (!entry) return entry.refusal();
    // The range includes start and excludes end, and an end past the last event is no error: 0 to
    // 10 over a single event yields that one event.
    auto events = file->file->read_range(start, end);
    std::string json = "[";
    for (size_t i = 0; i < events.size(); ++i) {
      if (i > 0) json.push_back(',');
      append_event_json(json, events[i]);
    }
    json.push_back(']');
    int32_t rc = write_c_string_out(std::move(json), out_json, out_len);
    // A failed hand-out leaves both outputs empty, so the caller has nothing to free.
    if (rc != kOk) {
      *out_json = nullptr;
      *out_len = 0;
    }
    return rc;
  });
}

// There is no room for a status here, so 0 can mean an empty channel, a null pointer or a freed
// handle.
extern "C" ORV_API uint64_t orv_redex_file_len(OrvRedexFileHandle* file) {
  return ffi_boundary("orv_redex_file_len", [&]() -> uint64_t {
    if (file == nullptr) return 0;
    HandleEntry entry(file);
    if (!entry) return 0;
    return file->file->len();
  });
}

extern "C" ORV_API int32_t orv_redex_file_stats(OrvRedexFileHandle* file, char** out_json, size_t* out_len) {
  return ffi_boundary("orv_redex_file_stats", [&]() -> int32_t {
    if (file == nullptr || out_json == nullptr || out_len == nullptr) return kNullArgument;
    *out_json = nullptr;
    *out_len = 0;
    HandleEntry entry(file);
    if (!entry) return entry.refusal();
    // The plain reference holds for the whole call because the entry above keeps a free from
    // releasing the file underneath it.
    const redex::RedexFile& f = *file->file;
    orv::json::Array lost;
    for (const redex::LostRange& r : f.recovery_losses()) {
      orv::json::Value range;
      range.set("first", r.first);
      range.set("count", r.count);
      range.set("reason", std::string(redex::loss_reason_text(r.reason)));
      lost.push_back(std::move(range));
    }
    orv::json::Array set_aside;
    // A channel without a disk part skips this loop and the next, yet both members still appear in
    // the document, as empty arrays.
    if (f.disk()) {
      for (const auto& path : f.disk()->set_aside()) set_aside.emplace_back(path.string());
    }
    orv::json::Array ignored;
    if (f.disk()) {
      for (const redex::IgnoredRecords& r : f.disk()->ignored_at_open()) {
        orv::json::Value range;
        range.set("file", r.file.string());
        range.set("offset", r.offset);
        range.set("length", r.length);
        range.set("reason", std::string(redex::ignored_reason_text(r.reason)));
        ignored.push_back(std::move(range));
      }
    }
    orv::json::Value doc;
    doc.set("lost_at_open", f.lost_at_open_count());
    doc.set("lost", std::move(lost));
    doc.set("set_aside", std::move(set_aside));
    doc.set("ignored", std::move(ignored));
    int32_t rc = write_c_string_out(orv::json::to_string(doc), out_json, out_len);
    if (rc != kOk) {
      *out_json = nullptr;
      *out_len = 0;
    }
    return rc;
  });
}

extern "C" ORV_API int32_t orv_redex_file_sync(OrvRedexFileHandle* file) {
  return ffi_boundary("orv_redex_file_sync", [&]() -> int32_t {
    if (file == nullptr) return kNullArgument;
    HandleEntry entry(file);
    if (!entry) return entry.refusal();
    return file->file->sync() ? kOk : kRedexFailed;
  });
}

// Closes the channel itself, while the handle stays valid: its length can still be read, appends
// fail with kRedexFailed, and a second close succeeds. The handle must still be freed.
extern "C" ORV_API int32_t orv_redex_file_close(OrvRedexFileHandle* file) {
  return ffi_boundary("orv_redex_file_close", [&]() -> int32_t {
    if (file == nullptr) return kNullArgument;
    HandleEntry entry(file);
    if (!entry) return entry.refusal();
    return file->file->close() ? kOk : kRedexFailed;
  });
}

// Gives up this handle's reference without closing the channel; other handles on the same channel
// go on working.
extern "C" ORV_API void orv_redex_file_free(OrvRedexFileHandle* file) {
  ffi_boundary("orv_redex_file_free", [&] { free_handle(file, [](OrvRedexFileHandle& h) { h.file.reset(); }); });
}

// Events already logged from from_seq on are delivered first, then live ones. A backlog too large
// for the tail is not reported here but by the first orv_redex_tail_next, as kRedexFailed.
extern "C" ORV_API int32_t orv_redex_file_tail(OrvRedexFileHandle* file, uint64_t from_seq,
                                               OrvRedexTailHandle** out) {
  return ffi_boundary("orv_redex_file_tail", [&]() -> int32_t {
    if (file == nullptr || out == nullptr) return kNullArgument;
    *out = nullptr;
    HandleEntry entry(file);
    if (!entry) return entry.refusal();
    auto* h = new_owned_record<OrvRedexTailHandle>();
    h->cursor = std::make_shared<redex::TailCursor>(file->file->tail(from_seq));
    *out = h;
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_redex_tail_next(OrvRedexTailHandle* tail, uint32_t timeout_ms, char** out_json,
                                               size_t* out_len) {
  return ffi_boundary("orv_redex_tail_next", [&]() -> int32_t {
    if (tail == nullptr || out_json == nullptr || out_len == nullptr) return kNullArgument;
    *out_json = nullptr;
    *out_len = 0;
    HandleEntry entry(tail);
    if (!entry) return entry.refusal();
    std::optional<redex::Duration> timeout;
    // A timeout of 0 leaves the optional empty, so the call waits until an event arrives or the
    // tail ends or fails.
    if (timeout_ms > 0) timeout = std::chrono::milliseconds(timeout_ms);
    // The entry is held during the whole wait, so a free of this tail from another thread has to
    // wait too. Calling this from a runtime's worker thread ends the process.
    auto step = block_on_area(Area::Daduzo, tail->cursor->next(timeout));
    switch (step.outcome) {
      case redex::TailCursor::Outcome::Event: {
        std::string json;
        append_event_json(json, *step.event);
        int32_t rc = write_c_string_out(std::move(json), out_json, out_len);
        if (rc != kOk) {
          *out_json = nullptr;
          *out_len = 0;
        }
        return rc;
      }
      case redex::TailCursor::Outcome::TimedOut:
        return kTailTimedOut;
      case redex::TailCursor::Outcome::End:
        return kTailEnded;
      case redex::TailCursor::Outcome::Failed:
        return kRedexFailed;
    }
    // Reached only if the outcome is none of the values named above.
    return kRedexFailed;
  });
}

extern "C" ORV_API void orv_redex_tail_free(OrvRedexTailHandle* tail) {
  ffi_boundary("orv_redex_tail_free", [&] { free_handle(tail, [](OrvRedexTailHandle& h) { h.cursor.reset(); }); });
}
