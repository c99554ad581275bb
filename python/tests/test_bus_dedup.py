"""RedisStreamDedup: the consumer-side memory of recently seen dedup ids."""

import threading

import pytest

import orv
from orv import _orv

NOTE = "while processing '{}'"


@pytest.mark.parametrize(
    "args, capacity",
    [((), 4096), ((None,), 4096), ((0,), 1), ((1,), 1), ((5,), 5), ((1 << 24,), 1 << 24), ((1 << 30,), 1 << 24),
     (((1 << 64) - 1,), 1 << 24)],
)
def test_capacity(args, capacity):
    d = orv.RedisStreamDedup(*args)
    assert d.capacity == capacity
    assert d.len == 0
    assert d.is_empty is True


def test_capacity_refusals():
    for value, exc, message in [
        (-1, OverflowError, "can't convert negative int to unsigned"),
        (1 << 64, OverflowError, "int too big to convert"),
        (1.0, TypeError, "'float' object cannot be interpreted as an integer"),
        ("8", TypeError, "'str' object cannot be interpreted as an integer"),
    ]:
        with pytest.raises(exc) as info:
            orv.RedisStreamDedup(value)
        assert str(info.value) == message
        assert info.value.__notes__ == [NOTE.format("capacity")]
    with pytest.raises(TypeError, match=r"^RedisStreamDedup.__new__\(\) got an unexpected keyword argument 'size'$"):
        orv.RedisStreamDedup(size=3)


def test_first_seen_order_eviction():
    d = orv.RedisStreamDedup(2)
    assert [d.is_duplicate(x) for x in "ABAC"] == [False, False, True, False]
    # C pushed out A although A was seen again after B.
    assert d.is_duplicate("A") is False  # and now B goes
    assert d.is_duplicate("C") is True
    assert d.is_duplicate("B") is False
    assert d.len == 2


def test_capacity_one():
    d = orv.RedisStreamDedup(1)
    assert d.is_duplicate("x") is False
    assert d.is_duplicate("x") is True
    assert d.is_duplicate("x") is True
    assert d.is_duplicate("y") is False
    assert d.is_duplicate("x") is False
    assert d.len == 1


def test_ids_compare_as_exact_text():
    d = orv.RedisStreamDedup(16)
    for x in ["id", "ID", "\u00e9", "e\u0301", "", "id "]:
        assert d.is_duplicate(x) is False
    assert d.len == 6
    assert d.is_duplicate("") is True


def test_clear_and_attributes():
    d = orv.RedisStreamDedup(3)
    for x in "abcdef":
        d.is_duplicate(x)
        assert d.len <= d.capacity
    assert (d.len, d.is_empty) == (3, False)
    assert repr(d) == "RedisStreamDedup(len=3, capacity=3)"
    assert d.clear() is None
    assert (d.len, d.is_empty, d.capacity) == (0, True, 3)
    assert d.is_duplicate("f") is False
    with pytest.raises(TypeError):
        d.len()
    for name in ("len", "capacity", "is_empty"):
        with pytest.raises(AttributeError):
            setattr(d, name, 1)
    assert repr(orv.RedisStreamDedup()) == "RedisStreamDedup(len=0, capacity=4096)"


def test_class_surface():
    cls = _orv.RedisStreamDedup
    assert cls.__doc__ == "Consumer-side dedup helper for the Redis Streams adapter."
    assert cls.__text_signature__ == "(capacity=None)"
    assert cls.is_duplicate.__text_signature__ == "($self, dedup_id)"
    assert cls.clear.__text_signature__ == "($self)"
    assert cls.len.__doc__ == "Number of distinct ids currently tracked."
    assert cls.capacity.__doc__ == "Configured maximum capacity."
    assert cls.is_empty.__doc__ == "True if no ids are tracked yet."
    assert _orv.__all__.index("RedisStreamDedup") == _orv.__all__.index("OrvKeypair") + 1


def test_is_duplicate_refusals():
    d = orv.RedisStreamDedup()
    for value, message in [(b"x", "'bytes' object is not an instance of 'str'"),
                           (None, "'None' is not an instance of 'str'"),
                           (1, "'int' object is not an instance of 'str'")]:
        with pytest.raises(TypeError) as info:
            d.is_duplicate(value)
        assert str(info.value) == message
        assert info.value.__notes__ == [NOTE.format("dedup_id")]
    with pytest.raises(TypeError, match=r"^RedisStreamDedup.is_duplicate\(\) missing 1 required positional "
                                        r"argument: 'dedup_id'$"):
        d.is_duplicate()
    assert d.is_empty


def test_shared_between_threads():
    # Each id is new for exactly one of the threads that offer it.
    d = orv.RedisStreamDedup(100000)
    firsts = []
    lock = threading.Lock()

    def offer():
        mine = [i for i in range(5000) if not d.is_duplicate(f"id-{i}")]
        with lock:
            firsts.extend(mine)

    threads = [threading.Thread(target=offer) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
        assert not t.is_alive()
    assert sorted(firsts) == list(range(5000))
    assert d.len == 5000
