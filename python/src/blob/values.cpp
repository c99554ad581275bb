// The blob value classes: BlobRef (one core reference, its wire form and
// accessors), and the declarative ChunkingStrategy, Encoding and
// BandwidthClass. All immutable.
#include <cstdio>

#include "blob/blob_family.h"
#include "blob/chunking.h"
#include "core/function.h"
#include "core/error.h"

namespace orv::py::blob {

namespace core = orv::blob;

Error blob_error(const core::BlobError& e) { return error(Exc::BlobError, e.message); }

namespace {

struct BlobRefValue {
  core::BlobRef ref;
};
struct StrategyValue {
  core::ChunkingStrategy s;
};
struct EncodingValue {
  core::Encoding e;
};
struct BandwidthValue {
  std::string kind;
};

extern const Class<BlobRefValue> blob_ref_cls;
extern const Class<StrategyValue> strategy_cls;
extern const Class<EncodingValue> encoding_cls;
extern const Class<BandwidthValue> bandwidth_cls;

// Checked once every argument is converted: a conversion error of a later
// argument wins over a wrong length.
void check_hash_length(const std::vector<uint8_t>& h, const char* what) {
  if (h.size() != 32) throw value_error(std::string(what) + " must be 32 bytes, got " + std::to_string(h.size()));
}

core::Hash as_hash(const std::vector<uint8_t>& v) {
  core::Hash h;
  std::copy(v.begin(), v.end(), h.begin());
  return h;
}

// A text as a quoted literal: \", \\, \t, \r, \n, \0, and other control
// characters as \u{hex}.
std::string literal_of(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        unsigned cp = c;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          cp = static_cast<unsigned char>(s[++i]);  // U+0080 to U+009F
        } else if (c >= 0x20 && c != 0x7F) {
          out += static_cast<char>(c);
          break;
        }
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
        out += buf;
      }
    }
  }
  return out + "\"";
}

// BlobRef

Ref blob_ref_new(PyTypeObject* subtype, Args& a) {
  auto uri = a.get<std::string>(0);
  auto hash = a.get<std::vector<uint8_t>>(1);
  auto size = a.get<uint64_t>(2);
  check_hash_length(hash, "BlobRef hash");
  // The decoder's checks apply: no reference is built that it would refuse.
  auto ref = core::BlobRef::checked_small(std::move(uri), as_hash(hash), size);
  if (!ref) throw blob_error(ref.error());
  return blob_ref_cls.create(subtype, BlobRefValue{std::move(*ref)});
}

Ref from_encoded(Args& a) {
  Bytes payload = a.get<Bytes>(0);
  auto r = core::BlobRef::decode(payload);
  if (!r) throw blob_error(r.error());
  if (!*r) return none();
  return new_blob_ref(**r);
}

Ref tree_from_parts(Args& a) {
  auto uri = a.get<std::string>(0);
  auto root = a.get<std::vector<uint8_t>>(1);
  auto total = a.get<uint64_t>(2);
  auto depth = a.get<uint8_t>(3);
  check_hash_length(root, "tree_from_parts root_hash");
  auto ref = core::BlobRef::tree(std::move(uri), core::Encoding::replicated(), as_hash(root), total, depth);
  if (!ref) throw blob_error(ref.error());
  return new_blob_ref(*ref);
}

Ref encode(Shared<BlobRefValue>& self, Args&) { return bytes(self->ref.encode()); }
Ref version(Shared<BlobRefValue>& self) { return to_python(self->ref.version()); }
Ref uri(Shared<BlobRefValue>& self) { return to_python(self->ref.uri()); }
Ref hash_get(Shared<BlobRefValue>& self) { return bytes(self->ref.hash()); }
Ref size(Shared<BlobRefValue>& self) { return to_python(self->ref.size()); }
Ref is_tree(Shared<BlobRefValue>& self) { return to_python(self->ref.is_tree()); }
Ref is_chunked(Shared<BlobRefValue>& self) { return to_python(self->ref.is_chunked()); }
Ref tree_root_hash(Shared<BlobRefValue>& self) { return bytes(self->ref.tree_root_hash()); }
Ref tree_depth(Shared<BlobRefValue>& self) { return to_python(self->ref.tree_depth()); }

PyObject* blob_ref_richcompare(PyObject* self, PyObject* other, int op) {
  return richcompare(blob_ref_cls, self, other, op,
                     [](const BlobRefValue& x, const BlobRefValue& y) { return x.ref == y.ref; });
}

Py_hash_t blob_ref_hash(PyObject* self) {
  EntryMark mark;
  try {
    const core::BlobRef& ref = blob_ref_cls.peek(self)->ref;
    // Fixed keys: equal references hash equal in every process. The
    // encoding covers the form and every field.
    std::vector<uint8_t> image = ref.encode();
    image.push_back(static_cast<uint8_t>(ref.form().index()));
    auto h = static_cast<Py_hash_t>(orv::hash::siphash13(0x6f72762d626c6f62ULL, 0x7265662d68617368ULL, image));
    return h == -1 ? -2 : h;
  } catch (Error& e) {
    std::move(e).restore();
  } catch (...) {
    raise_internal_failure(std::current_exception());
  }
  return -1;
}

PyObject* blob_ref_repr(PyObject* self) {
  return entry([&] {
    const core::BlobRef& r = blob_ref_cls.peek(self)->ref;
    std::string u = literal_of(r.uri());
    std::string text;
    if (const auto* s = r.as_small()) {
      text = "BlobRef(Small, uri=" + u + ", size=" + std::to_string(s->size) + ", hash=" + core::hash_hex(s->hash) + ")";
    } else if (const auto* m = r.as_manifest()) {
      text = "BlobRef(Manifest, uri=" + u + ", size=" + std::to_string(m->total_size) +
             ", chunks=" + std::to_string(m->chunks.size()) + ")";
    } else {
      const auto* t = r.as_tree();
      text = "BlobRef(Tree, uri=" + u + ", size=" + std::to_string(t->total_size) + ", depth=" +
             std::to_string(t->depth) + ", root_hash=" + core::hash_hex(t->root_hash) + ")";
    }
    return to_python(text);
  });
}

const ConstructorDecl<BlobRefValue> kBlobRefNew{
    &blob_ref_cls,
    "BlobRef(uri, hash, size)\n--\n\nThe Small reference of a blob stored as one piece: its uri, the 32-byte BLAKE3 "
    "hash of its content and its size.",
    blob_ref_new};
const StaticMethodDecl kFromEncoded{
    "BlobRef", "from_encoded",
    "from_encoded(bytes)\n--\n\nThe reference encoded in `bytes`, or None when they are an inline payload.\n"
    "Raises BlobError for bytes that begin as a reference but do not decode.",
    from_encoded};
const StaticMethodDecl kTreeFromParts{
    "BlobRef", "tree_from_parts",
    "tree_from_parts(uri, root_hash, total_size, depth)\n--\n\nA Tree reference (Replicated) to a stored tree.",
    tree_from_parts};
const MethodDecl<BlobRefValue> kEncode{
    &blob_ref_cls, "encode", "encode($self)\n--\n\nThe discriminator-prefixed byte string, usable as an event payload.",
    encode};
const GetterDecl<BlobRefValue> kVersion{&blob_ref_cls, "version", "1 Small, 2 Manifest, 3 Tree.", version};
const GetterDecl<BlobRefValue> kUri{&blob_ref_cls, "uri", "The reference's uri.", uri};
const GetterDecl<BlobRefValue> kHash{&blob_ref_cls, "hash",
                                     "The content hash of a Small reference; 32 zero bytes otherwise (check "
                                     "is_chunked first).",
                                     hash_get};
const GetterDecl<BlobRefValue> kSize{&blob_ref_cls, "size", "The size, or total_size of a chunked reference.", size};
const GetterDecl<BlobRefValue> kIsTree{&blob_ref_cls, "is_tree", "True for a Tree reference.", is_tree};
const GetterDecl<BlobRefValue> kIsChunked{&blob_ref_cls, "is_chunked", "True for Manifest and Tree references.",
                                          is_chunked};
const GetterDecl<BlobRefValue> kTreeRootHash{&blob_ref_cls, "tree_root_hash",
                                             "The root hash of a Tree; 32 zero bytes otherwise (check is_tree first).",
                                             tree_root_hash};
const GetterDecl<BlobRefValue> kTreeDepth{&blob_ref_cls, "tree_depth", "The depth of a Tree; 0 otherwise (check is_tree first).",
                                          tree_depth};

PyMethodDef blob_ref_methods[] = {static_method<kFromEncoded>(), static_method<kTreeFromParts>(), method<kEncode>(),
                                  kMethodEnd};
PyGetSetDef blob_ref_getset[] = {getter<kVersion>(),   getter<kUri>(),          getter<kHash>(),
                                 getter<kSize>(),      getter<kIsTree>(),       getter<kIsChunked>(),
                                 getter<kTreeRootHash>(), getter<kTreeDepth>(), kGetSetEnd};
PyType_Slot blob_ref_slots[] = {constructor<kBlobRefNew>(),
                                {Py_tp_richcompare, reinterpret_cast<void*>(&blob_ref_richcompare)},
                                {Py_tp_hash, reinterpret_cast<void*>(&blob_ref_hash)},
                                {Py_tp_repr, reinterpret_cast<void*>(&blob_ref_repr)},
                                {0, nullptr}};

const Class<BlobRefValue> blob_ref_cls({.name = "_orv.BlobRef",
                                        .doc = kBlobRefNew.doc,
                                        .methods = blob_ref_methods,
                                        .getset = blob_ref_getset,
                                        .slots = blob_ref_slots});

// BandwidthClass

Ref bandwidth(const char* kind) { return bandwidth_cls.create(BandwidthValue{kind}); }
Ref foreground(Args&) { return bandwidth("foreground"); }
Ref background(Args&) { return bandwidth("background"); }
Ref realtime(Args&) { return bandwidth("realtime"); }
Ref bandwidth_kind(Shared<BandwidthValue>& self) { return to_python(self->kind); }

PyObject* bandwidth_richcompare(PyObject* self, PyObject* other, int op) {
  return richcompare(bandwidth_cls, self, other, op,
                     [](const BandwidthValue& x, const BandwidthValue& y) { return x.kind == y.kind; });
}
PyObject* bandwidth_repr(PyObject* self) {
  return entry([&] { return to_python("BandwidthClass." + bandwidth_cls.peek(self)->kind + "()"); });
}

const StaticMethodDecl kForeground{"BandwidthClass", "foreground", "foreground()\n--\n\nInteractive transfers.",
                                   foreground};
const StaticMethodDecl kBackground{"BandwidthClass", "background", "background()\n--\n\nBulk transfers.", background};
const StaticMethodDecl kRealtime{"BandwidthClass", "realtime", "realtime()\n--\n\nLatency-bound transfers.",
                                 realtime};
const GetterDecl<BandwidthValue> kBandwidthKind{&bandwidth_cls, "kind",
                                                "\"foreground\", \"background\" or \"realtime\".", bandwidth_kind};
PyMethodDef bandwidth_methods[] = {static_method<kForeground>(), static_method<kBackground>(),
                                   static_method<kRealtime>(), kMethodEnd};
PyGetSetDef bandwidth_getset[] = {getter<kBandwidthKind>(), kGetSetEnd};
PyType_Slot bandwidth_slots[] = {{Py_tp_richcompare, reinterpret_cast<void*>(&bandwidth_richcompare)},
                                 {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
                                 {Py_tp_repr, reinterpret_cast<void*>(&bandwidth_repr)},
                                 {0, nullptr}};
const Class<BandwidthValue> bandwidth_cls({.name = "_orv.BandwidthClass",
                                           .doc = "A per-stream bandwidth hint: foreground, background or realtime. "
                                                  "An input of the coming bandwidth-aware fetch; no call of the "
                                                  "module takes it yet.",
                                           .methods = bandwidth_methods,
                                           .getset = bandwidth_getset,
                                           .slots = bandwidth_slots});

// ChunkingStrategy

Ref fixed(Args& a) { return strategy_cls.create(StrategyValue{core::ChunkingStrategy::fixed(a.get<uint32_t>(0))}); }
Ref cdc(Args& a) {
  auto mn = a.get<uint32_t>(0);
  auto avg = a.get<uint32_t>(1);
  auto mx = a.get<uint32_t>(2);
  return strategy_cls.create(StrategyValue{core::ChunkingStrategy::cdc(mn, avg, mx)});
}
Ref production_cdc(Args&) { return strategy_cls.create(StrategyValue{core::ChunkingStrategy::production_cdc()}); }
bool is_fixed(const StrategyValue& v) { return v.s.kind == core::ChunkingStrategy::Kind::Fixed; }
Ref strategy_kind(Shared<StrategyValue>& self) { return to_python(is_fixed(*self) ? "fixed" : "cdc"); }
Ref strategy_size(Shared<StrategyValue>& self) { return is_fixed(*self) ? to_python(self->s.size) : none(); }
Ref strategy_min(Shared<StrategyValue>& self) { return is_fixed(*self) ? none() : to_python(self->s.min); }
Ref strategy_avg(Shared<StrategyValue>& self) { return is_fixed(*self) ? none() : to_python(self->s.avg); }
Ref strategy_max(Shared<StrategyValue>& self) { return is_fixed(*self) ? none() : to_python(self->s.max); }

PyObject* strategy_richcompare(PyObject* self, PyObject* other, int op) {
  return richcompare(strategy_cls, self, other, op,
                     [](const StrategyValue& x, const StrategyValue& y) { return x.s == y.s; });
}
PyObject* strategy_repr(PyObject* self) {
  return entry([&] {
    const auto& s = strategy_cls.peek(self)->s;
    if (s.kind == core::ChunkingStrategy::Kind::Fixed) {
      return to_python("ChunkingStrategy.fixed(size=" + std::to_string(s.size) + ")");
    }
    return to_python("ChunkingStrategy.cdc(min=" + std::to_string(s.min) + ", avg=" + std::to_string(s.avg) +
                     ", max=" + std::to_string(s.max) + ")");
  });
}

const StaticMethodDecl kFixed{"ChunkingStrategy", "fixed",
                              "fixed(size)\n--\n\nChunks of `size` bytes; BLOB_CHUNK_SIZE_BYTES (4 MiB) deduplicates "
                              "across the cluster.",
                              fixed};
const StaticMethodDecl kCdc{"ChunkingStrategy", "cdc",
                            "cdc(min, avg, max)\n--\n\nContent-defined chunks (FastCDC) of these sizes.", cdc};
const StaticMethodDecl kProductionCdc{
    "ChunkingStrategy", "production_cdc",
    "production_cdc()\n--\n\nContent-defined chunks of 1, 4 and 16 MiB: the triple every blob of a cluster uses to "
    "deduplicate.",
    production_cdc};
const GetterDecl<StrategyValue> kStrategyKind{&strategy_cls, "kind", "\"fixed\" or \"cdc\".", strategy_kind};
const GetterDecl<StrategyValue> kStrategySize{&strategy_cls, "size", "Chunk size of a fixed strategy, else None.",
                                              strategy_size};
const GetterDecl<StrategyValue> kStrategyMin{&strategy_cls, "min", "Smallest chunk of a cdc strategy, else None.",
                                             strategy_min};
const GetterDecl<StrategyValue> kStrategyAvg{&strategy_cls, "avg", "Average chunk of a cdc strategy, else None.",
                                             strategy_avg};
const GetterDecl<StrategyValue> kStrategyMax{&strategy_cls, "max", "Largest chunk of a cdc strategy, else None.",
                                             strategy_max};
PyMethodDef strategy_methods[] = {static_method<kFixed>(), static_method<kCdc>(), static_method<kProductionCdc>(),
                                  kMethodEnd};
PyGetSetDef strategy_getset[] = {getter<kStrategyKind>(), getter<kStrategySize>(), getter<kStrategyMin>(),
                                 getter<kStrategyAvg>(), getter<kStrategyMax>(), kGetSetEnd};
PyType_Slot strategy_slots[] = {{Py_tp_richcompare, reinterpret_cast<void*>(&strategy_richcompare)},
                                {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
                                {Py_tp_repr, reinterpret_cast<void*>(&strategy_repr)},
                                {0, nullptr}};
const Class<StrategyValue> strategy_cls({.name = "_orv.ChunkingStrategy",
                                         .doc = "How a tree store cuts a stream into chunks: fixed or content-defined. "
                                                "An input of the coming chunking-aware store; no call of the module "
                                                "takes it yet.",
                                         .methods = strategy_methods,
                                         .getset = strategy_getset,
                                         .slots = strategy_slots});

// Encoding

Ref replicated(Args&) { return encoding_cls.create(EncodingValue{core::Encoding::replicated()}); }
Ref reed_solomon(Args& a) {
  auto k = a.get<uint8_t>(0);
  auto m = a.get<uint8_t>(1);
  return encoding_cls.create(EncodingValue{core::Encoding::rs(k, m)});
}
Ref default_reed_solomon(Args&) { return encoding_cls.create(EncodingValue{core::Encoding::default_reed_solomon()}); }
Ref encoding_kind(Shared<EncodingValue>& self) {
  return to_python(self->e.reed_solomon ? "reed_solomon" : "replicated");
}
Ref encoding_k(Shared<EncodingValue>& self) { return self->e.reed_solomon ? to_python(self->e.k) : none(); }
Ref encoding_m(Shared<EncodingValue>& self) { return self->e.reed_solomon ? to_python(self->e.m) : none(); }

PyObject* encoding_richcompare(PyObject* self, PyObject* other, int op) {
  return richcompare(encoding_cls, self, other, op,
                     [](const EncodingValue& x, const EncodingValue& y) { return x.e == y.e; });
}
PyObject* encoding_repr(PyObject* self) {
  return entry([&] {
    const auto& e = encoding_cls.peek(self)->e;
    if (!e.reed_solomon) return to_python("Encoding.replicated()");
    return to_python("Encoding.reed_solomon(k=" + std::to_string(e.k) + ", m=" + std::to_string(e.m) + ")");
  });
}

const StaticMethodDecl kReplicated{"Encoding", "replicated",
                                   "replicated()\n--\n\nChunks stored as they are; redundancy from replication.",
                                   replicated};
const StaticMethodDecl kReedSolomon{
    "Encoding", "reed_solomon",
    "reed_solomon(k, m)\n--\n\nStripes of k data chunks and m parity chunks; each survives any m losses.",
    reed_solomon};
const StaticMethodDecl kDefaultReedSolomon{"Encoding", "default_reed_solomon",
                                           "default_reed_solomon()\n--\n\nReed-Solomon with k 10 and m 4.",
                                           default_reed_solomon};
const GetterDecl<EncodingValue> kEncodingKind{&encoding_cls, "kind", "\"replicated\" or \"reed_solomon\".",
                                              encoding_kind};
const GetterDecl<EncodingValue> kEncodingK{&encoding_cls, "k", "Data chunks per stripe, or None.", encoding_k};
const GetterDecl<EncodingValue> kEncodingM{&encoding_cls, "m", "Parity chunks per stripe, or None.", encoding_m};
PyMethodDef encoding_methods[] = {static_method<kReplicated>(), static_method<kReedSolomon>(),
                                  static_method<kDefaultReedSolomon>(), kMethodEnd};
PyGetSetDef encoding_getset[] = {getter<kEncodingKind>(), getter<kEncodingK>(), getter<kEncodingM>(), kGetSetEnd};
PyType_Slot encoding_slots[] = {{Py_tp_richcompare, reinterpret_cast<void*>(&encoding_richcompare)},
                                {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
                                {Py_tp_repr, reinterpret_cast<void*>(&encoding_repr)},
                                {0, nullptr}};
const Class<EncodingValue> encoding_cls({.name = "_orv.Encoding",
                                         .doc = "The redundancy of stored chunks: replicated or Reed-Solomon.",
                                         .methods = encoding_methods,
                                         .getset = encoding_getset,
                                         .slots = encoding_slots});

}  // namespace

Ref new_blob_ref(const core::BlobRef& ref) { return blob_ref_cls.create(BlobRefValue{ref}); }

core::BlobRef blob_ref_arg(const Args& a, std::size_t i) { return a.borrow(i, blob_ref_cls)->ref; }

std::optional<core::Encoding> encoding_arg(const Args& a, std::size_t i) {
  if (!a.present(i)) return std::nullopt;
  return a.borrow(i, encoding_cls)->e;
}

std::string quoted_literal(std::string_view s) { return literal_of(s); }

void register_blob_classes(ModuleBuilder& m) {
  m.add_class(blob_ref_cls);
  m.add_class(bandwidth_cls);
  m.add_class(strategy_cls);
  m.add_class(encoding_cls);
}

}  // namespace orv::py::blob
