import importlib.util
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

import processes
from build_tree import BUILD_DIR
from restart_ports import restartable_port

# The suite runs from any working directory without any environment: with
# no `orv` on the path it takes the build tree's (see build_tree), and the
# processes the tests start find the same package and programs.
if importlib.util.find_spec("orv") is None:
    _python_dir = str(BUILD_DIR / "python")
    sys.path.insert(0, _python_dir)
    _inherited = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = _python_dir + (os.pathsep + _inherited if _inherited else "")
os.environ.setdefault("ORV_BUILD_DIR", str(BUILD_DIR))

# pytest-asyncio runs in strict mode: async tests carry the asyncio mark
# (set per file with pytestmark), and a file keeps to one async style.


def pytest_configure(config):
    config.addinivalue_line("markers", "asyncio: run the test in an asyncio event loop")


# The test runner's second chance reruns the tests that failed by their ids,
# which may hold spaces (parameters taken from texts): the summary lines
# cannot tell where such an id ends, so each failing id is written whole, one
# per line, where the runner asks.
_FAILED_IDS = os.environ.get("ORV_FAILED_IDS_FILE")


def pytest_runtest_logreport(report):
    if _FAILED_IDS and report.failed:
        with open(_FAILED_IDS, "a", encoding="utf-8") as out:
            out.write(report.nodeid + "\n")


@pytest.fixture(scope="session")
def testext():
    import orv  # noqa: F401  (the test extension links against orv._orv)
    import _orv_testext

    return _orv_testext


# A real redis-server for the bus tests: one per session, on 127.0.0.1 and a
# free port, without persistence, stopped by its pid. Tests keep apart by
# using their own key prefixes.


class RedisServer:
    def __init__(self, port, proc, workdir, args):
        self.port = port
        self.proc = proc
        self.workdir = workdir
        self.args = args
        self.url = f"redis://127.0.0.1:{port}"

    def cli(self, *args):
        """Runs one redis-cli command; its output without the final newline."""
        out = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(self.port), *map(str, args)],
                             capture_output=True, text=True, timeout=30, check=True)
        return out.stdout.rstrip("\n")

    def kill(self):
        """SIGKILL: no chance to save or say goodbye."""
        self.resume()
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    def start(self):
        """Starts again on the same port and directory."""
        self.proc = subprocess.Popen(self.args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     **processes.OWN_GROUP)
        if not _ready(self):
            raise RuntimeError("redis-server did not start again")

    def pause(self):
        """SIGSTOP: connections stay open, nothing is read or answered."""
        processes.stop(self.proc)

    def resume(self):
        processes.resume(self.proc)


def _ready(server):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and server.proc.poll() is None:
        try:
            if server.cli("ping") == "PONG":
                return True
        except subprocess.CalledProcessError:
            pass
        time.sleep(0.02)
    return False


def _start_redis(workdir, persistent=False):
    exe = shutil.which("redis-server")
    assert exe, "redis-server is not installed (scripts/install-deps installs it)"
    # Persistent: every acknowledged write is synced, so it survives a kill.
    storage = ["--appendonly", "yes", "--appendfsync", "always"] if persistent else ["--appendonly", "no"]
    for _ in range(5):
        # Tests kill the server and start it again on its port.
        port = restartable_port(socket.SOCK_STREAM)
        args = [exe, "--bind", "127.0.0.1", "--port", str(port), "--save", "", *storage,
                "--dir", str(workdir), "--logfile", str(workdir / f"redis-{port}.log")]
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **processes.OWN_GROUP)
        server = RedisServer(port, proc, workdir, args)
        if _ready(server):
            return server
        _stop_redis(server)  # the port was taken meanwhile, or it did not come up
    raise RuntimeError("redis-server did not start")


def _stop_redis(server):
    if server.proc.poll() is None:
        server.resume()
        os.kill(server.proc.pid, signal.SIGTERM)
        try:
            server.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(server.proc.pid, signal.SIGKILL)
            server.proc.wait()


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    server = _start_redis(tmp_path_factory.mktemp("redis"))
    yield server
    _stop_redis(server)


@pytest.fixture
def private_redis(tmp_path):
    """A redis-server of the test's own, which it may kill, restart, stop and
    continue; acknowledged writes survive a kill."""
    server = _start_redis(tmp_path, persistent=True)
    yield server
    _stop_redis(server)
