"""Channel against the standard library's queues (and janus / culsans where
they install): one thread's send+recv pair; items per second across threads
(SPSC and 2x2 MPMC, unbounded and bounded); batches (send_many/recv_many of 64
items) across threads against SimpleQueue's one item per call; a rendezvous
ping-pong; and select() over two channels against a plain recv(). Every
ratio is a throughput ratio, higher is better.

The across-threads table also times a floor (floor/handoff.c, compiled here
with the interpreter's compiler): a bare ring that waits the way Channel must
and does nothing else. A ratio the floor does not reach is out of any
channel's reach on this interpreter and machine: the rest of each item's time
is the interpreter's (the calls, the items' reference counts) and the cost of
moving its objects between cores.
"""

from __future__ import annotations

import asyncio
import functools
import importlib.util
import pathlib
import queue
import random
import shlex
import statistics
import subprocess
import sysconfig
import tempfile
import threading
import time
from collections.abc import Callable, Sequence
from typing import Any

from _quorvel import Channel, select
from common import DIRECTION, REPORT, Table, expect, per_call

Pair = tuple[Callable[[Any], Any], Callable[[], Any]]  # (put, get) of one fresh queue
ROUNDS = 5
CROSS_ROUNDS = 9  # the across-threads runs vary more from run to run


def _single_thread() -> None:
    ch: Channel[int] = Channel()
    sq: queue.SimpleQueue[int] = queue.SimpleQueue()
    q: queue.Queue[int] = queue.Queue()

    def ch_pair() -> None:
        ch.send(1)
        ch.recv()

    def ch_try_pair() -> None:
        ch.try_send(1)
        ch.try_recv()

    def sq_pair() -> None:
        sq.put(1)
        sq.get()

    def sq_nowait() -> None:
        sq.put_nowait(1)
        sq.get_nowait()

    def q_pair() -> None:
        q.put(1)
        q.get()

    per_call("Channel, one thread, a send and a receive per op", [
        ("SimpleQueue put+get  [base]", sq_pair),
        ("Channel() send+recv", ch_pair),
        ("SimpleQueue put_nowait+get_nowait", sq_nowait),
        ("Channel() try_send+try_recv", ch_try_pair),
        ("queue.Queue put+get", q_pair),
    ], base="SimpleQueue put+get  [base]", n=200_000, goal="send+recv >= 1.0x (at most SimpleQueue's time)")


def _load_floor() -> Any:
    """Compiles and imports floor/handoff.c; None (and a note) when the
    interpreter's compiler or headers are not there. The library stays
    mapped after its file is removed with the temporary folder."""
    source = pathlib.Path(__file__).resolve().parent / "floor" / "handoff.c"
    with tempfile.TemporaryDirectory(prefix="quorvel-floor-") as folder:
        out = pathlib.Path(folder) / f"_handoff_floor{sysconfig.get_config_var('EXT_SUFFIX')}"
        cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
        cmd = [*cc, "-O2", "-std=gnu11", "-shared", "-fPIC", f"-I{sysconfig.get_paths()['include']}",
               str(source), "-o", str(out)]
        try:
            subprocess.run(cmd, check=True, capture_output=True, text=True)
        except (OSError, subprocess.CalledProcessError) as e:
            print(f"\n(the floor does not build here: skipped; {getattr(e, 'stderr', '') or e})")
            return None
        found = importlib.util.spec_from_file_location("_handoff_floor", out)
        assert found and found.loader
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        return module


def _channel_pair(cap: int | None) -> Pair:
    ch: Channel[Any] = Channel(cap)
    return ch.send, ch.recv


def _simple_pair() -> Pair:
    q: queue.SimpleQueue[Any] = queue.SimpleQueue()
    return q.put, q.get


def _peers(cap: int | None, floor: Any) -> list[tuple[str, Callable[[], Pair]]]:
    channel = functools.partial(_channel_pair, cap)

    def stdlib_queue() -> Pair:
        q: queue.Queue[Any] = queue.Queue(cap or 0)
        return q.put, q.get

    peers: list[tuple[str, Callable[[], Pair]]] = [
        ("Channel", channel), ("queue.SimpleQueue (unbounded)", _simple_pair), ("queue.Queue", stdlib_queue)]
    if floor is not None:
        def bare_ring() -> Pair:
            # Unbounded columns: a ring larger than the run, so it never fills.
            q = floor.Handoff(cap or 1 << 17)
            return q.put, q.get

        peers.append(("floor: bare ring, same waits", bare_ring))
    try:
        import janus
    except ImportError:
        print("\n(janus is not installed: skipped)")
    else:
        loop = asyncio.new_event_loop()  # kept open: the sync side notifies it

        def janus_queue() -> Pair:
            async def make() -> Any:
                return janus.Queue(cap or 0)
            q = loop.run_until_complete(make())
            return q.sync_q.put, q.sync_q.get

        peers.append(("janus.Queue sync_q", janus_queue))
    try:
        import culsans
    except ImportError:
        print("\n(culsans is not installed: skipped)")
    else:
        def culsans_queue() -> Pair:
            q: Any = culsans.Queue(cap or 0)
            return q.sync_q.put, q.sync_q.get

        peers.append(("culsans.Queue sync_q", culsans_queue))
    return peers


def _throughput(make: Callable[[], Pair], producers: int, consumers: int, n: int) -> float:
    """Items per second moving n items (the numbers 1..per producer) from the
    producers to the consumers, each consumer stopping at its None; every item
    must arrive exactly once."""
    put, get = make()
    per = n // producers
    start_line = threading.Barrier(producers + consumers + 1)
    sums = [0] * consumers

    def produce() -> None:
        start_line.wait()
        for i in range(1, per + 1):
            put(i)

    def consume(c: int) -> None:
        start_line.wait()
        total = 0
        while (x := get()) is not None:
            total += x
        sums[c] = total

    threads = [threading.Thread(target=produce) for _ in range(producers)]
    threads += [threading.Thread(target=consume, args=(c,)) for c in range(consumers)]
    for t in threads:
        t.start()
    start_line.wait()
    begin = time.perf_counter()
    for t in threads[:producers]:
        t.join()
    for _ in range(consumers):
        put(None)
    for t in threads[producers:]:
        t.join()
    elapsed = time.perf_counter() - begin
    expect("sum of the items received", sum(sums), producers * per * (per + 1) // 2)
    return per * producers / elapsed


def _add_medians(rates: dict[str, list[float]], runs: Sequence[tuple[str, Callable[[], float]]], seed: int) -> None:
    """Appends to each run's row of `rates` the median of CROSS_ROUNDS runs."""
    samples: dict[str, list[float]] = {name: [] for name, _ in runs}
    # Runs take turns within each round, in an order shuffled per round: a
    # run is faster or slower depending on what ran just before it (how the
    # scheduler has been placing threads on this machine's cores), so a fixed
    # order would favour some peers in every round.
    order = random.Random(seed)
    runs = list(runs)
    for _ in range(CROSS_ROUNDS):
        order.shuffle(runs)
        for name, run in runs:
            samples[name].append(run())
    for name, values in samples.items():
        rates.setdefault(name, []).append(statistics.median(values))


def _ratio_rows(rates: dict[str, list[float]], base_name: str) -> list[list[str]]:
    base = rates[base_name]
    return [[name] + [f"{r / 1e6:.2f}M ({r / b:.2f}x)" for r, b in zip(values, base)]
            for name, values in rates.items()]


def _across_threads(floor: Any) -> None:
    configs = [(None, 1, 1), (None, 2, 2), (1024, 1, 1), (1024, 2, 2)]
    columns = ["peer"] + [f"{'SPSC' if p == 1 else 'MPMC 2x2'}, {'unbounded' if cap is None else f'cap {cap}'}"
                          for cap, p, _ in configs]
    rates: dict[str, list[float]] = {}
    for cap, producers, consumers in configs:
        runs = [(name, functools.partial(_throughput, make, producers, consumers, 60_000))
                for name, make in _peers(cap, floor)]
        _add_medians(rates, runs, cap or 0)
    rows = _ratio_rows(rates, "queue.SimpleQueue (unbounded)")
    REPORT.add(Table(
        "Channel across threads: items per second",
        f"{DIRECTION}: items per second, median of {CROSS_ROUNDS} rounds; in brackets divided by "
        f"queue.SimpleQueue's in the same column; bounded peers get the same capacity; "
        f"goals: Channel >= 1.2x SimpleQueue (1.5x stretch) and >= 10x queue.Queue; the floor is no peer "
        f"but the cheapest hand-off with Channel's waits (floor/handoff.c)",
        columns, rows))


BATCH = 64
Batches = tuple[Callable[[list[Any]], Any], Callable[[], Any], Callable[[Any], Any]]  # send a list, take a batch, send one


def _batch_throughput(make: Callable[[], Batches], n: int) -> float:
    """Items per second moving the numbers 1..n from one thread to another in
    lists of BATCH; the consumer adds up each batch with sum() and stops at
    the None sent after the last batch. Every item must arrive exactly once."""
    send_batch, take_batch, send_one = make()
    start_line = threading.Barrier(3)
    total = [0]

    def produce() -> None:
        start_line.wait()
        for first in range(1, n + 1, BATCH):
            send_batch(list(range(first, min(first + BATCH, n + 1))))

    def consume() -> None:
        start_line.wait()
        got = 0
        while (batch := take_batch()) is not None:
            if batch[-1] is None:
                got += sum(batch[:-1])
                break
            got += sum(batch)
        total[0] = got

    threads = [threading.Thread(target=produce), threading.Thread(target=consume)]
    for t in threads:
        t.start()
    start_line.wait()
    begin = time.perf_counter()
    threads[0].join()
    send_one(None)
    threads[1].join()
    elapsed = time.perf_counter() - begin
    expect("sum of the items received", total[0], n * (n + 1) // 2)
    return n / elapsed


def _batches(floor: Any) -> None:
    caps = [None, 1024]
    rates: dict[str, list[float]] = {}
    for cap in caps:
        def channel_batches() -> Batches:
            ch: Channel[Any] = Channel(cap)
            return ch.send_many, functools.partial(ch.recv_many, BATCH), ch.send

        def simple_of_lists() -> Batches:
            q: queue.SimpleQueue[Any] = queue.SimpleQueue()
            return q.put, q.get, q.put

        channel = functools.partial(_channel_pair, cap)
        batch_peers: list[tuple[str, Callable[[], float]]] = [
            ("queue.SimpleQueue, one item per put/get  [base]", lambda: _throughput(_simple_pair, 1, 1, 60_000)),
            ("Channel, one item per send/recv", lambda: _throughput(channel, 1, 1, 60_000)),
            (f"Channel send_many/recv_many({BATCH})", lambda: _batch_throughput(channel_batches, 60_000)),
            (f"ceiling: SimpleQueue of {BATCH}-item lists", lambda: _batch_throughput(simple_of_lists, 60_000)),
        ]
        if floor is not None:
            def floor_batches() -> Batches:
                q = floor.Handoff(cap or 1 << 17)
                return q.put_many, functools.partial(q.get_many, BATCH), q.put

            batch_peers.append((f"floor: bare ring put_many/get_many({BATCH})",
                                lambda: _batch_throughput(floor_batches, 60_000)))
        _add_medians(rates, batch_peers, cap or 0)
    rows = _ratio_rows(rates, "queue.SimpleQueue, one item per put/get  [base]")
    REPORT.add(Table(
        "Channel batches across threads (SPSC): items per second",
        f"{DIRECTION}: items per second, median of {CROSS_ROUNDS} rounds; in brackets divided by "
        f"queue.SimpleQueue's (one item per put and get) in the same column; the producer sends lists of "
        f"{BATCH} fresh numbers, the consumer adds up each batch with sum(); goal: send_many/recv_many >= 3x "
        f"SimpleQueue; the ceiling is no peer but the cheapest way to hand {BATCH} items over (one put and "
        f"one get per list)",
        ["peer", "SPSC, unbounded", "SPSC, cap 1024"], rows))


def _ping_pong() -> None:
    rounds = 20_000

    def run(ping: Pair, pong: Pair) -> float:
        def echo() -> None:
            for _ in range(rounds):
                pong[0](ping[1]())

        t = threading.Thread(target=echo)
        t.start()
        begin = time.perf_counter()
        total = 0
        for i in range(rounds):
            ping[0](i)
            total += pong[1]()
        elapsed = time.perf_counter() - begin
        t.join()
        expect("ping-pong echoes", total, rounds * (rounds - 1) // 2)
        return rounds / elapsed

    def channels() -> tuple[Pair, Pair]:
        a: Channel[int] = Channel(0)
        b: Channel[int] = Channel(0)
        return (a.send, a.recv), (b.send, b.recv)

    def simple_queues() -> tuple[Pair, Pair]:
        a: queue.SimpleQueue[Any] = queue.SimpleQueue()
        b: queue.SimpleQueue[Any] = queue.SimpleQueue()
        return (a.put, a.get), (b.put, b.get)

    samples: dict[str, list[float]] = {"two SimpleQueues  [base]": [], "two Channel(0)": []}
    for _ in range(ROUNDS):
        samples["two SimpleQueues  [base]"].append(run(*simple_queues()))
        samples["two Channel(0)"].append(run(*channels()))
    rate = {name: statistics.median(v) for name, v in samples.items()}
    base = rate["two SimpleQueues  [base]"]
    REPORT.add(Table(
        "Rendezvous ping-pong between two threads",
        f"{DIRECTION}: round trips per second, median of {ROUNDS} rounds, divided by the base's; "
        f"goal: two Channel(0) >= 1.2x",
        ["case", "round trips/s", "ratio"],
        [[name, f"{r:,.0f}", f"{r / base:.2f}x"] for name, r in rate.items()]))


def _select() -> None:
    ready: Channel[int] = Channel()
    idle: Channel[int] = Channel()
    ops = [idle.recv_op(), ready.recv_op()]

    def plain() -> None:
        ready.send(1)
        ready.recv()

    def selecting() -> None:
        ready.send(1)
        select(ops)

    per_call("select() over two channels, one ready", [
        ("send + recv() on the ready channel  [base]", plain),
        ("send + select() over two", selecting),
    ], base="send + recv() on the ready channel  [base]", n=100_000, goal=">= 0.5x (at most 2x the time)")


def main() -> None:
    _single_thread()
    floor = _load_floor()
    _across_threads(floor)
    _batches(floor)
    _ping_pong()
    _select()


if __name__ == "__main__":
    main()
