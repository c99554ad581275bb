// Blob transfer from Python: the two frame classes, the transfer stream ids,
// and the blocking functions that install a node's transfer engine and
// fetch whole blobs from a known holder or from whichever peer serves them.
#include <memory>
#include <optional>
#include <string>

#include "blob/blob_error.h"
#include "blob/blob_family.h"
#include "core/runtime_guard.h"
#include "mesh/mesh_family.h"
#include "transfer/blob_transfer.h"
#include "transfer/blob_transfer_frames.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::blob {
namespace {

namespace core = orv::blob;
namespace transfer = orv::transfer;

using mesh::kNodeShutDown;

struct ControlValue {
  core::Hash hash;
};
struct HeaderValue {
  transfer::TransferHeader header;
};

extern const Class<ControlValue> control_cls;
extern const Class<HeaderValue> header_cls;

Error decode_failed(const std::string& why) { return value_error("decode failed: " + why); }

// TransferControl

Ref control_request(Args& a) {
  auto h = a.get<std::vector<uint8_t>>(0);
  if (h.size() != 32) throw value_error("hash must be exactly 32 bytes");
  ControlValue v{};
  std::copy(h.begin(), h.end(), v.hash.begin());
  return control_cls.create(v);
}

Ref control_decode(Args& a) {
  auto parsed = transfer::parse_transfer_request(a.get<Bytes>(0));
  if (!parsed) throw decode_failed(parsed.error());
  return control_cls.create(ControlValue{*parsed});
}

Ref control_hash(Shared<ControlValue>& self) { return bytes(self->hash); }
Ref control_encode(Shared<ControlValue>& self, Args&) { return bytes(transfer::encode_transfer_request(self->hash)); }

PyObject* control_repr(PyObject* self) {
  return entry([&] {
    std::string text = "Request { hash: [";
    const core::Hash& h = control_cls.peek(self)->hash;
    for (size_t i = 0; i < h.size(); ++i) text += (i ? ", " : "") + std::to_string(h[i]);
    return to_python(text + "] }");
  });
}

PyObject* control_richcompare(PyObject* self, PyObject* other, int op) {
  return richcompare(control_cls, self, other, op,
                     [](const ControlValue& x, const ControlValue& y) { return x.hash == y.hash; });
}

const StaticMethodDecl kRequest{"TransferControl", "request",
                                "request(hash)\n--\n\nA request for the chunk whose 32-byte BLAKE3 hash is `hash`.",
                                control_request};
const StaticMethodDecl kControlDecode{"TransferControl", "decode",
                                      "decode(bytes)\n--\n\nThe control frame encoded in `bytes`.", control_decode};
const GetterDecl<ControlValue> kControlHash{&control_cls, "hash", "The requested content hash (32 bytes).",
                                            control_hash};
const MethodDecl<ControlValue> kControlEncode{
    &control_cls, "encode", "encode($self)\n--\n\nThe wire form: 0x00 and the 32 hash bytes.", control_encode};
PyMethodDef control_methods[] = {static_method<kRequest>(), static_method<kControlDecode>(), method<kControlEncode>(),
                                 kMethodEnd};
PyGetSetDef control_getset[] = {getter<kControlHash>(), kGetSetEnd};
PyType_Slot control_slots[] = {{Py_tp_richcompare, reinterpret_cast<void*>(&control_richcompare)},
                               {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
                               {Py_tp_repr, reinterpret_cast<void*>(&control_repr)},
                               {0, nullptr}};
const Class<ControlValue> control_cls({.name = "_orv.TransferControl",
                                       .doc = "Transfer control (requester \xE2\x86\x92 holder): asks for the chunk "
                                              "addressed by a hash.",
                                       .methods = control_methods,
                                       .getset = control_getset,
                                       .slots = control_slots});

// TransferHeader

Ref header_found(Args& a) {
  return header_cls.create(HeaderValue{transfer::TransferHeader::found_len(a.get<uint64_t>(0))});
}
Ref header_not_found(Args&) { return header_cls.create(HeaderValue{transfer::TransferHeader::not_found()}); }

Ref header_decode(Args& a) {
  auto parsed = transfer::decode_transfer_header(a.get<Bytes>(0));
  if (!parsed) throw decode_failed(parsed.error());
  return header_cls.create(HeaderValue{*parsed});
}

Ref header_encode(Shared<HeaderValue>& self, Args&) { return bytes(transfer::encode_transfer_header(self->header)); }
Ref header_is_found(Shared<HeaderValue>& self) { return to_python(self->header.found); }
Ref header_total_len(Shared<HeaderValue>& self) {
  return self->header.found ? to_python(self->header.total_len) : none();
}

PyObject* header_repr(PyObject* self) {
  return entry([&] {
    const auto& h = header_cls.peek(self)->header;
    return to_python(h.found ? "Found { total_len: " + std::to_string(h.total_len) + " }" : std::string("NotFound"));
  });
}

PyObject* header_richcompare(PyObject* self, PyObject* other, int op) {
  return richcompare(header_cls, self, other, op,
                     [](const HeaderValue& x, const HeaderValue& y) { return x.header == y.header; });
}

const StaticMethodDecl kFound{"TransferHeader", "found",
                              "found(total_len)\n--\n\nA header announcing `total_len` chunk bytes.", header_found};
const StaticMethodDecl kNotFound{"TransferHeader", "not_found",
                                 "not_found()\n--\n\nA header saying the holder lacks the chunk.", header_not_found};
const StaticMethodDecl kHeaderDecode{"TransferHeader", "decode",
                                     "decode(bytes)\n--\n\nThe header encoded in `bytes`; bytes after it are ignored.",
                                     header_decode};
const MethodDecl<HeaderValue> kHeaderEncode{
    &header_cls, "encode", "encode($self)\n--\n\nThe wire form: 00 and the length as LEB128, or 01.", header_encode};
const GetterDecl<HeaderValue> kIsFound{&header_cls, "is_found", "True for a Found header.", header_is_found};
const GetterDecl<HeaderValue> kTotalLen{&header_cls, "total_len", "The announced length of a Found header, else None.",
                                        header_total_len};
PyMethodDef header_methods[] = {static_method<kFound>(), static_method<kNotFound>(), static_method<kHeaderDecode>(),
                                method<kHeaderEncode>(), kMethodEnd};
PyGetSetDef header_getset[] = {getter<kIsFound>(), getter<kTotalLen>(), kGetSetEnd};
PyType_Slot header_slots[] = {{Py_tp_richcompare, reinterpret_cast<void*>(&header_richcompare)},
                              {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
                              {Py_tp_repr, reinterpret_cast<void*>(&header_repr)},
                              {0, nullptr}};
const Class<HeaderValue> header_cls({.name = "_orv.TransferHeader",
                                     .doc = "Transfer header (holder \xE2\x86\x92 requester): the first data-plane "
                                            "frame,\ndeclaring the total length (`Found`) or that the holder lacks "
                                            "the\nchunk (`NotFound`).",
                                     .methods = header_methods,
                                     .getset = header_getset,
                                     .slots = header_slots});

// Functions

Ref stream_id(PyObject*, Args& a) { return to_python(transfer::transfer_stream_id(a.get<uint64_t>(0))); }
Ref is_stream_id(PyObject*, Args& a) { return to_python(transfer::is_transfer_stream_id(a.get<uint64_t>(0))); }
Ref next_stream_id(PyObject*, Args&) { return to_python(transfer::next_transfer_stream_id()); }

std::shared_ptr<orv::mesh::MeshNode> node_or_raise(const Shared<mesh::OrvMeshValue>& mesh) {
  if (!mesh->node) throw runtime_error(kNodeShutDown);
  return mesh->node;
}

Ref serve(PyObject*, Args& a) {
  auto mesh = a.borrow(0, mesh::orv_mesh());
  auto adapter = mesh_blob_adapter_arg(a, 1);
  auto node = node_or_raise(mesh);
  transfer::serve_blob_transfer(*node, std::move(adapter));
  return none();
}

// The core's refusal of a Tree names the C interface; Python callers are
// told it in their own words, before anything is sent.
void refuse_tree(const core::BlobRef& ref) {
  if (ref.is_tree()) {
    throw error(Exc::TransferError,
                core::backend("transfer: BlobRef::Tree not supported by the transport bindings").message);
  }
}

asio::awaitable<Result<core::Bytes, core::BlobError>> fetch_whole_work(std::shared_ptr<orv::mesh::MeshNode> node,
                                                                       core::BlobRef ref,
                                                                       std::optional<uint64_t> holder) {
  co_return co_await transfer::fetch_blob(*node, ref, holder);
}

Ref fetch_from_holder(PyObject*, Args& a) {
  auto mesh = a.borrow(0, mesh::orv_mesh());
  auto holder = a.get<uint64_t>(1);
  auto ref = blob_ref_arg(a, 2);
  auto node = node_or_raise(mesh);
  refuse_tree(ref);
  auto got = mesh->guard->block_on(fetch_whole_work(std::move(node), std::move(ref), holder));
  if (!got) throw error(Exc::TransferError, got.error().message);
  return bytes(*got);
}

Ref fetch_discovered(PyObject*, Args& a) {
  auto mesh = a.borrow(0, mesh::orv_mesh());
  auto ref = blob_ref_arg(a, 1);
  auto node = node_or_raise(mesh);
  refuse_tree(ref);
  auto got = mesh->guard->block_on(fetch_whole_work(std::move(node), std::move(ref), std::nullopt));
  if (!got) {
    const core::BlobError& e = got.error();
    if (e.is(core::BlobErrorKind::NotFound)) throw error(Exc::TransferError, "all peers failed: " + e.detail);
    throw error(Exc::TransferError, e.message);
  }
  return bytes(*got);
}

const FunctionDecl kStreamId{"transfer_stream_id",
                             "transfer_stream_id(nonce)\n--\n\nThe transfer stream id for `nonce` (its low 48 bits).",
                             stream_id};
const FunctionDecl kIsStreamId{"is_transfer_stream_id",
                               "is_transfer_stream_id(stream_id)\n--\n\nWhether `stream_id` marks a blob-transfer "
                               "stream (bit 61 set, bit 48 clear).",
                               is_stream_id};
const FunctionDecl kNextStreamId{"next_transfer_stream_id",
                                 "next_transfer_stream_id()\n--\n\nA fresh transfer stream id from the process-wide "
                                 "counter the node's own fetches draw from.",
                                 next_stream_id};
const FunctionDecl kServe{"serve_blob_transfer",
                          "serve_blob_transfer(mesh, adapter)\n--\n\nInstall the blob-transfer engine on `mesh` over "
                          "`adapter`. Required\nbefore the node can serve chunks OR fetch. Idempotent.",
                          serve};
const FunctionDecl kFetchBlob{"fetch_blob",
                              "fetch_blob(mesh, holder_id, blob_ref)\n--\n\nFetch a whole blob from the known holder "
                              "`holder_id`, returning the\nreassembled, BLAKE3-verified bytes.",
                              fetch_from_holder};
const FunctionDecl kFetchDiscovered{"fetch_blob_discovered",
                                    "fetch_blob_discovered(mesh, blob_ref)\n--\n\nLike [`fetch_blob`] but discovers "
                                    "the holder among connected peers.",
                                    fetch_discovered};

PyMethodDef transfer_functions[] = {function<kStreamId>(), function<kIsStreamId>(), function<kNextStreamId>(),
                                    function<kServe>(),    function<kFetchBlob>(),  function<kFetchDiscovered>()};

}  // namespace

void register_transfer_classes(ModuleBuilder& m) {
  m.add_class(control_cls);
  m.add_class(header_cls);
}

void register_transfer_functions(ModuleBuilder& m) {
  for (PyMethodDef& def : transfer_functions) m.add_function(def);
}

}  // namespace orv::py::blob
