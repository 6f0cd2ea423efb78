"""ConcurrentMap: construction, the matching rule, callbacks that re-enter or
raise, reference ownership, and several threads on one map."""

from __future__ import annotations

import gc
import inspect
import math
import os
import random
import subprocess
import sys
import textwrap
import weakref
from collections.abc import Callable
from typing import Any

import pytest

from _quorvel import ConcurrentMap
from conftest import WAIT, run_concurrently

SCALE = 4 if os.environ.get("QUORVEL_TSAN") else 1  # smaller stress sizes under ThreadSanitizer


class Obj:
    """A weak-referenceable key or value with identity equality."""


class Collide:
    """Keys that share one hash (7 unless given) and compare by `tag`."""

    def __init__(self, tag: object, h: int = 7) -> None:
        self.tag, self.h = tag, h

    def __hash__(self) -> int:
        return self.h

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Collide) and self.tag == other.tag


class Bad:
    """A key whose comparisons fail: `__eq__` raises, or its result has no truth value."""

    def __init__(self, how: str, h: int = 7) -> None:
        self.how, self.h = how, h

    def __hash__(self) -> int:
        return self.h

    def __eq__(self, other: object) -> Any:
        if self.how == "eq":
            raise KeyError("eq failed")
        return Truthless()


class Truthless:
    def __bool__(self) -> bool:
        raise KeyError("bool failed")


def expected_default_shards() -> int:
    p = len(os.sched_getaffinity(0))
    return 16 if p < 2 else max(16, 1 << (p - 1).bit_length())


class TestConstruction:
    def test_shard_count(self) -> None:
        assert ConcurrentMap().shard_count == expected_default_shards()
        assert ConcurrentMap(None).shard_count == expected_default_shards()
        assert ConcurrentMap(12).shard_count == 12  # used as given, not rounded
        assert ConcurrentMap(shard_count=1).shard_count == 1
        with pytest.raises(AttributeError):
            ConcurrentMap().shard_count = 3  # type: ignore[misc]

    def test_invalid_shard_counts(self) -> None:
        with pytest.raises(ValueError, match="^shard_count must be greater than zero$"):
            ConcurrentMap(0)
        for bad, exc in ((-1, OverflowError), (2**64, OverflowError), ("4", TypeError), (4.0, TypeError)):
            with pytest.raises(exc) as info:
                ConcurrentMap(bad)  # type: ignore[arg-type]
            assert info.value.__notes__ == ["while processing 'shard_count'"]
        with pytest.raises(MemoryError):
            ConcurrentMap(2**60)

    def test_docstrings_and_signatures(self) -> None:
        assert str(inspect.signature(ConcurrentMap)) == "(shard_count=None)"
        assert ConcurrentMap.__doc__ is not None
        assert ConcurrentMap.__doc__.startswith("A highly concurrent, thread-safe hash map")
        assert ConcurrentMap.get_or_insert.__text_signature__ == "($self, key, default)"
        assert ConcurrentMap.pop_val.__doc__ == (
            "Atomically remove and return the key's value.\n"
            "Returns `(true, value)` if found, or `(false, None)` if absent."
        )

    def test_keyword_arguments_and_missing_dict_protocols(self) -> None:
        m = ConcurrentMap()
        m.set(key="k", value=1)
        assert m.get_or_insert(default=2, key="k") == 1
        for misuse in (lambda: m.len(1), lambda: m["k"], lambda: "k" in m, lambda: iter(m)):  # type: ignore
            with pytest.raises(TypeError):
                misuse()


@pytest.fixture(params=[1, 12, None], ids=["1-shard", "12-shards", "default"])
def m(request: pytest.FixtureRequest) -> ConcurrentMap:
    return ConcurrentMap(request.param)


class TestSemantics:
    def test_absent_versus_stored_none(self, m: ConcurrentMap) -> None:
        m.set("none", None)
        assert m.get("missing") is None and m.get("none") is None
        assert m.get_val("missing") == (False, None)
        assert m.get_val("none") == (True, None)
        assert m.contains_key("none") and not m.contains_key("missing")

    def test_set_replace_delete_pop(self, m: ConcurrentMap) -> None:
        for i in range(100):
            m.set(i, i)
        m.set(5, "five")
        assert m.get(5) == "five" and len(m) == m.len() == 100
        assert m.delete(5) is True and m.delete(5) is False
        assert m.pop_val(6) == (True, 6) and m.pop_val(6) == (False, None)
        assert len(m) == 98 and not m.contains_key(6)

    def test_equal_keys_collapse_keeping_the_first_key_object(self, m: ConcurrentMap) -> None:
        m.set(1, "int")
        m.set(1.0, "float")
        assert m.get(1) == "float" and m.get(True) == "float"
        [key] = m.keys()
        assert type(key) is int

    def test_same_hash_keys_keep_insertion_order(self, m: ConcurrentMap) -> None:
        a, b, c = Collide("a"), Collide("b"), Collide("c")
        for k in (a, b, c):
            m.set(k, k.tag)
        m.set(Collide("b"), "B")  # an equal key replaces the value, not the key
        assert m.keys() == [a, b, c] and m.keys()[1] is b
        assert m.values() == ["a", "B", "c"]
        assert m.delete(Collide("b"))
        m.set(b, "b2")
        assert m.items() == [(a, "a"), (c, "c"), (b, "b2")]
        assert m.pop_val(Collide("a")) == (True, "a")
        assert m.pop_val(Collide("zz")) == (False, None)
        assert m.keys() == [c, b]

    def test_matches_a_dict_through_growth_and_removals(self) -> None:
        # One shard: every key lands in one table, which grows and shifts
        # entries back on removal many times over.
        seed = int(os.environ.get("QUORVEL_MAP_SEED", random.randrange(2**32)))
        print(f"QUORVEL_MAP_SEED={seed}")
        rng, m, model = random.Random(seed), ConcurrentMap(1), {}
        for step in range(30_000):
            k = rng.randrange(3000) * rng.choice((1, -1, 2**61))
            if rng.random() < 0.55:
                m.set(k, step)
                model[k] = step
            else:
                assert m.delete(k) == (model.pop(k, None) is not None)
            if step % 5000 == 0:
                assert all(m.get(key) == v for key, v in model.items())
        assert dict(m.items()) == model and len(m) == len(model)
        m.clear()
        assert len(m) == 0

    def test_get_or_insert(self, m: ConcurrentMap) -> None:
        first, second = Obj(), Obj()
        assert m.get_or_insert("k", first) is first
        assert m.get_or_insert("k", second) is first
        assert m.get("k") is first and len(m) == 1

    def test_nan_matches_only_itself_and_only_where_identity_is_used(self, m: ConcurrentMap) -> None:
        nan = math.nan
        m.set(nan, 1)
        m.set(nan, 2)
        assert len(m) == 1 and m.values() == [2]
        assert m.get_or_insert(nan, 3) == 2
        assert m.get(nan) is None and m.get_val(nan) == (False, None) and not m.contains_key(nan)
        m.set(float("nan"), 4)  # another NaN object is another key
        assert len(m) == 2
        assert m.delete(nan) is True
        assert m.values() == [4]

    def test_which_operations_compare_a_key_with_itself(self, m: ConcurrentMap) -> None:
        compared: list[object] = []

        class Counting(Collide):
            __hash__ = Collide.__hash__

            def __eq__(self, other: object) -> bool:
                compared.append(self.tag)
                return super().__eq__(other)

        k = Counting("k")
        m.set(k, 1)
        m.set(k, 2)  # identity: no comparison
        assert compared == []
        assert m.get(k) == 2 and m.get_val(k) == (True, 2) and m.contains_key(k)
        assert m.get_or_insert(k, 3) == 2  # no identity shortcut here either
        assert compared == ["k"] * 4
        assert m.pop_val(k) == (True, 2)
        m.set(k, 1)
        assert m.delete(k) is True
        assert compared == ["k"] * 4

    def test_snapshots_and_clear(self, m: ConcurrentMap) -> None:
        assert m.clear() is None
        for i in range(300):
            m.set(f"k{i}", i)
        assert m.items() == list(zip(m.keys(), m.values()))
        assert sorted(m.values()) == list(range(300))
        m.clear()
        assert len(m) == 0 and m.keys() == [] and m.get("k3") is None
        m.set(3, 3)
        assert m.items() == [(3, 3)]

    def test_negative_hash_selects_its_shard_as_unsigned(self) -> None:
        # In 17 shards: hash 15 -> shard 15; hash 16 and hash -2 (2**64 - 2) ->
        # shard 16. Shards are listed in index order, so 15 comes first; were
        # -2 put in shard 15 it would come before 15 about half of the time.
        assert hash(-2) == -2 and (2**64 - 2) % 17 == 16
        for _ in range(64):
            m = ConcurrentMap(17)
            for k in (-2, 16, 15):
                m.set(k, k)
            assert m.keys()[0] == 15


class TestCallbacks:
    def test_unhashable_key_raises_from_every_keyed_operation(self, m: ConcurrentMap) -> None:
        ops: list[Callable[[Any], object]] = [
            m.get, m.get_val, m.contains_key, m.delete, m.pop_val,
            lambda k: m.set(k, 1), lambda k: m.get_or_insert(k, 1),
        ]

        class HashFails:
            def __hash__(self) -> int:
                raise ZeroDivisionError("no hash")

        for op in ops:
            with pytest.raises(TypeError, match="unhashable type: 'list'"):
                op([])
            with pytest.raises(ZeroDivisionError, match="no hash"):
                op(HashFails())
        assert len(m) == 0

    def test_reentrant_eq_does_not_deadlock(self) -> None:
        m = ConcurrentMap(1)
        calls = []

        class Reenter(Collide):
            def __hash__(self) -> int:
                m.contains_key("side")
                return 7

            def __eq__(self, other: object) -> bool:
                calls.append(self.tag)
                m.get("side")
                m.set("side", self.tag)
                m.delete("other")
                m.set("other", 0)
                return super().__eq__(other)

        stored = Reenter("x")
        m.set(stored, 1)

        def body() -> None:
            m.set(Reenter("x"), 2)
            assert m.get(Reenter("x")) == 2
            assert m.get_or_insert(Reenter("y"), 3) == 3
            assert m.pop_val(Reenter("y")) == (True, 3)
            assert m.delete(Reenter("x")) is True

        run_concurrently([body], timeout=WAIT)
        assert calls and m.get("other") == 0 and not m.contains_key(stored)

    @pytest.mark.parametrize("how", ["eq", "bool"])
    def test_failing_comparison_leaves_the_map_unchanged(self, m: ConcurrentMap, how: str) -> None:
        m.set(Collide("a"), "a")
        bad = Bad(how)
        m.set(bad, "v")
        m.set("other", 1)
        before = m.items()
        probe = Collide("p")  # same hash: compared with "a", then with the Bad key
        for op in (m.get, m.get_val, m.contains_key, m.delete, m.pop_val,
                   lambda k: m.set(k, 2), lambda k: m.get_or_insert(k, 2)):
            with pytest.raises(KeyError, match=f"{how} failed"):
                op(probe)
        assert m.items() == before
        assert m.get("other") == 1
        # Each failed call gave back its copy of the key it was comparing.
        ref = weakref.ref(bad)
        m.clear()
        del bad, before
        gc.collect()
        assert ref() is None, "a failed comparison kept a reference to the stored key"

    def test_set_still_writes_when_the_matched_key_removes_itself(self) -> None:
        # The stored key is equal to the probe, but its __eq__ deletes it from
        # the map first: the set finds it gone under the lock, and must try
        # again (and insert) rather than give up.
        m = ConcurrentMap(1)

        class SelfRemoving(Collide):
            __hash__ = Collide.__hash__

            def __eq__(self, other: object) -> bool:
                assert m.delete(self) is True  # by identity: compares nothing
                return super().__eq__(other)

        m.set(SelfRemoving("k"), "old")
        probe = Collide("k")
        m.set(probe, "new")
        assert m.items() == [(probe, "new")]
        assert m.keys()[0] is probe

    def test_finalizers_of_released_values_may_use_the_map(self) -> None:
        # Every value the map lets go of (replaced, removed, cleared, or freed
        # with the map) is released with no shard lock held, so a __del__ that
        # calls into the same map (one shard: the same lock; for a dying map,
        # another one) proceeds. Run in a
        # child process: a release under the lock deadlocks its thread for
        # good. The child names each case as it completes.
        code = textwrap.dedent(
            """
            from _quorvel import ConcurrentMap
            m, finalized = ConcurrentMap(1), []

            class Reenter:
                def __init__(self, target):
                    self.target = target
                def __del__(self):
                    self.target.set("touched", self.target.get("touched"))
                    finalized.append(self.target.contains_key(("key",)))

            def case(name, op):
                before = len(finalized)
                op()
                assert len(finalized) == before + 1, name
                print(name, flush=True)

            m.set("k", Reenter(m))
            case("replaced by identity", lambda: m.set("k", 0))
            m.set(("key",), Reenter(m))
            case("replaced by equality", lambda: m.set(("key",), 0))
            m.set(("key",), Reenter(m))
            case("deleted", lambda: m.delete(("key",)))
            m.set(("key",), Reenter(m))
            case("popped", lambda: m.pop_val(("key",)))
            m.set(("key",), Reenter(m))
            case("cleared", m.clear)
            dying = ConcurrentMap(1)
            dying.set("v", Reenter(m))
            case("freed with its map", lambda: globals().pop("dying"))
            """
        )
        try:
            out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=20)
        except subprocess.TimeoutExpired as exc:
            done = (exc.stdout or b"").decode().splitlines()
            pytest.fail(f"a finalizer calling into the map deadlocked; cases completed: {done}")
        assert out.returncode == 0, out.stderr
        assert out.stdout.splitlines() == [
            "replaced by identity", "replaced by equality", "deleted", "popped", "cleared", "freed with its map",
        ]


class TestReferences:
    def test_removed_and_replaced_objects_are_freed(self, m: ConcurrentMap) -> None:
        k1, v1, k2, v2, k3, v3, v4 = (Obj() for _ in range(7))
        refs = [weakref.ref(o) for o in (k1, v1, k2, v2, k3, v3, v4)]
        m.set(k1, v1)
        m.set(k2, v2)
        m.set(k3, v3)
        m.set(k3, v4)  # replaces v3
        assert m.delete(k1)
        found, popped = m.pop_val(k2)
        assert found and popped is v2
        del k1, v1, k2, v2, v3, popped
        assert [r() is None for r in refs] == [True, True, True, True, False, True, False]
        m.clear()
        del k3, v4
        assert all(r() is None for r in refs)

    def test_entries_are_freed_with_the_map(self) -> None:
        m = ConcurrentMap()
        objs = [Obj() for _ in range(20)]
        refs = [weakref.ref(o) for o in objs]
        for i in range(0, 20, 2):
            m.set(objs[i], objs[i + 1])
        del objs, m
        assert all(r() is None for r in refs)

    def test_a_long_chain_of_maps_is_freed_without_deep_recursion(self) -> None:
        # In a child process: freeing each link inside the previous link's
        # deallocation would overflow the stack and kill the process.
        code = textwrap.dedent(
            """
            import weakref
            from _quorvel import ConcurrentMap

            class Sub(ConcurrentMap):
                pass

            class Obj:
                pass

            last = Obj()
            ref, head = weakref.ref(last), last
            del last
            for i in range(300_000):
                m = (Sub if i % 5 == 0 else ConcurrentMap)(1)
                if i % 2:
                    m.set(head, i)  # as a key
                else:
                    m.set(i, head)
                head = m
            del m, head
            print(ref() is None)
            """
        )
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert (out.returncode, out.stdout.strip()) == (0, "True"), out.stderr

    def test_hot_paths_do_not_leak(self) -> None:
        m = ConcurrentMap(4)
        keys = [Collide(i % 40) for i in range(80)]  # equal pairs in one bucket
        vals = [Obj() for _ in range(10)]
        nan, missing = math.nan, Collide("missing")

        def workload() -> None:
            m.set(Collide("a", 1000), 0)
            m.set(Bad("eq", 1000), 0)
            for i in range(80):
                k, v = keys[i], vals[i % 10]
                m.set(k, v)
                m.set(k, v)
                m.get(k); m.get_val(k); m.contains_key(k); m.get(missing)
                m.get_or_insert(k, v); m.get_or_insert(i, v)
                m.set(nan, v); m.get_or_insert(nan, v)
                if i % 3 == 0:
                    m.delete(keys[(i + 40) % 80])
                    m.pop_val(i)
                if i % 17 == 0:
                    m.keys(); m.values(); m.items(); len(m)
                with pytest.raises(KeyError):
                    m.set(Collide("q", 1000), v)  # fails on the Bad key, after comparing "a"
            m.clear()

        objects = keys + vals + [nan, missing, m]
        workload()
        gc.collect()
        before = [sys.getrefcount(o) for o in objects]
        for _ in range(20):
            workload()
        gc.collect()
        assert [sys.getrefcount(o) for o in objects] == before


class TestSubclass:
    def test_subclass_with_state(self) -> None:
        class Counted(ConcurrentMap):
            def __init__(self, shard_count: int | None = None) -> None:
                self.label = "counted"

        sub = Counted(3)
        sub.extra = 1  # type: ignore[attr-defined]
        value = Obj()
        ref = weakref.ref(value)
        sub.set("k", value)
        assert (sub.shard_count, sub.label, sub.get("k")) == (3, "counted", value)
        assert weakref.ref(sub)() is sub
        del value, sub
        assert ref() is None

    def test_subclass_cycle_is_collected_with_its_entries(self) -> None:
        class M(ConcurrentMap):
            pass

        sub = M()
        sub.me = sub  # type: ignore[attr-defined]  # a cycle through __dict__
        value = Obj()
        sub.set(1, value)
        refs = [weakref.ref(sub), weakref.ref(value)]
        del sub, value
        gc.collect()
        assert [r() for r in refs] == [None, None]


class TestThreads:
    def test_disjoint_inserts_give_the_exact_total(self) -> None:
        m, n, k = ConcurrentMap(), 5000, 4

        def writer(t: int) -> Callable[[], None]:
            def run() -> None:
                for i in range(n):
                    m.set((t, i), i)
            return run

        run_concurrently([writer(t) for t in range(k)])
        assert len(m) == n * k
        assert all(m.get((t, i)) == i for t in range(k) for i in range(0, n, 97))

    def test_get_or_insert_has_one_winner_seen_by_all(self) -> None:
        for _ in range(20):
            m = ConcurrentMap(2)
            defaults = [Obj() for _ in range(8)]
            # Equal but distinct key objects: no thread can take a shortcut.
            got = run_concurrently([lambda d=d: m.get_or_insert(int("1" * 30), d) for d in defaults])
            assert all(g is got[0] for g in got) and any(got[0] is d for d in defaults)
            assert len(m) == 1 and m.get(int("1" * 30)) is got[0]

    def test_racing_equal_keys_never_make_duplicates(self) -> None:
        # Equal same-hash keys built afresh for every call, on one shard, so
        # len() is an exact snapshot: at no instant may two equal keys be
        # stored. Each set compares unlocked and must re-check under the lock
        # before appending.
        m, tags = ConcurrentMap(1), 3

        def worker(t: int) -> Callable[[], None]:
            def run() -> None:
                for i in range(4000):
                    tag = (i + t) % tags
                    m.set(Collide(tag), t)
                    assert m.len() <= tags
                    m.delete(Collide((tag + 1) % tags))
                    assert m.get_or_insert(Collide(tag), t) in range(4)
            return run

        run_concurrently([worker(t) for t in range(4)])
        found = [k.tag for k in m.keys()]
        assert len(found) == len(set(found)) == len(m)

    def test_one_bucket_of_many_colliding_keys(self) -> None:
        # Long compared lists, with new keys arriving between copy and commit.
        m, n = ConcurrentMap(), 60

        def worker(t: int) -> Callable[[], None]:
            def run() -> None:
                for i in range(n):
                    m.set(Collide((t, i)), i)
                for i in range(0, n, 2):
                    assert m.pop_val(Collide((t, i))) == (True, i)
                for i in range(n):
                    assert m.get_or_insert(Collide((t, i)), -1) == (i if i % 2 else -1)
            return run

        run_concurrently([worker(t) for t in range(4)])
        tags = sorted(k.tag for k in m.keys())
        assert tags == [(t, i) for t in range(4) for i in range(n)] and len(m) == 4 * n

    def test_randomized_mixed_workload(self) -> None:
        seed = int(os.environ.get("QUORVEL_MAP_SEED", random.randrange(2**32)))
        print(f"QUORVEL_MAP_SEED={seed}")
        m, threads, shared = ConcurrentMap(5), 4, 16
        models: list[dict[object, int]] = [{} for _ in range(threads)]

        def worker(t: int) -> Callable[[], None]:
            rng, model = random.Random(seed + t), models[t]

            def run() -> None:
                for step in range(4000):
                    own, op = (t, rng.randrange(64)), rng.randrange(8)
                    # Private keys follow a model exactly; shared ones only
                    # have to keep the map's invariants.
                    if op == 0:
                        m.set(own, step); model[own] = step
                    elif op == 1:
                        assert m.pop_val(own) == ((True, model.pop(own)) if own in model else (False, None))
                    elif op == 2:
                        assert m.get_val(own) == ((True, model[own]) if own in model else (False, None))
                    elif op == 3:
                        model.setdefault(own, step)
                        assert m.get_or_insert(own, step) == model[own]
                    elif op == 4:
                        m.set(Collide(rng.randrange(shared)), (t, step))
                    elif op == 5:
                        m.delete(Collide(rng.randrange(shared)))
                    elif op == 6:
                        found, value = m.get_val(Collide(rng.randrange(shared)))
                        assert not found or (type(value) is tuple and len(value) == 2)
                    else:
                        assert len(m.items()) <= threads * 64 + shared
            return run

        run_concurrently([worker(t) for t in range(threads)])
        merged = {k: v for model in models for k, v in model.items()}
        private = {k: v for k, v in m.items() if not isinstance(k, Collide)}
        assert private == merged
        tags = [k.tag for k in m.keys() if isinstance(k, Collide)]
        assert len(tags) == len(set(tags)) and len(m) == len(merged) + len(tags)


class Held:
    """A value that knows its key, weak-referenceable, whose finalizer may
    call into a map (as the map releases it, possibly on a reader's thread)."""

    __slots__ = ("key", "serial", "target", "__weakref__")

    def __init__(self, key: object, serial: int, target: ConcurrentMap | None = None) -> None:
        self.key, self.serial, self.target = key, serial, target

    def __del__(self) -> None:
        if self.target is not None:
            self.target.contains_key(self.key)


class TestLockFreeReads:
    @pytest.mark.parametrize("keys", ["ints", "strs", "collide"])
    def test_readers_see_only_live_values_and_an_idle_map_keeps_nothing(self, keys: str) -> None:
        # Readers take their own references to values that writers replace
        # and remove at the same moment; a value released too early would
        # come back broken (or crash the run). Once the threads are done,
        # exactly the values still stored are alive: whatever was retired
        # while some read was in flight has been released since.
        n, steps = 64, 3000 // SCALE
        make = {"ints": lambda i: 1000 + i, "strs": lambda i: f"key-{i}", "collide": lambda i: Collide(i, i % 3)}[keys]
        key_objs = [make(i) for i in range(n)]
        m = ConcurrentMap(2)
        refs: list[weakref.ref[Held]] = []
        for k in key_objs:
            v = Held(k, 0)
            refs.append(weakref.ref(v))
            m.set(k, v)
        del v

        def writer(t: int) -> Callable[[], None]:
            rng = random.Random(t)

            def run() -> None:
                for step in range(steps):
                    i = rng.randrange(n)
                    # Equal but not always the same key object.
                    k = key_objs[i] if step % 2 else make(i)
                    if rng.random() < 0.2:
                        m.delete(k)
                    else:
                        v = Held(k, step, m if step % 7 == 0 else None)
                        refs.append(weakref.ref(v))
                        m.set(k, v)
            return run

        def reader(t: int) -> Callable[[], int]:
            rng = random.Random(100 + t)

            def run() -> int:
                found = 0
                for _ in range(steps):
                    i = rng.randrange(n)
                    v = m.get(key_objs[i])
                    if v is not None:
                        assert type(v) is Held and v.key == key_objs[i] and v.serial >= 0
                        found += 1
                return found
            return run

        results = run_concurrently([writer(0), writer(1), reader(0), reader(1)])
        assert sum(results[2:]) > 0
        stored = {id(v) for v in m.values()}
        alive = [r() for r in refs if r() is not None]
        assert sorted(id(v) for v in alive) == sorted(stored)
        m.clear()
        del alive
        assert all(r() is None for r in refs)

    def test_writes_racing_structural_changes_are_never_lost(self) -> None:
        # Replacing and removing run with no lock while other threads add new
        # keys (which rebuilds arrays and copies buckets) and take snapshots;
        # a write that landed in a copy being discarded would leave an older
        # value behind.
        m, fixed, rounds = ConcurrentMap(1), [Collide(i, i % 2) for i in range(8)] + list(range(8)), 3000 // SCALE
        last: dict[object, int] = {}
        for k in fixed:
            m.set(k, -1)

        def replacer() -> None:
            for r in range(rounds):
                for k in fixed:
                    m.set(k, r)
                    last[k] = r
                    assert m.get(k) == r  # only this thread writes these keys
                if r % 50 == 0:
                    assert m.delete(fixed[r % len(fixed)])
                    m.set(fixed[r % len(fixed)], r)

        def grower(t: int) -> Callable[[], None]:
            def run() -> None:
                for i in range(rounds):
                    # New buckets fill the array and removed ones stay in it
                    # until a rebuild cleans them up: rebuilds come often.
                    m.set((t, i), i)
                    m.delete((t, i - 8))
                    if i % 200 == 0:
                        assert len(m.items()) >= len(fixed) - 1
            return run

        run_concurrently([replacer, grower(0), grower(1)])
        assert {k: m.get(k) for k in fixed} == last
        assert m.get_val((0, rounds - 1)) == (True, rounds - 1) and len(m) == len(fixed) + 16


def test_a_map_dropped_inside_another_maps_deallocation_is_freed_at_once() -> None:
    # A finalizer run by the outer map's deallocation parks an entered write
    # guard in a temporary map and drops that map: the guard must go with it
    # and release the lock, or a reader the finalizer then waits for would
    # block until the outer deallocation ends.
    import threading

    from _quorvel import RwLock

    lock, seen = RwLock(), {}

    class Finalizer:
        def __del__(self) -> None:
            guard = lock.write()
            guard.__enter__()
            parked = ConcurrentMap(1)
            parked.set("guard", guard)
            del guard, parked
            entered = threading.Event()

            def reader() -> None:
                with lock.read():
                    entered.set()

            t = threading.Thread(target=reader, daemon=True)
            t.start()
            seen["reader_entered"] = entered.wait(5)
            t.join(5)  # bounded: with the fault, the lock goes only after the outer map

    outer = ConcurrentMap(1)
    outer.set("finalizer", Finalizer())
    del outer
    assert seen == {"reader_entered": True}
