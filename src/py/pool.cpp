// ThreadPool: a fixed set of OS worker threads running Python callables in
// parallel and reporting through concurrent.futures.Future objects.
//
// Guarantee: every job accepted by submit() is taken by exactly one worker
// and then either run with its future completed, or cancelled (after
// shutdown(cancel_futures=True), or once interpreter exit began); either way
// the future's waiters (result(), wait(), as_completed()) and callbacks are
// told. No accepted future is left pending, unless Ctrl-C cut short exit's
// wait for the tasks. Every reference a job holds is released once the
// worker is done with it.
// Invariants:
//   - the pool keeps only the sending end of its unbounded job channel; each
//     worker owns one receiver clone, so the channel reports Disconnected to a
//     worker only when the sender is gone and the queue is drained;
//   - `running` turns false exactly once (first shutdown, or deallocation),
//     and the sender is released at that moment or later, never before;
//   - a worker is attached only while it handles one job; it waits for work
//     detached and never holds an internal lock across a Python call. It makes
//     its one interpreter thread state, in the interpreter that made the pool,
//     before the constructor returns (frame/native_thread.h): so no state is
//     made while the interpreter finalizes, and none per job, which would cost
//     far more than the job itself;
//   - exit: every job is admitted through the exit gate before it is queued.
//     The module's atexit callback, before finalization, stops admission,
//     waits until every admitted job is done (a running task finishes and
//     completes its future, callbacks included; a queued one is cancelled)
//     and then closes the workers: from then on they touch no Python object;
//   - no thread joins itself: a shutdown or deallocation running on one of the
//     pool's own workers leaves that worker's handle detached; nor does a
//     shutdown or deallocation once exit began join anyone (a worker can no
//     longer end then, it blocks for good in its retirement);
//   - a join on the main thread ends when a signal handler raises (Ctrl-C):
//     the workers still running are detached and end by themselves. A
//     deallocation cannot raise, so it hands that exact exception to the
//     interpreter as a pending call, raised in the main thread at its next
//     check: each handler runs once, and its exception arrives as raised;
//   - a future that ends up cancelled is reported to its waiters
//     (set_running_or_notify_cancel) by the worker that handled its job.
// Wakes (IdleWorkers below): submit wakes a sleeping worker only when none
// watches the queue; a watcher that takes a job and sees more queued wakes one
// sleeper; releasing the sender wakes them all, to drain and end.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/platform.h"
#include "engine/channel.h"
#include "frame/access.h"
#include "frame/attach.h"
#include "frame/binding.h"
#include "frame/call.h"
#include "frame/convert.h"
#include "frame/interrupt.h"
#include "frame/native_thread.h"
#include "frame/ref.h"
#include "frame/types.h"
#include "py/classes.h"
#include "sync/mutex.h"
#include "sync/parker.h"

namespace quorvel {
namespace {

using frame::Item;
using frame::Owned;
using frame::Params;

constexpr size_t kJoinerStack = size_t(2) << 20;  // runs no Python code
// A worker runs arbitrary Python code. 3.14 checks the real stack and raises
// RecursionError before it runs out, so 2 MiB is plenty there. 3.13 only
// counts C recursion, against a limit sized for the default thread stack
// (8 MiB here, as threading.Thread gets): a smaller stack would overflow
// before RecursionError. Stack is reserved, not committed, until used.
#if PY_VERSION_HEX >= 0x030E0000
constexpr size_t kWorkerStack = size_t(2) << 20;
#else
constexpr size_t kWorkerStack = size_t(16) << 20;
#endif
constexpr int64_t kUnknownParallelism = 4;

// One queued task. The references go through deferred release, so a job may
// be dropped on a thread that is not attached (a channel discarding what is
// left when its last receiver goes).
struct Job {
    Item func;
    Item args;     // tuple
    Item future;
    Item kwargs;   // dict, or empty when submit got no keyword arguments
    Item context;  // contextvars.Context, or empty when none could be copied
};

// `owned` (a reference the submitting thread holds) turned into one counted
// for a worker to drop. Every reference a job holds (the future, the argument
// tuple, the context) is taken on the submitting thread and dropped on a
// worker; counted for another thread to drop (frame::incref_shared), it costs
// the submitting thread, a pool's busiest, no queue and merge per job against
// workers locking the same queue.
Item hand_to_worker(PyObject* owned) noexcept {
    if (!owned) return Item();
    frame::incref_shared(owned);
    Py_DECREF(owned);
    return Item::steal(owned);
}

// A boolean behind its own small mutex, never held across a Python call.
class GuardedFlag {
public:
    explicit GuardedFlag(bool value) noexcept : value_(value) {}
    bool get() noexcept {
        std::lock_guard<sync::RawMutex> guard(mu_);
        return value_;
    }
    void set(bool value) noexcept {
        std::lock_guard<sync::RawMutex> guard(mu_);
        value_ = value;
    }
    // Sets the flag false; reports whether it was true (only one caller wins).
    bool take() noexcept {
        std::lock_guard<sync::RawMutex> guard(mu_);
        return std::exchange(value_, false);
    }

private:
    sync::RawMutex mu_;
    bool value_;  // guarded by mu_
};

// What a worker's handle learns from the worker. Shared by both, so neither
// outlives it.
struct WorkerSignals {
    // The worker's unique thread id, written before it takes any job; 0 until then.
    std::atomic<uint64_t> id{0};
    // 1 once the worker is done with the interpreter and about to end: a join
    // that waits in slices waits for this word, then joins for good.
    std::atomic<uint32_t> ended{0};
};
using WorkerIdentity = std::shared_ptr<WorkerSignals>;

struct WorkerHandle {
    platform::ThreadHandle thread;
    WorkerIdentity identity;
};

// Where the constructor waits until every worker it started has made its
// interpreter thread state (or failed to). Counts arrivals on a futex word.
class StartGate {
public:
    void arrive(bool prepared) noexcept {
        // Relaxed: published by the release increment below.
        if (!prepared) failed_.store(true, std::memory_order_relaxed);
        // Release: pairs with the acquire load in wait_for().
        arrived_.fetch_add(1, std::memory_order_release);
        platform::futex_wake_all(arrived_);
    }
    // Waits (uninterruptibly: a thread start is short) until `count` workers
    // arrived; reports whether all of them made their state.
    bool wait_for(uint32_t count) noexcept {
        for (;;) {
            const uint32_t seen = arrived_.load(std::memory_order_acquire);
            if (seen >= count) return !failed_.load(std::memory_order_relaxed);
            platform::futex_wait(arrived_, seen);
        }
    }

private:
    std::atomic<uint32_t> arrived_{0};
    std::atomic<bool> failed_{false};
};

// How a pool's idle workers wait for jobs, and who wakes them.
// Watching: a worker that finds the queue empty keeps looking for up to
//   kWatchNs before it sleeps, so the next submit of a steady stream, or of a
//   caller that reads each result before it submits again, finds it awake and
//   costs no wake-up on either side. One worker per pool watches at a time;
//   the others sleep at once and leave the processors to the submitters.
// Sleeping: a worker lists itself, looks at the queue once more, and parks on
//   its own Parker unless that look found something; after any return it
//   takes itself off the list, if no waker did.
// Waking: after queueing a job, submit wakes the most recently listed sleeper
//   only when nobody watches (a running worker looks at the queue again after
//   its job, but may stay busy for long). A watcher that takes a job and sees
//   more queued wakes one sleeper, since the submits it saw woke nobody.
//   Releasing the sender wakes every worker, to drain the queue and end.
// No lost wake-up: submit queues, fences (seq_cst), then reads `state_`; a
//   worker changes `state_` (lists itself, or stops watching), fences, then
//   looks at the queue. Of two such pairs at least one sees the other's
//   write, so a job is either seen by the worker's look or submit sees nobody
//   watching and the worker listed, and wakes it.
// State word: [ sleeping : 32 | watching : 32 ], sleeping changed under
//   `mu_`; `mu_` is held only to push, pop or erase one index, never while
//   waking. Every Parker lives as long as the pool and its workers (shared),
//   so an unpark never outlives its target.
class IdleWorkers {
public:
    explicit IdleWorkers(size_t workers)
        : seats_(std::make_unique<Seat[]>(workers)), stack_(std::make_unique<uint32_t[]>(workers)),
          count_(workers) {}
    IdleWorkers(const IdleWorkers&) = delete;
    IdleWorkers& operator=(const IdleWorkers&) = delete;

    // submit, after queueing a job.
    void job_queued() noexcept {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // Relaxed: ordered by the fence above, against the fences in sleep()
        // and stop_watching() (see the class comment).
        const uint64_t s = state_.load(std::memory_order_relaxed);
        if ((s & kWatchingMask) == 0 && s >= kSleeper) wake_one();
    }

    // Becomes the pool's watcher, unless another worker is.
    bool start_watching() noexcept {
        uint64_t s = state_.load(std::memory_order_relaxed);
        while ((s & kWatchingMask) == 0) {
            // Relaxed: a submit that sees the watcher leaves the job to it,
            // and the watcher looks again after stop_watching()'s fence.
            if (state_.compare_exchange_weak(s, s + kWatcher, std::memory_order_relaxed)) return true;
        }
        return false;
    }
    void stop_watching() noexcept {
        // Relaxed: ordered by the fence, which precedes the caller's next
        // look at the queue (see the class comment).
        state_.fetch_sub(kWatcher, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }

    // Lists worker `i`, then runs `look` (a non-blocking receive) and parks
    // unless it found something. Returns what `look` found: Empty once woken,
    // and the caller looks again.
    template <class Look>
    auto sleep(uint32_t i, Look&& look) noexcept {
        {
            std::lock_guard<sync::RawMutex> guard(mu_);
            stack_[depth_++] = i;  // room for every worker, each listed at most once
            seats_[i].listed = true;
            // Relaxed: under mu_ for the list; ordered for submit by the fence below.
            state_.fetch_add(kSleeper, std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
        auto got = look();
        if (got.status == engine::RecvStatus::Empty) seats_[i].parker.park();
        unlist(i);
        return got;
    }

    // Wakes the most recently listed sleeper, if any.
    void wake_one() noexcept {
        uint32_t i;
        {
            std::lock_guard<sync::RawMutex> guard(mu_);
            if (depth_ == 0) return;
            i = stack_[--depth_];
            seats_[i].listed = false;
            state_.fetch_sub(kSleeper, std::memory_order_relaxed);  // relaxed: as in sleep()
        }
        seats_[i].parker.unpark();
    }

    // After the sender is gone: every worker looks at the queue again. A
    // worker that was not asleep keeps a permit, which only makes its next
    // sleep return at once; it then finds the queue disconnected.
    void wake_all() noexcept {
        {
            std::lock_guard<sync::RawMutex> guard(mu_);
            for (size_t k = 0; k < depth_; ++k) seats_[stack_[k]].listed = false;
            state_.fetch_sub(uint64_t(depth_) * kSleeper, std::memory_order_relaxed);  // relaxed: as in sleep()
            depth_ = 0;
        }
        for (size_t k = 0; k < count_; ++k) seats_[k].parker.unpark();
    }

private:
    static constexpr uint64_t kWatcher = 1;
    static constexpr uint64_t kWatchingMask = 0xFFFF'FFFF;
    static constexpr uint64_t kSleeper = uint64_t(1) << 32;

    struct Seat {
        sync::Parker parker;  // parked on by its worker only
        bool listed = false;  // guarded by mu_
    };

    void unlist(uint32_t i) noexcept {
        std::lock_guard<sync::RawMutex> guard(mu_);
        if (!seats_[i].listed) return;  // a waker took it off
        seats_[i].listed = false;
        for (size_t k = depth_; k-- > 0;) {
            if (stack_[k] == i) {
                std::copy(stack_.get() + k + 1, stack_.get() + depth_, stack_.get() + k);
                break;
            }
        }
        --depth_;
        state_.fetch_sub(kSleeper, std::memory_order_relaxed);  // relaxed: as in sleep()
    }

    alignas(64) std::atomic<uint64_t> state_{0};  // read by every submit: a line of its own
    alignas(64) sync::RawMutex mu_;
    size_t depth_ = 0;  // listed sleepers, guarded by mu_
    const std::unique_ptr<Seat[]> seats_;
    const std::unique_ptr<uint32_t[]> stack_;  // listed workers, most recent last; guarded by mu_
    const size_t count_;
};

// What a worker thread owns.
struct WorkerStart {
    engine::ChannelReceiver<Job> jobs;
    std::shared_ptr<GuardedFlag> cancel_requested;
    std::shared_ptr<IdleWorkers> idle;
    uint32_t index;              // its seat in `idle`
    frame::ExitGate* exit_gate;  // the gate every job of this pool was admitted through
    WorkerIdentity identity;
    PyInterpreterState* interp;  // the interpreter that made the pool
    std::shared_ptr<StartGate> started;
};

// Interned method names used by the workers, made once while attached.
struct Names {
    PyObject* cancel;
    PyObject* cancelled;
    PyObject* set_result;
    PyObject* set_exception;
    PyObject* notify_cancel;
};

const Names& names() {
    static const Names made = [] {
        Names n{PyUnicode_InternFromString("cancel"), PyUnicode_InternFromString("cancelled"),
                PyUnicode_InternFromString("set_result"), PyUnicode_InternFromString("set_exception"),
                PyUnicode_InternFromString("set_running_or_notify_cancel")};
        if (!n.cancel || !n.cancelled || !n.set_result || !n.set_exception || !n.notify_cancel) {
            PyErr_Clear();
            panic("could not create the pool's method names");
        }
        return n;
    }();
    return made;
}

// ---------------------------------------------------------------------------
// Worker side (runs attached, one job at a time)

// Calls `name` on `obj` with at most one argument, discarding any exception
// and the result.
void call_discarding(PyObject* obj, PyObject* name, PyObject* arg = nullptr) noexcept {
    PyObject* result = arg ? PyObject_CallMethodOneArg(obj, name, arg) : PyObject_CallMethodNoArgs(obj, name);
    if (result) {
        Py_DECREF(result);
    } else {
        PyErr_Clear();
    }
}

// A future that ended up cancelled is only reported to wait() and
// as_completed() by set_running_or_notify_cancel(); nobody else calls it on a
// pool's future, so the worker does, once the future can no longer change.
// Calling it on a future that is not cancelled would mark it running (or log
// an unexpected state), hence the check.
void notify_if_cancelled(PyObject* future) noexcept {
    const Names& n = names();
    PyObject* cancelled = PyObject_CallMethodNoArgs(future, n.cancelled);
    if (!cancelled) {
        PyErr_Clear();
        return;
    }
    const int is_cancelled = PyObject_IsTrue(cancelled);
    Py_DECREF(cancelled);
    if (is_cancelled < 0) PyErr_Clear();
    if (is_cancelled == 1) call_discarding(future, n.notify_cancel);
}

// context.run(func, *args, **kwargs) for a job with a context, else
// func(*args, **kwargs). For an exact Context the C form does the same as its
// run method (the same refusal when it is already entered) without building
// the (func, *args) tuple; anything else a patched copy_context() handed out
// is called through its run attribute.
PyObject* call_through_run(Job& job) noexcept {
    PyObject* args = job.args.get();
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    Owned full = Owned::steal(PyTuple_New(n + 1));
    if (!full) return nullptr;
    PyTuple_SET_ITEM(full.get(), 0, Py_NewRef(job.func.get()));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(full.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    Owned run = Owned::steal(PyObject_GetAttrString(job.context.get(), "run"));
    if (!run) return nullptr;
    return PyObject_Call(run.get(), full.get(), job.kwargs.get());
}

PyObject* call_task(Job& job) noexcept {
    PyObject* context = job.context.get();
    if (context && !PyContext_CheckExact(context)) return call_through_run(job);
    if (context && PyContext_Enter(context) < 0) return nullptr;
    PyObject* result = PyObject_Call(job.func.get(), job.args.get(), job.kwargs.get());
    if (context) {
        PyObject* raised = PyErr_GetRaisedException();
        if (PyContext_Exit(context) < 0) {
            Py_XDECREF(result);
            Py_XDECREF(raised);
            return nullptr;
        }
        if (raised) PyErr_SetRaisedException(raised);
    }
    return result;
}

// Runs the job and completes its future, or cancels it (after
// shutdown(cancel_futures=True), or once exit began: a job still queued then
// does not run). False when the workers were closed while the task ran (exit
// went on after Ctrl-C ended its wait): then nothing about the job was
// touched after the task returned (its outcome and references are abandoned).
bool handle_job(Job& job, WorkerStart& w, frame::NativeThread& python) noexcept {
    const Names& n = names();
    PyObject* future = job.future.get();
    if (w.exit_gate->began() || w.cancel_requested->get()) {
        call_discarding(future, n.cancel);
        notify_if_cancelled(future);
        return true;
    }
    python.user_code_begins();
    PyObject* result = call_task(job);
    if (!python.user_code_ends()) {
        if (!result) (void)PyErr_GetRaisedException();  // abandoned with the rest
        return false;
    }
    PyObject* done;
    if (result) {
        done = PyObject_CallMethodOneArg(future, n.set_result, result);
        Py_DECREF(result);
    } else {
        PyObject* exc = PyErr_GetRaisedException();
        done = PyObject_CallMethodOneArg(future, n.set_exception, exc);
        Py_DECREF(exc);
    }
    if (done) {
        Py_DECREF(done);
        return true;
    }
    // Refused, typically because the holder cancelled the future meanwhile.
    PyErr_Clear();
    notify_if_cancelled(future);
    return true;
}

// Gives up the job's references without touching the objects: used when the
// interpreter can no longer be entered.
void abandon(Job& job) noexcept {
    (void)job.func.release();
    (void)job.args.release();
    (void)job.future.release();
    (void)job.kwargs.release();
    (void)job.context.release();
}

// How long a worker that found the queue empty keeps looking before it
// sleeps: longer than a caller takes to read a result and submit again, short
// enough that an idle pool soon uses no processor.
constexpr uint64_t kWatchNs = 50'000;

// Looks at the queue until it yields something or kWatchNs passed. Every
// 64th look reads the clock and yields the processor, so that a submitter
// sharing it runs.
engine::RecvResult<Job> watch(const engine::ChannelReceiver<Job>& jobs) noexcept {
    const platform::Instant start = platform::Instant::now();
    for (unsigned look = 1;; ++look) {
        engine::RecvResult<Job> got = jobs.try_recv();
        if (got.status != engine::RecvStatus::Empty) return got;
        if (look % 64 == 0) {
            if (platform::Instant::now().saturating_since(start) >= kWatchNs) return got;
            platform::yield_now();
        } else {
            for (int i = 0; i < 8; ++i) platform::cpu_relax();
        }
    }
}

// The worker's next job, or Disconnected: the queue first; when it is empty,
// watching (one worker of the pool at a time), then sleeping.
engine::RecvResult<Job> next_job(WorkerStart& w, frame::NativeThread& python) noexcept {
    IdleWorkers& idle = *w.idle;
    for (;;) {
        engine::RecvResult<Job> got = w.jobs.try_recv();
        if (got.status != engine::RecvStatus::Empty) return got;
        if (idle.start_watching()) {
            got = watch(w.jobs);
            idle.stop_watching();
            if (got.ok() && !w.jobs.is_empty()) idle.wake_one();
            if (got.status != engine::RecvStatus::Empty) return got;
        }
        // Nothing to do: what this worker finished is reported now, since
        // exit may be waiting for it.
        python.publish_done();
        got = idle.sleep(w.index, [&w] { return w.jobs.try_recv(); });
        if (got.status != engine::RecvStatus::Empty) return got;
    }
}

void serve(std::unique_ptr<WorkerStart> start) {
    frame::NativeThread python;
    const bool prepared = python.prepare(start->interp);
    std::exchange(start->started, nullptr)->arrive(prepared);
    if (!prepared) return;  // the constructor fails; the queue ends the other workers
    try {
        for (;;) {
            engine::RecvResult<Job> got = next_job(*start, python);
            if (!got.ok()) break;  // no sender left and the queue is drained
            Job job = std::move(*got.item);
            got.item.reset();
            python.note_done();  // reported once this worker is detached again
            try {
                python.enter();
            } catch (const Panic& refused) {
                abandon(job);
                std::fprintf(stderr, "%s\n", refused.what());
                start.reset();  // the receiver clone and the shares
                return;         // `python` then keeps this thread from ending
            }
            if (!handle_job(job, *start, python)) {
                abandon(job);
                python.leave();
                return;  // `python` then keeps this thread from ending
            }
            { Job done = std::move(job); }  // released while attached
            python.leave();
        }
    } catch (const std::exception& e) {  // never a thread's forced unwind, which passes through
        std::fprintf(stderr, "quorvel pool worker ended: %s\n", e.what());
    }
}

void worker_main(void* raw) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(raw));
    const WorkerIdentity signals = start->identity;
    // Relaxed: a joiner only asks whether this id is its own, and a thread
    // always sees its own earlier store; any other value, 0 included, means
    // "another thread", which is then true.
    signals->id.store(platform::unique_thread_id(), std::memory_order_relaxed);
    serve(std::move(start));  // returns once the thread state is deleted
    // Release: pairs with the acquire load in join_attached().
    signals->ended.store(1, std::memory_order_release);
    platform::futex_wake_all(signals->ended);
}

// Joins the workers in start order; the calling thread's own handle, if it is
// one of them, is detached instead (it ends by itself once the queue drains).
// Runs detached (the joiner thread), or inside join_attached().
void join_workers(std::vector<WorkerHandle>& workers) noexcept {
    const uint64_t me = platform::unique_thread_id();
    for (WorkerHandle& w : workers) {
        // Relaxed: see the store in worker_main().
        if (w.identity->id.load(std::memory_order_relaxed) == me) {
            platform::detach_thread(w.thread);
        } else {
            platform::join_thread(w.thread);
        }
    }
    workers.clear();
}

void detach_workers(std::vector<WorkerHandle>& workers) noexcept {
    for (WorkerHandle& w : workers) platform::detach_thread(w.thread);
    workers.clear();
}

// join_workers() for an attached caller: detached while it waits and, on the
// main thread, in slices between which signal handlers run. A handler that
// raises (Ctrl-C) ends the join: the handles not yet joined are detached, so
// their workers end by themselves, and PyErrorSet is thrown.
void join_attached(std::vector<WorkerHandle>& workers) {
    const uint64_t me = platform::unique_thread_id();
    size_t i = 0;
    try {
        for (; i < workers.size(); ++i) {
            WorkerHandle& w = workers[i];
            // Relaxed: see the store in worker_main().
            if (w.identity->id.load(std::memory_order_relaxed) == me) {
                platform::detach_thread(w.thread);
                continue;
            }
            // Waits for the worker's last word in slices; a slice that ends
            // first leaves the handle joinable, nothing to undo. The join
            // after it waits only for the thread's exit.
            std::atomic<uint32_t>& ended = w.identity->ended;
            frame::interruptible([&](std::optional<uint64_t> slice) -> std::optional<bool> {
                if (!slice) {
                    platform::join_thread(w.thread);
                    return true;
                }
                const std::optional<platform::Instant> until = platform::Instant::now().checked_add(*slice);
                // Acquire: pairs with the release store at the end of worker_main().
                while (ended.load(std::memory_order_acquire) == 0) {
                    if (!until || platform::Instant::now() >= *until) return std::nullopt;
                    platform::futex_wait_until(ended, 0, *until);
                }
                platform::join_thread(w.thread);
                return true;
            });
        }
    } catch (...) {
        for (; i < workers.size(); ++i) platform::detach_thread(workers[i].thread);
        workers.clear();
        throw;
    }
    workers.clear();
}

void joiner_main(void* raw) {
    std::unique_ptr<std::vector<WorkerHandle>> workers(static_cast<std::vector<WorkerHandle>*>(raw));
    join_workers(*workers);
}

[[noreturn]] void spawn_failed(int err) { panic(std::string("failed to spawn thread: ") + std::strerror(err)); }

// ---------------------------------------------------------------------------
// The pool object

// What the constructor builds: the engine side of the pool.
struct PoolCore {
    // `job_sender` and `workers` change only under exclusive access
    // (shutdown) or in deallocation; submit reads `job_sender` under shared access.
    std::optional<engine::ChannelSender<Job>> job_sender;
    std::vector<WorkerHandle> workers;
    GuardedFlag running{true};
    std::shared_ptr<GuardedFlag> cancel_requested;
    std::shared_ptr<IdleWorkers> idle;
    frame::ExitGate* exit_gate = nullptr;  // of the generation that started the workers; never freed
    Owned future_class;
    uint64_t fork_generation = platform::fork_generation();  // when the workers were started

    PoolCore() = default;
    PoolCore(const PoolCore&) = delete;
    PoolCore& operator=(const PoolCore&) = delete;
    // A pool dropped before its workers could be told (a constructor that
    // failed) still tells them: they drain and end.
    ~PoolCore() { release_sender(); }

    // The workers drain what is queued, then find the channel disconnected.
    void release_sender() noexcept {
        if (!job_sender) return;
        job_sender.reset();
        // A worker that lists itself after wake_all() took the list's mutex
        // sees the disconnection in its look that follows; one listed before
        // is woken.
        if (idle) idle->wake_all();
    }
};

// In a child made by fork() the workers do not exist, and the channel's and
// the flags' internal locks may have been copied held: the pool then neither
// queues nor joins, touches neither the channel nor its flags, and leaks the
// sender.
bool workers_gone_by_fork(PoolCore& st) noexcept {
    if (platform::fork_generation() == st.fork_generation) return false;
    if (st.job_sender) (void)new (std::nothrow) engine::ChannelSender<Job>(std::move(*st.job_sender));
    st.job_sender.reset();
    st.workers.clear();
    return true;
}

// The instance's state. Kept standard-layout, so that the weak-reference list
// CPython manages sits at an offset known when the class is built; the pool
// itself lives in `core`.
struct PoolState {
    PyObject* weakreflist = nullptr;  // managed by CPython (__weaklistoffset__)
    frame::AccessWord access{0};      // counted: shutdown takes exclusive access
    PoolCore* core;
    explicit PoolState(PoolCore* c) noexcept : core(c) {}
    ~PoolState() { delete core; }
    PoolState(const PoolState&) = delete;
    PoolState& operator=(const PoolState&) = delete;
};
static_assert(std::is_standard_layout_v<frame::Instance<PoolState>>,
              "the weak-reference list needs a constant offset");

// Joins `workers` unless exit began (a pool shut down or dropped by an exit
// callback that runs after the module's, by a finalizer, or at module
// teardown): a worker can no longer end then, so the workers are left to
// themselves. Throws PyErrorSet when a signal handler raised during the join.
void finish_workers(std::vector<WorkerHandle>& workers, frame::ExitGate& gate) {
    if (workers.empty()) return;
    if (Py_IsFinalizing() || gate.began()) {
        detach_workers(workers);
        return;
    }
    join_attached(workers);
}

// A pending call: raises, in the main thread at its next check, the exception
// that a signal handler raised during a deallocation's join.
int raise_handed_over(void* raised) noexcept {
    PyErr_SetRaisedException(static_cast<PyObject*>(raised));
    return -1;
}

// Stops intake and joins every worker still owned. Queued jobs are run, not
// cancelled. Cannot raise: an exception that a signal handler raised during
// the join (Ctrl-C, sys.exit() in a SIGTERM handler) is handed to the main
// thread as a pending call, so it surfaces, as raised and once, in the code
// that dropped the pool.
void stop_and_join(PoolCore& st) noexcept {
    if (workers_gone_by_fork(st)) return;
    st.running.set(false);
    st.release_sender();
    std::vector<WorkerHandle> workers = std::move(st.workers);
    st.workers.clear();
    if (workers.empty()) return;
    // An exception already being raised (the pool dropped while unwinding)
    // stays aside while signal handlers may run, and is restored afterwards.
    PyObject* earlier = PyErr_GetRaisedException();
    try {
        finish_workers(workers, *st.exit_gate);
    } catch (const frame::PyErrorSet&) {
        PyObject* raised = PyErr_GetRaisedException();
        if (Py_AddPendingCall(raise_handed_over, raised) != 0) {  // the interpreter's queue is full
            PyErr_SetRaisedException(raised);
            PyErr_WriteUnraisable(nullptr);
        }
    }
    if (earlier) PyErr_SetRaisedException(earlier);
}

constexpr Params<1> kNew{"ThreadPool", "__new__", {"num_workers"}, 0};

int64_t worker_count(PyObject* arg) {
    if (frame::is_absent_or_none(arg)) {
        const unsigned n = platform::available_parallelism();
        return n > 0 ? int64_t(n) : kUnknownParallelism;
    }
    const int64_t n = frame::arg_i64(arg, "num_workers");
    if (n <= 0) frame::raise_error(PyExc_ValueError, "num_workers must be greater than zero");
    return n;
}

PyObject* pool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return frame::call([&]() -> PyObject* {
        const frame::Bound<1> a = frame::bind(kNew, args, kwargs);
        const int64_t count = worker_count(a[0]);
        names();

        frame::ExitGate* exit_gate = frame::ExitGate::current();
        if (!exit_gate) throw std::bad_alloc();
        // Once exit began no job would run, and a thread state made while
        // the interpreter finalizes races with it freeing every other one.
        auto refuse_at_exit = [] {
            frame::raise_error(PyExc_RuntimeError, "ThreadPool cannot start workers while the interpreter is finalizing");
        };
        if (Py_IsFinalizing() || exit_gate->began()) refuse_at_exit();
        auto st = std::make_unique<PoolCore>();
        auto started = std::make_shared<StartGate>();
        PyInterpreterState* interp = PyInterpreterState_Get();
        st->exit_gate = exit_gate;
        st->idle = std::make_shared<IdleWorkers>(size_t(count));
        st->cancel_requested = std::make_shared<GuardedFlag>(false);
        auto [sender, receiver] = engine::new_unbounded<Job>();
        st->job_sender.emplace(std::move(sender));
        {
            Owned futures = Owned::steal(frame::check(PyImport_ImportModule("concurrent.futures")));
            st->future_class = Owned::steal(frame::check(PyObject_GetAttrString(futures.get(), "Future")));
        }
        // Every worker started makes its thread state before the constructor
        // goes on, even when a later start fails: none is made after this
        // call returns, when the interpreter may be finalizing.
        auto await_started = [&] {
            const auto count_started = uint32_t(st->workers.size());
            if (count_started == 0) return true;
            return frame::detached([&] { return started->wait_for(count_started); });
        };
        try {
            st->workers.reserve(size_t(std::min<int64_t>(count, 1024)));
            for (int64_t i = 0; i < count; ++i) {
                auto start = std::make_unique<WorkerStart>(WorkerStart{
                    receiver.clone(), st->cancel_requested, st->idle, uint32_t(i), exit_gate,
                    std::make_shared<WorkerSignals>(), interp, started});
                WorkerIdentity identity = start->identity;
                st->workers.emplace_back();  // room first, so a started thread's handle is never lost
                platform::ThreadHandle thread;
                const int err = platform::spawn_thread(kWorkerStack, worker_main, start.get(), thread);
                if (err != 0) {
                    // The workers already started find the channel disconnected
                    // once `st` and `receiver` are gone, and end by themselves.
                    st->workers.pop_back();
                    spawn_failed(err);
                }
                (void)start.release();  // now owned by the thread
                st->workers.back() = WorkerHandle{thread, std::move(identity)};
            }
        } catch (...) {
            (void)await_started();
            detach_workers(st->workers);  // started workers end once the channel is gone
            throw;
        }
        { engine::ChannelReceiver<Job> dropped = std::move(receiver); }
        if (!await_started()) {
            stop_and_join(*st);
            // A worker could not make its thread state: exit began meanwhile,
            // or memory ran out.
            if (Py_IsFinalizing() || exit_gate->began()) refuse_at_exit();
            throw std::bad_alloc();
        }

        PyObject* self;
        try {
            self = frame::new_instance<PoolState>(type, st.get());
        } catch (...) {
            stop_and_join(*st);
            throw;
        }
        (void)st.release();  // now owned by the instance's state
        return self;
    });
}

// Joins (running every queued job first), then clears the weak references,
// then frees. An instance never initialized has no pool, but may have weak
// references all the same.
void pool_dealloc(PyObject* self) noexcept {
    frame::CallScope scope;
    auto* instance = reinterpret_cast<frame::Instance<PoolState>*>(self);
    if (frame::is_initialized<PoolState>(self)) stop_and_join(*instance->state.core);
    if (instance->state.weakreflist) PyObject_ClearWeakRefs(self);
    frame::destroy_instance<PoolState>(self);
}

constexpr Params<1> kSubmit{"ThreadPool", "submit", {"func"}, 1};

// The contextvars module as the statement `import contextvars` gives it: the
// entry of sys.modules, imported first if missing. A module once returned by
// the import is fully initialized for good, so while sys.modules still holds
// that same object one dictionary look-up stands for the whole import (which
// also asks the module's __spec__ whether it is still initializing, a dozen
// times the cost). The import goes through the interpreter's own machinery,
// as the statement does, not through builtins.__import__. Every module
// remembered stays referenced for the life of the process, so a remembered
// address never names another object.
Owned contextvars_module() noexcept {
    static PyObject* const name = PyUnicode_InternFromString("contextvars");
    static std::atomic<PyObject*> imported{nullptr};
    if (!name) return Owned();
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(PyImport_GetModuleDict(), name, &found) < 0) return Owned();
    // Relaxed: only compared; the module is reached through `found`.
    if (found && found == imported.load(std::memory_order_relaxed)) return Owned::steal(found);
    Py_XDECREF(found);
    Owned module = Owned::steal(PyImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0));
    if (module) imported.store(Py_NewRef(module.get()), std::memory_order_relaxed);  // kept, see above
    return module;
}

// contextvars.copy_context(), looked up and called on every submit, so that
// a replacement installed by the program (tracing, context propagation) is
// the one used. Any failure leaves the job without a context, silently.
PyObject* copy_context() noexcept {
    static PyObject* const copy_name = PyUnicode_InternFromString("copy_context");
    Owned module = contextvars_module();
    PyObject* context = module && copy_name ? PyObject_CallMethodNoArgs(module.get(), copy_name) : nullptr;
    if (!context) PyErr_Clear();
    return context;
}

PyObject* pool_submit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return frame::call([&]() -> PyObject* {
        frame::BoundVarargs<1> b;
        frame::bind_varargs(kSubmit, args, kwargs, b);
        PoolState& state = frame::state_of<PoolState>(self);
        frame::SharedAccess access(state.access);
        PoolCore& st = *state.core;
        // Checked first: in a child made by fork() even the flag's mutex may
        // have been copied held.
        if (platform::fork_generation() != st.fork_generation) {
            frame::raise_error(PyExc_RuntimeError, "Failed to submit task to worker threads");
        }
        if (!st.running.get() || !st.job_sender) frame::raise_error(PyExc_RuntimeError, "ThreadPool is shutdown");
        // Once exit began no job runs (the gate below refuses it too, after
        // the job is built); while the interpreter finalizes no worker can
        // even attach: its future would stay pending for ever.
        if (Py_IsFinalizing() || st.exit_gate->began()) {
            frame::raise_error(PyExc_RuntimeError, "Failed to submit task to worker threads");
        }
        // As Python calls and the standard executor do, before anything is queued.
        if (b.extra_kwargs && !PyArg_ValidateKeywordArguments(b.extra_kwargs)) frame::throw_error_set();
        Item context = hand_to_worker(copy_context());
        Owned future = Owned::steal(frame::check(PyObject_CallNoArgs(st.future_class.get())));
        Job job{Item::steal(frame::incref_shared(b.params[0])), hand_to_worker(std::exchange(b.extra_args, nullptr)),
                Item::steal(frame::incref_shared(future.get())), hand_to_worker(std::exchange(b.extra_kwargs, nullptr)),
                std::move(context)};
        // Counted before it is queued, so that exit waits for it; refused once
        // exit began.
        if (!st.exit_gate->admit()) frame::raise_error(PyExc_RuntimeError, "Failed to submit task to worker threads");
        engine::SendResult<Job> sent = st.job_sender->try_send(std::move(job));
        if (!sent.ok()) {  // never Full: the channel is unbounded
            sent.item.reset();
            st.exit_gate->done(1);
            frame::raise_error(PyExc_RuntimeError, "Failed to submit task to worker threads");
        }
        st.idle->job_queued();
        return future.release();
    });
}

constexpr Params<2> kShutdown{"ThreadPool", "shutdown", {"wait", "cancel_futures"}, 0};

PyObject* pool_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return frame::call([&]() -> PyObject* {
        const frame::Bound<2> a = frame::bind(kShutdown, args, nargs, kwnames);
        PoolState& state = frame::state_of<PoolState>(self);
        frame::ExclusiveAccess access(state.access);
        PoolCore& st = *state.core;
        const bool wait = a[0] ? frame::arg_bool(a[0], "wait") : true;
        const bool cancel_futures = a[1] ? frame::arg_bool(a[1], "cancel_futures") : false;
        if (workers_gone_by_fork(st)) Py_RETURN_NONE;
        if (!st.running.take()) Py_RETURN_NONE;
        if (cancel_futures) st.cancel_requested->set(true);
        st.release_sender();
        std::vector<WorkerHandle> workers = std::move(st.workers);
        st.workers.clear();
        if (wait || Py_IsFinalizing() || st.exit_gate->began()) {
            finish_workers(workers, *st.exit_gate);  // only detaches them once exit began
            Py_RETURN_NONE;
        }
        auto moved = std::make_unique<std::vector<WorkerHandle>>(std::move(workers));
        platform::ThreadHandle joiner;
        if (const int err = platform::spawn_thread(kJoinerStack, joiner_main, moved.get(), joiner); err != 0) {
            detach_workers(*moved);
            spawn_failed(err);
        }
        (void)moved.release();  // now owned by the joiner
        platform::detach_thread(joiner);
        Py_RETURN_NONE;
    });
}

PyMethodDef pool_methods[] = {
    {"submit", frame::as_cfunction(pool_submit), METH_VARARGS | METH_KEYWORDS,
     "submit($self, func, *args, **kwargs)\n--\n\n"
     "Submit a task for parallel execution in the thread pool.\n"
     "Instantiates and returns a standard `concurrent.futures.Future`."},
    {"shutdown", FRAME_FASTCALL(pool_shutdown),
     "shutdown($self, wait=True, cancel_futures=False)\n--\n\n"
     "Shut down the thread pool, dropping the sender and joining all worker threads."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef pool_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, Py_ssize_t(offsetof(frame::Instance<PoolState>, state.weakreflist)),
     Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

constexpr char kPoolDoc[] =
    "ThreadPool(num_workers=None)\n--\n\n"
    "An OS-level physical thread pool scheduler for heavy parallel computing.\n"
    "Avoids GIL contention and allows true parallel multi-threaded execution.\n"
    "Supports CPython weakref and implements automatic RAII resource reclamation on Drop.";

PyType_Slot pool_slots[] = {
    {Py_tp_doc, const_cast<char*>(kPoolDoc)},
    {Py_tp_new, reinterpret_cast<void*>(pool_new)},
    {Py_tp_methods, pool_methods},
    {Py_tp_members, pool_members},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(pool_dealloc)},
    {0, nullptr},
};

PyType_Spec pool_spec = {
    "builtins.ThreadPool", int(sizeof(frame::Instance<PoolState>)), 0, Py_TPFLAGS_DEFAULT, pool_slots,
};

}  // namespace

frame::ClassSlot thread_pool_class{"ThreadPool", &pool_spec};

}  // namespace quorvel
