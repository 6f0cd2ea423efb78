"""ThreadPool: results and errors in futures, contexts, shutdown and
cancellation, the standard wait helpers over cancelled futures, a pool shut
down or dropped by its own task, reference release and deallocation."""

from __future__ import annotations

import concurrent.futures as cf
import contextvars
import gc
import os
import random
import subprocess
import sys
import textwrap
import threading
import time
import weakref
from collections import Counter
from typing import Any

import pytest

from _quorvel import ThreadPool
from conftest import run_concurrently

WAIT = 10.0  # upper bound for anything that must happen
SETTLE = 0.2  # time given to something that must NOT happen


def run_script(code: str) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a fresh interpreter; a hang fails the test."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60)


class Blocker:
    """A task that signals it started and then waits to be released."""

    def __init__(self) -> None:
        self.started = threading.Event()
        self.release = threading.Event()

    def __call__(self) -> str:
        self.started.set()
        assert self.release.wait(WAIT)
        return "released"


class TestConstruction:
    def test_worker_count(self) -> None:
        # W tasks meeting at a barrier of W parties finish only if W workers
        # run at once; one more party would never arrive.
        default = len(os.sched_getaffinity(0))
        for pool, workers in ((ThreadPool(), default), (ThreadPool(None), default), (ThreadPool(3), 3)):
            barrier = threading.Barrier(workers, timeout=WAIT)
            futures = [pool.submit(barrier.wait) for _ in range(workers)]
            assert sorted(f.result(WAIT) for f in futures) == list(range(workers))
            pool.shutdown()

    @pytest.mark.parametrize(("arg", "exc", "message"), [
        (0, ValueError, "num_workers must be greater than zero"),
        (-3, ValueError, "num_workers must be greater than zero"),
        ("2", TypeError, None),
        (2**63, OverflowError, None),
    ])
    def test_bad_worker_counts(self, arg: Any, exc: type[BaseException], message: str | None) -> None:
        with pytest.raises(exc) as info:
            ThreadPool(arg)
        if message is not None:
            assert str(info.value) == message
        else:
            assert info.value.__notes__ == ["while processing 'num_workers'"]

    def test_future_class_is_captured_at_construction(self, monkeypatch: pytest.MonkeyPatch) -> None:
        pool = ThreadPool(1)

        class Other(cf.Future):  # type: ignore[type-arg]
            pass

        monkeypatch.setattr(cf, "Future", Other)
        f = pool.submit(int)
        assert type(f) is not Other and isinstance(f, cf._base.Future)
        assert type(ThreadPool(1).submit(int)) is Other
        pool.shutdown()


class TestTasks:
    def test_results_and_exceptions_land_in_futures(self) -> None:
        class Fatal(BaseException):
            pass

        def raise_(exc: BaseException) -> None:
            raise exc

        pool = ThreadPool(2)
        ok = pool.submit(lambda a, b, *, c: (a, b, c), 1, 2, c=3)
        none = pool.submit(lambda: None)
        value_error = pool.submit(raise_, ValueError("bad"))
        fatal = pool.submit(raise_, Fatal("base"))
        not_callable = pool.submit(42)  # type: ignore[arg-type]
        after = pool.submit(lambda: "still working")
        assert isinstance(ok, cf.Future)
        assert ok.result(WAIT) == (1, 2, 3)
        assert none.result(WAIT) is None
        assert str(value_error.exception(WAIT)) == "bad" and type(value_error.exception()) is ValueError
        assert type(fatal.exception(WAIT)) is Fatal
        assert type(not_callable.exception(WAIT)) is TypeError
        assert after.result(WAIT) == "still working"
        pool.shutdown()

    def test_futures_work_with_asyncio(self) -> None:
        import asyncio

        pool = ThreadPool(2)

        async def gather() -> list[int]:
            wrapped = [asyncio.wrap_future(pool.submit(pow, 2, i)) for i in range(10)]
            return await asyncio.wait_for(asyncio.gather(*wrapped), WAIT)

        assert asyncio.run(gather()) == [2**i for i in range(10)]
        pool.shutdown()

    def test_one_worker_runs_jobs_in_submission_order(self) -> None:
        pool = ThreadPool(1)
        seen: list[int] = []
        for i in range(200):
            pool.submit(seen.append, i)
        pool.shutdown(wait=True)
        assert seen == list(range(200))

    def test_context_is_copied_at_submit(self) -> None:
        var: contextvars.ContextVar[str] = contextvars.ContextVar("var", default="default")
        pool = ThreadPool(1)

        def read_then_write() -> str:
            before = var.get()
            var.set("changed by task")
            return before

        token = var.set("submitter")
        first = pool.submit(read_then_write)
        var.reset(token)
        second = pool.submit(var.get)
        assert first.result(WAIT) == "submitter"
        assert second.result(WAIT) == "default"  # neither the task's change nor a stale copy
        assert var.get() == "default"
        pool.shutdown()

    def test_submit_uses_the_current_copy_context(self, monkeypatch: pytest.MonkeyPatch) -> None:
        # Looked up on every submit; a replacement may hand out any object with
        # a run method, and one that fails leaves the task without a context.
        class Wrapped:
            def __init__(self, ctx: contextvars.Context) -> None:
                self.ctx = ctx

            def run(self, func: Any, *args: Any, **kwargs: Any) -> Any:
                return ("wrapped", self.ctx.run(func, *args, **kwargs))

        def failing() -> contextvars.Context:
            raise RuntimeError("no context today")

        pool = ThreadPool(1)
        monkeypatch.setattr(contextvars, "copy_context", lambda: Wrapped(contextvars.Context()))
        assert pool.submit(lambda x, y: x + y, 1, y=2).result(WAIT) == ("wrapped", 3)
        monkeypatch.setattr(contextvars, "copy_context", failing)
        assert pool.submit(int, "7").result(WAIT) == 7
        pool.shutdown()

    @pytest.mark.parametrize("kwargs", [{1: 2}, type("D", (dict,), {})({"ok": 1, (2,): 3})], ids=["dict", "subclass"])
    def test_non_string_keyword_names_are_refused_at_submit(self, kwargs: dict[Any, Any]) -> None:
        pool = ThreadPool(1)
        with pytest.raises(TypeError, match="^keywords must be strings$"):
            pool.submit(print, **kwargs)
        pool.shutdown()

    def test_many_threads_submitting_run_every_job_exactly_once(self) -> None:
        pool = ThreadPool(4)
        runs: Counter[tuple[int, int]] = Counter()
        lock = threading.Lock()

        def job(key: tuple[int, int]) -> tuple[int, int]:
            with lock:
                runs[key] += 1
            return key

        def submitter(t: int) -> list[cf.Future[tuple[int, int]]]:
            return [pool.submit(job, (t, i)) for i in range(2000)]

        batches = run_concurrently([lambda t=t: submitter(t) for t in range(8)])  # type: ignore[misc]
        results = [f.result(WAIT) for batch in batches for f in batch]
        assert Counter(results) == Counter((t, i) for t in range(8) for i in range(2000))
        assert set(runs.values()) == {1} and len(runs) == 16000
        pool.shutdown()


    @pytest.mark.parametrize("workers", [1, 2, 4])
    def test_jobs_submitted_to_idle_workers_all_complete(self, workers: int) -> None:
        # Pauses around the workers' watch before sleeping, from several
        # threads: every submit meets a worker watching, going to sleep or
        # asleep, and a lost wake-up would strand a job (result() times out).
        pool = ThreadPool(workers)

        def submitter(seed: int) -> list[int]:
            rnd = random.Random(seed)
            futures = []
            for i in range(200):
                futures.append(pool.submit(int, str(i)))
                if rnd.random() < 0.5:
                    futures[-1].result(WAIT)
                time.sleep(rnd.choice((0, 20e-6, 60e-6, 200e-6)))
            return [f.result(WAIT) for f in futures]

        results = run_concurrently([lambda s=s: submitter(s) for s in range(4)])  # type: ignore[misc]
        assert results == [list(range(200))] * 4
        pool.shutdown()


class TestShutdown:
    def test_submit_after_shutdown_and_repeated_shutdown(self) -> None:
        pool = ThreadPool(2)
        assert pool.shutdown() is None
        with pytest.raises(RuntimeError, match="^ThreadPool is shutdown$"):
            pool.submit(print)
        assert pool.shutdown(wait=True, cancel_futures=True) is None

    @pytest.mark.parametrize("wait", [True, False])
    def test_queued_jobs_run_after_shutdown(self, wait: bool) -> None:
        pool = ThreadPool(1)
        blocker = Blocker()
        first = pool.submit(blocker)
        queued = [pool.submit(lambda i=i: i) for i in range(20)]  # type: ignore[misc]
        assert blocker.started.wait(WAIT)
        if wait:
            threading.Timer(SETTLE, blocker.release.set).start()
            pool.shutdown(wait=True)
            assert all(f.done() for f in queued)  # joined only after the queue drained
        else:
            pool.shutdown(wait=False)  # returns while a job is still blocked
            assert not first.done()
            blocker.release.set()
        assert [f.result(WAIT) for f in queued] == list(range(20))
        assert first.result(WAIT) == "released"

    def test_cancel_futures_cancels_only_jobs_not_started(self) -> None:
        pool = ThreadPool(1)
        blocker = Blocker()
        called: list[int] = []
        running = pool.submit(blocker)
        queued = [pool.submit(called.append, i) for i in range(10)]
        assert blocker.started.wait(WAIT)
        threading.Timer(SETTLE, blocker.release.set).start()
        pool.shutdown(wait=True, cancel_futures=True)
        assert running.result(WAIT) == "released"
        assert all(f.cancelled() for f in queued)
        assert called == []

    def test_wait_helpers_return_for_futures_cancelled_by_shutdown(self) -> None:
        # The standard helpers learn of a cancellation only through
        # set_running_or_notify_cancel(); without it they wait out the time-out.
        pool = ThreadPool(1)
        blocker = Blocker()
        pool.submit(blocker)
        queued = [pool.submit(time.sleep, 0) for _ in range(5)]
        assert blocker.started.wait(WAIT)
        pool.shutdown(wait=False, cancel_futures=True)
        blocker.release.set()
        done, not_done = cf.wait(queued, timeout=WAIT)
        assert not_done == set() and all(f.cancelled() for f in done)
        assert set(cf.as_completed(queued, timeout=WAIT)) == set(queued)

    def test_holder_cancel_still_runs_the_task_and_notifies_waiters(self) -> None:
        pool = ThreadPool(1)
        blocker = Blocker()
        pool.submit(blocker)
        ran = threading.Event()
        pending = pool.submit(ran.set)
        assert pending.cancel()  # before a worker took it
        inflight = Blocker()
        running = pool.submit(inflight)
        blocker.release.set()
        assert inflight.started.wait(WAIT)
        assert not running.running()  # the pool never marks a future running
        assert running.cancel()
        inflight.release.set()
        done, not_done = cf.wait([pending, running], timeout=WAIT)
        assert not_done == set()
        assert ran.is_set() and pending.cancelled() and running.cancelled()
        pool.shutdown()

    def test_submit_during_a_waiting_shutdown_gets_the_access_error(self) -> None:
        pool = ThreadPool(2)

        def try_submit() -> str:
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline:
                try:
                    pool.submit(int)
                except RuntimeError as exc:
                    return str(exc)
                time.sleep(0.001)
            return "shutdown never started"

        probe = pool.submit(try_submit)
        time.sleep(SETTLE)
        # shutdown() is itself refused while the probe is inside submit();
        # it retries until admitted, then waits for the probe, which sees it.
        deadline = time.monotonic() + WAIT
        while True:
            try:
                pool.shutdown(wait=True)
                break
            except RuntimeError as exc:
                assert str(exc) == "Already borrowed" and time.monotonic() < deadline
        assert probe.result(WAIT) == "Already mutably borrowed"


class TestLifetime:
    def test_dropping_the_pool_runs_queued_jobs_first(self) -> None:
        pool = ThreadPool(1)
        ref = weakref.ref(pool)
        blocker = Blocker()
        futures = [pool.submit(blocker)] + [pool.submit(lambda i=i: i) for i in range(10)]  # type: ignore[misc]
        assert blocker.started.wait(WAIT)
        threading.Timer(SETTLE, blocker.release.set).start()
        del pool  # joins: returns once every queued job has run
        assert ref() is None
        assert all(f.done() for f in futures)
        assert [f.result() for f in futures[1:]] == list(range(10))

    @pytest.mark.parametrize("cancel", [False, True])
    def test_job_references_are_released(self, cancel: bool) -> None:
        class Obj:
            def __call__(self, *args: Any, **kwargs: Any) -> Obj:
                return Obj()

        pool = ThreadPool(1)
        blocker = Blocker()
        pool.submit(blocker)
        func, arg, kwarg = Obj(), Obj(), Obj()
        refs = [weakref.ref(o) for o in (func, arg, kwarg)]
        future = pool.submit(func, arg, k=kwarg)
        future_ref = weakref.ref(future)
        del func, arg, kwarg
        assert blocker.started.wait(WAIT)
        threading.Timer(SETTLE, blocker.release.set).start()
        pool.shutdown(wait=True, cancel_futures=cancel)
        assert future.cancelled() is cancel
        result_ref = None if cancel else weakref.ref(future.result())
        del future
        gc.collect()
        assert [r() for r in refs] == [None, None, None]
        assert future_ref() is None and (result_ref is None or result_ref() is None)

    @pytest.mark.parametrize("how", ["shutdown", "drop"])
    def test_task_that_ends_its_own_pool_returns(self, how: str) -> None:
        # Joining the calling worker from itself could never finish.
        out = run_script(f"""
            import threading
            from _quorvel import ThreadPool
            holder = {{"pool": ThreadPool(2)}}
            done, submitted = threading.Event(), threading.Event()
            def task():
                # Not before submit() returned: a shutdown while it still
                # holds the pool would be refused as a conflicting call.
                assert submitted.wait(20)
                if "{how}" == "shutdown":
                    holder["pool"].shutdown(wait=True)
                else:
                    del holder["pool"]  # the last reference: deallocation on this worker
                done.set()
                return "ok"
            f = holder["pool"].submit(task)
            submitted.set()
            if "{how}" == "drop":
                pool = None
            assert done.wait(20), "the task never returned"
            print(f.result(20))
        """)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "ok"

    @pytest.mark.parametrize(("task", "callback_seconds"), [
        ("time.sleep(0.5)", 0), ("spin(0.5)", 2.5), ("[time.sleep(0.01) for _ in range(50)]", 0)])
    def test_exit_finishes_running_tasks_and_cancels_queued_ones(self, task: str, callback_seconds: float) -> None:
        # Exit waits, before finalization, for the tasks still running and for
        # their futures' callbacks (even past the old 2 s limit); a finalizer
        # at module teardown that touches what a task uses then meets no
        # worker stuck inside the interpreter. Jobs still queued do not run,
        # but their futures are cancelled, never left pending. An exit
        # callback registered before the import runs after the module's own.
        out = run_script(f"""
            import atexit, threading, time
            def report():
                print(running.result(0), callback_done.is_set(), [f.cancelled() for f in queued])
            atexit.register(report)
            from _quorvel import ThreadPool
            shared = {{}}
            def spin(seconds):
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    shared["spins"] = shared.get("spins", 0) + 1
            def task():
                started.set()
                {task}
                return "finished"
            class TouchesShared:
                def __init__(self):
                    self.shared = shared
                def __del__(self):
                    for i in range(10_000):
                        self.shared[i % 7] = i
            started, callback_done = threading.Event(), threading.Event()
            def callback(future):
                time.sleep({callback_seconds})
                callback_done.set()
            pool = ThreadPool(1)
            running = pool.submit(task)
            running.add_done_callback(callback)
            queued = [pool.submit(print, "never runs") for _ in range(3)]
            finalized_at_teardown = TouchesShared()
            assert started.wait(10)
        """)
        assert out.returncode == 0, out.stderr
        assert out.stdout == "finished True [True, True, True]\n"

    def test_ctrl_c_ends_the_wait_for_tasks_at_exit(self) -> None:
        # A task that never ends keeps the process alive, as with the
        # standard executor, until Ctrl-C ends exit's wait. (The task must
        # have started: one still queued at exit is cancelled, not waited for.)
        out = run_script("""
            import signal, threading, time
            from _quorvel import ThreadPool
            started, never = threading.Event(), threading.Event()
            pool = ThreadPool(1)
            pool.submit(lambda: (started.set(), never.wait()))
            assert started.wait(30)
            def interrupt():
                time.sleep(0.5)
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            threading.Thread(target=interrupt, daemon=True).start()
            print("end of main")
        """)
        assert out.returncode == 0, out.stderr
        assert out.stdout == "end of main\n" and "KeyboardInterrupt" in out.stderr

    def test_exit_without_shutdown_never_crashes_or_hangs(self) -> None:
        # Workers make their thread states in the constructor: none is made
        # while the interpreter finalizes, which raced with it freeing them.
        # And exit waits for workers completing futures and dropping jobs,
        # which could otherwise be stopped for good holding a lock that
        # finalization needs. Exit callbacks registered after the import run
        # before that and can still use a pool.
        for _ in range(3):
            out = run_script("""
                import atexit
                from _quorvel import ThreadPool
                pools = [ThreadPool(4) for _ in range(100)]
                for p in pools:
                    for _ in range(4):
                        p.submit(int)
                atexit.register(lambda: print(pools[0].submit(int, "42").result(timeout=20)))
                print("end of main")
            """)
            assert (out.returncode, out.stdout) == (0, "end of main\n42\n"), out.stderr

    def test_pool_used_after_the_exit_close(self) -> None:
        # Once the module's exit callback has run (it waited for the running
        # task), submit and the constructor are refused and shutdown(wait=True)
        # does not join: a worker can no longer end. A child forked then
        # belongs to a new generation and makes pools again. An exit callback
        # registered before the import runs after the module's own.
        child_pool = os.environ.get("QUORVEL_TSAN") != "1"  # no threads after a threaded fork
        out = run_script(f"""
            import atexit, os, threading, time
            def at_exit():
                print(spun.result(0))
                for attempt in (lambda: pool.submit(int), lambda: ThreadPool(1)):
                    try:
                        attempt()
                    except RuntimeError as exc:
                        print(exc)
                pool.shutdown(wait=True)
                print("shut down", flush=True)
                if {child_pool}:
                    pid = os.fork()
                    if pid == 0:
                        print("child:", ThreadPool(2).submit(int, "7").result(10), flush=True)
                        os._exit(0)
                    os.waitpid(pid, 0)
            atexit.register(at_exit)
            from _quorvel import ThreadPool
            started = threading.Event()
            def spin():
                started.set()
                end = time.monotonic() + 0.5
                while time.monotonic() < end:
                    pass
                return "spun"
            pool = ThreadPool(1)
            spun = pool.submit(spin)
            assert started.wait(10)
            print("exiting")
        """)
        assert out.returncode == 0, out.stderr
        assert out.stdout.splitlines() == [
            "exiting", "spun", "Failed to submit task to worker threads",
            "ThreadPool cannot start workers while the interpreter is finalizing", "shut down",
            *(["child: 7"] if child_pool else [])]

    def test_pool_made_as_exit_begins_is_refused(self) -> None:
        # The constructor passed its own check, then exit began before its
        # workers started: they are refused, and so is the constructor, with
        # the error of any constructor at exit. The import of
        # concurrent.futures inside the constructor holds it until exit began.
        out = run_script("""
            import sys, threading, time, types
            import concurrent.futures as cf
            from _quorvel import ThreadPool
            tried, inside = threading.Event(), threading.Event()
            probe = ThreadPool(1)
            probe.submit(tried.wait, 30)  # exit waits for it, so the outcome is printed
            class HeldUntilExit(types.ModuleType):
                @property
                def Future(self):
                    inside.set()
                    while True:  # submit is refused once exit began
                        try:
                            probe.submit(int)
                        except RuntimeError:
                            return cf.Future
                        time.sleep(0.01)
            def construct():
                sys.modules["concurrent.futures"] = HeldUntilExit("concurrent.futures")
                try:
                    ThreadPool(4)
                    print("made")
                except BaseException as exc:
                    print(type(exc).__name__, exc)
                tried.set()
            threading.Thread(target=construct, daemon=True).start()
            assert inside.wait(10)
        """)
        assert out.returncode == 0, out.stderr
        assert out.stdout == "RuntimeError ThreadPool cannot start workers while the interpreter is finalizing\n"

    @pytest.mark.parametrize(("how", "handler", "expected"), [
        ("shutdown", "default", "raised KeyboardInterrupt, handler ran 0, ThreadPool is shutdown"),
        ("drop", "default", "raised KeyboardInterrupt, handler ran 0"),
        ("drop", "interrupt", "raised KeyboardInterrupt, handler ran 1"),
        ("drop", "custom", "raised Custom, handler ran 1"),
        ("drop", "exit", None),
    ])
    def test_signal_handler_ends_the_join_once(self, how: str, handler: str, expected: str | None) -> None:
        # shutdown raises the handler's exception and stays done; a drop
        # cannot raise, so the exception surfaces, as raised, right after it
        # in the dropping code. Either way the handler runs once.
        out = run_script(f"""
            import signal, sys, threading, time
            from _quorvel import ThreadPool
            calls = []
            class Custom(Exception):
                pass
            def raise_(exc):
                calls.append(exc)
                raise exc
            sig = {{"default": signal.SIGINT, "interrupt": signal.SIGINT, "custom": signal.SIGUSR1,
                    "exit": signal.SIGTERM}}["{handler}"]
            if "{handler}" != "default":
                signal.signal(sig, {{"interrupt": lambda *a: raise_(KeyboardInterrupt()),
                                     "custom": lambda *a: raise_(Custom()),
                                     "exit": lambda *a: raise_(SystemExit(3))}}["{handler}"])
            release = threading.Event()
            pool = ThreadPool(1)
            pool.submit(release.wait, 30)
            threading.Timer(0.3, signal.pthread_kill, (threading.main_thread().ident, sig)).start()
            began = time.monotonic()
            try:
                if "{how}" == "shutdown":
                    pool.shutdown(wait=True)
                else:
                    del pool
                    while time.monotonic() < began + 5:
                        pass
                print("not raised")
            except (KeyboardInterrupt, Custom) as exc:
                assert time.monotonic() - began < 5
                print(f"raised {{type(exc).__name__}}, handler ran {{len(calls)}}", end="")
            finally:
                release.set()
            if "{how}" == "shutdown":
                try:
                    pool.submit(int)
                except RuntimeError as exc:
                    print(",", exc, end="")
            print()
        """)
        if expected is None:  # sys.exit() in the handler ends the program with its code
            assert (out.returncode, out.stdout) == (3, ""), out.stderr
        else:
            assert out.returncode == 0, out.stderr
            assert out.stdout == expected + "\n"

    @pytest.mark.skipif(os.environ.get("QUORVEL_TSAN") == "1", reason="sanitized frames are several times larger")
    def test_deep_recursion_in_a_task_raises_recursion_error(self) -> None:
        # Python -> C -> Python recursion, far deeper than any limit allows.
        out = run_script("""
            import sys
            from _quorvel import ThreadPool
            sys.setrecursionlimit(100_000)
            def down(n):
                return n and sum(map(down, [n - 1]))
            pool = ThreadPool(1)
            for depth in (3_000, 90_000):
                try:
                    print(pool.submit(down, depth).result(60))
                except RecursionError:
                    print("RecursionError")
        """)
        assert out.returncode == 0, out.stderr
        assert out.stdout.splitlines()[-1] == "RecursionError"

    def test_forked_child_neither_queues_nor_joins(self) -> None:
        # The child has no workers: a queued job would never run, a join never
        # end. A pool made in the child works, and the child's exit (which
        # closes the native threads) knows only the child's own workers.
        # ThreadSanitizer cannot start threads after a multi-threaded fork,
        # so under it the child makes no pool.
        child_pool = os.environ.get("QUORVEL_TSAN") != "1"
        out = run_script(f"""
            import os, sys, warnings
            from _quorvel import ThreadPool
            warnings.simplefilter("ignore", DeprecationWarning)
            pool = ThreadPool(2)
            assert pool.submit(int, "3").result(10) == 3
            pid = os.fork()
            if pid == 0:
                try:
                    pool.submit(int, "4")
                except RuntimeError as exc:
                    print("child:", exc, flush=True)
                pool.shutdown(wait=True)
                del pool
                print("child done", flush=True)
                if {child_pool}:
                    fresh = ThreadPool(2)
                    print("child pool:", fresh.submit(int, "6").result(10), flush=True)
                sys.exit(0)
            os.waitpid(pid, 0)
            print("parent:", pool.submit(int, "5").result(10))
        """)
        assert out.stdout.split("\n") == [
            "child: Failed to submit task to worker threads", "child done",
            *(["child pool: 6"] if child_pool else []), "parent: 5", ""], out.stderr

    def test_uninitialized_instance_refuses_every_call(self) -> None:
        out = run_script("""
            import weakref
            from _quorvel import ThreadPool
            ThreadPool.__new__ = staticmethod(lambda cls, *a, **k: object.__new__(cls))
            pool = ThreadPool(2)
            for call in (lambda: pool.submit(print), lambda: pool.shutdown()):
                try:
                    call()
                except TypeError as exc:
                    print(exc)
            ref = weakref.ref(pool)
            del pool
            print("dropped", ref())
        """)
        assert out.returncode == 0, out.stderr
        assert out.stdout.split("\n")[:3] == ["ThreadPool object is not initialized"] * 2 + ["dropped None"]

    def test_refused_thread_raises_panic(self) -> None:
        # An address-space limit just above what the process uses leaves no
        # room for a worker stack.
        out = run_script("""
            import concurrent.futures, resource
            import sys
            from _quorvel import ThreadPool
            status = open("/proc/self/status").read()
            used = int(status.split("VmSize:")[1].split()[0]) * 1024
            # Less than one worker stack (2 MiB on 3.14, 16 MiB before), and
            # on 3.13 room for a sanitizer runtime's own allocations.
            headroom = (1 << 20) if sys.version_info >= (3, 14) else (8 << 20)
            resource.setrlimit(resource.RLIMIT_AS, (used + headroom, resource.RLIM_INFINITY))
            try:
                ThreadPool(4)
            except BaseException as exc:
                print(type(exc).__name__, str(exc).split(":")[0])
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            print(ThreadPool(2).submit(int, "5").result(10))
        """)
        assert out.stdout.split("\n")[:2] == ["PanicException failed to spawn thread", "5"], out.stderr
