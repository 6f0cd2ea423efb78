"""ThreadPool against concurrent.futures with the same worker count:
submit-and-wait round trips, throughput of trivial tasks against the futures
alone as the ceiling, and the parallel speed-up of CPU-bound Python against
two processes as the ceiling. Every worker of both pools is started before
anything is timed.

Every figure is a throughput ratio, higher is better. Arguments name the
parts to run (round_trip, context_cost, throughput, parallel_speedup); none
runs them all."""

from __future__ import annotations

import concurrent.futures as cf
import statistics
import sys
import threading
import time
from collections.abc import Callable

from _quorvel import ThreadPool
from common import DIRECTION, REPORT, Table, expect, per_call

WORKERS = 2
TRIVIAL_TASKS = 20_000
ROUNDS = 5
THROUGHPUT_ROUNDS = 9
SPIN_TASKS, SPIN_SIZE = 8, 300_000


def noop() -> None:
    pass


def spin(n: int) -> int:
    """Pure-Python CPU work: no I/O, no shared state."""
    total = 0
    for i in range(n):
        total += i * i % 7
    return total


EXPECTED_SPIN = spin(SPIN_SIZE)


def started_executor() -> cf.ThreadPoolExecutor:
    """An executor whose WORKERS threads all run: it starts them lazily, one
    per submit that finds none idle, so WORKERS tasks meet at a barrier."""
    executor = cf.ThreadPoolExecutor(WORKERS)
    barrier = threading.Barrier(WORKERS)
    for f in [executor.submit(barrier.wait, 10) for _ in range(WORKERS)]:
        f.result()
    return executor


class SpinningWorker:
    """A worker with no wake-up to pay on the submitting side: a Python
    thread that keeps looking for the next job (for a millisecond after each,
    then it sleeps, so the other cases run on an idle machine), runs it and
    completes its future. What is left of its round trip is the future's own
    wait and wake-up, which every pool answering with a
    concurrent.futures.Future pays."""

    def __init__(self) -> None:
        self.jobs: list[tuple[Callable[[], object], cf.Future[object]] | None] = []
        self.sleeping = False
        self.wake = threading.Event()
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self) -> None:
        jobs = self.jobs
        while True:
            deadline = time.perf_counter() + 0.001
            while not jobs and time.perf_counter() < deadline:
                pass
            if not jobs:
                self.sleeping = True
                if not jobs:
                    self.wake.wait(0.05)
                self.wake.clear()
                self.sleeping = False
                continue
            job = jobs.pop()
            if job is None:
                return
            fn, future = job
            future.set_result(fn())

    def submit(self, fn: Callable[[], object]) -> cf.Future[object]:
        future: cf.Future[object] = cf.Future()
        self.jobs.append((fn, future))
        if self.sleeping:
            self.wake.set()
        return future

    def shutdown(self) -> None:
        self.jobs.append(None)
        self.wake.set()
        self.thread.join()


def round_trip() -> None:
    pool = ThreadPool(WORKERS)  # its workers are running when it returns
    executor = started_executor()
    spinner = SpinningWorker()
    expect("round trip result", pool.submit(abs, -3).result(), 3)
    base = "ThreadPoolExecutor submit().result()"
    per_call(f"ThreadPool: submit then result(), one task at a time, {WORKERS} workers",
             [(base, lambda: executor.submit(noop).result()),
              ("ThreadPool submit().result()", lambda: pool.submit(noop).result()),
              ("a Python thread spinning for jobs, completing each future", lambda: spinner.submit(noop).result())],
             base, n=5_000, rounds=ROUNDS, goal=">= 1.5x")
    pool.shutdown()
    executor.shutdown()
    spinner.shutdown()


def context_cost() -> None:
    """What submit pays to copy the caller's context the way a program that
    replaced contextvars.copy_context() expects: find the module (one look in
    sys.modules once imported), look the function up, call it."""
    pool = ThreadPool(WORKERS)
    futures: list[cf.Future[None]] = []
    modules = sys.modules
    per_call("ThreadPool: the context copy inside submit()",
             [("ThreadPool submit()", lambda: futures.append(pool.submit(noop))),
              ("sys.modules['contextvars'].copy_context(), as submit calls it",
               lambda: modules["contextvars"].copy_context())],
             "ThreadPool submit()", n=20_000, rounds=ROUNDS)
    for f in futures:
        f.result()
    pool.shutdown()


def drain(submit: Callable[..., cf.Future[int]]) -> float:
    """Seconds to submit TRIVIAL_TASKS tasks and collect every result."""
    start = time.perf_counter()
    futures = [submit(abs, -i) for i in range(TRIVIAL_TASKS)]
    total = sum(f.result() for f in futures)
    elapsed = time.perf_counter() - start
    expect("sum of the trivial tasks' results", total, TRIVIAL_TASKS * (TRIVIAL_TASKS - 1) // 2)
    return elapsed


def futures_alone() -> float:
    """Creating, completing and reading the futures on one thread: what any
    pool that hands out concurrent.futures.Future objects pays at least."""
    start = time.perf_counter()
    futures: list[cf.Future[int]] = [cf.Future() for _ in range(TRIVIAL_TASKS)]
    for i, f in enumerate(futures):
        f.set_result(i)
    total = sum(f.result() for f in futures)
    elapsed = time.perf_counter() - start
    expect("sum of the bare futures' results", total, TRIVIAL_TASKS * (TRIVIAL_TASKS - 1) // 2)
    return elapsed


def throughput() -> None:
    pool = ThreadPool(WORKERS)
    executor = started_executor()
    runs: dict[str, list[float]] = {"executor": [], "pool": [], "ceiling": []}
    for _ in range(THROUGHPUT_ROUNDS):  # interleaved, so load from elsewhere hits all alike
        runs["executor"].append(drain(executor.submit))
        runs["pool"].append(drain(pool.submit))
        runs["ceiling"].append(futures_alone())
    pool.shutdown()
    executor.shutdown()
    t = {k: statistics.median(v) for k, v in runs.items()}

    def of_ceiling(name: str) -> str:
        # Per round against the same round's ceiling, then the median.
        return f"{statistics.median(c / r for c, r in zip(runs['ceiling'], runs[name])):.2f}"

    rows = [["ThreadPoolExecutor", f"{TRIVIAL_TASKS / t['executor']:,.0f}", "1.00x", of_ceiling("executor")],
            ["ThreadPool", f"{TRIVIAL_TASKS / t['pool']:,.0f}", f"{t['executor'] / t['pool']:.2f}x",
             of_ceiling("pool")],
            ["the futures alone, one thread (ceiling of any pool)", f"{TRIVIAL_TASKS / t['ceiling']:,.0f}",
             f"{t['executor'] / t['ceiling']:.2f}x", "1.00"]]
    REPORT.add(Table(f"ThreadPool: {TRIVIAL_TASKS:,} trivial tasks submitted, then every result read, "
                     f"{WORKERS} workers",
                     f"{DIRECTION}: tasks per second over ThreadPoolExecutor's, median of {THROUGHPUT_ROUNDS} "
                     "rounds; 'of ceiling': the ceiling's time over the case's, per round, median; "
                     "goal: ThreadPool >= 0.9 of ceiling", ["case", "tasks/s", "ratio", "of ceiling"], rows))


def timed_batch(executor: cf.Executor | ThreadPool) -> float:
    start = time.perf_counter()
    futures = [executor.submit(spin, SPIN_SIZE) for _ in range(SPIN_TASKS)]
    results = [f.result() for f in futures]
    elapsed = time.perf_counter() - start
    expect("CPU-bound results", results, [EXPECTED_SPIN] * SPIN_TASKS)
    return elapsed



def parallel_speedup() -> None:
    one, two = ThreadPool(1), ThreadPool(2)
    processes = {n: cf.ProcessPoolExecutor(n) for n in (1, 2)}
    for ex in processes.values():  # start the processes before any timing
        list(ex.map(spin, [1] * 4))
    runners: list[cf.Executor | ThreadPool] = [one, two, processes[1], processes[2]]
    samples: list[list[float]] = [[] for _ in runners]
    for _ in range(ROUNDS):  # interleaved, as above
        for i, ex in enumerate(runners):
            samples[i].append(timed_batch(ex))
    for p in (one, two):
        p.shutdown()
    for ex in processes.values():
        ex.shutdown()
    t_one, t_two, p_one, p_two = (statistics.median(s) for s in samples)
    pool_speedup, ceiling = t_one / t_two, p_one / p_two
    rows = [["two processes vs one (ceiling)", f"{ceiling:.2f}x", "1.00x"],
            ["ThreadPool, two workers vs one", f"{pool_speedup:.2f}x", f"{pool_speedup / ceiling:.2f}x"]]
    REPORT.add(Table(f"ThreadPool: {SPIN_TASKS} CPU-bound pure-Python tasks, 2 workers against 1",
                     f"{DIRECTION}: speed-up of two over one, and that speed-up over the speed-up of "
                     f"two processes (ProcessPoolExecutor, started beforehand); median of {ROUNDS} rounds; "
                     "goal: >= 0.95x of the ceiling", ["case", "speed-up", "of ceiling"], rows))


PARTS = {"round_trip": round_trip, "context_cost": context_cost, "throughput": throughput,
         "parallel_speedup": parallel_speedup}


def main(parts: list[str] | None = None) -> None:
    for name in parts or list(PARTS):
        PARTS[name]()


if __name__ == "__main__":
    main(sys.argv[1:])
