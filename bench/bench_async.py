"""Channel's asyncio awaits against the queues that bridge threads and an
event loop: items per second from a thread to a task (the task awaits each
item) and from a task to a thread (the task awaits each send into a queue of
64), with janus, culsans and asyncio.Queue fed by call_soon_threadsafe side
by side in one run; and 10,000 awaits pending on one loop at once.

Every run checks that each item arrived exactly once.
"""

from __future__ import annotations

import asyncio
import statistics
import threading
import time
from collections.abc import Awaitable, Callable
from typing import Any

from _quorvel import Channel
from common import DIRECTION, REPORT, Table, expect

ROUNDS = 5
N = 40_000
CAP = 64

# A peer: an async function run inside a fresh loop, given N, returning the
# sum of what the receiving side got.
Run = Callable[[int], Awaitable[int]]


def _thread(target: Callable[[], None]) -> threading.Thread:
    t = threading.Thread(target=target)
    t.start()
    return t


# ---------------------------------------------------------------------------
# Thread to loop: a thread puts 1..n, one task awaits each.

async def _ch_to_loop(n: int) -> int:
    ch: Channel[int] = Channel()
    t = _thread(lambda: [ch.send(i) for i in range(1, n + 1)] and None)
    total = 0
    for _ in range(n):
        total += await ch.arecv()
    t.join()
    return total


async def _asyncio_queue_to_loop(n: int) -> int:
    loop = asyncio.get_running_loop()
    q: asyncio.Queue[int] = asyncio.Queue()

    def produce() -> None:
        for i in range(1, n + 1):
            loop.call_soon_threadsafe(q.put_nowait, i)

    t = _thread(produce)
    total = 0
    for _ in range(n):
        total += await q.get()
    t.join()
    return total


def _peer_to_loop(module: Any) -> Run:
    async def run(n: int) -> int:
        q = module.Queue()
        t = _thread(lambda: [q.sync_q.put(i) for i in range(1, n + 1)] and None)
        total = 0
        for _ in range(n):
            total += await q.async_q.get()
        t.join()
        return total
    return run


# ---------------------------------------------------------------------------
# Loop to thread: one task awaits each send into a queue of CAP; a thread gets.

async def _ch_to_thread(n: int) -> int:
    ch: Channel[int] = Channel(CAP)
    sums = [0]

    def consume() -> None:
        sums[0] = sum(ch.recv() for _ in range(n))

    t = _thread(consume)
    for i in range(1, n + 1):
        await ch.asend(i)
    await asyncio.to_thread(t.join)
    return sums[0]


def _peer_to_thread(module: Any) -> Run:
    async def run(n: int) -> int:
        q = module.Queue(CAP)
        sums = [0]

        def consume() -> None:
            sums[0] = sum(q.sync_q.get() for _ in range(n))

        t = _thread(consume)
        for i in range(1, n + 1):
            await q.async_q.put(i)
        await asyncio.to_thread(t.join)
        return sums[0]
    return run


def _rate(run: Run, n: int) -> float:
    begin = time.perf_counter()
    total = asyncio.run(run(n))
    elapsed = time.perf_counter() - begin
    expect("sum of the items received", total, n * (n + 1) // 2)
    return n / elapsed


def _peers() -> tuple[list[tuple[str, Run]], list[tuple[str, Run]]]:
    to_loop: list[tuple[str, Run]] = [("Channel arecv", _ch_to_loop),
                                      ("asyncio.Queue + call_soon_threadsafe", _asyncio_queue_to_loop)]
    to_thread: list[tuple[str, Run]] = [("Channel asend", _ch_to_thread)]
    for name in ("janus", "culsans"):
        try:
            module = __import__(name)
        except ImportError:
            print(f"\n({name} is not installed: skipped)")
            continue
        to_loop.append((f"{name}.Queue", _peer_to_loop(module)))
        to_thread.append((f"{name}.Queue", _peer_to_thread(module)))
    return to_loop, to_thread


def _directions() -> None:
    to_loop, to_thread = _peers()
    columns = ["peer", "items/s", "Channel's ratio to it"]
    for title, peers in (("Thread to event loop, unbounded: items per second", to_loop),
                         (f"Event loop to thread, capacity {CAP}: items per second", to_thread)):
        samples: dict[str, list[float]] = {name: [] for name, _ in peers}
        for _ in range(ROUNDS):  # peers take turns within each round
            for name, run in peers:
                samples[name].append(_rate(run, N))
        rates = {name: statistics.median(v) for name, v in samples.items()}
        own = rates[peers[0][0]]
        REPORT.add(Table(
            title,
            f"{DIRECTION}: Channel's items per second divided by the peer's, median of {ROUNDS} rounds "
            f"of {N} items; goals: >= 4x janus, > 1x culsans and asyncio.Queue",
            columns, [[name, f"{r / 1e3:.0f}k", f"{own / r:.2f}x"] for name, r in rates.items()]))


def _many_pending() -> None:
    """10,000 arecv() pending on one loop, fed by one thread: no thread is
    started for them, and each completes."""
    n = 10_000

    async def run() -> tuple[int, int, float]:
        ch: Channel[int] = Channel()
        threads_before = threading.active_count()
        futures = [ch.arecv() for _ in range(n)]
        await asyncio.sleep(0)
        threads_during = threading.active_count() - threads_before
        begin = time.perf_counter()
        t = _thread(lambda: [ch.send(i) for i in range(1, n + 1)] and None)
        got = await asyncio.gather(*futures)
        elapsed = time.perf_counter() - begin
        t.join()
        expect("items received by the pending awaits", sorted(got), list(range(1, n + 1)))
        return threads_during, n, elapsed

    threads, count, elapsed = asyncio.run(run())
    REPORT.add(Table(
        "10,000 arecv() pending on one loop",
        f"{DIRECTION}: items per second to complete them all from one sending thread",
        ["case", "threads started while pending", "items/s"],
        [[f"{count} pending arecv()", str(threads), f"{count / elapsed / 1e3:.0f}k"]]))


def main() -> None:
    _directions()
    _many_pending()


if __name__ == "__main__":
    import sys
    sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent))
    main()
