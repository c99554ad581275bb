// The opening, snapshot and restore steps the three models share. A model
// supplies `Traits`:
//   using State;                          the folded state
//   static constexpr const char* kName;   "tasks", "memories", "workflow"
//   static constexpr const char* kChannel;
//   static constexpr bool kCheckpoint;    whether the channel has one
//   static ApplyResult apply(State&, const redex::RedexEvent&);
//   static void encode_state(const State&, std::vector<uint8_t>&);
//   static Result<State, CodecError> decode_state(std::span<const uint8_t>);
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "db/adapter.h"
#include "db/checkpoint.h"
#include "redex/snapshot.h"

namespace orv::db {

// A model snapshot: the bytes (write counter, then the state) and the seq
// of the last event folded into them.
struct ModelSnapshot {
  std::vector<uint8_t> bytes;
  std::optional<uint64_t> last_seq;
};

template <class Traits>
struct ModelBox {
  using State = typename Traits::State;
  std::shared_ptr<WriterFirstLock> lock = std::make_shared<WriterFirstLock>();
  State state;
};

template <class Traits>
class Model {
 public:
  using State = typename Traits::State;
  using Box = ModelBox<Traits>;

  static DaduzoResult<Model> open(redex::Redex& redex, uint64_t origin_hash, bool persistent, Runtime& rt) {
    auto config = model_file_config(persistent);
    if constexpr (Traits::kCheckpoint) {
      auto cp = DaduzoCheckpoint::load(redex, Traits::kChannel, config, origin_hash);
      if (!cp) return fail(DaduzoError::wrap(std::move(cp.error())));
      if (*cp) return restore(redex, origin_hash, (*cp)->state, (*cp)->last_seq, persistent, rt, false);
    }
    auto file = open_channel(redex, Traits::kChannel, config);
    if (!file) return fail(std::move(file.error()));
    return start(std::move(*file), origin_hash, 0, State{}, StartPosition{}, rt);
  }

  // Persistent: publishes the snapshot as the checkpoint first (unless
  // `publish` is false, for a checkpoint just loaded) and folds the whole
  // channel over it; otherwise resumes after `last_seq`.
  static DaduzoResult<Model> restore(redex::Redex& redex, uint64_t origin_hash, std::span<const uint8_t> bytes,
                                     std::optional<uint64_t> last_seq, bool persistent, Runtime& rt,
                                     bool publish = true) {
    // A model with a checkpoint refuses an unresumable last_seq before it
    // reads the bytes; the workflow model reads them first.
    if constexpr (Traits::kCheckpoint) {
      if (auto s = resume_start(last_seq); !s) return fail(std::move(s.error()));
    }
    uint64_t counter = 0;
    std::span<const uint8_t> state_bytes;
    std::vector<uint8_t> owned_state;
    if constexpr (Traits::kCheckpoint) {
      // The tasks and memories envelope, with its own decoder's texts.
      auto parts = std::string_view(Traits::kName) == "tasks" ? redex::TasksSnapshot::decode(bytes, last_seq)
                                                              : redex::MemoriesSnapshot::decode(bytes, last_seq);
      if (!parts) return fail(DaduzoError::wrap(std::move(parts.error())));
      counter = parts->counter;
      owned_state = std::move(parts->state);
      state_bytes = owned_state;
    } else {
      codec::Reader outer(bytes);
      auto unwrap_error = [](const CodecError& e) {
        return DaduzoError::wrap(
            redex::RedexError::decode(std::string(Traits::kName) + " snapshot unwrap: " + e.message));
      };
      auto c = outer.u64();
      if (!c) return fail(unwrap_error(c.error()));
      auto view = outer.bytes_view();
      if (!view) return fail(unwrap_error(view.error()));
      counter = *c;
      state_bytes = *view;
    }
    // The state is decoded before it is published, so a snapshot that
    // cannot be opened never replaces a checkpoint that can.
    auto state = Traits::decode_state(state_bytes);
    if (!state) {
      return fail(DaduzoError::wrap(redex::RedexError::decode("deserialize snapshot: " + state.error().message)));
    }
    auto config = model_file_config(persistent);
    if constexpr (Traits::kCheckpoint) {
      if (persistent && publish) {
        auto resume = DaduzoCheckpoint::publish(redex, Traits::kChannel, config, origin_hash, bytes);
        if (!resume) return fail(DaduzoError::wrap(std::move(resume.error())));
        last_seq = *resume;
      }
    }
    auto resume = resume_start(last_seq);
    if (!resume) return fail(std::move(resume.error()));
    auto file = open_channel(redex, Traits::kChannel, config);
    if (!file) return fail(std::move(file.error()));
    return start(std::move(*file), origin_hash, counter, std::move(*state), *resume, rt);
  }

  DaduzoResult<ModelSnapshot> snapshot() const {
    std::vector<uint8_t> state;
    std::optional<uint64_t> last;
    {
      std::shared_lock<WriterFirstLock> lock(*box_->lock);
      Traits::encode_state(box_->state, state);
      // The last event folded, not the end of the gap-free run: the state
      // took every event after an event passed over too, and a resume from
      // before them would apply them twice.
      uint64_t folded = core_->folded_through();
      if (folded != kNone) last = folded;
    }
    ModelSnapshot out;
    out.bytes.reserve(state.size() + 20);
    put_varint(out.bytes, core_->write_counter());
    put_varint(out.bytes, state.size());
    out.bytes.insert(out.bytes.end(), state.begin(), state.end());
    out.last_seq = last;
    return out;
  }

  // Runs `f` on the state under the read lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock<WriterFirstLock> lock(*box_->lock);
    return f(static_cast<const State&>(box_->state));
  }

  FoldCore& core() const noexcept { return *core_; }
  const std::shared_ptr<FoldCore>& core_ptr() const noexcept { return core_; }
  const std::shared_ptr<Box>& box() const noexcept { return box_; }

 private:
  Model(std::shared_ptr<FoldCore> core, std::shared_ptr<Box> box) : core_(std::move(core)), box_(std::move(box)) {}

  static DaduzoResult<Model> start(std::shared_ptr<redex::RedexFile> file, uint64_t origin_hash, uint64_t counter,
                                   State state, StartPosition start, Runtime& rt) {
    auto box = std::make_shared<Box>();
    box->state = std::move(state);
    FoldCore::Options o;
    o.file = std::move(file);
    o.config.start = start;
    o.write_counter = std::make_shared<std::atomic<uint64_t>>(counter);
    o.origin_hash = origin_hash;
    o.state_lock = box->lock;
    Box* raw = box.get();
    // The fold holds the box through the lock's owner below.
    o.apply = [raw, keep = box](const redex::RedexEvent& e) { return Traits::apply(raw->state, e); };
    auto core = FoldCore::start(std::move(o), rt);
    Model m(std::move(core), std::move(box));
    if (auto r = m.core_->catch_up(); !r) {
      m.core_->close();
      return fail(std::move(r.error()));
    }
    return m;
  }

  std::shared_ptr<FoldCore> core_;
  std::shared_ptr<Box> box_;
};

// Body decoding failures as the folds report them.
inline ApplyError body_error(const CodecError& e) { return ApplyError{true, decode_error(e)}; }

}  // namespace orv::db
