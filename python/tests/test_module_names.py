"""Which module each class of the extension names as its home.

The query, deck, compute, publication and payment-provider classes name the
package path "orv._orv"; every other class and every exception type names
"_orv". Either way pickle must find the class again by that name.
"""

import pickle

import pytest

import orv  # noqa: F401  (makes both names importable)
from orv import _orv

PACKAGE_PATH_CLASSES = {
    "query clients": ["RegistryClient", "AsyncRegistryClient", "FoldQueryClient", "AsyncFoldQueryClient"],
    "query engine": ["MeshQuery", "QueryBuilder", "Predicate", "MeshQueryRunner", "AsyncMeshQueryRunner",
                     "ExecuteOptions", "CachePolicy", "InMemoryChainReader", "ResultRow", "JoinedRow",
                     "WindowBoundary", "AggregateResult", "GroupKey", "LineageEntry"],
    "deck": ["DeckClient", "AsyncDeckClient", "AdminCommands", "AsyncAdminCommands", "IceCommands",
             "IceProposal", "SimulatedIceProposal", "AsyncIceCommands", "AsyncIceProposal",
             "AsyncSimulatedIceProposal", "OperatorIdentity", "OperatorRegistry", "AdminVerifier", "AuditQuery",
             "AuditStream", "SnapshotStream", "StatusSummaryStream", "AsyncSnapshotStream",
             "AsyncStatusSummaryStream", "LogStream", "FailureStream"],
    "compute": ["DaemonRuntime", "AsyncDaemonRuntime", "CausalEvent", "DaemonHandle", "MigrationHandle",
                "MigrationPhasesIter", "AsyncMigrationHandle", "StandbyGroup", "ReplicaGroup", "ForkGroup"],
    "publication and payments": ["LocalPublicationHandle", "PaymentProvider"],
}
PACKAGE_PATH = [(family, name) for family, names in PACKAGE_PATH_CLASSES.items() for name in names]

# A few of the classes that keep the bare module name, one per family.
BARE_MODULE_CLASSES = ["Orv", "OrvMesh", "Identity", "BlobRef", "OrvDb", "Redex", "PinStore", "CapabilityId",
                       "DazaDeDaemonSdk", "OrgClient", "CapabilityGateway", "PaymentHttpClient", "Cancellable"]


def test_the_package_path_table_is_complete():
    assert len(PACKAGE_PATH) == 51
    assert len({name for _, name in PACKAGE_PATH}) == 51


@pytest.mark.parametrize("family,name", PACKAGE_PATH)
def test_class_names_the_package_path(family, name):
    cls = getattr(_orv, name)
    assert cls.__module__ == "orv._orv"
    assert cls.__name__ == cls.__qualname__ == name
    assert name in _orv.__all__
    assert pickle.loads(pickle.dumps(cls)) is cls


@pytest.mark.parametrize("name", BARE_MODULE_CLASSES)
def test_other_classes_keep_the_bare_module_name(name):
    cls = getattr(_orv, name)
    assert cls.__module__ == "_orv"
    assert pickle.loads(pickle.dumps(cls)) is cls


def test_every_class_names_one_of_the_two():
    listed = {name for _, name in PACKAGE_PATH}
    for name in _orv.__all__:
        value = getattr(_orv, name)
        if not isinstance(value, type):
            continue
        if issubclass(value, BaseException):
            assert value.__module__ == "_orv", name
        else:
            assert value.__module__ == ("orv._orv" if name in listed else "_orv"), name
