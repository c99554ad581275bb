// One JSON document per file, shared by several processes and tasks.
//
// Writers change the document only inside a transaction: take the lock
// companion ("<path>.lock", flock, so two handles exclude each other even in
// one process), load, change in memory, save, release. A save writes a
// temporary file "<path>.tmp.<pid>.<n>" (owner-only from its creation),
// fsyncs it, renames it over the store and fsyncs the directory, so a reader
// or a crash sees the old or the new document, never a mix. Leftover
// temporary files of crashed saves are removed by the next save. Readers of
// a snapshot load without the lock.
//
// Waiting for the lock never blocks a thread: attempts are 1, 2, 4 ... 50 ms
// apart on the runtime's timer, without limit. File work runs on the
// blocking pool; a transaction whose caller goes away still finishes on the
// pool, so the file is either unchanged or completely saved.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/async.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/json_record.h"

namespace orv::payments {

struct StoreError {
  enum class Kind : uint8_t { Io, Corrupt };
  Kind kind = Kind::Io;
  std::string path;
  std::string message;

  static StoreError io(const std::filesystem::path& p, std::string m) { return {Kind::Io, p.string(), std::move(m)}; }
  static StoreError corrupt(const std::filesystem::path& p, std::string m) {
    return {Kind::Corrupt, p.string(), std::move(m)};
  }
  std::string to_string() const;
  bool operator==(const StoreError&) const = default;
};

std::filesystem::path lock_path_of(const std::filesystem::path& store);

// The file a store path names from the working directory of now. Every
// operation reopens its store by path, so a handle fixes a relative one when
// it is made: read afresh after the host changed directory, it named an
// empty store elsewhere (limits, spend and held payments gone). A path that
// is a link stands for the file the link names, existing or still to come:
// a save renames over its path and would put a file of its own in the
// link's place, and its lock would not be the one the file's other users
// take. An empty path, or one that cannot be read, is kept as given.
std::filesystem::path fixed_store_path(const std::filesystem::path& store);

// Blocking steps (callers on the blocking pool, or plain threads).
// nullopt: the file does not exist.
Result<std::optional<std::string>, StoreError> read_store_bytes(const std::filesystem::path& store);
Result<void, StoreError> save_store_bytes(const std::filesystem::path& store, std::string_view bytes);
// One lock attempt; nullopt when another handle holds it.
Result<std::optional<fs::FileLock>, StoreError> try_store_lock(const std::filesystem::path& store);

// Waits for the lock (timer back-off, no limit).
asio::awaitable<Result<fs::FileLock, StoreError>> acquire_store_lock(std::filesystem::path store);
// Runs `body` on the blocking pool while the store's lock is held.
asio::awaitable<Result<void, StoreError>> with_store_lock(std::filesystem::path store,
                                                          std::move_only_function<void()> body);

// A document type supplies decode_json (json_record.h), a default value and
//   std::string encode_store(const Doc&);     // compact JSON
template <class Doc>
Result<Doc, StoreError> load_store(const std::filesystem::path& store) {
  auto bytes = read_store_bytes(store);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return Doc{};
  auto doc = json::read<Doc>(**bytes);
  if (!doc) return fail(StoreError::corrupt(store, doc.error().to_string()));
  return std::move(*doc);
}

template <class Doc>
Result<void, StoreError> save_store(const std::filesystem::path& store, const Doc& doc) {
  return save_store_bytes(store, encode_store(doc));
}

template <class Doc>
asio::awaitable<Result<Doc, StoreError>> load_store_async(std::filesystem::path store) {
  auto job = [store] { return load_store<Doc>(store); };
  co_return co_await spawn_blocking(std::move(job));
}

// A transaction. `change(doc, changed)` returns Result<V, E>; the document
// is saved when it succeeded and set `changed` (or always, with
// `always_save`). E must be constructible from StoreError.
template <class Doc, class V, class E>
asio::awaitable<Result<V, E>> store_transaction(std::filesystem::path store,
                                               std::move_only_function<Result<V, E>(Doc&, bool&)> change,
                                               bool always_save) {
  auto cell = std::make_shared<std::optional<Result<V, E>>>();
  auto body = [cell, store, change = std::move(change), always_save]() mutable {
    auto doc = load_store<Doc>(store);
    if (!doc) {
      cell->emplace(fail(E(std::move(doc.error()))));
      return;
    }
    bool changed = false;
    Result<V, E> r = change(*doc, changed);
    if (r && (changed || always_save)) {
      if (auto s = save_store(store, *doc); !s) {
        cell->emplace(fail(E(std::move(s.error()))));
        return;
      }
    }
    cell->emplace(std::move(r));
  };
  auto locked = co_await with_store_lock(store, std::move(body));
  if (!locked) co_return fail(E(std::move(locked.error())));
  co_return std::move(**cell);
}

}  // namespace orv::payments
