"""The module's exception types: names, bases, docstrings and how instances
carry their message and fields."""

import pytest

import orv
from orv import _orv

# name: (base name, docstring)
EXCEPTIONS = {
    'RpcError': (
        'Exception',
        'Base class for all OrvRPC failures. Catch with `except RpcError:` to handle any OrvRPC failure; drill down to the concrete subclass for specific handling.',
    ),
    'RpcNoRouteError': (
        'RpcError',
        "Caller can't reach the target — either the target node id is unknown to the local mesh, the reply-channel registry is at its cap, or a dispatcher hash collision precluded a fresh registration. NOT retried by the default retry policy.",
    ),
    'RpcTimeoutError': (
        'RpcError',
        "Caller's deadline elapsed before the server responded. The caller-side has already published a CANCEL to the server.",
    ),
    'RpcServerError': (
        'RpcError',
        'Server returned a non-Ok status. `args` carries ONE formatted diagnostic string, `orvrpc:server_error: status=0x… message=…` — not a `(status, message)` pair. `orv.mesh_rpc` parses the code back out of that text; if you need it structurally, match on the prefix rather than indexing `args[1]`. (`RpcAppError` is the one that carries two values.)',
    ),
    'RpcTransportError': (
        'RpcError',
        "Underlying transport / publish failure (encryption, congestion, etc.). Distinct from RpcNoRouteError; the default retry policy retries Transport errors because they're typically transient.",
    ),
    'RpcCodecError': (
        'RpcError',
        "Local serialization failure — the typed wrapper couldn't encode the request OR couldn't decode the response. Caller-fixable local bug; NOT retried by the default retry policy.",
    ),
    'RpcAppError': (
        'RpcError',
        'Raised inside a serve handler to signal an application-defined status code (e.g. ORVRPC_TYPED_BAD_REQUEST = 0x8000). The serving side turns a raised ``RpcAppError(code, body)`` into a reply whose application status is ``code`` and whose response body is ``body``. Use this from typed wrappers to surface a typed bad-request without going through the generic Internal mapping.',
    ),
    'RpcCancelledError': (
        'RpcError',
        'Raised when a unary call was cancelled mid-flight via ``Cancellable.cancel()``. CANCEL has been published to the server; the server-side handler observes its ``ctx.cancellation`` token. Caller-fixable / terminal — NOT retried by the default retry policy.',
    ),
    'RpcCapabilityDeniedError': (
        'RpcError',
        "v0.4 capability-auth gate denied the call. The target's signed `CapabilityAnnouncement` either does not list the requested `orvrpc:<service>` tag, or it lists the tag with allow-lists the caller does not match. NOT retried by the default retry policy — only a fresh (more permissive) announcement from the target can change the verdict.",
    ),
    'OrgError': (
        'Exception',
        'Base for organization capability errors. The `domain` attribute says WHERE the refusal happened; `is_local` is True iff nothing was sent. Subclasses: OrgCredentialsError, OrgDiscoveryError, OrgAdmissionDeniedError.',
    ),
    'OrgCredentialsError': (
        'OrgError',
        'Local: the credential set could not authorize this call. Nothing was sent.',
    ),
    'OrgDiscoveryError': (
        'OrgError',
        'Local: no provider this credential set may call was found. Nothing was sent.',
    ),
    'OrgAdmissionDeniedError': (
        'OrgError',
        "Remote: the provider's admission engine refused the call. The reason is one of three coarse buckets by design — a precise remote reason would be a credential oracle.",
    ),
    'OrgUnclassifiedError': (
        'OrgError',
        'The `org:` vocabulary could not be parsed — this build and the SDK disagree about the contract. An internal compatibility failure, NOT an admission result: it deliberately does not impersonate one of the four domains. A live in-version call never raises this; it is produced by `orv.org.classify_org_error(..)` when classifying a foreign or version-skewed `org:` string.',
    ),
    'DaemonError': (
        'Exception',
        'Base class for compute-runtime errors. Message is prefixed with `daemon: `. Non-migration failures surface with a free-form detail (`daemon: <detail>`); migration failures use the `MigrationError` subclass with a `migration: <kind>` body — see `MigrationError` for the kind vocabulary.',
    ),
    'MigrationError': (
        'DaemonError',
        'Migration-layer failure. Message has the form `daemon: migration: <kind>[: <detail>]`, where `<kind>` is one of `not-ready` | `factory-not-found` | `compute-not-supported` | `state-failed` | `already-migrating` | `identity-transport-failed` | `not-ready-timeout` | `daemon-not-found` | `target-unavailable` | `wrong-phase` | `snapshot-too-large`. Use the `orv.migration_error_kind` helper to extract the kind from a caught exception programmatically.',
    ),
    'GroupError': (
        'DaemonError',
        'HA / scaling group failure. Message has the form `daemon: group: <kind>[: <detail>]`, where `<kind>` is one of `not-ready` | `factory-not-found` | `no-healthy-member` | `placement-failed` | `registry-failed` | `invalid-config` | `daemon`. Use the `orv.group_error_kind` helper to extract the kind programmatically.',
    ),
    'ChannelError': (
        'Exception',
        'Raised when a channel operation fails for a reason other than auth: invalid name / visibility, unknown channel, rate limit, transport failure. Authorization-specific rejections raise the subclass `ChannelAuthError`.',
    ),
    'ChannelAuthError': (
        'ChannelError',
        "Raised when a Subscribe / Unsubscribe is rejected because the publisher's ACL denied the subscriber. Subclass of `ChannelError`.",
    ),
    'RegistryClientError': (
        'Exception',
        'Aggregator registry RPC failure. `.kind` is one of `transport` | `codec` | `unknown-template` | `duplicate-group-name` | `spawn-rejected` | `spawn-not-supported`. `.server_detail` carries the long-form text.',
    ),
    'UnknownTemplate': (
        'RegistryClientError',
        'Daemon refused spawn — no template registered under the given name.',
    ),
    'DuplicateGroupName': (
        'RegistryClientError',
        'Daemon refused spawn — a group with the requested name is already registered.',
    ),
    'SpawnRejected': (
        'RegistryClientError',
        "Daemon's spawn callback rejected the request (placement / quota / policy).",
    ),
    'SpawnNotSupported': (
        'RegistryClientError',
        'Target daemon is read-only — it did not install a spawn callback.',
    ),
    'FoldQueryClientError': (
        'Exception',
        'Fold-query RPC failure. `.kind` is one of `transport` | `codec` | `unknown-kind`. `.server_detail` carries the long-form text.',
    ),
    'UnknownFoldKind': (
        'FoldQueryClientError',
        'Daemon does not register a summarizer for the requested fold kind.',
    ),
    'BackpressureError': (
        'Exception',
        "Raised when a stream's per-stream in-flight window is full. The caller's events were NOT sent — decide whether to drop, retry, or buffer at the app layer. See send_with_retry / send_blocking for two built-in policies.",
    ),
    'NotConnectedError': (
        'Exception',
        "Raised when a stream's peer session is gone (never connected, disconnected, or the stream was closed).",
    ),
    'SessionSupersededError': (
        'Exception',
        "Raised when the stream handle's session has been replaced by a successor incarnation of the same peer (S5-R12). The peer is connected and the stream id may even be open — on a different session, with its own credit, sequence space and reliability config. Never retryable with the same handle; re-open the stream against the current session.",
    ),
    'PinsError': (
        'Exception',
        'Raised when the pin store fails: an I/O error reading/writing the store file, or a store file that exists but does not parse (corrupt stores error rather than silently dropping consent decisions).',
    ),
    'IdentityError': (
        'Exception',
        'Raised for malformed inputs at the identity layer (wrong seed length, invalid entity id, unknown scope, etc.). Token-validity failures raise `TokenError` instead.',
    ),
    'TokenError': (
        'Exception',
        'Raised when a token fails validation. The message has the form `token: <kind>` where `<kind>` is one of `invalid_signature` | `not_yet_valid` | `expired` | `delegation_exhausted` | `delegation_not_allowed` | `not_authorized` | `invalid_format` | `read_only`.',
    ),
    'SubnetProvisionError': (
        'Exception',
        'A subnet provisioning/configuration failure — the stable `subnet:<kind>` envelope (SUBNET_AUTH_SDK_PLAN.md R4). Always LOCAL and startup-shaped: configuration, decode, or install refused before (or without) any node-state mutation. Never a call-path domain — a remote exported-call refusal surfaces through the org taxonomy. The `kind` attribute is a core reason code or a local configuration kind.',
    ),
    'PaymentRefused': (
        'Exception',
        'A paid A2A submission was refused on payment or admission grounds — the provider answered the `orv.payment` application error rather than an ack. `args` is `(message, schematic_json | None)`: the human refusal, and the machine-actionable `orv.payment.failure@1` document when the provider sent one (also on the `schematic` attribute). Distinct from a transport failure (`RuntimeError`) because the schematic says whether retrying, re-quoting, or neither is safe.',
    ),
    'JournalOwnedElsewhere': (
        'Exception',
        'The A2A admission journal at this path is already owned by a live holder — another `PaymentProvider` in this process, or another process on this machine. Two writers over one set of admission records would each believe they may launch paid work, so opening fails closed instead. Ownership is held for the lifetime of the serve handle; stop the other provider (or serve a different path) rather than deleting the `.owner` sidecar.',
    ),
    'DaduzoError': (
        'Exception',
        'Raised when a DaduZO adapter operation fails. Covers `adapter closed`, `fold stopped at seq N`, and underlying RedEX storage errors. Catch with `except DaduzoError:`.',
    ),
    'OrvDbError': (
        'Exception',
        'Raised when a OrvDB operation fails. Covers snapshot encode / decode errors and missing-model accesses (tasks / memories not enabled on this handle). Per-adapter operations raise `DaduzoError`; this class is reserved for errors that span the OrvDB handle itself.',
    ),
    'RedexError': (
        'Exception',
        'Raised when a raw RedEX file operation fails: append / tail / read / sync / close, invalid channel names, mutually-exclusive config options, or `persistent=True` without a `persistent_dir` on the owning `Redex`.',
    ),
    'BlobError': (
        'Exception',
        'Raised on duzarirad blob operations: hash mismatch, missing content, unsupported URI scheme, adapter / network failures, and BlobRef decode errors. Catch with `except BlobError:`.',
    ),
    'TransferError': (
        'Exception',
        'Raised on transfer operations: content not found, holder discovery failure, hash mismatch, engine-not-installed, manifest decode, unsafe path, or transport failures. Catch with `except TransferError:`.',
    ),
    'ZazuVuError': (
        'Exception',
        "ZazuVU query failure — covers planner / executor / cache errors.\n\nThe exception's text is the core ZazuVU error's own text form, unchanged.",
    ),
    'DazaDeSdkError': (
        'Exception',
        'DazaDE daemon-author SDK error. The message carries the substrate `<<dazade-sdk-kind:KIND>>MSG` envelope verbatim; programmatic callers should read the `.kind` attribute rather than parsing the message string.',
    ),
    'DeckSdkError': (
        'Exception',
        'Deck SDK error. The message carries the substrate `<<deck-sdk-kind:KIND>>MSG` envelope verbatim; programmatic callers should read the `.kind` attribute rather than parsing the message string.',
    ),
}

def base_of(name):
    base = EXCEPTIONS[name][0]
    return Exception if base == "Exception" else getattr(_orv, base)


def test_there_are_43():
    assert len(EXCEPTIONS) == 43
    assert all(name in _orv.__all__ for name in EXCEPTIONS)


@pytest.mark.parametrize("name", sorted(EXCEPTIONS))
def test_type_identity(name):
    cls = getattr(_orv, name)
    assert cls.__module__ == "_orv"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__doc__ == EXCEPTIONS[name][1]
    assert cls.__bases__ == (base_of(name),)
    assert getattr(orv, name) is cls


@pytest.mark.parametrize("name", sorted(EXCEPTIONS))
def test_hierarchy_stays_in_its_branch(name):
    cls = getattr(_orv, name)
    assert issubclass(cls, Exception)
    ancestors = {name}
    base = EXCEPTIONS[name][0]
    while base != "Exception":
        ancestors.add(base)
        base = EXCEPTIONS[base][0]
    for other in EXCEPTIONS:
        assert issubclass(cls, getattr(_orv, other)) == (other in ancestors), (name, other)


@pytest.mark.parametrize("name", sorted(EXCEPTIONS))
def test_an_instance_survives_pickling(name):
    import pickle
    cls = getattr(_orv, name)
    args = (7, b"body") if name == "RpcAppError" else ("what went wrong",)
    try:
        error = cls(*args)
    except TypeError:
        pytest.skip(f"{name} is raised by the module only")
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is cls
    assert copy.args == error.args


def test_subclass_pairs():
    for sub, base in [
        ("MigrationError", "DaemonError"), ("GroupError", "DaemonError"),
        ("UnknownFoldKind", "FoldQueryClientError"), ("ChannelAuthError", "ChannelError"),
        ("SpawnNotSupported", "RegistryClientError"), ("RpcCapabilityDeniedError", "RpcError"),
        ("OrgUnclassifiedError", "OrgError"),
    ]:
        assert issubclass(getattr(_orv, sub), getattr(_orv, base))


@pytest.mark.parametrize("name", sorted(EXCEPTIONS))
def test_raised_instance_carries_one_message(testext, name):
    message = f"{name} failed: naïve — ünïcode"
    with pytest.raises(getattr(_orv, name)) as info:
        testext.raise_error(name, message)
    assert type(info.value) is getattr(_orv, name)
    assert info.value.args == (message,)
    assert str(info.value) == message


def test_binding_hands_out_the_registered_classes(testext):
    for name in EXCEPTIONS:
        assert testext.exception_class(name) is getattr(_orv, name)


def test_dazade_and_deck_envelopes(testext):
    with pytest.raises(_orv.DazaDeSdkError) as info:
        testext.raise_dazade("invalid_argument", "name must not be empty")
    assert str(info.value) == "<<dazade-sdk-kind:invalid_argument>>name must not be empty"
    assert info.value.args == ("<<dazade-sdk-kind:invalid_argument>>name must not be empty",)
    assert info.value.kind == "invalid_argument"
    assert info.value.message == "name must not be empty"

    with pytest.raises(_orv.DeckSdkError) as info:
        testext.raise_deck("invalid_argument", "operator_seed must be exactly 32 bytes; got 31")
    assert str(info.value).startswith("<<deck-sdk-kind:invalid_argument>>")
    assert info.value.kind == "invalid_argument"
    assert info.value.message == "operator_seed must be exactly 32 bytes; got 31"


@pytest.mark.parametrize(
    "text, kind",
    [
        ("subnet:unknown_export_name", "unknown_export_name"),
        ("subnet-exported serve registration failed: invalid protected registration: "
         "subnet:unknown_export_name: no configured subnet export named svc", "unknown_export_name"),
        ("subnet:path_too_deep extra words", "path_too_deep"),
        ("subnet:revoked\tthen a tab", "revoked"),
        ("first subnet:expired then subnet:revoked", "expired"),
        ("subnet: levels must have at least one entry", None),
        ("subnet:", None),
        ("no envelope in this text", None),
    ],
)
def test_subnet_kind(testext, text, kind):
    with pytest.raises(_orv.SubnetProvisionError) as info:
        testext.raise_subnet(text)
    assert info.value.args == (text,)
    if kind is None:
        assert not hasattr(info.value, "kind")
    else:
        assert info.value.kind == kind


@pytest.mark.parametrize(
    "kind, cls",
    [
        ("transport", "RegistryClientError"),
        ("codec", "RegistryClientError"),
        ("unknown-template", "UnknownTemplate"),
        ("duplicate-group-name", "DuplicateGroupName"),
        ("spawn-rejected", "SpawnRejected"),
        ("spawn-not-supported", "SpawnNotSupported"),
    ],
)
def test_registry_client_errors(testext, kind, cls):
    with pytest.raises(_orv.RegistryClientError) as info:
        testext.raise_registry(kind, "daemon is read-only")
    assert type(info.value) is getattr(_orv, cls)
    assert str(info.value) == f"agg:{kind}: daemon is read-only"
    assert info.value.kind == kind
    assert info.value.server_detail == "daemon is read-only"


def test_fold_query_client_errors(testext):
    with pytest.raises(_orv.FoldQueryClientError) as info:
        testext.raise_fold("unknown-kind", "0x001f")
    assert type(info.value) is _orv.UnknownFoldKind
    assert str(info.value) == "agg:unknown-kind: 0x001f"
    assert (info.value.kind, info.value.server_detail) == ("unknown-kind", "0x001f")
    with pytest.raises(_orv.FoldQueryClientError) as info:
        testext.raise_fold("codec", "server-decode: abc")
    assert type(info.value) is _orv.FoldQueryClientError


def test_payment_refused(testext):
    with pytest.raises(_orv.PaymentRefused) as info:
        testext.raise_payment_refused("over budget")
    assert info.value.args == ("over budget", None)
    assert not hasattr(info.value, "schematic")
    doc = '{"kind":"orv.payment.failure@1"}'
    with pytest.raises(_orv.PaymentRefused) as info:
        testext.raise_payment_refused("over budget", doc)
    assert info.value.args == ("over budget", doc)
    assert info.value.schematic == doc


def test_token_and_identity_texts(testext):
    with pytest.raises(_orv.TokenError, match=r"^token: expired$"):
        testext.raise_token("expired")
    with pytest.raises(_orv.IdentityError, match=r"^identity: seed must be 32 bytes$"):
        testext.raise_identity("seed must be 32 bytes")


def test_internal_failure_is_not_an_exception(testext):
    failure = testext.internal_failure_type()
    assert issubclass(failure, BaseException)
    assert not issubclass(failure, Exception)
    assert failure.__bases__ == (BaseException,)
    assert not hasattr(_orv, failure.__name__)
    assert failure.__name__ not in _orv.__all__

    caught_by_exception = False
    try:
        try:
            testext.panic("runtime taken only by Drop")
        except Exception:
            caught_by_exception = True
    except failure as e:
        assert str(e) == "runtime taken only by Drop"
    assert not caught_by_exception


def test_cpp_failures_become_internal_failures(testext):
    failure = testext.internal_failure_type()
    with pytest.raises(failure, match=r"^vector too long$"):
        testext.throw_std("vector too long")
    with pytest.raises(failure) as info:
        testext.throw_unknown()
    assert str(info.value)


class _Outer:
    class Inner(Exception):
        pass


class _NoStr(Exception):
    def __str__(self):
        raise RuntimeError("nope")


@pytest.mark.parametrize(
    "exc, text",
    [
        (ValueError("bad"), "ValueError: bad"),
        (KeyError("x"), "KeyError: 'x'"),
        (_Outer.Inner("deep"), "_Outer.Inner: deep"),
        (_NoStr(), "_NoStr: <exception str() failed>"),
        (_orv.BlobError("blob not found: abc"), "BlobError: blob not found: abc"),
    ],
)
def test_exception_text(testext, exc, text):
    assert testext.exception_text(exc) == text
