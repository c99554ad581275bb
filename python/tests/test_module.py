"""Import of the extension: module object, registration order, re-import."""

import os
import subprocess
import sys
import textwrap

import orv
from orv import _orv

# The exception types and constants in registration order; class families
# add their classes and functions around them.
REGISTERED_ORDER = [
    "BackpressureError", "NotConnectedError", "SessionSupersededError", "ChannelError", "ChannelAuthError",
    "PinsError",
    "IdentityError", "TokenError",
    "RevocationRegistry",
    "GATEWAY_DELEGATION_CHANNEL",
    "OrgError", "OrgCredentialsError", "OrgDiscoveryError", "OrgAdmissionDeniedError", "OrgUnclassifiedError",
    "SubnetProvisionError",
    "PaymentRefused", "JournalOwnedElsewhere",
    "DaduzoError", "OrvDbError", "RedexError",
    "RpcError", "RpcNoRouteError", "RpcTimeoutError", "RpcServerError", "RpcTransportError", "RpcCodecError",
    "RpcAppError", "RpcCancelledError", "RpcCapabilityDeniedError",
    "DUZARIRAD_BLOB_TREE_SUPPORTED", "DUZARIRAD_BLOB_CDC_SUPPORTED", "DUZARIRAD_BLOB_ERASURE_SUPPORTED",
    "DUZARIRAD_BLOB_BANDWIDTH_CLASS_SUPPORTED",
    "BlobError",
    "TransferError",
    "DaemonError", "MigrationError",
    "GroupError",
    "ZazuVuError",
    "DazaDeSdkError",
    "RegistryClientError", "UnknownTemplate", "DuplicateGroupName", "SpawnRejected", "SpawnNotSupported",
    "FoldQueryClientError", "UnknownFoldKind",
    "DeckSdkError",
]

CONSTANTS = {
    "GATEWAY_DELEGATION_CHANNEL": "orv.mcp.capability-invoke",
    "DUZARIRAD_BLOB_TREE_SUPPORTED": "duzarirad:blob-tree-supported",
    "DUZARIRAD_BLOB_CDC_SUPPORTED": "duzarirad:blob-cdc-supported",
    "DUZARIRAD_BLOB_ERASURE_SUPPORTED": "duzarirad:blob-erasure-supported",
    "DUZARIRAD_BLOB_BANDWIDTH_CLASS_SUPPORTED": "duzarirad:blob-bandwidth-class-supported",
}


def test_module_object():
    assert _orv.__doc__ == "Orv Python module."
    assert _orv.__version__ == "0.37.1"
    assert "__version__" not in _orv.__all__


def test_all_lists_every_name_once_in_registration_order():
    names = _orv.__all__
    assert isinstance(names, list)
    assert len(names) == len(set(names))
    assert [n for n in names if n in REGISTERED_ORDER] == REGISTERED_ORDER
    for n in names:
        assert hasattr(_orv, n)
    assert "_drain_blob_adapters" not in names


def test_constants():
    for name, value in CONSTANTS.items():
        assert getattr(_orv, name) == value
        assert type(getattr(_orv, name)) is str


def test_package_star_import_follows_all():
    ns = {}
    exec("from orv._orv import *", ns)
    assert set(ns) - {"__builtins__"} == set(_orv.__all__)


def test_reimport_gives_a_new_module_over_the_same_classes():
    script = textwrap.dedent(
        """
        import importlib, os, sys, time

        def runtime_threads():
            names = []
            for tid in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{tid}/comm") as f:
                        names.append(f.read().strip())
                except FileNotFoundError:
                    pass
            return names.count("orv-py-async")

        import orv._orv as first
        end = time.monotonic() + 30
        while runtime_threads() < os.cpu_count() and time.monotonic() < end:
            time.sleep(0.001)
        threads = runtime_threads()
        contents = {n: getattr(first, n) for n in first.__all__}
        del sys.modules["orv._orv"]
        second = importlib.import_module("orv._orv")
        assert second is not first
        assert second.__all__ == first.__all__
        assert second.__all__ is not first.__all__
        for n, obj in contents.items():
            if isinstance(obj, type):
                assert getattr(second, n) is obj, n
            elif callable(obj):
                # Functions are bound to their own module object.
                again = getattr(second, n)
                assert again.__name__ == obj.__name__ and again.__self__ is second, n
            else:
                assert getattr(second, n) == obj, n
        assert second.__version__ == first.__version__
        # The binding runtime of the first import is reused, not rebuilt.
        assert runtime_threads() == threads == os.cpu_count(), (runtime_threads(), threads)
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_package_reexports():
    for name in _orv.__all__:
        assert getattr(orv, name) is getattr(_orv, name)


def test_exit_hook_runs_once_per_registration():
    # The test extension hands one function to atexit, the way the module
    # registers its exit hook; it is not a module attribute.
    env = dict(os.environ, ORV_TESTEXT_ATEXIT="")
    script = "import _orv_testext as t\nassert not hasattr(t, '_atexit_probe')\n"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stderr == "atexit probe ran\n"
