// The process-wide placement-filter registry of Python predicates: an id
// maps to a PyPlacementFilter that vetoes candidate nodes. A check reads
// the candidate from the capability index of the node the filter was
// registered through, then calls the predicate under the interpreter lock
// with no index lock held; whatever goes wrong is one line on standard
// error and a veto, never an exception.
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "core/convert.h"
#include "core/function.h"
#include "core/gil.h"
#include "mesh/mesh_family.h"

namespace orv::py::mesh {
namespace {

constexpr const char* kNotCallable = "predicate must be callable as predicate(candidate: dict) -> bool";

// Unpadded lowercase hex, so 255 becomes "0xff". The longest id takes 16 digits, which with the
// "0x" and the terminator is 19 of the 24 bytes.
std::string hex_node(uint64_t id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(id));
  return buf;
}

// "{type name}: {message}" of an error, consumed.
std::string filter_error_text(Error e) {
  Ref inst = e.instance();
  Ref text = Ref::steal(PyObject_Str(inst.get()));
  std::string message;
  if (text) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n)) message.assign(s, size_t(n));
  }
  // Both the str() call and the UTF-8 conversion can fail, for example on a lone surrogate. The
  // message then stays empty, and the new error must not stay pending for the next Python call.
  PyErr_Clear();
  return std::string(_PyType_Name(Py_TYPE(inst.get()))) + ": " + message;
}

// Nothing in a filter changes between its constructor and destructor, so checks may run on several
// threads at once with no lock of its own. It is held by shared_ptr, so a check in progress
// outlives an unregister.
class PyPlacementFilter {
 public:
  PyPlacementFilter(std::string id, Ref predicate, behavior::Fold index)
      : id_(std::move(id)), predicate_(std::move(predicate)), index_(std::move(index)) {}
  // The last reference may go on a thread without the interpreter lock, as in unregister_filter,
  // so the lock is taken here. The predicate is reset by hand because the members are destroyed
  // only after this body, when the lock is already released.
  ~PyPlacementFilter() {
    PyGILState_STATE g = PyGILState_Ensure();
    predicate_.reset();
    PyGILState_Release(g);
  }

  // Keep (true) or veto (false). Any thread, with or without the lock.
  bool check(uint64_t node) const {
    // Filled with copies, because the entries are reached by reference only inside the
    // read_publishers callback, while the predicate runs after it.
    std::vector<std::string> tags;
    std::map<std::string, std::string> metadata;
    const bool indexed = index_.read_publishers([&](const behavior::FoldEntries& entries, const auto& by_publisher) {
      auto keys = by_publisher.find(node);
      // A node that publishes nothing in the index is vetoed below without asking the predicate. A
      // node whose keys all lack an entry still counts as indexed and is asked, with empty tags
      // and metadata.
      if (keys == by_publisher.end()) return false;
      for (const behavior::EntryKey& key : keys->second) {
        auto it = entries.find(key);
        if (it == entries.end()) continue;
        const auto& e = std::get<behavior::CapabilityEntry>(it->second.payload);
        // Tags of all the node's entries are joined with duplicates kept. For metadata the first
        // entry wins: after zone=a, a later zone=b is ignored.
        tags.insert(tags.end(), e.tags.begin(), e.tags.end());
        metadata.insert(e.metadata.begin(), e.metadata.end());
      }
      return true;
    });
    if (!indexed) return false;
    // Ensure also works on a thread that already holds the lock, so a call from Python through
    // check_filter and one from a native thread take the same path.
    PyGILState_STATE g = PyGILState_Ensure();
    const bool keep = ask(node, tags, metadata);
    PyGILState_Release(g);
    return keep;
  }

 private:
  bool veto(const std::string& line) const {
    std::fprintf(stderr, "PyPlacementFilter[%s]: %s\n", id_.c_str(), line.c_str());
    return false;
  }

  // Runs under the interpreter lock. It builds a dict with node_id, tags and metadata, calls the
  // predicate with it, and turns each Python failure on the way into a veto.
  bool ask(uint64_t node, const std::vector<std::string>& tags,
           const std::map<std::string, std::string>& metadata) const {
    const std::string who = hex_node(node);
    // To be called only right after a failed Python call: it fetches the pending error for the
    // text, which also leaves none behind when the lock is released.
    auto failed_to_set = [&](const std::string& what) {
      return veto("failed to set " + what + " on candidate dict: " + filter_error_text(Error::fetch()) + "; vetoing " +
                  who);
    };
    Ref candidate = Ref::steal(PyDict_New());
    if (!candidate) return failed_to_set("node_id");
    {
      Ref id = Ref::steal(PyLong_FromUnsignedLongLong(node));
      // The dict takes its own reference, so the local one is dropped at the end of the block; the
      // same holds for the list and the dict below.
      if (!id || PyDict_SetItemString(candidate.get(), "node_id", id.get()) != 0) return failed_to_set("node_id");
    }
    {
      Ref list = Ref::steal(PyList_New(0));
      bool ok = bool(list);
      for (size_t i = 0; ok && i < tags.size(); ++i) {
        Ref t = Ref::steal(PyUnicode_FromStringAndSize(tags[i].data(), Py_ssize_t(tags[i].size())));
        // The first tag that fails, for instance one that is not valid UTF-8, ends the loop with
        // its error still pending for failed_to_set.
        ok = t && PyList_Append(list.get(), t.get()) == 0;
      }
      if (!ok || PyDict_SetItemString(candidate.get(), "tags", list.get()) != 0) return failed_to_set("tags");
    }
    {
      Ref md = Ref::steal(PyDict_New());
      if (!md) return failed_to_set("metadata");
      for (const auto& [k, v] : metadata) {
        Ref value = Ref::steal(PyUnicode_FromStringAndSize(v.data(), Py_ssize_t(v.size())));
        if (!value || PyDict_SetItemString(md.get(), k.c_str(), value.get()) != 0)
          return failed_to_set("metadata key " + k);
      }
      if (PyDict_SetItemString(candidate.get(), "metadata", md.get()) != 0) return failed_to_set("metadata");
    }
    Ref result = Ref::steal(PyObject_CallOneArg(predicate_.get(), candidate.get()));
    if (!result)
      return veto("predicate raised for candidate " + who + ": " + filter_error_text(Error::fetch()) + "; vetoing");
    try {
      return to_bool(result.get());
    } catch (Error& e) {
      return veto("predicate returned non-bool for candidate " + who + ": " + filter_error_text(std::move(e)) +
                  "; vetoing");
    }
  }

  std::string id_;
  HeldRef predicate_;  // the filter is destroyed where no unwind passes (ref.h)
  behavior::Fold index_;
};

// One registered filter, with a text telling where it came from; register_filter stores "python".
struct Entry {
  std::string origin;
  std::shared_ptr<const PyPlacementFilter> filter;
};

// One per process: ids are shared by every node and OrvMesh object.
class Registry {
 public:
  static Registry& get() {
    // Created at the first call and not deleted, so no filter destructor asks for the interpreter
    // lock during static destruction, when the interpreter may be gone.
    static Registry* r = new Registry();
    return *r;
  }
  bool insert(const std::string& id, Entry e) {
    Shard& s = shard(id);
    std::unique_lock lock(s.mu);
    // A taken id keeps its old filter and gives false. The rejected entry is destroyed with the
    // parameter, after the shard lock is released.
    return s.map.try_emplace(id, std::move(e)).second;
  }
  bool erase(const std::string& id) {
    Shard& s = shard(id);
    std::shared_ptr<const PyPlacementFilter> dropped;  // released after the lock
    std::unique_lock lock(s.mu);
    auto it = s.map.find(id);
    if (it == s.map.end()) return false;
    // Moved out first, so that erasing the entry destroys an empty pointer. Otherwise the filter's
    // destructor would wait for the interpreter lock while holding the shard, and a thread holding
    // that lock could be waiting for the shard.
    dropped = std::move(it->second.filter);
    s.map.erase(it);
    lock.unlock();
    return true;
  }
  // Hands out a shared reference and lets go of the shard, so the caller runs the predicate
  // unlocked and the predicate may itself register or unregister ids.
  std::shared_ptr<const PyPlacementFilter> find(const std::string& id) {
    Shard& s = shard(id);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(id);
    return it == s.map.end() ? nullptr : it->second.filter;
  }

 private:
  struct Shard {
    std::shared_mutex mu;
    std::unordered_map<std::string, Entry> map;
  };
  // An id maps to the same shard each time: a hash of 35 gives 35 % 16 = 3. Ids in different
  // shards don't wait for each other.
  Shard& shard(const std::string& id) { return shards_[std::hash<std::string>()(id) % shards_.size()]; }
  std::array<Shard, 16> shards_;
};

Ref register_filter(Shared<OrvMeshValue>& self, Args& a) {
  std::string id = a.get<std::string>(0);
  PyObject* predicate = a.raw(1);
  // Tested before the node, so a predicate that can't be called is a type error even after
  // shutdown.
  if (predicate == nullptr || !PyCallable_Check(predicate)) throw type_error(kNotCallable);
  if (!self->node) throw runtime_error(kNodeShutDown);
  auto filter = std::make_shared<const PyPlacementFilter>(id, Ref::borrow(predicate), self->node->folds().capability);
  return to_python(Registry::get().insert(id, Entry{"python", std::move(filter)}));
}

// The node isn't looked at, so this works after its shutdown and for ids registered through
// another one.
Ref unregister_filter(Shared<OrvMeshValue>&, Args& a) {
  const std::string id = a.get<std::string>(0);
  bool removed;
  {
    // Dropping the last handle may run the predicate's finalizer, which
    // takes the lock again on its own.
    AllowThreads released;
    removed = Registry::get().erase(id);
  }
  return to_python(removed);
}

Ref has_filter(Shared<OrvMeshValue>&, Args& a) {
  return to_python(Registry::get().find(a.get<std::string>(0)) != nullptr);
}

// For tests: the registered filter's verdict on a candidate; None without
// such a filter.
Ref check_filter(Shared<OrvMeshValue>&, Args& a) {
  auto filter = Registry::get().find(a.get<std::string>(0));
  // Converted before the filter is tested, so a bad node id raises even when the id has no filter.
  const uint64_t node = a.get<uint64_t>(1);
  if (!filter) return none();
  return to_python(filter->check(node));
}

const MethodDecl<OrvMeshValue> kRegister{
    &orv_mesh(), "register_placement_filter",
    "register_placement_filter($self, id, predicate)\n--\n\n"
    "Register predicate(candidate: dict) -> bool under a process-wide id; False when the id is taken.",
    register_filter};
const MethodDecl<OrvMeshValue> kUnregister{&orv_mesh(), "unregister_placement_filter",
                                           "unregister_placement_filter($self, id)\n--\n\n"
                                           "Remove the filter registered under id; whether there was one.",
                                           unregister_filter};
const MethodDecl<OrvMeshValue> kHas{&orv_mesh(), "has_placement_filter",
                                    "has_placement_filter($self, id)\n--\n\nWhether a filter is registered under id.",
                                    has_filter};
const MethodDecl<OrvMeshValue> kCheck{&orv_mesh(), "_test_check_placement_filter",
                                      "_test_check_placement_filter($self, id, node_id)\n--\n\n"
                                      "The verdict of the filter registered under id on node_id, or None.",
                                      check_filter};

PyMethodDef placement_methods[] = {method<kRegister>(), method<kUnregister>(), method<kHas>(), method<kCheck>(),
                                   kMethodEnd};

}  // namespace

void register_placement_methods(ModuleBuilder&) { add_methods(orv_mesh().type(), placement_methods); }

}  // namespace orv::py::mesh
