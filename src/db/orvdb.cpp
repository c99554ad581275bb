/*
 * Opens, snapshots and closes the tasks and memories models as a pair. Tasks come before memories
 * throughout: in the bundle bytes, when opening and when snapshotting. A bundle made by snapshot
 * can be decoded and handed to open_from_bundle, which restores each model that is both asked for
 * and present in it.
 */
#include "db/orvdb.h"

namespace orv::db {

// With tasks absent and memories holding the bytes 00 01 00 and last_seq 300, the result is 00,
// then 01 03 00 01 00, then 01 ac 02. The entries carry no names, so their order is part of the
// format and must match decode.
std::vector<uint8_t> OrvDbBundle::encode() const {
  std::vector<uint8_t> out;
  for (const auto* entry : {&tasks, &memories}) {
    if (!*entry) {
      out.push_back(0);
      continue;
    }
    out.push_back(1);
    put_varint(out, (*entry)->bytes.size());
    out.insert(out.end(), (*entry)->bytes.begin(), (*entry)->bytes.end());
    if ((*entry)->last_seq) {
      out.push_back(1);
      put_varint(out, *(*entry)->last_seq);
    } else {
      out.push_back(0);
    }
  }
  return out;
}

Result<OrvDbBundle, OrvDbError> OrvDbBundle::decode(std::span<const uint8_t> bytes) {
  codec::Reader r(bytes);
  OrvDbBundle b;
  // Reads the entries in the order encode wrote them. The first failure gives up the whole bundle,
  // so a caller never gets half of one.
  for (auto* entry : {&b.tasks, &b.memories}) {
    auto present = r.option([](codec::Reader& rr) -> CodecResult<ModelSnapshot> {
      auto state = rr.bytes();
      if (!state) return fail(state.error());
      auto last = rr.option([](codec::Reader& r3) { return r3.u64(); });
      if (!last) return fail(last.error());
      return ModelSnapshot{std::move(*state), *last};
    });
    if (!present) return fail(OrvDbError{OrvDbErrorKind::Snapshot, {}, present.error().message});
    *entry = std::move(*present);
  }
  return b;
}

Result<OrvDb, OrvDbError> OrvDb::open(redex::Redex& redex, const OrvDbOptions& options, Runtime& rt) {
  return open_from_bundle(redex, nullptr, options, rt);
}

Result<OrvDb, OrvDbError> OrvDb::open_from_bundle(redex::Redex& redex, const OrvDbBundle* bundle,
                                                  const OrvDbOptions& o, Runtime& rt) {
  OrvDb db;
  auto wrap = [](DaduzoError e) { return OrvDbError{OrvDbErrorKind::Daduzo, std::move(e), {}}; };
  if (o.with_tasks) {
    // The pointer is tested before the entry, as open passes no bundle at all. An entry for a
    // model that was not asked for is ignored.
    auto t = bundle && bundle->tasks
                 ? TasksAdapter::open_from_snapshot(redex, o.origin_hash, bundle->tasks->bytes,
                                                    bundle->tasks->last_seq, o.persistent, rt)
                 : TasksAdapter::open(redex, o.origin_hash, o.persistent, rt);
    if (!t) return fail(wrap(std::move(t.error())));
    db.tasks_ = std::move(*t);
  }
  if (o.with_memories) {
    auto m = bundle && bundle->memories
                 ? MemoriesAdapter::open_from_snapshot(redex, o.origin_hash, bundle->memories->bytes,
                                                       bundle->memories->last_seq, o.persistent, rt)
                 : MemoriesAdapter::open(redex, o.origin_hash, o.persistent, rt);
    if (!m) {
      // No fold of this open may outlive its failure: stopped and, off a
      // runtime thread, waited for until it has let its channel go, so that
      // a retry once the cause is mended finds the directory free.
      if (db.tasks_) (void)close_and_release({&db.tasks_->core()});
      return fail(wrap(std::move(m.error())));
    }
    db.memories_ = std::move(*m);
  }
  return db;
}

// The models are snapshotted one after the other, each under its own lock, so events may be folded
// between the two. Each entry carries its own last_seq and resumes from there. If either snapshot
// fails, no bundle is returned.
Result<std::vector<uint8_t>, OrvDbError> OrvDb::snapshot() const {
  OrvDbBundle b;
  auto wrap = [](DaduzoError e) { return OrvDbError{OrvDbErrorKind::Daduzo, std::move(e), {}}; };
  if (tasks_) {
    auto s = tasks_->snapshot();
    if (!s) return fail(wrap(std::move(s.error())));
    b.tasks = std::move(*s);
  }
  if (memories_) {
    auto s = memories_->snapshot();
    if (!s) return fail(wrap(std::move(s.error())));
    b.memories = std::move(*s);
  }
  return b.encode();
}

bool OrvDb::close(std::chrono::milliseconds bound) const {
  // A model that was not opened is passed as a null pointer.
  return close_and_release({tasks_ ? &tasks_->core() : nullptr, memories_ ? &memories_->core() : nullptr}, bound);
}

}  // namespace orv::db
