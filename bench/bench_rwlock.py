"""RwLock: uncontended `with lock.read():` / `with lock.write():` against
`with threading.Lock():` and the PyPI package readerwriterlock; the cost of a
write that revokes the readers' bias, with and without the slots of many
ended threads; then read-only, read-mostly (one write in 100 and in 16) and
write-heavy (one write in 2) mixes on 1 to 8 threads against the peers.

The mixes read and write a shared one-item list, which on 3.13 writes shared
reference counts by itself. Each mix has a ceiling row: the same loop with a
private RwLock per thread (lost increments allowed), the most a shared lock
can reach on the interpreter at hand; "of ceiling" holds each row against it
in the same round. Loops reach their locks through per-thread bound methods.
"""

from __future__ import annotations

import statistics
import threading
import time
from collections.abc import Callable
from typing import Any

from _quorvel import RwLock
from common import REPORT, Loops, Prepare, Table, expect, per_call, scaling

READ_ONLY = 0  # no writes
ONE_IN_100 = 100
ONE_IN_16 = 16
WRITE_HEAVY = 2  # one write in 2

Guards = Callable[[Any], tuple[Callable[[], Any], Callable[[], Any]]]


def rwlock_guards(lk: Any) -> tuple[Callable[[], Any], Callable[[], Any]]:
    return lk.read, lk.write


def private_rwlock(_: Any) -> tuple[Callable[[], Any], Callable[[], Any]]:
    """A RwLock of the calling thread's own: the same calls as the shared
    lock's, nothing shared but the list."""
    return rwlock_guards(RwLock())


def plain_guards(lk: Any) -> tuple[Callable[[], Any], Callable[[], Any]]:
    return (lambda: lk), (lambda: lk)


def mix_peer(make: Callable[[], Any], guards: Guards, write_every: int, exact: bool = True) -> Prepare:
    """Each thread runs `ops` operations, every `write_every`-th (none if 0)
    a write that increments a shared counter under the write lock, the rest
    reads of it; no increment may be lost (unless not `exact`)."""

    def prepare(threads: int, ops: int) -> Loops:
        lock = make()
        box = [0]

        def loop() -> None:
            read, write = guards(lock)  # made on the worker's own thread
            for i in range(ops):
                if not write_every or i % write_every:
                    with read():
                        box[0]
                else:
                    with write():
                        box[0] += 1

        writes = threads * len(range(0, ops, write_every)) if write_every else 0

        def check() -> None:
            if exact:
                expect("writes under the lock", box[0], writes)
            else:
                expect("writes seen", min(box[0], writes), box[0])

        return [loop] * threads, check

    return prepare


def mix_peers(write_every: int) -> list[tuple[str, Prepare]]:
    peers: list[tuple[str, Prepare]] = [
        ("RwLock", mix_peer(RwLock, rwlock_guards, write_every)),
        ("threading.Lock", mix_peer(threading.Lock, plain_guards, write_every)),
    ]
    try:
        from readerwriterlock import rwlock
    except ImportError:
        pass
    else:
        def rwl_guards(lk: Any) -> tuple[Callable[[], Any], Callable[[], Any]]:
            r, w = lk.gen_rlock(), lk.gen_wlock()
            return (lambda: r), (lambda: w)

        peers.append(("readerwriterlock RWLockFair", mix_peer(rwlock.RWLockFair, rwl_guards, write_every)))
    try:
        from ft_utils.synchronization import RWLock as FtRWLock, RWReadContext, RWWriteContext
    except ImportError:
        pass
    else:
        def ft_guards(lk: Any) -> tuple[Callable[[], Any], Callable[[], Any]]:
            r, w = RWReadContext(lk), RWWriteContext(lk)
            return (lambda: r), (lambda: w)

        peers.append(("ft_utils RWLock", mix_peer(FtRWLock, ft_guards, write_every)))
    peers.append(("ceiling: private RwLocks", mix_peer(lambda: None, private_rwlock, write_every, exact=False)))
    return peers


def revocation_cost(samples: int = 31) -> None:
    """The time of one `with lock.write():` that finds the readers' bias on
    and revokes it, against one that finds it off (median of `samples`),
    after 0, 1,000 and 4,000 threads that each read once have ended. Reads
    enough for the bias to come back after any of these revocations come
    between the timed writes, untimed; they take well under 10 ms, so the
    readers publish seq_cst and the writer fences cheaply (a lock written at
    most every 10 ms makes its writer pay the process-wide fence instead:
    bench/native times that, as Python's own timing noise at that scale is
    larger than the fence)."""
    ended_most = 4000
    rebias_reads = 2 * ended_most + 64
    rows = []
    base = 0.0
    old_size = threading.stack_size(256 * 1024)
    try:
        for n in (0, 1000, ended_most):
            go = threading.Event()

            def reader() -> None:
                with RwLock().read():
                    pass
                go.wait()

            threads = [threading.Thread(target=reader) for _ in range(n)]
            for t in threads:  # all alive at once: each holds a slot of its own
                t.start()
            go.set()
            for t in threads:
                t.join()
            lock = RwLock()
            read, write = lock.read, lock.write
            revoking, plain = [], []
            for _ in range(samples):
                for _ in range(rebias_reads):
                    with read():
                        pass
                start = time.perf_counter_ns()
                with write():
                    pass
                middle = time.perf_counter_ns()
                with write():
                    pass
                end = time.perf_counter_ns()
                revoking.append(middle - start)
                plain.append(end - middle)
            us = statistics.median(revoking) / 1000
            if not rows:
                base = us
            rows.append([f"{n} ended threads", f"{us:.2f}", f"{statistics.median(plain) / 1000:.2f}", f"{base / us:.2f}x"])
    finally:
        threading.stack_size(old_size)
    REPORT.add(Table("RwLock: a write that revokes the readers' bias",
                     f"µs per write, median of {samples}; ratio: throughput of the first row's revoking write "
                     "divided by this row's, higher is better; goal: ended threads cost nothing",
                     ["case", "revoking write µs", "write, bias off µs", "ratio"], rows))


def main() -> None:
    plain = threading.Lock()
    lock = RwLock()
    read, write = lock.read, lock.write

    def with_threading_lock() -> None:
        with plain:
            pass

    def with_read() -> None:
        with read():
            pass

    def with_write() -> None:
        with write():
            pass

    cases: list[tuple[str, Callable[[], object]]] = [
        ("with threading.Lock()  [base]", with_threading_lock),
        ("with RwLock.read()", with_read),
        ("with RwLock.write()", with_write),
    ]
    try:
        from readerwriterlock import rwlock
    except ImportError:
        print("\n(readerwriterlock is not installed: skipped)")
    else:
        fair = rwlock.RWLockFair()
        rd, wr = fair.gen_rlock(), fair.gen_wlock()

        def rwl_read() -> None:
            with rd:
                pass

        def rwl_write() -> None:
            with wr:
                pass

        cases += [("readerwriterlock RWLockFair read", rwl_read),
                  ("readerwriterlock RWLockFair write", rwl_write)]
    per_call("RwLock, uncontended", cases, base="with threading.Lock()  [base]",
             goal="read >= 0.91x threading.Lock (at most 1.1x its time)")
    revocation_cost()
    for title, write_every, what, goal in (
        ("RwLock, read-only", READ_ONLY, "reads only", "RwLock >= 0.95 of ceiling"),
        ("RwLock, 1 write in 100", ONE_IN_100, "99 reads : 1 write", "RwLock >= 0.8 of ceiling"),
        ("RwLock, 1 write in 16", ONE_IN_16, "15 reads : 1 write", "RwLock >= 0.65 of ceiling"),
        ("RwLock, write-heavy", WRITE_HEAVY, "1 read : 1 write", ""),
    ):
        scaling(title, mix_peers(write_every), total_ops=100_000, what=f"lock operations ({what})", goal=goal,
                ceiling="ceiling: private RwLocks")


if __name__ == "__main__":
    main()
