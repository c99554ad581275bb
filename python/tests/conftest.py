import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

# pytest-asyncio runs in strict mode: async tests carry the asyncio mark
# (set per file with pytestmark), and a file keeps to one async style.


def pytest_configure(config):
    config.addinivalue_line("markers", "asyncio: run the test in an asyncio event loop")


@pytest.fixture(scope="session")
def testext():
    import orv  # noqa: F401  (the test extension links against orv._orv)
    import _orv_testext

    return _orv_testext


# A real redis-server for the bus tests: one per session, on 127.0.0.1 and a
# free port, without persistence, stopped by its pid. Tests keep apart by
# using their own key prefixes.


class RedisServer:
    def __init__(self, port, proc):
        self.port = port
        self.proc = proc
        self.url = f"redis://127.0.0.1:{port}"

    def cli(self, *args):
        """Runs one redis-cli command; its output without the final newline."""
        out = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(self.port), *map(str, args)],
                             capture_output=True, text=True, timeout=30, check=True)
        return out.stdout.rstrip("\n")


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _start_redis(workdir):
    exe = shutil.which("redis-server")
    assert exe, "redis-server is not installed (scripts/install-deps installs it)"
    for _ in range(5):
        port = _free_port()
        proc = subprocess.Popen(
            [exe, "--bind", "127.0.0.1", "--port", str(port), "--save", "", "--appendonly", "no",
             "--dir", str(workdir), "--logfile", str(workdir / f"redis-{port}.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = RedisServer(port, proc)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                if server.cli("ping") == "PONG":
                    return server
            except subprocess.CalledProcessError:
                pass
            time.sleep(0.02)
        _stop_redis(server)  # the port was taken meanwhile, or it did not come up
    raise RuntimeError("redis-server did not start")


def _stop_redis(server):
    if server.proc.poll() is None:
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
