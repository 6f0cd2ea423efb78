"""Channel awaits that hold no thread: exactly-once delivery under
cancellation on every flavour, sends that report what happened, nothing taken
for an await nobody wants, wakes that a closed or busy loop cannot keep,
futures awaited twice or left by a closed coroutine, close() and timeouts
reaching pending awaits, many awaits across loops, loops without add_reader,
and the hang and Ctrl-C cases (in child processes)."""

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
    assert not consumer.is_alive()
    # Each completed send arrived once; no timed-out one arrived at all.
    assert sorted(received) == sent


@pytest.mark.parametrize("cap", [1, 0])
@pytest.mark.parametrize("style", ["wait_for", "timeout"])
def test_send_that_times_out_in_the_pass_that_makes_room(cap: int, style: str) -> None:
    # While the loop is busy a thread makes room (takes the buffered item, or
    # meets the rendezvous send) and the deadline passes: one loop pass then
    # sees both. The await reports what happened to the item.
    ch: Channel[str] = Channel(cap)
    if cap:
        ch.try_send("x")
    got: list[str] = []

    async def main() -> bool:
        def busy() -> None:
            t = threading.Thread(target=lambda: got.append(ch.recv(timeout=5)))
            t.start()
            t.join(5)
            time.sleep(0.1)

        asyncio.get_running_loop().call_later(0.02, busy)
        try:
            if style == "wait_for":
                await asyncio.wait_for(ch.asend("y"), 0.05)
            else:
                async with asyncio.timeout(0.05):
                    await ch.asend("y")
            return True
        except TimeoutError:
            return False

    sent = run(main())
    left = drain(ch)
    assert (got + left).count("y") == int(sent)
    assert got and got[0] == ("x" if cap else "y")


def drain(ch: Channel[Any]) -> list[Any]:
    out = []
    while True:
        try:
            out.append(ch.try_recv())
        except RuntimeError:
            return out


@pytest.mark.parametrize("case", ["kept", "dropped", "cancelled before it ran", "send kept"])
def test_await_nobody_wants_takes_nothing(case: str) -> None:
    # A future with no await and no callback takes (or sends) nothing when
    # woken; awaited later, it still works.
    async def main() -> list[Any]:
        ch: Channel[str] = Channel(1)
        if case == "send kept":
            ch.try_send("x")
            fut = ch.asend("y")
            await asyncio.to_thread(lambda: got.append(ch.recv(timeout=5)))
        else:
            fut = ch.arecv()
            if case == "dropped":
                del fut
            elif case == "cancelled before it ran":
                task = asyncio.create_task(asyncio.wait_for(fut, 5))
                del fut
                task.cancel()
            await asyncio.to_thread(ch.send, "x")
        await asyncio.sleep(0.05)  # the loop visits the woken await
        out = drain(ch)
        if case == "kept":
            ch.send("late")
            out.append(await asyncio.wait_for(fut, 5))
        elif case == "send kept":
            out.append(await asyncio.wait_for(fut, 5))
            out += drain(ch)
        return out

    got: list[str] = []
    want = {"kept": ["x", "late"], "dropped": ["x"], "cancelled before it ran": ["x"], "send kept": [None, "y"]}
    assert (run(main()), got) == (want[case], ["x"] if case == "send kept" else [])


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


# A child process per case (a kept wake hangs the receiving thread): an await
# whose loop closed, or that waits on a loop that never runs again, holds no
# wake another party needs.
LOOP_GONE = """
import asyncio, sys, threading
from _quorvel import Channel
case = sys.argv[1]
ch = Channel(1)
kept = []

async def arm(make):
    fut = make()
    fut.add_done_callback(lambda f: None)  # wanted: the loop side would complete it
    kept.append(fut)

def blocked(call):
    out = []
    t = threading.Thread(target=lambda: out.append(call()))
    t.start()
    return t, out

if case == "send":
    ch.try_send("x")
    asyncio.run(arm(lambda: ch.asend("y")))  # closed with the send pending
    t, out = blocked(lambda: ch.send("t"))
    assert ch.recv(timeout=5) == "x"
    t.join(10)
    print(out, ch.try_recv())
elif case == "other loop":
    asyncio.run(arm(ch.arecv))
    async def other():
        fut = ch.arecv()
        started.set()
        return await asyncio.wait_for(fut, 10)
    started = threading.Event()
    t, out = blocked(lambda: asyncio.run(other()))
    started.wait(10)
    ch.send("x")
    t.join(10)
    print(out, "")
else:
    if case == "stopped loop":
        loop = asyncio.new_event_loop()
        loop.run_until_complete(arm(ch.arecv))  # left stopped, never run again
    else:
        asyncio.run(arm(ch.arecv))
    t, out = blocked(ch.recv)
    ch.send("x")
    t.join(10)
    print(out, "")
"""


@pytest.mark.parametrize("case", ["recv", "send", "other loop", "stopped loop"])
def test_gone_or_stopped_loop_keeps_no_wake(case: str) -> None:
    proc = subprocess.Popen([sys.executable, "-c", LOOP_GONE, case], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(timeout=60)
    assert (out, proc.returncode) == ({"send": "[None] t\n"}.get(case, "['x'] \n"), 0), err


@pytest.mark.parametrize("cap", FLAVOURS)
@pytest.mark.parametrize("op", ["recv", "send"])
def test_every_awaiter_of_a_future_wakes(cap: int | None, op: str) -> None:
    if op == "send" and cap is None:
        pytest.skip("sends on an unbounded channel never wait")

    async def main() -> tuple[list[Any], list[Any]]:
        ch: Channel[str] = Channel(cap)
        for i in range(cap or 0 if op == "send" else 0):
            ch.try_send(str(i))
        fut = ch.arecv() if op == "recv" else ch.asend("y")

        async def wait() -> Any:
            return await fut

        tasks = [asyncio.create_task(wait()) for _ in range(2)]
        await asyncio.sleep(0.01)
        other = await asyncio.to_thread(lambda: ch.send("x") if op == "recv" else ch.recv(timeout=5))
        results = await asyncio.wait_for(asyncio.gather(*tasks), 10)
        return results, [other] + drain(ch)

    results, rest = run(main())
    if op == "recv":
        assert (results, rest) == (["x", "x"], [None])
    else:
        assert results == [None, None] and rest == ([str(i) for i in range(cap or 0)] + ["y"] if cap else ["y"])


@pytest.mark.parametrize("op", ["recv", "send"])
def test_coroutine_closed_while_awaiting_leaves_the_future_usable(op: str) -> None:
    async def main() -> list[Any]:
        ch: Channel[str] = Channel(1)
        if op == "send":
            ch.try_send("x")
        fut = ch.arecv() if op == "recv" else ch.asend("y")

        async def wait() -> Any:
            return await fut

        coro = wait()
        coro.send(None)  # suspended in the await
        coro.close()
        other = await asyncio.to_thread(lambda: ch.send("x") if op == "recv" else ch.recv(timeout=5))
        await asyncio.sleep(0.02)
        return [other, fut.done(), await asyncio.wait_for(fut, 10)] + drain(ch)

    assert run(main()) == ([None, False, "x"] if op == "recv" else ["x", False, None, "y"])


@pytest.mark.parametrize("ready", [True, False])
@pytest.mark.parametrize("op", ["arecv", "asend"])
def test_loop_without_add_reader_is_named(ready: bool, op: str) -> None:
    class NoReader(asyncio.SelectorEventLoop):
        def add_reader(self, *args: Any) -> None:
            raise NotImplementedError

    async def main() -> None:
        ch: Channel[int] = Channel(1)
        if ready == (op == "arecv"):
            ch.try_send(1)
        with pytest.raises(NotImplementedError, match=r"add_reader\(\).*NoReader") as info:
            ch.arecv() if op == "arecv" else ch.asend(2)
        assert isinstance(info.value.__cause__, NotImplementedError)

    loop = NoReader()
    try:
        loop.run_until_complete(asyncio.wait_for(main(), 30))
    finally:
        loop.close()
