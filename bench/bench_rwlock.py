"""RwLock: uncontended `with lock.read():` / `with lock.write():` against
`with threading.Lock():` and the PyPI package readerwriterlock; then a
read-mostly mix (one write in 16) on 1 to 8 threads against the same peers,
a read-only mix and a write-heavy mix (one write in 2) against
threading.Lock. The mixes read and write a shared one-item list, which on
3.13 writes shared reference counts by itself; the "ceiling" rows run the
same loop with a private lock per thread (lost increments allowed), the
most any shared lock can reach on the interpreter at hand.
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import Any

from _quorvel import RwLock
from common import Loops, Prepare, expect, per_call, scaling

READ_MOSTLY = 16  # one write in 16 operations
WRITE_HEAVY = 2  # one write in 2
READ_ONLY = 0  # no writes


def no_lock(_: Any) -> tuple[Callable[[], Any], Callable[[], Any]]:
    """A threading.Lock of the calling thread's own: the same native context
    manager calls as a shared lock's, but nothing shared."""
    own = threading.Lock()
    return (lambda: own), (lambda: own)


def mix_peer(make: Callable[[], Any],
             guards: Callable[[Any], tuple[Callable[[], Any], Callable[[], Any]]],
             write_every: int = READ_MOSTLY, exact: bool = True) -> Prepare:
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


def main() -> None:
    plain = threading.Lock()
    lock = RwLock()

    def with_threading_lock() -> None:
        with plain:
            pass

    def with_read() -> None:
        with lock.read():
            pass

    def with_write() -> None:
        with lock.write():
            pass

    cases: list[tuple[str, Callable[[], object]]] = [
        ("with threading.Lock()  [base]", with_threading_lock),
        ("with RwLock.read()", with_read),
        ("with RwLock.write()", with_write),
    ]
    peers: list[tuple[str, Prepare]] = [
        ("RwLock", mix_peer(RwLock, lambda lk: (lk.read, lk.write))),
        ("threading.Lock", mix_peer(threading.Lock, lambda lk: (lambda: lk, lambda: lk))),
        ("ceiling: private locks", mix_peer(lambda: None, no_lock, exact=False)),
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

        def rwl_guards(lk: Any) -> tuple[Callable[[], Any], Callable[[], Any]]:
            r, w = lk.gen_rlock(), lk.gen_wlock()
            return (lambda: r), (lambda: w)

        peers.append(("readerwriterlock RWLockFair", mix_peer(rwlock.RWLockFair, rwl_guards)))
    per_call("RwLock, uncontended", cases, base="with threading.Lock()  [base]",
             goal="read >= 0.91x threading.Lock")
    scaling("RwLock", peers, total_ops=100_000, what="lock operations (15 reads : 1 write)",
            goal="RwLock >= 1.5x at 2 threads and >= 1.3x at 8 threads (on 2 cores: must not collapse)",
            ceiling="ceiling: private locks")
    reads: list[tuple[str, Prepare]] = [
        ("RwLock", mix_peer(RwLock, lambda lk: (lk.read, lk.write), READ_ONLY)),
        ("threading.Lock", mix_peer(threading.Lock, lambda lk: (lambda: lk, lambda: lk), READ_ONLY)),
        ("ceiling: private locks", mix_peer(lambda: None, no_lock, READ_ONLY)),
    ]
    scaling("RwLock, read-only", reads, total_ops=100_000, what="lock operations (reads only)",
            ceiling="ceiling: private locks")
    heavy: list[tuple[str, Prepare]] = [
        ("RwLock", mix_peer(RwLock, lambda lk: (lk.read, lk.write), WRITE_HEAVY)),
        ("threading.Lock", mix_peer(threading.Lock, lambda lk: (lambda: lk, lambda: lk), WRITE_HEAVY)),
        ("ceiling: private locks", mix_peer(lambda: None, no_lock, WRITE_HEAVY, exact=False)),
    ]
    scaling("RwLock, write-heavy", heavy, total_ops=100_000, what="lock operations (1 read : 1 write)",
            ceiling="ceiling: private locks")


if __name__ == "__main__":
    main()
