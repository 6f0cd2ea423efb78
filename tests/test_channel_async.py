"""Channel awaits that hold no thread: exactly-once delivery under
cancellation on every flavour, close() and timeouts reaching pending awaits,
many awaits across loops, async iteration, and the hang and Ctrl-C cases (in
child processes)."""

from __future__ import annotations

import asyncio
import collections
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from typing import Any

import pytest

from _quorvel import Channel

FLAVOURS = [None, 0, 1, 64]  # unbounded, rendezvous, bounded
SCALE = 5 if os.environ.get("QUORVEL_TSAN") else 1  # smaller stress sizes under ThreadSanitizer


def run(coro: Any) -> Any:
    return asyncio.run(asyncio.wait_for(coro, 30))


def child(code: str, timeout: float = 30) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def test_pending_receivers_leave_senders_able_to_run() -> None:
    # With an executor behind the awaits, six pending receivers on two cores
    # took every executor thread and the sends below never ran.
    proc = child("""
        import asyncio, threading
        from _quorvel import Channel
        async def main():
            ch = Channel()
            async def consumer(): return await ch.arecv()
            tasks = [asyncio.create_task(consumer()) for _ in range(6)]
            await asyncio.sleep(0.2)
            before = threading.active_count()
            for i in range(6):
                await ch.asend(i)
            print(sorted(await asyncio.gather(*tasks)), threading.active_count() - before)
        asyncio.run(main())
    """)
    out, err = proc.communicate(timeout=30)
    assert (out, proc.returncode) == ("[0, 1, 2, 3, 4, 5] 0\n", 0), err


@pytest.mark.parametrize("cap", FLAVOURS)
def test_cancelled_receives_lose_nothing(cap: int | None) -> None:
    # A thread sends 0..n-1 while the loop receives under tiny timeouts (and
    # a second task on another loop receives plainly): every item arrives
    # exactly once, none stays in a cancelled await.
    n = 3000 // SCALE
    ch: Channel[int] = Channel(cap)
    got: list[int] = []
    other: list[int] = []

    def produce() -> None:
        for i in range(n):
            ch.send(i)
        ch.close()

    async def plain() -> None:
        async for x in ch:
            other.append(x)

    async def hasty() -> None:
        while True:
            try:
                got.append(await asyncio.wait_for(ch.arecv(), 0.0005))
            except TimeoutError:
                continue
            except ValueError:
                return

    helper = threading.Thread(target=lambda: run(plain()))
    producer = threading.Thread(target=produce)
    helper.start()
    producer.start()
    run(hasty())
    producer.join(30)
    helper.join(30)
    assert sorted(got + other) == list(range(n))


@pytest.mark.parametrize("cap", FLAVOURS)
def test_cancelled_sends_deliver_at_most_once(cap: int | None) -> None:
    # Sends under tiny timeouts: an item whose send completed arrives once;
    # one whose send was cancelled arrives once or stays with the caller.
    n = 2000 // SCALE
    ch: Channel[int] = Channel(cap)
    received: list[int] = []
    sent: list[int] = []

    def consume() -> None:
        for x in ch:
            received.append(x)

    async def hasty() -> None:
        for i in range(n):
            try:
                await asyncio.wait_for(ch.asend(i), 0.0005)
                sent.append(i)
            except TimeoutError:
                pass
        ch.close()

    consumer = threading.Thread(target=consume)
    consumer.start()
    run(hasty())
    consumer.join(30)
    counts = collections.Counter(received)
    assert max(counts.values(), default=1) == 1
    assert set(sent) <= set(received)


async def outcome(fut: Any) -> Any:
    try:
        return await fut
    except BaseException as exc:  # noqa: BLE001 - the kind and message are what is checked
        return f"{type(exc).__name__}: {exc}"


@pytest.mark.parametrize("cap", FLAVOURS)
def test_close_and_timeouts_reach_pending_awaits(cap: int | None) -> None:
    async def main() -> list[Any]:
        empty: Channel[str] = Channel(cap)
        full: Channel[str] = Channel(cap)
        for i in range(cap or 0):
            full.try_send(str(i))
        out = [await outcome(empty.arecv(0.05)), await outcome(empty.arecv(float("nan")))]
        if cap is not None:
            out.append(await outcome(full.asend("late", 0.05)))
        pending = [empty.arecv(), full.asend("x")] if cap is not None else [empty.arecv()]
        await asyncio.sleep(0.01)
        assert not any(f.done() for f in pending) and all(asyncio.isfuture(f) for f in pending)
        empty.close()
        full.close()
        out += [await outcome(f) for f in pending]
        return out + [await outcome(full.arecv()) for _ in range((cap or 0) + 1)]

    recv_timeout = "TimeoutError: recv() timed out waiting for available item"
    panic = "PanicException: cannot convert float seconds to Duration: value is either too big or NaN"
    closed_empty = "ValueError: Channel is closed and empty"
    want = [recv_timeout, panic]
    if cap is not None:
        want += ["TimeoutError: send() timed out waiting for channel capacity"]
        want += [closed_empty, "ValueError: Channel is closed"]
    else:
        want += [closed_empty]
    assert run(main()) == want + [str(i) for i in range(cap or 0)] + [closed_empty]


def test_many_awaits_on_many_loops() -> None:
    # 3 loops in 3 threads, each with 2000 pending receives on one channel,
    # fed by one thread: each item is received once, and no thread is started.
    per, loops = 2000, 3
    ch: Channel[int] = Channel()
    results: list[list[int]] = []
    ready = threading.Barrier(loops + 1)

    async def consumer() -> None:
        futures = [ch.arecv() for _ in range(per)]
        ready.wait(10)
        results.append(list(await asyncio.gather(*futures)))

    threads = [threading.Thread(target=lambda: run(consumer())) for _ in range(loops)]
    for t in threads:
        t.start()
    ready.wait(10)
    before = threading.active_count()
    for i in range(per * loops):
        ch.send(i)
    assert threading.active_count() <= before  # loops may finish; none starts a thread
    for t in threads:
        t.join(30)
    assert sorted(x for r in results for x in r) == list(range(per * loops))


def test_chosen_then_cancelled_await_passes_its_wake_on() -> None:
    # A's loop is busy while a send chooses A; A is then cancelled before its
    # loop looks: the wake goes on to B, which gets the item.
    ch: Channel[str] = Channel(1)
    loop_a = asyncio.new_event_loop()
    task_a = loop_a.create_task(outcome_raw(ch))
    loop_a.run_until_complete(asyncio.sleep(0.01))
    b_waiting = threading.Event()

    async def b() -> str:
        fut = ch.arecv()
        b_waiting.set()
        return await fut

    result: list[str] = []
    tb = threading.Thread(target=lambda: result.append(run(b())))
    tb.start()
    b_waiting.wait(10)

    def busy() -> None:
        time.sleep(0.1)
        ch.send("item")  # chooses A, the older waiter
        task_a.cancel()

    loop_a.call_soon(busy)
    with pytest.raises(asyncio.CancelledError):
        loop_a.run_until_complete(task_a)
    tb.join(10)
    loop_a.close()
    assert result == ["item"]


async def outcome_raw(ch: Channel[Any]) -> Any:
    return await ch.arecv()


def test_closed_loop_leaves_no_item_stranded() -> None:
    # Awaits still pending when their loop closes: sends go to other receivers.
    ch: Channel[int] = Channel()
    loop = asyncio.new_event_loop()
    tasks = [loop.create_task(outcome_raw(ch)) for _ in range(3)]
    loop.run_until_complete(asyncio.sleep(0.01))
    loop.close()
    for i in range(3):
        ch.send(i)
    assert [ch.recv(timeout=1) for _ in range(3)] == [0, 1, 2]
    assert not any(t.done() for t in tasks)


def test_ctrl_c_ends_a_pending_await() -> None:
    proc = child("""
        import asyncio
        from _quorvel import Channel
        async def main():
            print("ready", flush=True)
            await Channel().arecv()
        asyncio.run(main())
    """)
    assert proc.stdout is not None and proc.stdout.readline() == "ready\n"
    time.sleep(0.2)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode != 0 and "KeyboardInterrupt" in err


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_with_pending_awaits() -> None:
    proc = child("""
        import asyncio, os
        from _quorvel import Channel
        ch = Channel()
        async def main():
            fut = ch.arecv()
            await asyncio.sleep(0.01)
            pid = os.fork()
            if pid == 0:
                ch.send(1)
                os._exit(0 if ch.recv(timeout=1) == 1 else 3)
            _, status = os.waitpid(pid, 0)
            ch.send(2)
            print(os.waitstatus_to_exitcode(status), await asyncio.wait_for(fut, 5))
        asyncio.run(main())
    """)
    out, err = proc.communicate(timeout=30)
    assert out == "0 2\n", err
