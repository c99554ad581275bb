"""Classes over C++ values: shared and exclusive use, class arguments,
instantiation rules, garbage collection and queued reference releases."""

import gc
import threading
import time
import weakref

import pytest

NOTE = "while processing '{}'"


def test_shared_uses_nest(testext):
    p = testext.Probe(3)
    assert p.hold_shared(lambda: p.hold_shared(lambda: p.value)) == 3
    assert testext.borrow_count(p) == 0


def test_shared_use_is_refused_during_exclusive_use(testext):
    p = testext.Probe(3)
    with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
        p.hold_exclusive(lambda: p.value)
    assert testext.borrow_count(p) == 0
    assert p.value == 3


def test_exclusive_use_is_refused_during_any_use(testext):
    p = testext.Probe(3)
    with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
        p.hold_shared(lambda: p.set(4))
    with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
        p.hold_exclusive(lambda: p.set(4))
    assert p.value == 3
    p.set(5)
    assert p.value == 5
    assert testext.borrow_count(p) == 0


def test_uses_held_across_released_sections_on_many_threads_all_end(testext):
    # Each call gives up the interpreter lock while it holds its use, so the
    # threads' uses overlap; every one of them must be counted and ended.
    p = testext.Probe(3)
    outcomes = []

    def worker():
        done = []
        for _ in range(2000):
            for hold in (p.hold_shared, p.hold_exclusive):
                try:
                    hold(lambda: time.sleep(0))
                    done.append("held")
                except RuntimeError as e:
                    done.append(str(e))
        outcomes.extend(done)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(outcomes) == 4 * 2000 * 2
    assert set(outcomes) <= {"held", "Already borrowed", "Already mutably borrowed"}
    assert testext.borrow_count(p) == 0
    p.set(4)
    assert p.value == 4


def test_class_argument_takes_a_shared_use_for_the_call(testext):
    p = testext.Probe(1)
    assert testext.take_probe(p) == 1
    assert testext.take_two(p, p) == 2
    assert testext.borrow_count(p) == 0


def test_class_argument_refusals(testext):
    for value, message in [
        (object(), "'object' object is not an instance of 'Probe'"),
        (None, "'None' is not an instance of 'Probe'"),
        (testext.Holder(1), "'Holder' object is not an instance of 'Probe'"),
    ]:
        with pytest.raises(TypeError) as info:
            testext.take_probe(value)
        assert str(info.value) == message
        assert info.value.__notes__ == [NOTE.format("probe")]

    p = testext.Probe(1)
    with pytest.raises(RuntimeError) as info:
        p.hold_exclusive(lambda: testext.take_probe(p))
    assert str(info.value) == "Already mutably borrowed"
    assert info.value.__notes__ == [NOTE.format("probe")]


def test_failed_second_borrow_releases_the_first(testext):
    p = testext.Probe(1)
    with pytest.raises(TypeError):
        testext.take_two(p, object())
    assert testext.borrow_count(p) == 0


def test_subclass_instances_are_accepted(testext):
    class Mine(testext.Probe):
        def doubled(self):
            return self.value * 2

    m = Mine(21)
    assert m.doubled() == 42
    assert testext.take_probe(m) == 1


def test_class_without_constructor_cannot_be_instantiated(testext):
    with pytest.raises(TypeError, match="cannot create '_orv_testext.Sealed' instances"):
        testext.Sealed()
    assert type(testext.make_sealed()) is testext.Sealed


def test_classes_report_their_module(testext):
    assert testext.Probe.__module__ == "_orv_testext"
    assert testext.Probe.__name__ == "Probe"


def test_cycles_through_a_holder_are_collected(testext):
    class Node:
        pass

    n = Node()
    n.holder = testext.Holder(n)
    assert n.holder.held is n
    ref = weakref.ref(n)
    del n
    gc.collect()
    assert ref() is None


def test_release_without_the_lock_is_queued(testext):
    obj = object()
    before, during = testext.drop_while_locked(obj)
    assert during == before + 1  # dropped on a plain thread: still queued
    assert testext.refcount(obj) == before  # the next entry applied it


def test_release_during_a_released_section_is_applied_on_return(testext):
    obj = object()
    before, after = testext.drop_while_released(obj)
    assert after == before
