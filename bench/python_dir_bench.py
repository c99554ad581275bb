#!/usr/bin/python3
"""Directory trees between two nodes of this process on loopback, beside
`cp -a` of the same tree and beside raw blob transfer of the same bytes:
  - store_dir and fetch_dir of many small files;
  - store_dir and fetch_dir of a few large files (ORV_DIR_BENCH_MIB, default
    256 MiB in 4 MiB + 1 byte files, so every file is chunked).

Run with the built extension on the path:
  PYTHONPATH=build/python:python /usr/bin/python3 bench/python_dir_bench.py
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python", "tests"))

from mesh_helpers import pair  # noqa: E402
from orv._orv import (BlobRef, MeshBlobAdapter, OrvMesh, Redex, fetch_blob, fetch_dir,  # noqa: E402
                      serve_blob_transfer, store_dir)

PSK = "d4" * 32


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def files_of(root):
    for base, _, names in os.walk(root):
        for n in names:
            yield os.path.join(base, n)


def b3_many(pieces, work):
    """BLAKE3 of each piece, from b3sum over files holding them."""
    d = os.path.join(work, "pieces")
    os.makedirs(d, exist_ok=True)
    paths = []
    for i, p in enumerate(pieces):
        paths.append(os.path.join(d, str(i)))
        with open(paths[-1], "wb") as f:
            f.write(p)
    out = subprocess.run(["b3sum", "--no-names"] + paths, capture_output=True, check=True)
    shutil.rmtree(d)
    return [bytes.fromhex(line) for line in out.stdout.decode().split()]


def run(label, src, work, a, b, held):
    t_store, ref = timed(lambda: store_dir(b, held, src))
    t_fetch, (files, size) = timed(lambda: fetch_dir(a, b.node_id, ref, os.path.join(work, "fetched")))
    t_cp, _ = timed(lambda: subprocess.run(["cp", "-a", src, os.path.join(work, "copied")], check=True))
    # The same bytes as blobs of at most 4 MiB each, fetched one after
    # another.
    pieces = []
    for path in files_of(src):
        with open(path, "rb") as f:
            data = f.read()
        pieces += [data[i:i + 4194304] for i in range(0, max(len(data), 1), 4194304)]
    refs = []
    for i in range(0, len(pieces), 500):
        batch = pieces[i:i + 500]
        for piece, digest in zip(batch, b3_many(batch, work)):
            ref_one = BlobRef("mesh://b", digest, len(piece))
            held.store(ref_one, piece)
            refs.append(ref_one)
    t_raw, _ = timed(lambda: [fetch_blob(a, b.node_id, r) for r in refs])
    mib = size / 1048576
    print(f"{label}: {files} files, {mib:.1f} MiB")
    print(f"  store_dir  {t_store:8.3f} s")
    print(f"  fetch_dir  {t_fetch:8.3f} s  ({mib / t_fetch:.1f} MiB/s)  {t_fetch / t_cp:.1f}x cp -a")
    print(f"  cp -a      {t_cp:8.3f} s")
    print(f"  fetch_blob {t_raw:8.3f} s for {len(refs)} blobs of at most 4 MiB one after another"
          f"  (fetch_dir {t_fetch / t_raw:.2f}x)")


def main():
    a = OrvMesh("127.0.0.1:0", PSK)
    b = OrvMesh("127.0.0.1:0", PSK)
    serve_blob_transfer(a, MeshBlobAdapter(Redex(), "a"))
    held = MeshBlobAdapter(Redex(), "b")
    serve_blob_transfer(b, held)
    pair(a, b)
    a.start()
    b.start()
    small = int(os.environ.get("ORV_DIR_BENCH_FILES", "10000"))
    big_mib = int(os.environ.get("ORV_DIR_BENCH_MIB", "256"))
    try:
        with tempfile.TemporaryDirectory() as work:
            src = os.path.join(work, "src")
            for i in range(small):
                d = os.path.join(src, f"d{i % 100}")
                os.makedirs(d, exist_ok=True)
                with open(os.path.join(d, f"f{i}"), "wb") as f:
                    f.write(os.urandom(1000 + i % 3000))
            run(f"{small} small files", src, work, a, b, held)
        with tempfile.TemporaryDirectory() as work:
            src = os.path.join(work, "src")
            os.makedirs(src)
            for i in range(max(1, big_mib // 4)):
                with open(os.path.join(src, f"big{i}"), "wb") as f:
                    f.write(os.urandom(4194305))
            run(f"large files, {big_mib} MiB", src, work, a, b, held)
    finally:
        a.shutdown()
        b.shutdown()


if __name__ == "__main__":
    main()
