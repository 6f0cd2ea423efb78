"""Channel's asyncio awaits against the queues that bridge threads and an
event loop, side by side in one run (janus, culsans, and asyncio.Queue fed by
call_soon_threadsafe where the shape allows it), items per second:
- thread to loop, unbounded: a thread puts a burst, one task awaits each item;
- thread to loop, capacity 64: the same through a bounded queue, so the thread
  waits for the task too;
- loop to thread, capacity 64: one task awaits each put, a thread gets;
- ping-pong: a task sends to a thread and awaits its answer, one round trip
  at a time;
and round trips while 10,000 receives wait idle on other channels of the same
loop (a wake must cost work for the awaits it wakes, not for every pending
one), and 10,000 awaits pending on one loop at once.

Every run checks that each item arrived exactly once.
"""

from __future__ import annotations

import asyncio
import random
import statistics
import threading
import time
from collections.abc import Awaitable, Callable
from typing import Any

from _quorvel import Channel
from common import DIRECTION, REPORT, Table, expect

ROUNDS = 5
N = 40_000
N_PING = 10_000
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

def _ch_to_loop(cap: int | None) -> Run:
    async def run(n: int) -> int:
        ch: Channel[int] = Channel(cap)
        send = ch.send
        t = _thread(lambda: [send(i) for i in range(1, n + 1)] and None)
        arecv = ch.arecv
        total = 0
        for _ in range(n):
            total += await arecv()
        await asyncio.to_thread(t.join)
        return total
    return run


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


def _peer_to_loop(module: Any, cap: int) -> Run:
    async def run(n: int) -> int:
        q = module.Queue(cap)
        put = q.sync_q.put
        t = _thread(lambda: [put(i) for i in range(1, n + 1)] and None)
        get = q.async_q.get
        total = 0
        for _ in range(n):
            total += await get()
        await asyncio.to_thread(t.join)
        return total
    return run


# ---------------------------------------------------------------------------
# Loop to thread: one task awaits each send into a queue of CAP; a thread gets.

async def _ch_to_thread(n: int) -> int:
    ch: Channel[int] = Channel(CAP)
    sums = [0]
    recv = ch.recv

    def consume() -> None:
        sums[0] = sum(recv() for _ in range(n))

    t = _thread(consume)
    asend = ch.asend
    for i in range(1, n + 1):
        await asend(i)
    await asyncio.to_thread(t.join)
    return sums[0]


def _peer_to_thread(module: Any) -> Run:
    async def run(n: int) -> int:
        q = module.Queue(CAP)
        sums = [0]
        get = q.sync_q.get

        def consume() -> None:
            sums[0] = sum(get() for _ in range(n))

        t = _thread(consume)
        put = q.async_q.put
        for i in range(1, n + 1):
            await put(i)
        await asyncio.to_thread(t.join)
        return sums[0]
    return run


# ---------------------------------------------------------------------------
# Ping-pong: the task sends i, the thread answers with i, the task awaits it.

async def _await(fut: Awaitable[Any]) -> Any:
    return await fut


def _ch_ping_pong(idle: int = 0, plain_idle: bool = False) -> Run:
    async def run(n: int) -> int:
        there: Channel[int] = Channel()
        back: Channel[int] = Channel()
        # Receives that wait on other channels of this loop for the whole run
        # (or, for the ceiling, tasks awaiting plain futures: what 10,000
        # pending tasks cost the interpreter by themselves, e.g. in its
        # garbage collections).
        quiet = [Channel() for _ in range(idle)]
        loop = asyncio.get_running_loop()
        waiting = [asyncio.create_task(_await(loop.create_future() if plain_idle else c.arecv())) for c in quiet]
        await asyncio.sleep(0)
        recv, send = there.recv, back.send

        def echo() -> None:
            for _ in range(n):
                send(recv())

        t = _thread(echo)
        asend, arecv = there.asend, back.arecv
        total = 0
        for i in range(1, n + 1):
            await asend(i)
            total += await arecv()
        await asyncio.to_thread(t.join)
        for c in quiet:
            c.close()
        for w in waiting:
            w.cancel()
        await asyncio.gather(*waiting, return_exceptions=True)
        return total
    return run


def _peer_ping_pong(module: Any) -> Run:
    async def run(n: int) -> int:
        there, back = module.Queue(), module.Queue()
        get, put = there.sync_q.get, back.sync_q.put

        def echo() -> None:
            for _ in range(n):
                put(get())

        t = _thread(echo)
        aput, aget = there.async_q.put, back.async_q.get
        total = 0
        for i in range(1, n + 1):
            await aput(i)
            total += await aget()
        await asyncio.to_thread(t.join)
        return total
    return run


def _rate(run: Run, n: int) -> float:
    begin = time.perf_counter()
    total = asyncio.run(run(n))
    elapsed = time.perf_counter() - begin
    expect("sum of the items received", total, n * (n + 1) // 2)
    return n / elapsed


def _shapes() -> list[tuple[str, int, list[tuple[str, Run]]]]:
    shapes: list[tuple[str, int, list[tuple[str, Run]]]] = [
        ("Thread to event loop, unbounded: items per second", N,
         [("Channel arecv", _ch_to_loop(None)), ("asyncio.Queue + call_soon_threadsafe", _asyncio_queue_to_loop)]),
        (f"Thread to event loop, capacity {CAP}: items per second", N, [("Channel arecv", _ch_to_loop(CAP))]),
        (f"Event loop to thread, capacity {CAP}: items per second", N, [("Channel asend", _ch_to_thread)]),
        ("Ping-pong between a task and a thread: round trips per second", N_PING,
         [("Channel asend/arecv", _ch_ping_pong())]),
    ]
    for name in ("janus", "culsans"):
        try:
            module = __import__(name)
        except ImportError:
            print(f"\n({name} is not installed: skipped)")
            continue
        peers = [_peer_to_loop(module, 0), _peer_to_loop(module, CAP), _peer_to_thread(module), _peer_ping_pong(module)]
        for (_, _, rows), run in zip(shapes, peers):
            rows.append((f"{name}.Queue", run))
    return shapes


def _directions() -> None:
    columns = ["peer", "items/s", "Channel's ratio to it"]
    for title, n, peers in _shapes():
        samples: dict[str, list[float]] = {name: [] for name, _ in peers}
        for _ in range(ROUNDS):  # peers take turns within each round, in a shuffled order
            for name, run in random.sample(peers, len(peers)):
                samples[name].append(_rate(run, n))
        rates = {name: statistics.median(v) for name, v in samples.items()}
        own = rates[peers[0][0]]
        REPORT.add(Table(
            title,
            f"{DIRECTION}: Channel's items per second divided by the peer's, median of {ROUNDS} rounds "
            f"of {n} items; goals: >= 4x janus, > 1x culsans and asyncio.Queue",
            columns, [[name, f"{r / 1e3:.1f}k", f"{own / r:.2f}x"] for name, r in rates.items()]))


def _idle_awaits() -> None:
    """Ping-pong round trips with 0 and 10,000 receives idle on other
    channels of the same loop: the idle ones must not slow each wake more
    than 10,000 idle tasks of any kind slow the loop (the ceiling row)."""
    cases = [("no idle awaits", _ch_ping_pong(0)), ("10,000 idle arecv()", _ch_ping_pong(10_000)),
             ("ceiling: 10,000 idle tasks on plain futures", _ch_ping_pong(10_000, plain_idle=True))]
    samples: dict[str, list[float]] = {name: [] for name, _ in cases}
    for _ in range(3):
        for name, run in cases:
            samples[name].append(_rate(run, N_PING))
    rates = {name: statistics.median(v) for name, v in samples.items()}
    base = rates[cases[0][0]]
    REPORT.add(Table(
        "Ping-pong with receives idle on other channels of the loop",
        f"{DIRECTION}: round trips per second divided by those with no idle awaits, median of 3 rounds",
        ["case", "round trips/s", "ratio"],
        [[name, f"{r / 1e3:.1f}k", f"{r / base:.2f}x"] for name, r in rates.items()]))


def _many_pending() -> None:
    """10,000 arecv() pending on one loop, fed by one thread: no thread is
    started for them, and each completes."""
    n = 10_000

    async def run() -> tuple[int, int, float]:
        ch: Channel[int] = Channel()
        threads_before = threading.active_count()
        futures = [ch.arecv() for _ in range(n)]
        gathered = asyncio.gather(*futures)
        await asyncio.sleep(0)
        threads_during = threading.active_count() - threads_before
        begin = time.perf_counter()
        t = _thread(lambda: [ch.send(i) for i in range(1, n + 1)] and None)
        got = await gathered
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
    _idle_awaits()
    _many_pending()


if __name__ == "__main__":
    import sys
    sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent))
    main()
