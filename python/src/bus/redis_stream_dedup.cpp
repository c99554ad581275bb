// RedisStreamDedup: a consumer that reads the bus's Redis streams itself asks
// it, entry by entry, whether an entry's dedup_id was seen recently.
#include <memory>

#include "bus/dedup.h"
#include "core/convert.h"
#include "core/function.h"
#include "core/gil.h"
#include "redis/redis_dedup.h"

namespace orv::py::bus {
namespace {

using orv::redis::RedisStreamDedup;
using orv::redis::SharedRedisStreamDedup;

// Holds the pointer and no other state, so capacity and remembered ids live in the shared helper.
struct Dedup {
  // Shared so that a call keeps the helper alive while it runs without the
  // interpreter lock.
  std::shared_ptr<SharedRedisStreamDedup> d;
};

extern const Class<Dedup> dedup_class;

// A capacity above kMaxCapacity is lowered to it without an error, so the capacity attribute can
// show less than was asked for. When the argument is left out, kDefaultCapacity applies. Passing
// subtype on lets the object be created as the class Python is instantiating.
Ref dedup_new(PyTypeObject* subtype, Args& a) {
  std::uint64_t capacity = a.get_or<std::uint64_t>(0, RedisStreamDedup::kDefaultCapacity);
  if (capacity > RedisStreamDedup::kMaxCapacity) capacity = RedisStreamDedup::kMaxCapacity;
  return dedup_class.create(subtype, Dedup{std::make_shared<SharedRedisStreamDedup>(capacity)});
}

// One call both tests and remembers: for a new id the first call returns False and a second one
// right after returns True. Asking twice about the same entry therefore makes it look like a
// duplicate.
Ref is_duplicate(Shared<Dedup>& self, Args& a) {
  // The text stays readable while the lock is released: the call holds the
  // argument.
  std::string_view id = a.get<std::string_view>(0);
  // The copy is taken while the interpreter lock is still held; after that the work uses d alone
  // and no longer touches self.
  std::shared_ptr<SharedRedisStreamDedup> d = self->d;
  bool seen;
  {
    // The inner block ends the release before to_python runs, since creating a Python object needs
    // the interpreter lock. That is why seen is declared outside it. Meanwhile other Python
    // threads may call the same helper, so its methods must allow concurrent use.
    AllowThreads released;
    seen = d->is_duplicate(id);
  }
  return to_python(seen);
}

// Follows the pattern of is_duplicate: copy the pointer, release the lock for the work, and take
// it back before returning None. Afterwards an id seen earlier counts as new again.
Ref dedup_clear(Shared<Dedup>& self, Args&) {
  std::shared_ptr<SharedRedisStreamDedup> d = self->d;
  {
    AllowThreads released;
    d->clear();
  }
  return none();
}

// These three getters keep the interpreter lock, unlike the two methods. A length is a value of
// the moment: another thread inside is_duplicate can change it straight after.
Ref len_of(Shared<Dedup>& self) { return to_python(static_cast<std::uint64_t>(self->d->len())); }
Ref capacity_of(Shared<Dedup>& self) { return to_python(static_cast<std::uint64_t>(self->d->capacity())); }
Ref is_empty_of(Shared<Dedup>& self) { return to_python(self->d->is_empty()); }

PyObject* dedup_repr(PyObject* self) {
  return entry([&] {
    auto use = dedup_class.borrow(self);
    return to_python("RedisStreamDedup(len=" + std::to_string(use->d->len()) +
                     ", capacity=" + std::to_string(use->d->capacity()) + ")");
  });
}

const ConstructorDecl<Dedup> kDedupNew{
    &dedup_class,
    "RedisStreamDedup(capacity=None)\n--\n\n"
    "Consumer-side dedup helper for the Redis Streams adapter.",
    dedup_new};
const MethodDecl<Dedup> kIsDuplicate{
    &dedup_class, "is_duplicate",
    "is_duplicate($self, dedup_id)\n--\n\n"
    "Test-and-insert: returns True if the id was seen before (the caller should treat the entry as a duplicate and "
    "skip it), False if it is new, in which case it is now remembered.",
    is_duplicate};
const MethodDecl<Dedup> kClear{&dedup_class, "clear",
                               "clear($self)\n--\n\n"
                               "Forget every id, keeping the capacity. Use after a consumer-group rebalance without "
                               "losing the instance.",
                               dedup_clear};
const GetterDecl<Dedup> kLen{&dedup_class, "len", "Number of distinct ids currently tracked.", len_of};
const GetterDecl<Dedup> kCapacity{&dedup_class, "capacity", "Configured maximum capacity.", capacity_of};
const GetterDecl<Dedup> kIsEmpty{&dedup_class, "is_empty", "True if no ids are tracked yet.", is_empty_of};

PyMethodDef dedup_methods[] = {method<kIsDuplicate>(), method<kClear>(), kMethodEnd};
PyGetSetDef dedup_getset[] = {getter<kLen>(), getter<kCapacity>(), getter<kIsEmpty>(), kGetSetEnd};
// The constructor slot is what lets Python code create this class directly, which the records
// returned by the bus do not offer.
PyType_Slot dedup_slots[] = {
    constructor<kDedupNew>(), {Py_tp_repr, reinterpret_cast<void*>(&dedup_repr)}, {0, nullptr}};

// The class text is the constructor's, so the signature line in it is written once.
const Class<Dedup> dedup_class({.name = "_orv.RedisStreamDedup",
                                .doc = kDedupNew.doc,
                                .methods = dedup_methods,
                                .getset = dedup_getset,
                                .slots = dedup_slots});

}  // namespace

PyTypeObject* redis_stream_dedup_type() { return dedup_class.type(); }

}  // namespace orv::py::bus
