// Channel.asend(), arecv() and async iteration: awaits that wait inside the
// channel engine and hold no thread.
//
// An await that cannot complete at once returns a ChannelFuture (a subclass
// of asyncio.Future) that owns an Op: the operation, its item for a send, and
// an AsyncWaiter that is registered in the channel's wait list and in its
// close signal's while the Op is armed. One LoopWaits per event loop (kept as
// an attribute of the loop) holds the loop's LoopSignal, whose descriptor the
// loop watches with add_reader, and the table of armed Ops by context. A
// waker only moves an Op's context and queues it on the loop's ready list; the
// loop's reader callback then settles the Ops on that list, and only those.
// Guarantees:
//  - Exactly once, reported as it happened. An item leaves the channel, and
//    a buffered send's item enters it, only on the loop thread, in a task
//    that resumes from the await (which then returns what was done) or, for
//    a future nobody awaits but that has callbacks, into the future itself.
//    A task cancelled before it resumes never takes or sends the item. A
//    rendezvous send is handed to a receiver at the moment they meet; an
//    await whose send was taken reports success, even when a cancellation
//    arrives before it resumes.
//  - Wanted only: an Op is armed from the call on (a rendezvous send offers
//    its item at once), but a woken Op whose future has no await and no
//    callback takes and sends nothing: it passes its wake on and stays
//    disarmed until it is awaited or given a callback.
//  - No wake kept: a wake an Op does not use (the future done, cancelled or
//    timed out, its awaiter gone, nobody wanting it) is passed on to the next
//    waiter of the same list. A loop that closes (the selector releases the
//    reader callback, a LoopHook) or is collected disarms all its Ops at
//    once. A wake that waits on a busy loop never holds back a thread or
//    another loop: wait lists also wake the next waiter of another party
//    whenever they wake an await (engine/waker.h).
//  - Every awaiter of a future wakes: all suspended awaits share one wake
//    future per wait; the first to resume retries, the others find the
//    future done (or wait again).
// Threads: Op state is changed on the loop thread, except `awaiters` and
// `woken` (atomics), which a coroutine closed on another thread (a collector
// run) updates. The LoopWaits mutex guards its table only; no Python code
// runs under it.
#include <atomic>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/backoff.h"
#include "engine/async_wait.h"
#include "py/channel.h"
#include "frame/call.h"

namespace quorvel::pychan {

namespace {

using frame::Item;
using frame::Owned;

constexpr char kClosed[] = "Channel is closed";
constexpr char kClosedEmpty[] = "Channel is closed and empty";
constexpr char kSendTimedOut[] = "send() timed out waiting for channel capacity";
constexpr char kRecvTimedOut[] = "recv() timed out waiting for available item";

// Interned names, made once and kept for the life of the process.
struct Names {
    PyObject* set_result = intern("set_result");
    PyObject* set_exception = intern("set_exception");
    PyObject* done = intern("done");
    PyObject* cancel = intern("cancel");
    PyObject* cancelled = intern("cancelled");
    PyObject* result = intern("result");
    PyObject* exception = intern("exception");
    PyObject* add_done_callback = intern("add_done_callback");
    PyObject* add_reader = intern("add_reader");
    PyObject* call_later = intern("call_later");
    PyObject* get_loop = intern("get_loop");
    PyObject* blocking = intern("_asyncio_future_blocking");
    PyObject* waits_attr = intern("_quorvel_channel_waits");
    PyObject* on_timeout = intern("_on_timeout");
    PyObject* loop = intern("loop");

    static PyObject* intern(const char* s) {
        PyObject* o = PyUnicode_InternFromString(s);
        if (!o) frame::throw_error_set();
        return o;
    }
};

const Names& names() {
    static const Names n;  // thread-safe initialisation; a failure is retried on the next call
    return n;
}

// What asyncio gives us, looked up once and kept: get_running_loop, the
// Future class and its methods (called unbound, so that ChannelFuture's own
// overrides are skipped), and CancelledError.
struct Asyncio {
    PyObject* get_running_loop;
    PyObject* future;
    PyObject* set_result;
    PyObject* set_exception;
    PyObject* cancel;
    PyObject* add_done_callback;
    PyObject* cancelled_error;
    Asyncio() {
        Owned mod = Owned::steal(frame::check(PyImport_ImportModule("asyncio")));
        get_running_loop = frame::check(PyObject_GetAttrString(mod.get(), "get_running_loop"));
        future = frame::check(PyObject_GetAttrString(mod.get(), "Future"));
        set_result = frame::check(PyObject_GetAttrString(future, "set_result"));
        set_exception = frame::check(PyObject_GetAttrString(future, "set_exception"));
        cancel = frame::check(PyObject_GetAttrString(future, "cancel"));
        add_done_callback = frame::check(PyObject_GetAttrString(future, "add_done_callback"));
        cancelled_error = frame::check(PyObject_GetAttrString(mod.get(), "CancelledError"));
    }
};

const Asyncio& asyncio_api() {
    static const Asyncio a;  // thread-safe initialisation; a failure is retried on the next call
    return a;
}

PyObject* get_running_loop() { return frame::check(PyObject_CallNoArgs(asyncio_api().get_running_loop)); }

Owned call0(PyObject* obj, PyObject* name) {
    return Owned::steal(frame::check(PyObject_CallMethodNoArgs(obj, name)));
}
Owned call1(PyObject* obj, PyObject* name, PyObject* arg) {
    return Owned::steal(frame::check(PyObject_CallMethodOneArg(obj, name, arg)));
}
// An unbound asyncio.Future method on `fut`.
Owned call_base(PyObject* method, PyObject* fut, PyObject* arg = nullptr) {
    PyObject* args[] = {fut, arg};
    return Owned::steal(frame::check(PyObject_Vectorcall(method, args, arg ? 2 : 1, nullptr)));
}
bool future_done(PyObject* fut) { return call0(fut, names().done).get() == Py_True; }

Owned make_error(PyObject* type, const char* message) {
    return Owned::steal(frame::check(PyObject_CallFunction(type, "s", message)));
}

// Runs `body`; a failure is returned as the exception object instead of
// being raised (for reporting it through a future).
template <class F>
Owned capture(F&& body) {
    if (frame::guarded<int>(-1, [&] {
            body();
            return 0;
        }) == 0) {
        return Owned();
    }
    return Owned::steal(PyErr_GetRaisedException());
}

bool is_closed(ChannelState& st) {
    SenderRead hold(st);
    return !st.sender;
}

enum class Kind : uint8_t { Recv, Next, Send };

// A closed-and-empty outcome: StopAsyncIteration for async iteration once
// the channel is closed and drained, else the receive error.
Owned closed_recv_error(ChannelState& st, Kind kind) {
    if (kind == Kind::Next && is_closed(st) && st.receiver.is_empty()) {
        return Owned::steal(frame::check(PyObject_CallNoArgs(PyExc_StopAsyncIteration)));
    }
    return make_error(PyExc_ValueError, kClosedEmpty);
}

// One non-blocking receive as a waiting recv() ends: after close() it drains
// what is buffered first. Sets `item`, or `error`, or neither (would block).
void attempt_recv(ChannelState& st, Kind kind, Item& item, Owned& error) {
    engine::RecvResult<Item> r = st.receiver.try_recv();
    if (r.status == engine::RecvStatus::Empty && is_closed(st)) {
        // Closed: whatever was sent before close() is visible now.
        r = st.receiver.try_recv();
        if (r.status == engine::RecvStatus::Empty) r = engine::RecvResult<Item>::disconnected();
    }
    if (r.ok()) {
        item = std::move(*r.item);
    } else if (r.status == engine::RecvStatus::Disconnected) {
        error = closed_recv_error(st, kind);
    }
}

// One non-blocking send through the channel's own sender (refused once
// closed). True when it went or failed for good (`error` set); `item` stays
// ours when the channel is full.
bool attempt_send(ChannelState& st, Item& item, Owned& error) {
    Item refused;  // released after the pass
    const engine::SendStatus status = send_once(st, item, refused);
    if (status == engine::SendStatus::Full) return false;
    if (status == engine::SendStatus::Disconnected) error = make_error(PyExc_ValueError, kClosed);
    return true;
}

struct LoopWaitsState;

// One pending await, owned by its ChannelFuture.
struct Op {
    engine::AsyncWaiter waiter;
    Kind kind;
    bool rendezvous;                    // a send on a zero-capacity channel: armed, its packet holds the item
    bool armed = false;                 // registered in the data list and the close list, and in the table
    bool callbacks = false;             // add_done_callback was called: the loop side completes the future
    std::atomic<bool> woken{false};     // chosen by a waker, and the wake is not used or passed on yet
    std::atomic<uint32_t> awaiters{0};  // suspended awaits of the future
    PyObject* future;                   // borrowed: the future owns this Op
    Owned waits;                        // the LoopWaits of the future's loop
    Owned channel;                      // the Channel object
    Owned wake;                         // what the suspended awaits wait on
    Owned timer;                        // the loop's timer handle, with a timeout
    std::optional<Tx> tx;               // sends: the end the registrations are on
    Item item;                          // a send's item until it goes
    std::optional<engine::ZeroPacket<Item>> packet;

    Op(engine::LoopSignal& signal, Kind k, bool zero) : waiter(signal), kind(k), rendezvous(zero) {}
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    ChannelState& state() const { return frame::state_of<ChannelState>(channel.get()); }
    LoopWaitsState& loop_waits() const;
};

struct LoopWaitsState {
    frame::CheckedAccessWord access;
    engine::LoopSignal* signal;
    sync::RawMutex mu;
    bool gone = false;  // guarded by mu: the loop closed or was collected; nothing is armed any more
    std::unordered_map<engine::WaitContext*, PyObject*> armed;  // futures of armed Ops (strong); guarded by mu

    explicit LoopWaitsState(engine::LoopSignal* s) noexcept : signal(s) {}
    ~LoopWaitsState();

    // False once the loop is gone.
    bool add(Op& op) {
        mu.lock();
        if (gone) {
            mu.unlock();
            return false;
        }
        try {
            armed.emplace(&op.waiter.context(), Py_NewRef(op.future));
        } catch (...) {
            mu.unlock();
            Py_DECREF(op.future);
            throw;
        }
        mu.unlock();
        return true;
    }
    // The armed future of `cx`, taken out of the table (empty when not there).
    Owned take(engine::WaitContext* cx) {
        PyObject* fut = nullptr;
        mu.lock();
        if (auto it = armed.find(cx); it != armed.end()) {
            fut = it->second;
            armed.erase(it);
        }
        mu.unlock();
        return Owned::steal(fut);
    }
    // Everything armed, the table closed for good.
    std::unordered_map<engine::WaitContext*, PyObject*> close() {
        std::unordered_map<engine::WaitContext*, PyObject*> all;
        mu.lock();
        gone = true;
        all.swap(armed);
        mu.unlock();
        return all;
    }
};

LoopWaitsState& waits_state(PyObject* waits) { return frame::state_of<LoopWaitsState>(waits); }
LoopWaitsState& Op::loop_waits() const { return waits_state(waits.get()); }

// The ChannelFuture class and its await iterator's, made on first use.
std::atomic<PyTypeObject*> g_future_type{nullptr};
std::atomic<PyTypeObject*> g_iter_type{nullptr};

// The Op a ChannelFuture owns (null once destroyed).
Op*& op_slot(PyObject* fut) {
    return *reinterpret_cast<Op**>(PyObject_GetTypeData(fut, g_future_type.load(std::memory_order_acquire)));
}

// ---------------------------------------------------------------------------
// Op steps. All run on the loop thread (attached), except where noted.

// Takes the Op's entries out of both wait lists and the table. True when a
// rendezvous send's item was taken by a receiver; otherwise the item is back
// in `item`, and `woken` notes whether a waker chose the Op, whose wake it
// then owns.
bool disarm(Op& op) {
    if (!op.armed) return false;
    op.armed = false;
    Owned held = op.loop_waits().take(&op.waiter.context());  // released after the lists, below
    ChannelState& st = op.state();
    const engine::Operation oper = op.waiter.oper();
    bool chosen = !op.waiter.abort() && op.waiter.state().kind() == engine::Selected::Kind::Operation;
    st.close_rx.unregister_async(oper);
    if (op.kind == Kind::Send) {
        if (op.rendezvous) {
            std::optional<Item> back = op.tx->cancel_async_send(oper, *op.packet);
            if (!back) return true;
            op.item = std::move(*back);
            chosen = false;  // a partner's choice is a hand-over, never a retry wake
        } else {
            op.tx->unregister_async(oper);
        }
    } else {
        st.receiver.unregister_async(oper);
    }
    if (chosen) op.woken.store(true, std::memory_order_relaxed);  // loop thread; see pass_on()
    return false;
}

// Hands an unused wake to the next waiter of the list that gave it. Any
// thread: the exchange makes exactly one caller pass it on.
void pass_on(Op& op) {
    // Relaxed: the flag only says who passes the wake on; the engine's wait
    // list mutex orders the wake itself.
    if (!op.woken.exchange(false, std::memory_order_relaxed)) return;
    if (op.kind == Kind::Send) {
        op.tx->pass_on_async_wake();
    } else {
        op.state().receiver.pass_on_async_wake();
    }
}

// Lets the suspended awaits of the Op's future resume (they then look at
// the future).
void wake_awaits(Op& op) {
    if (Owned wake = std::move(op.wake)) {
        if (!future_done(wake.get())) (void)call1(wake.get(), names().set_result, Py_None);
    }
}

void stop_timer(Op& op) {
    if (Owned timer = std::move(op.timer)) (void)call0(timer.get(), names().cancel);
}

// Completes the future of a disarmed Op.
void complete(Op& op, PyObject* result, PyObject* error) {
    stop_timer(op);
    if (!future_done(op.future)) {
        const Asyncio& a = asyncio_api();
        (void)(error ? call_base(a.set_exception, op.future, error) : call_base(a.set_result, op.future, result));
    }
    wake_awaits(op);
}

// One attempt of a disarmed Op, which uses its wake: true when its future
// was completed.
bool retry(Op& op) {
    op.woken.store(false, std::memory_order_relaxed);
    ChannelState& st = op.state();
    Owned error;
    if (op.kind == Kind::Send) {
        if (!attempt_send(st, op.item, error)) return false;
        complete(op, Py_None, error.get());
        return true;
    }
    Item item;
    attempt_recv(st, op.kind, item, error);
    if (!item && !error) return false;
    complete(op, item.get(), error.get());
    return true;
}

// Arms a disarmed Op with a pending future, re-checking after registering (a
// counterpart may have acted in between): true while it stays armed. False
// when its future was completed, or when the loop is gone (left disarmed).
bool arm(Op& op) {
    ChannelState& st = op.state();
    const engine::Operation oper = op.waiter.oper();
    for (;;) {
        op.waiter.rearm();
        if (!op.loop_waits().add(op)) return false;
        op.armed = true;
        bool ready = false;
        try {
            if (op.rendezvous) {
                std::optional<engine::SendResult<Item>> r =
                    op.tx->start_async_send(oper, op.waiter.context(), *op.packet, std::move(op.item));
                if (r) {
                    op.armed = false;
                    (void)op.loop_waits().take(&op.waiter.context());
                    Item refused;  // a disconnected channel's give-back; the caller still holds the object
                    if (r->item) refused = std::move(*r->item);
                    Owned error;
                    if (!r->ok()) error = make_error(PyExc_ValueError, kClosed);
                    complete(op, Py_None, error.get());
                    return false;
                }
            } else if (op.kind == Kind::Send) {
                ready = op.tx->register_async(oper, op.waiter.context());
            } else {
                ready = st.receiver.register_async(oper, op.waiter.context());
            }
            ready = st.close_rx.register_async(oper, op.waiter.context()) || ready;
        } catch (...) {
            disarm(op);
            throw;
        }
        if (!ready) return true;
        if (disarm(op)) {
            complete(op, Py_None, nullptr);  // a receiver took the rendezvous send meanwhile
            return false;
        }
        if (retry(op)) return false;
    }
}

// The loop's answer to a woken Op (already out of the table).
void settle(Op& op) {
    const bool delivered = disarm(op);
    if (future_done(op.future)) {
        pass_on(op);
        wake_awaits(op);
        return;
    }
    if (delivered) {
        complete(op, Py_None, nullptr);
        return;
    }
    if (op.awaiters.load(std::memory_order_relaxed) > 0) {
        wake_awaits(op);  // the task that resumes first retries, and uses the wake
        return;
    }
    if (op.callbacks) {
        if (!retry(op)) arm(op);
        return;
    }
    pass_on(op);  // nobody wants it: it stays disarmed until awaited or given a callback
}

// The future is left for good (cancelled, or completed by its holder):
// leave the lists, pass an unused wake on, stop the timer, wake the awaits.
void abandon(Op& op) {
    disarm(op);
    pass_on(op);
    stop_timer(op);
    wake_awaits(op);
}

void time_out(Op& op) {
    op.timer = Owned();  // it has fired
    if (disarm(op)) {
        complete(op, Py_None, nullptr);  // the rendezvous send was taken first
        return;
    }
    pass_on(op);
    Owned error = make_error(PyExc_TimeoutError, op.kind == Kind::Send ? kSendTimedOut : kRecvTimedOut);
    complete(op, nullptr, error.get());
}

// Runs an Op step with failures reported through its future.
template <class Step>
void run_step(Op& op, Step&& step) {
    Owned error = capture([&] { step(); });
    if (!error) return;
    (void)capture([&] { abandon(op); });
    (void)capture([&] {
        if (!future_done(op.future)) (void)call_base(asyncio_api().set_exception, op.future, error.get());
    });
}

// The loop is gone: disarm every armed Op (their futures stay pending, as
// the loop can run no callback any more) and close the ready list.
void loop_gone(LoopWaitsState& ws) {
    // Runs from deallocations too: an exception in flight is kept aside.
    struct KeepAside {
        PyObject* exc = PyErr_GetRaisedException();
        ~KeepAside() { PyErr_SetRaisedException(exc); }
    } keep;
    std::unordered_map<engine::WaitContext*, PyObject*> all = ws.close();
    ws.signal->shut();
    for (auto& entry : all) {
        Owned fut = Owned::steal(entry.second);
        (void)capture([&] {
            if (Op* op = op_slot(fut.get())) {  // only ChannelFutures are ever armed
                disarm(*op);
                pass_on(*op);
            }
        });
    }
}

LoopWaitsState::~LoopWaitsState() {
    if (!gone) loop_gone(*this);
    signal->drop_ref();
}

// ---------------------------------------------------------------------------
// ChannelFuture: an asyncio.Future that owns its Op. Its await iterator
// yields the shared wake future while the Op waits; its own add_done_callback,
// cancel, set_result and set_exception keep the Op in step.


// Runs `body` from a deallocation or a collector step, where an exception
// may be in flight: it is kept aside, and a failure of `body` is reported as
// unraisable.
template <class F>
void run_quietly(PyObject* obj, F&& body) noexcept {
    PyObject* in_flight = PyErr_GetRaisedException();
    if (frame::guarded<int>(-1, [&] {
            body();
            return 0;
        }) != 0) {
        PyErr_WriteUnraisable(obj);
    }
    PyErr_SetRaisedException(in_flight);
}

void destroy_op(PyObject* fut) noexcept {
    Op* op = std::exchange(op_slot(fut), nullptr);
    if (!op) return;
    run_quietly(fut, [&] {
        struct Free {
            Op* op;
            ~Free() { delete op; }
        } free{op};
        if (op->armed) {
            disarm(*op);
            pass_on(*op);
        }
    });
}

int future_traverse(PyObject* self, visitproc visit, void* arg) {
    if (Op* op = op_slot(self)) {
        Py_VISIT(op->waits.get());
        Py_VISIT(op->channel.get());
        Py_VISIT(op->wake.get());
        Py_VISIT(op->timer.get());
        Py_VISIT(op->item.get());
    }
    return reinterpret_cast<PyTypeObject*>(asyncio_api().future)->tp_traverse(self, visit, arg);
}

int future_clear(PyObject* self) {
    destroy_op(self);
    return reinterpret_cast<PyTypeObject*>(asyncio_api().future)->tp_clear(self);
}

void future_dealloc(PyObject* self) {
    // Untracked while the Op goes (that may run Python code: no collector
    // may see a dying object), tracked again for asyncio.Future's own
    // deallocation, which calls the finalizer of a tracked object.
    PyObject_GC_UnTrack(self);
    destroy_op(self);
    PyObject_GC_Track(self);
    reinterpret_cast<PyTypeObject*>(asyncio_api().future)->tp_dealloc(self);
}

// Forwards to asyncio.Future's method, then runs `after(op)` while the
// future still has its Op.
template <class After>
PyObject* forward(PyObject* self, PyObject* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  After&& after) {
    return frame::call([&]() -> PyObject* {
        const Py_ssize_t n = PyVectorcall_NARGS(nargs);
        std::vector<PyObject*> full(size_t(n + 1 + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0)));
        full[0] = self;
        for (size_t i = 1; i < full.size(); ++i) full[i] = args[i - 1];
        Owned r = Owned::steal(frame::check(PyObject_Vectorcall(method, full.data(), size_t(n + 1), kwnames)));
        if (Op* op = op_slot(self)) after(*op);
        return r.release();
    });
}

PyObject* future_add_done_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return forward(self, asyncio_api().add_done_callback, args, nargs, kwnames, [&](Op& op) {
        if (future_done(self)) return;
        op.callbacks = true;
        if (!op.armed) run_step(op, [&] { (void)arm(op); });
    });
}

// The holder completed or cancelled the future itself.
PyObject* future_set_result(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return forward(self, asyncio_api().set_result, args, nargs, kwnames, [](Op& op) { abandon(op); });
}
PyObject* future_set_exception(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return forward(self, asyncio_api().set_exception, args, nargs, kwnames, [](Op& op) { abandon(op); });
}

PyObject* future_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (Op* op = op_slot(self); op && op->rendezvous && op->armed) {
        // Taken already? Then the send happened and the future is no longer
        // cancellable: it completes with success instead.
        PyObject* taken = frame::call([&]() -> PyObject* {
            if (!future_done(self) && disarm(*op)) {
                complete(*op, Py_None, nullptr);
                Py_RETURN_FALSE;
            }
            return nullptr;
        });
        if (taken) return taken;
        if (PyErr_Occurred()) return nullptr;
    }
    return forward(self, asyncio_api().cancel, args, nargs, kwnames, [&](Op& op) {
        if (future_done(self)) abandon(op);
    });
}

// ---------------------------------------------------------------------------
// The await iterator.

struct AwaitIter {
    PyObject_HEAD
    PyObject* future;
    bool suspended;  // yielded the wake future and counted in the Op's awaiters
};

// This await stops waiting (it resumes, is thrown into, or is closed).
// Any thread; returns how many awaits still wait.
uint32_t leave(AwaitIter* it, Op* op) {
    if (!it->suspended) return op ? op->awaiters.load(std::memory_order_relaxed) : 0;
    it->suspended = false;
    // Relaxed: a count read by the loop thread only to choose between steps
    // that are both safe.
    return op ? op->awaiters.fetch_sub(1, std::memory_order_relaxed) - 1 : 0;
}

// Suspends the await on the Op's wake future (made when none is pending).
PyObject* suspend(AwaitIter* it, Op& op) {
    if (!op.wake) {
        Owned loop = call0(op.future, names().get_loop);
        static PyObject* kwnames = [] { return frame::check(PyTuple_Pack(1, names().loop)); }();
        PyObject* args[] = {loop.get()};
        op.wake = Owned::steal(frame::check(PyObject_Vectorcall(asyncio_api().future, args, 0, kwnames)));
    }
    frame::check(PyObject_SetAttr(op.wake.get(), names().blocking, Py_True) == 0 ? op.wake.get() : nullptr);
    it->suspended = true;
    op.awaiters.fetch_add(1, std::memory_order_relaxed);  // see leave()
    return Py_NewRef(op.wake.get());
}

// Steps the await once: the result (PYGEN_RETURN), the wake future to wait
// on (PYGEN_NEXT), or an exception (PYGEN_ERROR).
PySendResult iter_step(AwaitIter* it, PyObject** out) {
    *out = nullptr;
    PyObject* res = frame::call([&]() -> PyObject* {
        PyObject* fut = it->future;
        if (!fut) frame::raise_error(PyExc_RuntimeError, "cannot reuse already awaited ChannelFuture iterator");
        Op* op = op_slot(fut);
        leave(it, op);
        if (op && !future_done(fut)) {
            Owned error = capture([&] {
                if (op->armed) {
                    if (op->waiter.state().is_waiting()) {
                        *out = suspend(it, *op);  // another await's resumption, or a spurious one
                        return;
                    }
                    if (disarm(*op)) {  // woken, and its loop has not settled it yet
                        complete(*op, Py_None, nullptr);
                        return;
                    }
                }
                if (!retry(*op) && arm(*op)) *out = suspend(it, *op);
            });
            if (error) {
                (void)capture([&] { abandon(*op); });
                PyErr_SetRaisedException(error.release());
                frame::throw_error_set();
            }
            if (*out) return nullptr;
        }
        return call0(fut, names().result).release();
    });
    if (*out) return PYGEN_NEXT;
    if (!res) return PYGEN_ERROR;
    *out = res;
    return PYGEN_RETURN;
}

PySendResult iter_send(PyObject* self, PyObject*, PyObject** out) {
    return iter_step(reinterpret_cast<AwaitIter*>(self), out);
}

PyObject* stop_with(PyObject* value) {
    // The await's value travels in StopIteration.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

PyObject* iter_next(PyObject* self) {
    PyObject* out = nullptr;
    switch (iter_step(reinterpret_cast<AwaitIter*>(self), &out)) {
        case PYGEN_NEXT: return out;
        case PYGEN_ERROR: return nullptr;
        case PYGEN_RETURN: break;
    }
    stop_with(out);
    Py_DECREF(out);
    return nullptr;
}

PyObject* iter_send_method(PyObject* self, PyObject*) { return iter_next(self); }

// Whether `fut` (done) holds a send's success: the send happened.
bool sent(PyObject* fut, const Op* op) {
    if (!op || op->kind != Kind::Send) return false;
    if (call0(fut, names().cancelled).get() == Py_True) return false;
    return call0(fut, names().exception).get() == Py_None;
}

// The awaiting task is cancelled (CancelledError thrown in): the future is
// cancelled with it, as asyncio does with the future a cancelled task
// awaits, unless its send already happened: then the await reports that
// (returns None) instead. Anything else thrown in leaves the future usable.
// True when the await completes (with the send's success).
bool iter_abandon_throw(AwaitIter* it, PyObject* exc_type) {
    PyObject* fut = it->future;
    if (!fut) return false;
    Op* op = op_slot(fut);
    const uint32_t left = leave(it, op);
    if (future_done(fut)) return sent(fut, op);
    if (!op) return false;
    if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(exc_type),
                          reinterpret_cast<PyTypeObject*>(asyncio_api().cancelled_error))) {
        if (left == 0) pass_on(*op);  // nobody left to use the wake
        return false;
    }
    if (disarm(*op)) {
        complete(*op, Py_None, nullptr);
        return true;
    }
    pass_on(*op);
    stop_timer(*op);
    (void)call_base(asyncio_api().cancel, fut);
    wake_awaits(*op);
    return false;
}

PyObject* iter_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* exc_type = PyExceptionInstance_Check(typ) ? reinterpret_cast<PyObject*>(Py_TYPE(typ)) : typ;
    if (!PyType_Check(exc_type)) exc_type = PyExc_BaseException;
    bool completed = false;
    PyObject* ok = frame::call([&] {
        completed = iter_abandon_throw(reinterpret_cast<AwaitIter*>(self), exc_type);
        Py_RETURN_NONE;
    });
    if (!ok) return nullptr;
    Py_DECREF(ok);
    if (completed) return stop_with(Py_None);
    if (PyExceptionInstance_Check(typ)) {
        PyErr_SetRaisedException(Py_NewRef(typ));
    } else {
        PyErr_SetObject(typ, nargs > 1 ? args[1] : Py_None);
    }
    return nullptr;
}

// The coroutine is closed (or the iterator dropped) while suspended: the
// future stays usable (a later await or callback arms it again); a wake
// nobody is left to use is passed on. Any thread: touches the atomics only.
void iter_leave_suspended(AwaitIter* it) {
    if (!it->suspended || !it->future) return;
    Op* op = op_slot(it->future);
    if (leave(it, op) == 0 && op) pass_on(*op);
}

PyObject* iter_close(PyObject* self, PyObject*) {
    return frame::call([&] {
        iter_leave_suspended(reinterpret_cast<AwaitIter*>(self));
        Py_RETURN_NONE;
    });
}

// Tracked by the collector: a suspended coroutine holds its iterator, which
// holds the future, which can lead back to the coroutine's task.
void iter_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    run_quietly(self, [&] { iter_leave_suspended(reinterpret_cast<AwaitIter*>(self)); });
    Py_CLEAR(reinterpret_cast<AwaitIter*>(self)->future);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

int iter_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<AwaitIter*>(self)->future);
    return 0;
}

int iter_clear(PyObject* self) {
    run_quietly(self, [&] { iter_leave_suspended(reinterpret_cast<AwaitIter*>(self)); });
    Py_CLEAR(reinterpret_cast<AwaitIter*>(self)->future);
    return 0;
}

PyObject* future_await(PyObject* fut) {
    PyTypeObject* tp = g_iter_type.load(std::memory_order_acquire);
    auto* it = PyObject_GC_New(AwaitIter, tp);
    if (!it) return nullptr;
    it->future = Py_NewRef(fut);
    it->suspended = false;
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

PyMethodDef iter_methods[] = {
    {"send", iter_send_method, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(iter_throw)), METH_FASTCALL, nullptr},
    {"close", iter_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot iter_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {Py_am_send, reinterpret_cast<void*>(iter_send)},
    {Py_tp_methods, iter_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iter_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iter_clear)},
    {0, nullptr},
};
PyType_Spec iter_spec = {"builtins.ChannelFutureAwait", int(sizeof(AwaitIter)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, iter_slots};

PyMethodDef future_methods[] = {
    {"add_done_callback", FRAME_FASTCALL(future_add_done_callback), nullptr},
    {"cancel", FRAME_FASTCALL(future_cancel), nullptr},
    {"set_result", FRAME_FASTCALL(future_set_result), nullptr},
    {"set_exception", FRAME_FASTCALL(future_set_exception), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot future_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(future_await)},
    {Py_tp_methods, future_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(future_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(future_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(future_dealloc)},
    {Py_tp_doc, const_cast<char*>("The future of a waiting Channel await: its await completes the operation.")},
    {0, nullptr},
};
// Negative size: the Op pointer is appended to asyncio.Future's own layout.
PyType_Spec future_spec = {"builtins.ChannelFuture", -int(sizeof(Op*)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                           future_slots};

// The ChannelFuture class, made on first use as a subclass of asyncio.Future.
PyTypeObject* future_type() {
    if (PyTypeObject* t = g_future_type.load(std::memory_order_acquire)) return t;
    if (!g_iter_type.load(std::memory_order_acquire)) {
        auto* made = reinterpret_cast<PyTypeObject*>(frame::check(PyType_FromSpec(&iter_spec)));
        PyTypeObject* expected = nullptr;
        // AcqRel: publishes the made type; acquire on failure reads the winner's.
        if (!g_iter_type.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) Py_DECREF(made);
    }
    Owned bases = Owned::steal(frame::check(PyTuple_Pack(1, asyncio_api().future)));
    auto* made = reinterpret_cast<PyTypeObject*>(frame::check(PyType_FromSpecWithBases(&future_spec, bases.get())));
    PyTypeObject* expected = nullptr;
    // AcqRel: as above.
    if (!g_future_type.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);
        return expected;
    }
    return made;
}

// A future of `loop`: asyncio.Future itself (made directly, which skips the
// Python frame of loop.create_future()), or a ChannelFuture.
Owned new_future(PyObject* loop, bool channel_future) {
    static PyObject* kwnames = [] { return frame::check(PyTuple_Pack(1, names().loop)); }();
    PyObject* type = channel_future ? reinterpret_cast<PyObject*>(future_type()) : asyncio_api().future;
    PyObject* args[] = {loop};
    return Owned::steal(frame::check(PyObject_Vectorcall(type, args, 0, kwnames)));
}

// ---------------------------------------------------------------------------
// LoopWaits and its LoopHook, the reader callback the loop holds.

PyTypeObject* loop_waits_type();
PyTypeObject* loop_hook_type();

struct LoopHookState {
    frame::CheckedAccessWord access;
    Owned waits;
    explicit LoopHookState(Owned w) noexcept : waits(std::move(w)) {}
    // The loop let go of its reader callback: it closed (or was collected).
    ~LoopHookState() {
        if (waits) loop_gone(waits_state(waits.get()));
    }
};

// The reader callback: settle every Op on the ready list.
PyObject* hook_call(PyObject* self, PyObject*, PyObject*) noexcept {
    return frame::call([&] {
        LoopWaitsState& ws = waits_state(frame::state_of<LoopHookState>(self).waits.get());
        ws.signal->consume([&](engine::WaitContext& cx) {
            Owned fut = ws.take(&cx);
            if (!fut) return;  // disarmed meanwhile: whoever did it handled the wake
            Op* op = op_slot(fut.get());
            if (!op) return;
            if (op->waiter.state().is_waiting()) {
                // Disarmed and armed again since this wake: nothing happened
                // to the present wait. A wake after this look links it again.
                if (!ws.add(*op)) run_step(*op, [&] { disarm(*op); });
                return;
            }
            run_step(*op, [&] { settle(*op); });
        });
        Py_RETURN_NONE;
    });
}

PyType_Slot loop_hook_slots[] = {
    {Py_tp_doc, const_cast<char*>("The reader callback of an event loop's channel awaits.")},
    {Py_tp_call, reinterpret_cast<void*>(hook_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame::dealloc<LoopHookState>)},
    {0, nullptr},
};
PyType_Spec loop_hook_spec = {"builtins.ChannelLoopHook", int(sizeof(frame::Instance<LoopHookState>)), 0,
                              Py_TPFLAGS_DEFAULT, loop_hook_slots};
frame::ClassSlot loop_hook_class{"ChannelLoopHook", &loop_hook_spec};
PyTypeObject* loop_hook_type() { return loop_hook_class.get(); }

// NotImplementedError naming what a loop without add_reader lacks, with the
// loop's own error as its cause.
[[noreturn]] void raise_no_reader(PyObject* loop) {
    Owned cause = Owned::steal(PyErr_GetRaisedException());
    PyObject* err = PyErr_Format(PyExc_NotImplementedError,
                                 "Channel awaits need an event loop that implements add_reader() "
                                 "(to watch a file descriptor); %s does not",
                                 Py_TYPE(loop)->tp_name);
    (void)err;
    PyObject* exc = PyErr_GetRaisedException();
    PyException_SetCause(exc, cause.release());
    PyErr_SetRaisedException(exc);
    frame::throw_error_set();
}

// The LoopWaits of `loop`, made and hooked to the loop on first use.
Owned loop_waits(PyObject* loop) {
    const Names& n = names();
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(loop, n.waits_attr, &found) < 0) frame::throw_error_set();
    if (found) return Owned::steal(found);
    engine::LoopSignal* signal = engine::LoopSignal::open();
    if (!signal) {
        PyErr_SetFromErrno(PyExc_OSError);
        frame::throw_error_set();
    }
    Owned waits;
    try {
        waits = Owned::steal(frame::new_instance<LoopWaitsState>(loop_waits_type(), signal));
    } catch (...) {
        signal->drop_ref();
        throw;
    }
    Owned fd = Owned::steal(frame::check(PyLong_FromLong(signal->fd())));
    Owned hook = Owned::steal(frame::new_instance<LoopHookState>(loop_hook_type(), Owned::incref(waits.get())));
    PyObject* r = PyObject_CallMethodObjArgs(loop, n.add_reader, fd.get(), hook.get(), nullptr);
    if (!r) {
        // The hook was never handed over: it must not close the table.
        frame::state_of<LoopHookState>(hook.get()).waits = Owned();
        if (PyErr_ExceptionMatches(PyExc_NotImplementedError)) raise_no_reader(loop);
        frame::throw_error_set();
    }
    Py_DECREF(r);
    frame::check(PyObject_SetAttr(loop, n.waits_attr, waits.get()) == 0 ? Py_None : nullptr);
    return waits;
}

// Loop classes whose add_reader worked once (each kept for good, so an
// address is never reused by another class). An await that completes at once
// needs no LoopWaits, but is checked all the same, so that a loop without
// add_reader fails at every call and not only when an await would wait; for
// the classes here the check is a few loads.
constexpr size_t kReaderTypes = 8;
std::atomic<PyTypeObject*> g_reader_types[kReaderTypes];

bool reader_type_known(PyTypeObject* type) noexcept {
    for (auto& t : g_reader_types) {
        // Acquire: pairs with the publishing exchange in note_reader_type().
        PyTypeObject* seen = t.load(std::memory_order_acquire);
        if (seen == type) return true;
        if (!seen) return false;
    }
    return false;
}

void note_reader_type(PyTypeObject* type) noexcept {
    for (auto& t : g_reader_types) {
        PyTypeObject* expected = nullptr;
        // AcqRel: publishes the class; on failure reads the one there.
        if (t.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) {
            Py_INCREF(type);  // kept for good
            return;
        }
        if (expected == type) return;
    }
}

// Checks, on every call, that `loop` can wait for awaits.
void check_loop(PyObject* loop) {
    if (reader_type_known(Py_TYPE(loop))) return;
    (void)loop_waits(loop);
    note_reader_type(Py_TYPE(loop));
}

// ---------------------------------------------------------------------------
// LoopWaits methods and slots.

PyObject* lw_on_timeout(PyObject*, PyObject* fut) noexcept {
    return frame::call([&] {
        if (Op* op = op_slot(fut); op && !future_done(fut)) run_step(*op, [&] { time_out(*op); });
        Py_RETURN_NONE;
    });
}

// Garbage collection: a loop collected with awaits armed keeps a cycle (loop,
// its LoopWaits, the armed futures, their Ops' LoopWaits and the loop).
// Traversal visits the armed futures; clearing disarms them all.
int lw_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!frame::is_initialized<LoopWaitsState>(self)) return 0;
    LoopWaitsState& ws = reinterpret_cast<frame::Instance<LoopWaitsState>*>(self)->state;
    for (auto& entry : ws.armed) Py_VISIT(entry.second);
    return 0;
}

int lw_clear(PyObject* self) {
    if (!frame::is_initialized<LoopWaitsState>(self)) return 0;
    LoopWaitsState& ws = reinterpret_cast<frame::Instance<LoopWaitsState>*>(self)->state;
    run_quietly(self, [&] {
        if (!ws.gone) loop_gone(ws);
    });
    return 0;
}

void lw_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    frame::dealloc<LoopWaitsState>(self);
}

PyMethodDef loop_waits_methods[] = {
    {"_on_timeout", frame::as_cfunction(lw_on_timeout), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot loop_waits_slots[] = {
    {Py_tp_doc, const_cast<char*>("The channel awaits pending on one event loop.")},
    {Py_tp_methods, loop_waits_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(lw_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(lw_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(lw_clear)},
    {0, nullptr},
};

PyType_Spec loop_waits_spec = {
    "builtins.ChannelLoopWaits", int(sizeof(frame::Instance<LoopWaitsState>)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    loop_waits_slots,
};

frame::ClassSlot loop_waits_class{"ChannelLoopWaits", &loop_waits_spec};

PyTypeObject* loop_waits_type() { return loop_waits_class.get(); }

// ---------------------------------------------------------------------------
// The calls.

// A short spin before an await commits to a wait: a counterpart on another
// processor that is about to act (an item on its way, room being made)
// saves the registration and a round trip through the loop. Spins only: a
// yield would stall every task of the loop.
template <class Attempt>
bool spin_briefly(Attempt&& attempt) {
    Backoff backoff;
    for (int i = 0; i < 6; ++i) {
        backoff.spin();
        if (attempt()) return true;
    }
    return false;
}

// The timeout check of a waiting call, reported through the future: below
// zero ValueError; NaN, infinity and 2**64 s or more PanicException.
Owned timeout_error(std::optional<double> seconds) {
    if (!seconds) return Owned();
    if (*seconds < 0.0) return make_error(PyExc_ValueError, "Timeout must be non-negative");
    return capture([&] { (void)duration_ns(*seconds); });
}

Owned done_future(PyObject* loop, PyObject* result, PyObject* error) {
    Owned fut = new_future(loop, false);
    const Asyncio& a = asyncio_api();
    (void)(error ? call_base(a.set_exception, fut.get(), error) : call_base(a.set_result, fut.get(), result));
    return fut;
}

// A ChannelFuture of `loop` owning a new, disarmed Op (its timer started).
Owned pending_future(PyObject* loop, PyObject* waits, PyObject* self, Kind kind, bool zero,
                     std::optional<double> seconds) {
    Owned fut = new_future(loop, true);
    auto* op = new Op(*waits_state(waits).signal, kind, zero);
    op->future = fut.get();
    op->waits = Owned::incref(waits);
    op->channel = Owned::incref(self);
    op_slot(fut.get()) = op;
    if (seconds && platform::Instant::now().checked_add(duration_ns(*seconds))) {
        const Names& n = names();
        Owned delay = Owned::steal(frame::check(PyFloat_FromDouble(*seconds)));
        Owned cb = Owned::steal(frame::check(PyObject_GetAttr(waits, n.on_timeout)));
        op->timer = Owned::steal(
            frame::check(PyObject_CallMethodObjArgs(loop, n.call_later, delay.get(), cb.get(), fut.get(), nullptr)));
    }
    return fut;
}

}  // namespace

PyObject* async_recv(PyObject* self, PyObject* timeout, bool anext) {
    ChannelState& st = frame::state_of<ChannelState>(self);
    std::optional<double> seconds;
    if (timeout) seconds = timeout_seconds(timeout, "timeout");
    Owned loop = Owned::steal(get_running_loop());
    check_loop(loop.get());
    const Kind kind = anext ? Kind::Next : Kind::Recv;
    if (Owned error = timeout_error(seconds)) return done_future(loop.get(), nullptr, error.get()).release();
    Item item;
    Owned error;
    attempt_recv(st, kind, item, error);
    if (!item && !error) spin_briefly([&] {
        attempt_recv(st, kind, item, error);
        return item || error;
    });
    if (item || error) return done_future(loop.get(), item.get(), error.get()).release();
    if (seconds && duration_ns(*seconds) == 0) {
        Owned timed_out = make_error(PyExc_TimeoutError, kRecvTimedOut);
        return done_future(loop.get(), nullptr, timed_out.get()).release();
    }
    Owned waits = loop_waits(loop.get());
    Owned fut = pending_future(loop.get(), waits.get(), self, kind, false, seconds);
    (void)arm(*op_slot(fut.get()));
    return fut.release();
}

PyObject* async_send(PyObject* self, PyObject* item_obj, PyObject* timeout) {
    ChannelState& st = frame::state_of<ChannelState>(self);
    Item item = Item::incref(item_obj);
    std::optional<double> seconds;
    if (timeout) seconds = timeout_seconds(timeout, "timeout");
    Owned loop = Owned::steal(get_running_loop());
    check_loop(loop.get());
    if (Owned error = timeout_error(seconds)) return done_future(loop.get(), nullptr, error.get()).release();
    Owned error;
    if (attempt_send(st, item, error) || spin_briefly([&] { return attempt_send(st, item, error); })) {
        return done_future(loop.get(), Py_None, error.get()).release();
    }
    if (seconds && duration_ns(*seconds) == 0) {
        Owned timed_out = make_error(PyExc_TimeoutError, kSendTimedOut);
        return done_future(loop.get(), nullptr, timed_out.get()).release();
    }
    std::optional<Tx> tx;
    {
        SenderRead hold(st);
        if (st.sender) tx.emplace(st.sender->clone());
    }
    if (!tx) return done_future(loop.get(), nullptr, make_error(PyExc_ValueError, kClosed).get()).release();
    const bool zero = st.bounded && st.capacity == 0;
    Owned waits = loop_waits(loop.get());
    Owned fut = pending_future(loop.get(), waits.get(), self, Kind::Send, zero, seconds);
    Op& op = *op_slot(fut.get());
    op.tx.emplace(std::move(*tx));
    op.item = std::move(item);
    if (zero) op.packet.emplace(/*in_frame=*/true);
    (void)arm(op);
    return fut.release();
}

}  // namespace quorvel::pychan
