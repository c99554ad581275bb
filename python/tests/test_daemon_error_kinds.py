"""The package's helpers that read the kind word out of a MigrationError or a
GroupError, on errors the runtime really raised and on message texts."""

import pytest

import orv
from orv import DaemonRuntime, GroupError, Identity, MigrationError, OrvMesh, ReplicaGroup

PSK = "6b" * 32


class Echo:
    def process(self, event):
        return [event.payload]

    def snapshot(self):
        return b""

    def restore(self, state):
        pass


@pytest.fixture
def rt():
    m = OrvMesh("127.0.0.1:0", PSK)
    r = DaemonRuntime(m)
    r.register_factory("echo", Echo)
    r.start()
    yield r, m
    r.shutdown()
    m.shutdown()


def test_kinds_of_raised_errors(rt):
    r, m = rt
    with pytest.raises(MigrationError) as e:
        r.start_migration(12345, m.node_id, 99)
    assert str(e.value) == "daemon: migration: target-unavailable: 0x63"
    assert orv.migration_error_kind(e.value) == "target-unavailable"
    assert orv.group_error_kind(e.value) is None
    with pytest.raises(MigrationError) as e:
        r.start_migration(Identity.generate().origin_hash, m.node_id, m.node_id)
    assert orv.migration_error_kind(e.value) == "factory-not-found" == str(e.value).rsplit(": ", 1)[1]
    with pytest.raises(GroupError) as e:
        ReplicaGroup.spawn(r, "nosuch", 1, bytes(32), "random")
    assert str(e.value) == "daemon: group: factory-not-found: nosuch"
    assert orv.group_error_kind(e.value) == "factory-not-found"
    assert orv.migration_error_kind(e.value) is None


@pytest.mark.parametrize("text,migration,group", [
    ("daemon: migration: not-ready", "not-ready", None),
    ("daemon: migration: wrong-phase: Snapshot: Cutover", "wrong-phase", None),
    ("daemon: migration: buffer-full: 10 events / 4096 bytes", "buffer-full", None),
    ("daemon: group: placement-failed: all candidate nodes are excluded by spread constraint", None,
     "placement-failed"),
    ("daemon: group: daemon: daemon: no factory", None, "daemon"),
    ("daemon: group: invalid-config:x", None, "invalid-config:x"),
    ("daemon: migration: ", None, None),
    ("daemon: snapshot decode failed", None, None),
    ("", None, None),
    ("Daemon: migration: not-ready", None, None),
])
def test_kinds_of_texts(text, migration, group):
    assert orv.migration_error_kind(text) == migration
    assert orv.group_error_kind(text) == group
    assert orv.migration_error_kind(RuntimeError(text)) == migration


def test_other_arguments_are_refused():
    for bad in (None, 5, b"daemon: group: x"):
        with pytest.raises(TypeError, match="expected an exception or its message"):
            orv.group_error_kind(bad)
