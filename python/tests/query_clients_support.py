"""What the query-client tests share: the server processes that answer
"fold.query" and "aggregator.registry" (the core one, tests/query_server.cpp,
and the Python one, query_server.py, which speak the same line protocol and
the same scripted answers), pairing a mesh of this process with them, and
the answers the scripts give, written out from their description."""

import pathlib
import subprocess
import sys

from orv import OrvMesh
from c_mesh_node import LineChild, child_path

PSK = "0f0e0d0c0b0a09080706050403020100000102030405060708090a0b0c0d0e0f"
HERE = pathlib.Path(__file__).resolve().parent
SERVERS = ["core", "python"]

# Fold kinds with a scripted behaviour; any other kind answers two summaries
# of that kind whose generation is the number of requests seen so far.
KIND_UNKNOWN, KIND_SERVER_DECODE = 12, 13
KIND_TRUNCATED, KIND_HUGE_COUNT, KIND_NUL_NAME, KIND_BAD_UTF8 = 20, 21, 22, 23
KIND_SLOW, KIND_OTHER_KIND, KIND_EMPTY = 30, 40, 41


class QueryServer(LineChild):
    def __init__(self, which):
        if which == "core":
            path = child_path().with_name("orv_query_server")
            assert path.exists(), f"{path} is not built"
            argv = [str(path), PSK]
        else:
            argv = [sys.executable, str(HERE / "query_server.py"), PSK]
        self.which = which
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = self.proc.stdout.readline().split()
        assert len(ready) == 7 and ready[0] == "ready", ready
        self.node_id, self.key, self.addr = int(ready[1]), ready[2], ready[3]
        self.bare_id, self.bare_key, self.bare_addr = int(ready[4]), ready[5], ready[6]

    def counts(self):
        """(fold requests, summarize-now requests, registry requests, cancels)."""
        return tuple(int(w) for w in self.ask("count").split())

    def fold_requests(self):
        return self.counts()[0]


def paired_mesh(server):
    """A started mesh of this process, paired with both nodes of `server`,
    which serves once the pairing is done."""
    mesh = OrvMesh("127.0.0.1:0", PSK)
    server.send(f"peer {mesh.node_id}")
    mesh.connect(server.addr, server.key, server.node_id)
    mesh.connect(server.bare_addr, server.bare_key, server.bare_id)
    assert server.answer() == "served"
    mesh.start()
    return mesh


def summaries(kind, generation, answered=None):
    """The default answer for `kind` as the `generation`-th fold request."""
    k = kind if answered is None else answered
    return [
        {"fold_kind": k, "source_subnet": "global", "generation": generation,
         "buckets": [{"name": "gpu", "count": 2}, {"name": "cpu", "count": kind}]},
        {"fold_kind": k, "source_subnet": "10.20", "generation": generation,
         "buckets": [{"name": "edge", "count": 1}]},
    ]


def group(name, replicas):
    """A group as the scripts spawn it: the first replica placed on node 7,
    the others unplaced and unhealthy with a diagnostic."""
    reps = [{"generation": 3, "healthy": True, "diagnostic": None, "placement_node_id": 7}]
    reps += [{"generation": 3 + i, "healthy": False, "diagnostic": "starting", "placement_node_id": None}
             for i in range(1, replicas)]
    return {"name": name, "group_seed_fingerprint_hex": "0001020304050607", "replicas": reps[:replicas]}


LISTED = [group("g1", 1), group("g2", 0)]
