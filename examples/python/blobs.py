#!/usr/bin/python3
"""Blobs: content stored once and named by its BLAKE3 hash. First a file
adapter on this machine (publish hands out a reference small enough to
travel as an event payload; resolve turns it back into the bytes), then two
mesh nodes: one holds a blob and a directory tree, the other fetches both.

Exits 0 when every step worked.
"""

import os
import pathlib
import secrets
import tempfile

from orv import (BlobRef, MeshBlobAdapter, OrvMesh, Redex, blob_publish, blob_resolve, fetch_blob, fetch_dir,
                 register_filesystem_blob_adapter, serve_blob_transfer, store_dir, unregister_blob_adapter)

from _support import pair


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="orv-example-blobs.") as tmp:
        root = pathlib.Path(tmp)

        # -- Local. The adapter registry is process-wide (shared with C code
        # in the same process), keyed by an id of the host's choosing.
        register_filesystem_blob_adapter("example-files", str(root / "store"))
        data = os.urandom(1 << 20)
        payload = blob_publish("example-files", "file://example", data)
        ref = BlobRef.from_encoded(payload)
        if ref is None:
            raise SystemExit("example failed: publish gave no reference")
        print(f"published {len(data)} bytes as a {len(payload)}-byte reference: {ref}")
        # resolve hands back what a payload stands for: the content of a
        # reference (checked against its hash), any other payload unchanged.
        if blob_resolve("example-files", payload) != data or blob_resolve("example-files", b"plain") != b"plain":
            raise SystemExit("example failed: resolve gave other bytes")
        unregister_blob_adapter("example-files")

        # -- Over the mesh. Each node keeps blobs in a mesh blob adapter (over
        # an event-log manager) and installs the transfer engine on it: the
        # engine is needed to fetch as well as to serve.
        psk = secrets.token_hex(32)
        with OrvMesh("127.0.0.1:0", psk) as holder, OrvMesh("127.0.0.1:0", psk) as fetcher:
            pair(holder, fetcher)
            holder.start()
            fetcher.start()
            held = MeshBlobAdapter(Redex(), "holder")
            serve_blob_transfer(holder, held)
            serve_blob_transfer(fetcher, MeshBlobAdapter(Redex(), "fetcher"))

            # A store names its content by a reference whose hash matches it;
            # the reference publish gave above has the right one.
            held.store(ref, data)
            # A transfer takes a Small reference (as here) or a chunked
            # Manifest one, not a Tree; it hands back the verified bytes and
            # keeps no copy in the fetcher's adapter.
            if fetch_blob(fetcher, holder.node_id, ref) != data:
                raise SystemExit("example failed: the fetched blob differs")
            print(f"fetched {len(data)} bytes from the holder")

            # -- A directory tree: stored as blobs plus a manifest, whose
            # reference is the token the other side fetches with. The copy is
            # built beside the destination and swapped in whole; links are
            # kept as links, and none may point out of the tree.
            site = root / "site"
            (site / "notes").mkdir(parents=True)
            (site / "index.html").write_text("<h1>hello</h1>\n")
            (site / "notes" / "todo.txt").write_text("write the guide\n")
            (site / "home").symlink_to("index.html")
            token = store_dir(holder, held, str(site))
            files, size = fetch_dir(fetcher, holder.node_id, token, str(root / "copy"))
            print(f"fetched a tree of {files} files, {size} bytes")
            copy = root / "copy"
            if (copy / "notes" / "todo.txt").read_text() != "write the guide\n" or os.readlink(copy / "home") != "index.html":
                raise SystemExit("example failed: the fetched tree is not the stored one")
    print("blobs example: ok")


if __name__ == "__main__":
    main()
