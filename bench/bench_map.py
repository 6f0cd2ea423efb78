"""ConcurrentMap against a plain dict, a dict guarded by threading.Lock, and
the PyPI maps ft_utils.ConcurrentDict and cereggii.AtomicDict.

First one thread is timed: `set` then `get` of one key, and a get-heavy mix
(four reads per write). Then a set+get loop runs on 1 to 8 threads, on
disjoint keys (each thread its own range) and on shared keys (every thread
the same range), each thread in its own order. Every peer is used the way it
normally is, in both tables: subscription for the dicts, method calls for
ConcurrentMap. The thread tables also show the ceiling the machine allows
when threads share nothing (a private dict per thread).

Last, one map of KEYS int keys shared by every thread, reached through
methods each thread binds for itself (`get = m.get`, `m.__getitem__`): gets
only, nine gets to one set, and set+get pairs, for ConcurrentMap,
cereggii.AtomicDict and dict, and then ConcurrentMap's throughput over
cereggii's in the same round.
"""

from __future__ import annotations

import itertools
import random
import statistics
import threading
import time
from collections.abc import Callable
from typing import Any

from _quorvel import ConcurrentMap
from common import DIRECTION, REPORT, THREADS, Loops, Prepare, Table, expect, per_call, scaling

KEYS = 1024
THREAD_OPS = 400_000  # set+get pairs over all threads
ROUNDS = 5

# A peer: name, factory of a fresh map, a preloading set, the two single-
# thread loop bodies, and the thread loop: `run(mapping, keys, ops)` runs ops
# set+get pairs over `keys`, written the way the peer is normally used.
Bodies = tuple[Callable[[], object], Callable[[], object]]
ThreadLoop = Callable[[Any, list[int], int], None]
Pairs = Callable[[], tuple[int, int]]
Peer = tuple[str, Callable[[], Any], Callable[[Any, Any, Any], object], Callable[[Any, Pairs], Bodies],
             ThreadLoop, Callable[[Any], dict[Any, Any]]]


def subscript_set(d: Any, k: Any, v: Any) -> None:
    d[k] = v


def subscript_bodies(d: Any, cycle: Pairs) -> Bodies:
    def set_get() -> None:
        k, v = cycle()
        d[k] = v
        d[k]

    def read_mostly() -> None:
        k, v = cycle()
        d[k]
        d[k]
        d[k]
        d[k]
        d[k] = v

    return set_get, read_mostly


def subscript_loop(d: Any, keys: list[int], ops: int) -> None:
    mask = KEYS - 1
    for i in range(ops):
        k = keys[i & mask]
        d[k] = i
        d[k]


def make_locked() -> tuple[dict[Any, Any], threading.Lock]:
    return {}, threading.Lock()


def locked_set(mapping: tuple[dict[Any, Any], threading.Lock], k: Any, v: Any) -> None:
    mapping[0][k] = v


def locked_bodies(mapping: tuple[dict[Any, Any], threading.Lock], cycle: Pairs) -> Bodies:
    d, lock = mapping

    def set_get() -> None:
        k, v = cycle()
        with lock:
            d[k] = v
        with lock:
            d[k]

    def read_mostly() -> None:
        k, v = cycle()
        with lock:
            d[k]
        with lock:
            d[k]
        with lock:
            d[k]
        with lock:
            d[k]
        with lock:
            d[k] = v

    return set_get, read_mostly


def locked_loop(mapping: tuple[dict[Any, Any], threading.Lock], keys: list[int], ops: int) -> None:
    d, lock = mapping
    mask = KEYS - 1
    for i in range(ops):
        k = keys[i & mask]
        with lock:
            d[k] = i
        with lock:
            d[k]


def map_set(m: ConcurrentMap[int, int], k: int, v: int) -> None:
    m.set(k, v)


def map_bodies(m: ConcurrentMap[int, int], cycle: Pairs) -> Bodies:
    def set_get() -> None:
        k, v = cycle()
        m.set(k, v)
        m.get(k)

    def read_mostly() -> None:
        k, v = cycle()
        m.get(k)
        m.get(k)
        m.get(k)
        m.get(k)
        m.set(k, v)

    return set_get, read_mostly


def map_loop(m: ConcurrentMap[int, int], keys: list[int], ops: int) -> None:
    mask = KEYS - 1
    for i in range(ops):
        k = keys[i & mask]
        m.set(k, i)
        m.get(k)


def peers() -> list[Peer]:
    found: list[Peer] = [
        ("ConcurrentMap", ConcurrentMap, map_set, map_bodies, map_loop, lambda m: dict(m.items())),
        ("dict", dict, subscript_set, subscript_bodies, subscript_loop, dict),
        ("dict + threading.Lock", make_locked, locked_set, locked_bodies, locked_loop, lambda m: dict(m[0])),
    ]
    try:
        from ft_utils.concurrency import ConcurrentDict
    except ImportError:
        print("\n(ft_utils is not installed: skipped)")
    else:
        found.append(("ft_utils.ConcurrentDict", ConcurrentDict, subscript_set, subscript_bodies, subscript_loop,
                      lambda m: m.as_dict()))
    try:
        from cereggii import AtomicDict
    except ImportError:
        print("\n(cereggii is not installed: skipped)")
    else:
        found.append(("cereggii.AtomicDict", AtomicDict, subscript_set, subscript_bodies, subscript_loop,
                      lambda m: dict(m.fast_iter())))
    return found


def single_thread(all_peers: list[Peer]) -> None:
    set_get: list[tuple[str, Callable[[], object]]] = []
    mixed: list[tuple[str, Callable[[], object]]] = []
    for name, make, set_, bodies, _, _ in all_peers:
        mapping = make()
        for k in range(KEYS):
            set_(mapping, k, k)
        # Each key comes twice per cycle with two values, so every set
        # replaces the stored value with another object (none made per call).
        keys = list(range(KEYS))
        pairs = [(k, k) for k in keys] + [(k, KEYS + k) for k in keys]
        one, many = bodies(mapping, itertools.cycle(pairs).__next__)
        set_get.append((name, one))
        mixed.append((name, many))
    per_call("ConcurrentMap, one thread: set + get of one key", set_get, base="dict", n=200_000, rounds=ROUNDS,
             goal="ConcurrentMap >= 0.85x dict and >= 1.67x dict + Lock")
    per_call("ConcurrentMap, one thread: 4 gets + 1 set of one key", mixed, base="dict", n=100_000, rounds=ROUNDS)


def thread_peer(make: Callable[[], Any], set_: Callable[[Any, Any, Any], object], loop: ThreadLoop,
                contents: Callable[[Any], dict[Any, Any]], shared: bool, private: bool = False) -> Prepare:
    """set+get pairs over KEYS keys per thread; afterwards every key holds the
    last value a thread wrote to it."""

    def prepare(threads: int, ops: int) -> Loops:
        mapping = None if private else make()
        # Each thread visits its keys in an order of its own, as independent
        # threads would: identical orders would march the threads through the
        # shards in step.
        key_sets = [random.Random(t).sample([(0 if shared else t) * 1_000_000 + j for j in range(KEYS)], KEYS)
                    for t in range(threads)]
        privates: dict[int, Any] = {}
        if mapping is not None:
            for keys in key_sets:
                for k in keys:
                    set_(mapping, k, -1)

        def worker(t: int) -> Callable[[], None]:
            def run() -> None:
                target = mapping
                if target is None:  # made on the worker's own thread
                    target = privates[t] = make()
                loop(target, key_sets[t], ops)
            return run

        # What a thread wrote last to each of its keys: index j of its keys
        # is written at i = j, j + KEYS, ... below ops.
        last = [{keys[j]: j + KEYS * ((ops - 1 - j) // KEYS) if j < ops else -1 for j in range(KEYS)}
                for keys in key_sets]

        def check() -> None:
            if private:
                for t, want in enumerate(last):
                    expect(f"private dict {t}", contents(privates[t]), want)
            elif shared:
                got = contents(mapping)
                expect("keys", sorted(got), sorted(last[0]))
                bad = [k for k, v in got.items() if all(v != w[k] for w in last)]
                expect("keys holding a value no thread wrote last", bad, [])
            else:
                expect("contents", contents(mapping), {k: v for w in last for k, v in w.items()})

        return [worker(t) for t in range(threads)], check

    return prepare


def multi_thread(all_peers: list[Peer]) -> None:
    for shared in (False, True):
        thread_peers: list[tuple[str, Prepare]] = [
            (name, thread_peer(make, set_, loop, contents, shared)) for name, make, set_, _, loop, contents in all_peers
        ]
        # What the machine allows when threads share nothing at all.
        ceiling = "ceiling: a private dict per thread"
        thread_peers.append((ceiling, thread_peer(dict, subscript_set, subscript_loop, dict, False, private=True)))
        scaling(f"ConcurrentMap, {'shared' if shared else 'disjoint'} keys", thread_peers, THREAD_OPS,
                rounds=ROUNDS, what="set + get pairs", ceiling=ceiling,
                goal="" if shared else "ConcurrentMap at 2 threads >= 1.6x")


# ---------------------------------------------------------------------------
# One shared map, methods bound per thread.

SHARED_OPS = 800_000  # over all threads: 400,000 per thread at 2 threads
# get(key), set(key, value) of a peer, bound on the calling thread.
Bind = Callable[[Any], tuple[Callable[[Any], object], Callable[[Any, Any], object]]]
# A case's loop: run(get, set, keys, ops).
BoundLoop = Callable[[Callable[[Any], object], Callable[[Any, Any], object], list[int], int], None]


def gets_only(get: Callable[[Any], object], set_: Callable[[Any, Any], object], keys: list[int], ops: int) -> None:
    mask = KEYS - 1
    for i in range(ops):
        get(keys[i & mask])


def nine_gets_one_set(get: Callable[[Any], object], set_: Callable[[Any, Any], object], keys: list[int],
                      ops: int) -> None:
    mask = KEYS - 1
    for i in range(ops):
        k = keys[i & mask]
        if i % 10:
            get(k)
        else:
            set_(k, i)


def set_get_pairs(get: Callable[[Any], object], set_: Callable[[Any, Any], object], keys: list[int],
                  ops: int) -> None:
    mask = KEYS - 1
    for i in range(ops):
        k = keys[i & mask]
        set_(k, i)
        get(k)


class Rates:
    """Each run's throughput by (peer, threads), in the order of rounds: the
    loops are timed here too, from the first thread's start to the last
    one's end, so that peers can be held against each other round by round."""

    def __init__(self) -> None:
        self.runs: dict[tuple[str, int], list[float]] = {}

    def timed(self, name: str, threads: int, ops: int,
              loops: list[Callable[[], None]]) -> tuple[list[Callable[[], None]], Callable[[], None]]:
        """The loops wrapped to note their start and end, and the step that
        records the run once every thread has ended."""
        marks: list[tuple[int, int]] = []

        def wrap(loop: Callable[[], None]) -> Callable[[], None]:
            def run() -> None:
                start = time.perf_counter_ns()
                loop()
                marks.append((start, time.perf_counter_ns()))
            return run

        def record() -> None:
            expect("threads that ran", len(marks), threads)
            span = max(e for _, e in marks) - min(s for s, _ in marks)
            self.runs.setdefault((name, threads), []).append(threads * ops / span * 1e9)

        return [wrap(loop) for loop in loops], record

    def ratio(self, name: str, base: str, threads: int) -> float:
        return statistics.median(a / b for a, b in zip(self.runs[name, threads], self.runs[base, threads]))


def shared_peer(name: str, make: Callable[[], Any], bind: Bind, contents: Callable[[Any], dict[Any, Any]],
                loop: BoundLoop, rates: Rates, private: bool = False) -> Prepare:
    """`loop` on one map of KEYS keys preloaded with -1 (a private one per
    thread when `private`), every thread over the same keys in an order of
    its own. Afterwards each key holds -1 or a value some thread wrote to it."""

    def prepare(threads: int, ops: int) -> Loops:
        shared = None if private else make()
        keys = list(range(KEYS))
        orders = [random.Random(t).sample(keys, KEYS) for t in range(threads)]
        maps: dict[int, Any] = {}

        def preload(m: Any) -> Any:
            _, set_ = bind(m)
            for k in keys:
                set_(k, -1)
            return m

        if shared is not None:
            preload(shared)

        def worker(t: int) -> Callable[[], None]:
            def run() -> None:
                target = shared if shared is not None else maps.setdefault(t, preload(make()))
                get, set_ = bind(target)
                loop(get, set_, orders[t], ops)
            return run

        def check() -> None:
            record()
            for m in [shared] if shared is not None else list(maps.values()):
                got = contents(m)
                expect(f"{name}: keys", sorted(got), keys)
                bad = [k for k, v in got.items() if not (v == -1 or (type(v) is int and 0 <= v < ops))]
                expect(f"{name}: values no thread wrote", bad, [])

        loops, record = rates.timed(name, threads, ops, [worker(t) for t in range(threads)])
        return loops, check

    return prepare


def shared_map(all_peers: list[Peer]) -> None:
    bound: list[tuple[str, Callable[[], Any], Bind, Callable[[Any], dict[Any, Any]]]] = []
    for name, make, _, _, _, contents in all_peers:
        if name == "ConcurrentMap":
            bound.append((name, make, lambda m: (m.get, m.set), contents))
        elif name in ("cereggii.AtomicDict", "dict"):
            bound.append((name, make, lambda m: (m.__getitem__, m.__setitem__), contents))
    ceiling = "ceiling: a private dict per thread"
    cases: list[tuple[str, BoundLoop, str]] = [
        ("get only", gets_only, "gets"),
        ("9 get : 1 set", nine_gets_one_set, "operations"),
        ("set+get pairs", set_get_pairs, "set + get pairs"),
    ]
    peer = "cereggii.AtomicDict"
    rows = []
    for case, loop, what in cases:
        rates = Rates()
        prepared = [(name, shared_peer(name, make, bind, contents, loop, rates)) for name, make, bind, contents in bound]
        prepared.append((ceiling, shared_peer(ceiling, dict, lambda m: (m.__getitem__, m.__setitem__), dict, loop,
                                              rates, private=True)))
        scaling(f"ConcurrentMap, one shared map, methods bound per thread: {case}", prepared, SHARED_OPS,
                rounds=ROUNDS, what=what, ceiling=ceiling)
        if any(name == peer for name, *_ in bound):
            rows.append([case] + [f"{rates.ratio('ConcurrentMap', peer, t):.2f}x" for t in THREADS]
                        + [f"{rates.ratio('ConcurrentMap', 'dict', 1):.2f}x"])
    if rows:
        REPORT.add(Table(
            "ConcurrentMap against cereggii.AtomicDict, one shared map, methods bound per thread",
            f"{DIRECTION}: ConcurrentMap's throughput over the peer's in the same round, median over rounds; "
            "goal at 2 threads: >= 1.1x cereggii for gets and 9:1, >= 1.0x for pairs; "
            "at 1 thread ahead of cereggii, and pairs >= 0.85x dict",
            ["case"] + [f"vs cereggii, {t} thread{'s' if t > 1 else ''}" for t in THREADS] + ["vs dict, 1 thread"],
            rows))
    else:
        print("\n(cereggii is not installed: no comparison)")


def main() -> None:
    all_peers = peers()
    single_thread(all_peers)
    multi_thread(all_peers)
    shared_map(all_peers)


if __name__ == "__main__":
    main()
