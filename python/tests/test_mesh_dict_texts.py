"""The Python face's own refusals of capability, filter, requirement and
scope dicts (types, ranges, modality words, weights, scope kinds), and the
weights it accepts and clamps."""

import pytest

from orv import OrvMesh

PSK = "d4" * 32
CANT = "; refusing to widen the query to the whole mesh"


@pytest.fixture(scope="module")
def mesh():
    m = OrvMesh("127.0.0.1:0", PSK)
    m._test_inject_synthetic_peer_with_tags(3, ["hardware.memory_gb=32"])
    yield m
    m.shutdown()


@pytest.mark.parametrize("call,exc,text", [
    (lambda m: m.announce_capabilities({"hardware": []}), TypeError, 'field "hardware" must be a dict'),
    (lambda m: m.announce_capabilities({"hardware": {"gpu": 1}}), TypeError, 'field "gpu" must be a dict'),
    (lambda m: m.announce_capabilities({"limits": "x"}), TypeError, 'field "limits" must be a dict'),
    (lambda m: m.announce_capabilities({"models": ({"model_id": "x"},)}), TypeError, 'field "models" must be a list'),
    (lambda m: m.announce_capabilities({"software": {"drivers": "d"}}), TypeError, 'field "drivers" must be a list'),
    (lambda m: m.announce_capabilities({"tools": [5]}), TypeError, "tools items must be dicts"),
    (lambda m: m.announce_capabilities({"models": [[]]}), TypeError, "models items must be dicts"),
    (lambda m: m.announce_capabilities({"hardware": {"accelerators": [1]}}), TypeError,
     "accelerators items must be dicts"),
    (lambda m: m.announce_capabilities({"hardware": {"additional_gpus": [1]}}), TypeError,
     "additional_gpus items must be dicts"),
    (lambda m: m.announce_capabilities({"models": [{"modalities": ["Smell"]}]}), ValueError,
     "Invalid modality: smell. Use one of: text, image, audio, video, code, embedding, tool-use"),
    (lambda m: m.find_nodes({"require_modalities": ["image", "SMELL"]}), ValueError, "Invalid modality: smell."),
    (lambda m: m.announce_capabilities({"hardware": {"memory_gb": -1}}), OverflowError, ""),
    (lambda m: m.announce_capabilities({"hardware": {"gpu": {"vram_gb": 2**32}}}), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda m: m.announce_capabilities({"models": [{"context_length": "8k"}]}), TypeError, ""),
    (lambda m: m.announce_capabilities({"tools": [{"estimated_time_ms": 2**40}]}), OverflowError, ""),
    (lambda m: m.announce_capabilities({"limits": {"rate_limit_rpm": -5}}), OverflowError, ""),
    (lambda m: m.find_nodes({"min_memory_gb": -1}), OverflowError, ""),
    (lambda m: m.find_nodes({"min_vram_gb": 2**32}), OverflowError, "out of range integral type conversion attempted"),
    (lambda m: m.find_nodes({"min_context_length": "8"}), TypeError, ""),
    (lambda m: m.find_best_node({"filter": []}), TypeError, 'field "filter" must be a dict'),
    (lambda m: m.find_best_node({"prefer_more_memory": "x"}), TypeError,
     'capability requirement weight "prefer_more_memory" must be a number'),
    (lambda m: m.find_best_node({"prefer_more_vram": float("inf")}), ValueError,
     'capability requirement weight "prefer_more_vram" must be finite, got inf; finite values outside [0.0, 1.0] '
     "are clamped, but nan and inf have no meaningful clamp"),
    (lambda m: m.find_best_node({"prefer_loaded_models": float("nan")}), ValueError, "must be finite, got NaN;"),
    (lambda m: m.find_nodes_scoped({}, {"kind": "ANY"}), ValueError,
     'unknown scope filter kind "ANY"; expected one of: any, global_only, same_subnet, tenant, tenants, region, '
     "regions"),
    (lambda m: m.find_nodes_scoped({}, {"kind": 'a"b'}), ValueError, 'kind "a\\"b";'),
    (lambda m: m.find_nodes_scoped({}, {"kind": "tenant"}), ValueError,
     "scope filter {'kind': 'tenant'} requires a non-empty 'tenant'" + CANT),
    (lambda m: m.find_nodes_scoped({}, {"kind": "region", "region": ""}), ValueError,
     "scope filter {'kind': 'region'} requires a non-empty 'region'" + CANT),
    (lambda m: m.find_nodes_scoped({}, {"kind": "regions", "regions": ["", ""]}), ValueError,
     "scope filter {'kind': 'regions'} requires a non-empty 'regions'" + CANT),
    (lambda m: m.find_nodes_scoped({}, {"kind": "tenants"}), ValueError,
     "scope filter {'kind': 'tenants'} requires a non-empty 'tenants'" + CANT),
    # None is an absent key, also where a name is required.
    (lambda m: m.find_nodes_scoped({}, {"kind": "tenant", "tenant": None}), ValueError,
     "scope filter {'kind': 'tenant'} requires a non-empty 'tenant'" + CANT),
    # A value of the wrong type is the binding's TypeError, as for any argument.
    (lambda m: m.announce_capabilities({"tags": "gpu"}), TypeError, "Can't extract `str` to `Vec`"),
    (lambda m: m.announce_capabilities({"software": {"runtimes": ["python3.11"]}}), TypeError,
     "Can't extract `str` to `Vec`"),
    (lambda m: m.announce_capabilities({"tools": [{"input_schema": {}}]}), TypeError, ""),
    (lambda m: m.announce_capabilities({"models": [{"loaded": 1}]}), TypeError, ""),
    (lambda m: m.announce_capabilities({"software": {"os": 5}}), TypeError, ""),
    (lambda m: m.find_nodes({"require_tags": "gpu"}), TypeError, "Can't extract `str` to `Vec`"),
    (lambda m: m.find_nodes({"require_gpu": 1}), TypeError, ""),
    (lambda m: m.find_nodes({"gpu_vendor": 3}), TypeError, ""),
    (lambda m: m.find_nodes_scoped({}, {"kind": 5}), TypeError, ""),
    # Keys are read depth first: the first model's word before the second
    # model's type.
    (lambda m: m.announce_capabilities({"models": [{"modalities": ["smell"]}, 5]}), ValueError,
     "Invalid modality: smell."),
])
def test_refusals_name_what_python_got_wrong(mesh, call, exc, text):
    with pytest.raises(exc) as e:
        call(mesh)
    assert text in str(e.value)


@pytest.mark.parametrize("weight", [1, 2.5, -3, True, 1e300])
def test_weights_of_any_number_are_clamped(mesh, weight):
    assert mesh.find_best_node({"prefer_more_memory": weight}) == 3


def test_scope_kinds_in_either_spelling(mesh):
    assert mesh.find_nodes_scoped({}, {"kind": "sameSubnet"}) == mesh.find_nodes_scoped({}, {"kind": "same_subnet"})
    assert mesh.find_nodes_scoped({}, {}) == mesh.find_nodes({})


def test_none_is_absent_and_values_convert_as_arguments_do(mesh):
    class Index:
        def __index__(self):
            return 8

    caps = {
        "hardware": {"cpu_cores": Index(), "memory_gb": True, "gpu": None, "accelerators": None},
        "software": None,
        "models": [{"model_id": "m", "modalities": ("image", "TEXT"), "quantization": None}],
        "tools": [{"tool_id": "t", "requires": ("a", "b")}],
        "tags": ("model:m", ""),
        "limits": None,
        # Keys not named are ignored, whatever their value.
        "metadata": {"opaque": object()},
    }
    assert mesh.announce_capabilities(caps) is None
    assert mesh.node_id in mesh.find_nodes({"require_models": ("m",), "min_memory_gb": None, "gpu_vendor": None})
    assert mesh.node_id in mesh.find_nodes_scoped({"require_tools": ["t"]}, {"kind": None})
    assert mesh.find_best_node({"filter": None, "prefer_more_memory": None}) is not None
