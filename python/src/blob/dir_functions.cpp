// Directory trees from Python: store a local tree as blobs and fetch one
// stored on another node. Both wait with the interpreter lock released.
#include <memory>
#include <string>

#include "blob/blob_family.h"
#include "core/runtime_guard.h"
#include "dir/dir_fetch.h"
#include "dir/dir_store.h"
#include "mesh/mesh_family.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::blob {
namespace {

namespace core = orv::blob;
namespace dir = orv::dir;

using mesh::kNodeShutDown;

// The adapter and the path come in by value because an asio coroutine starts only when it is
// awaited: by then a reference to a caller's local could be gone, while a parameter lives in the
// coroutine frame until the work ends.
asio::awaitable<Result<core::BlobRef, dir::DirTransferError>> store_tree_work(
    std::shared_ptr<core::MeshBlobAdapter> adapter, std::string root) {
  co_return co_await dir::store_dir(std::move(adapter), std::filesystem::path(std::move(root)));
}

asio::awaitable<Result<dir::DirFetchStats, dir::DirTransferError>> fetch_tree_work(
    std::shared_ptr<orv::mesh::MeshNode> node, uint64_t source, core::BlobRef manifest, std::string dest) {
  co_return co_await dir::fetch_dir(std::move(node), source, std::move(manifest), std::filesystem::path(std::move(dest)));
}

Ref store_tree(PyObject*, Args& a) {
  auto mesh = a.borrow(0, mesh::orv_mesh());
  auto adapter = mesh_blob_adapter_arg(a, 1);
  auto root = a.get<PathText>(2).text;
  // The adapter argument has passed the fork check of mesh_blob_adapter_arg by now. The wait goes
  // through the mesh's own guard, not through the shared blob runtime that the adapter's plain
  // data calls use.
  auto stored = mesh->guard->block_on(store_tree_work(std::move(adapter), std::move(root)));
  if (!stored) throw error(Exc::TransferError, stored.error().message);
  return new_blob_ref(*stored);
}

Ref fetch_tree(PyObject*, Args& a) {
  auto mesh = a.borrow(0, mesh::orv_mesh());
  auto source = a.get<uint64_t>(1);
  auto manifest = blob_ref_arg(a, 2);
  auto dest = a.get<PathText>(3).text;
  // Tested before any work is made, so a mesh without a node raises here and fetch_dir is not
  // started with a null pointer.
  if (!mesh->node) throw runtime_error(kNodeShutDown);
  // A share of its own, taken while the interpreter lock is still held: the node stays alive for
  // the whole fetch even if another Python thread clears mesh->node during the wait.
  auto node = mesh->node;
  auto got = mesh->guard->block_on(fetch_tree_work(std::move(node), source, std::move(manifest), std::move(dest)));
  if (!got) throw error(Exc::TransferError, got.error().message);
  Ref files = to_python(got->files_written);
  Ref bytes = to_python(got->bytes_written);
  // PyTuple_Pack takes its own references, so both Refs still release theirs on return.
  return take(PyTuple_Pack(2, files.get(), bytes.get()));
}

const FunctionDecl kStoreDir{"store_dir",
                             "store_dir(mesh, adapter, root)\n--\n\nStore the local directory at `root` as "
                             "content-addressed blobs in\n`adapter`, returning the directory-manifest `BlobRef` (the "
                             "token a\nreceiver passes to `fetch_dir` / `dir_manifest`).",
                             store_tree};
const FunctionDecl kFetchDir{"fetch_dir",
                             "fetch_dir(mesh, source_id, manifest_ref, dest)\n--\n\nFetch the directory whose "
                             "manifest is `manifest_ref` from `source_id`\nand reconstruct it under `dest`. Returns "
                             "`(files_written, bytes_written)`.",
                             fetch_tree};

// Not const, since add_function takes a mutable PyMethodDef&, and static, since CPython keeps a
// pointer to the definition. It has no end marker because the loop below goes by the array's
// length.
PyMethodDef dir_functions[] = {function<kStoreDir>(), function<kFetchDir>()};

}  // namespace

void register_dir_functions(ModuleBuilder& m) {
  for (PyMethodDef& def : dir_functions) m.add_function(def);
}

}  // namespace orv::py::blob
