"""Capability filters on channel registration: the dict conversion with its
exact errors, a publisher whose own announced capabilities decide whether
it may publish, and subscribers admitted by what they announced."""

import functools

import pytest

from orv import ChannelAuthError, ChannelError, OrvMesh
from test_mesh_streams import _connect
from mesh_helpers import eventually

PSK = "6b" * 32


_eventually = functools.partial(eventually, step=0.05)


MODALITY_TEXT = "Use one of: text, image, audio, video, code, embedding, tool-use"


@pytest.mark.parametrize("kwargs, error, text", [
    ({"publish_caps": []}, TypeError, None),
    ({"subscribe_caps": "gpu"}, TypeError, None),
    ({"publish_caps": {"require_tags": "gpu"}}, TypeError, None),
    ({"publish_caps": {"require_tags": ["gpu", 3]}}, TypeError, None),
    ({"subscribe_caps": {"min_memory_gb": -1}}, OverflowError, None),
    ({"subscribe_caps": {"min_memory_gb": 2**32}}, OverflowError, "out of range integral type conversion attempted"),
    ({"subscribe_caps": {"min_vram_gb": 1.5}}, TypeError, None),
    ({"subscribe_caps": {"require_gpu": 1}}, TypeError, None),
    ({"subscribe_caps": {"gpu_vendor": 5}}, TypeError, None),
    ({"subscribe_caps": {"require_modalities": ["image", "Smell"]}}, ValueError,
     f"Invalid modality: smell. {MODALITY_TEXT}"),
    # The publish filter is read before the subscribe filter.
    ({"publish_caps": {"require_modalities": ["x"]}, "subscribe_caps": {"min_memory_gb": -1}}, ValueError,
     f"Invalid modality: x. {MODALITY_TEXT}"),
])
def test_filter_dict_errors(kwargs, error, text):
    mesh = OrvMesh("127.0.0.1:0", PSK)
    try:
        with pytest.raises(error) as raised:
            mesh.register_channel("jobs", **kwargs)
        if text is not None:
            assert str(raised.value) == text
    finally:
        mesh.shutdown()


def test_filter_dicts_that_convert():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    try:
        # Unknown keys and None values are ignored; a subclass of dict is a dict.
        class Caps(dict):
            pass

        for caps in ({}, {"min_memory_gb": None, "other": object()}, Caps(require_tags=["a"]),
                     {"require_gpu": False, "gpu_vendor": "AMD", "min_vram_gb": 0},
                     {"gpu_vendor": "nonesuch"}, {"require_modalities": ["TOOL-USE", "tooluse", "image", "image"]},
                     {"require_tags": ("a", "", "a"), "require_models": [], "require_tools": ["t"],
                      "min_context_length": 2**32 - 1}):
            mesh.register_channel("jobs", publish_caps=caps, subscribe_caps=caps)
        # A non-dict caps argument is refused before the name is read.
        with pytest.raises(TypeError):
            mesh.register_channel("a//b", subscribe_caps=[])
    finally:
        mesh.shutdown()


def test_publisher_and_subscriber_capabilities():
    pub = OrvMesh("127.0.0.1:0", PSK)
    big, small = OrvMesh("127.0.0.1:0", PSK), OrvMesh("127.0.0.1:0", PSK)
    try:
        for sub in (big, small):
            _connect(pub, sub)
        for n in (pub, big, small):
            n.start()
        pub.register_channel("jobs", publish_caps={"require_tags": ["gpu"]},
                             subscribe_caps={"min_memory_gb": 32})
        with pytest.raises(ChannelError, match="publish denied by channel ACL"):
            pub.publish("jobs", b"x")
        pub.announce_capabilities({"tags": ["gpu"]})
        assert pub.publish("jobs", b"x") == {"attempted": 0, "delivered": 0, "errors": []}

        big.announce_capabilities({"hardware": {"memory_gb": 64}})
        small.announce_capabilities({"hardware": {"memory_gb": 8}})
        assert _eventually(lambda: len(pub.find_nodes({"require_tags": []})) >= 3)
        big.subscribe_channel(pub.node_id, "jobs")
        with pytest.raises(ChannelAuthError, match="^channel: unauthorized$"):
            small.subscribe_channel(pub.node_id, "jobs")
        assert pub.publish("jobs", b"y") == {"attempted": 1, "delivered": 1, "errors": []}
    finally:
        for n in (big, small, pub):
            n.shutdown()
