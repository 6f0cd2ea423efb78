// Channel.asend(), arecv() and async iteration: awaits that wait inside the
// channel engine and hold no thread.
//
// An await that cannot complete at once becomes an Op: an AsyncWaiter
// registered in the channel's wait list and in its close signal's, owned by
// the LoopWaits of its event loop. One LoopWaits per loop (kept as an
// attribute of the loop) holds the loop's LoopSignal, whose descriptor the
// loop watches with add_reader. A waker only moves the Op's state and signals;
// the loop's reader callback then settles every moved Op on the loop thread:
// it retries the non-blocking operation and completes the future.
// Guarantees:
//  - An item leaves the channel only on the loop thread, into a future that
//    is still pending. The future of a waiting arecv() is a ChannelFuture
//    whose await takes the item itself when the awaiting task resumes; a
//    task cancelled before it resumes never takes it (the race where a
//    future holding a result is dropped with its task's CancelledError).
//    Used without await (callbacks, gather) the loop side fills the future.
//  - A wake that an Op gives up (cancelled, timed out) is passed on to the
//    next waiter of the same list, so no item waits while somebody waits.
//  - A rendezvous asend registers its item in a packet a receiver takes:
//    cancelled, it either was taken (delivered once) or comes back (dropped
//    here; the caller still holds the object).
// Locks: the LoopWaits mutex guards its table of Ops only; an Op being
// settled is out of the table, and no Python code runs under the mutex.
#include <cmath>
#include <memory>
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
    PyObject* result = intern("result");
    PyObject* create_future = intern("create_future");
    PyObject* add_done_callback = intern("add_done_callback");
    PyObject* add_reader = intern("add_reader");
    PyObject* call_later = intern("call_later");
    PyObject* get_loop = intern("get_loop");
    PyObject* blocking = intern("_asyncio_future_blocking");
    PyObject* waits_attr = intern("_quorvel_channel_waits");
    PyObject* on_ready = intern("_on_ready");
    PyObject* on_done = intern("_on_done");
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

// asyncio's get_running_loop and Future class, looked up once and kept.
struct Asyncio {
    PyObject* get_running_loop;
    PyObject* future;
    Asyncio() {
        Owned mod = Owned::steal(frame::check(PyImport_ImportModule("asyncio")));
        get_running_loop = frame::check(PyObject_GetAttrString(mod.get(), "get_running_loop"));
        future = frame::check(PyObject_GetAttrString(mod.get(), "Future"));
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

// One pending await.
struct Op {
    engine::AsyncWaiter waiter;
    Kind kind;
    bool rendezvous;         // a send on a zero-capacity channel: its packet holds the item
    bool registered = false;  // entries in the data list and the close list
    bool awaited = false;     // the future's await takes the item itself
    bool woken = false;       // chosen by a waker, and no retry has used that yet
    Owned channel;            // the Channel object
    Owned future;
    Owned wake_future;        // what a suspended await of `future` waits on
    Owned timer;              // the loop's timer handle, with a timeout
    std::optional<Tx> tx;     // sends: the end the registrations are on
    Item item;                // a buffered send's item until it goes
    std::optional<engine::ZeroPacket<Item>> packet;

    Op(engine::LoopSignal& signal, Kind k, bool zero) : waiter(signal), kind(k), rendezvous(zero) {}
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    ~Op();
    ChannelState& state() const { return frame::state_of<ChannelState>(channel.get()); }
};

struct LoopWaitsState {
    frame::CheckedAccessWord access;
    engine::LoopSignal* signal;
    sync::RawMutex mu;
    std::unordered_map<PyObject*, std::unique_ptr<Op>> ops;  // by future; guarded by mu

    explicit LoopWaitsState(engine::LoopSignal* s) noexcept : signal(s) {}
    ~LoopWaitsState();

    void insert(std::unique_ptr<Op> op) {
        PyObject* key = op->future.get();
        mu.lock();
        try {
            ops.emplace(key, std::move(op));
        } catch (...) {
            mu.unlock();
            throw;
        }
        mu.unlock();
    }
    std::unique_ptr<Op> extract(PyObject* fut) {
        std::unique_ptr<Op> op;
        mu.lock();
        if (auto it = ops.find(fut); it != ops.end()) {
            op = std::move(it->second);
            ops.erase(it);
        }
        mu.unlock();
        return op;
    }
};

// Takes the Op's entries out of both wait lists. For a rendezvous send this
// settles it: true when a receiver took the item (else the item is dropped
// here, still held by the caller). Otherwise notes in `woken` whether a waker
// chose the Op, whose wake it then owns.
bool unregister(Op& op) {
    if (!op.registered) return false;
    op.registered = false;
    ChannelState& st = op.state();
    const engine::Operation oper = op.waiter.oper();
    if (!op.waiter.abort() && op.waiter.state().kind() == engine::Selected::Kind::Operation) op.woken = true;
    st.close_rx.unregister_async(oper);
    if (op.kind == Kind::Send) {
        if (op.rendezvous) {
            std::optional<Item> back = op.tx->cancel_async_send(oper, *op.packet);
            op.woken = false;
            return !back.has_value();
        }
        op.tx->unregister_async(oper);
    } else {
        st.receiver.unregister_async(oper);
    }
    return false;
}

void pass_on(Op& op) {
    if (!op.woken) return;
    op.woken = false;
    if (op.kind == Kind::Send) {
        op.tx->pass_on_async_wake();
    } else {
        op.state().receiver.pass_on_async_wake();
    }
}

// An Op dropped on a failure path may still be listed: its entries go (the
// wait lists name its address), and a wake it held is passed on.
Op::~Op() {
    try {
        unregister(*this);
        pass_on(*this);
    } catch (...) {
        // Engine steps here only panic on broken invariants, which the
        // failure path that drops the Op already reports.
    }
}

// Lets a suspended await of the Op's future resume (it then looks at the future).
void wake_await(Op& op) {
    if (op.wake_future) {
        Owned wake = std::move(op.wake_future);
        if (!future_done(wake.get())) (void)call1(wake.get(), names().set_result, Py_None);
    }
}

void complete(Op& op, PyObject* result, PyObject* error) {
    if (op.timer) {
        Owned timer = std::move(op.timer);
        (void)call0(timer.get(), names().cancel);
    }
    if (!future_done(op.future.get())) {
        if (error) {
            (void)call1(op.future.get(), names().set_exception, error);
        } else {
            (void)call1(op.future.get(), names().set_result, result);
        }
    }
    wake_await(op);
}

// One retry of an unregistered Op: true when its future was completed.
bool retry(Op& op) {
    op.woken = false;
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

// Registers an unregistered buffered Op, re-checking after registering (a
// counterpart may have acted in between): true while it stays pending.
bool arm(Op& op) {
    ChannelState& st = op.state();
    const engine::Operation oper = op.waiter.oper();
    for (;;) {
        op.waiter.rearm();
        bool ready = op.kind == Kind::Send ? op.tx->register_async(oper, op.waiter.context())
                                           : st.receiver.register_async(oper, op.waiter.context());
        op.registered = true;
        try {
            ready = st.close_rx.register_async(oper, op.waiter.context()) || ready;
        } catch (...) {
            unregister(op);
            throw;
        }
        if (!ready) return true;
        unregister(op);
        if (retry(op)) return false;
    }
}

// A rendezvous send that left its wait lists: delivered, or closed.
void finish_rendezvous(Op& op, bool delivered) {
    Owned error;
    if (!delivered) error = make_error(PyExc_ValueError, kClosed);
    complete(op, Py_None, error.get());
}

// The loop's reaction to a moved Op: true while it stays pending.
bool settle_woken(Op& op) {
    const bool delivered = unregister(op);
    if (future_done(op.future.get())) {
        pass_on(op);
        wake_await(op);
        return false;
    }
    if (op.kind == Kind::Send && op.rendezvous) {
        finish_rendezvous(op, delivered);
        return false;
    }
    if (op.awaited) {
        // The awaiting task retries when it resumes.
        wake_await(op);
        return true;
    }
    if (retry(op)) return false;
    return arm(op);
}

// The future is done, or its await gave up: leave every list, pass on an
// unused wake, stop the timer.
void abandon(Op& op) {
    unregister(op);
    pass_on(op);
    if (op.timer) {
        Owned timer = std::move(op.timer);
        (void)call0(timer.get(), names().cancel);
    }
    wake_await(op);
}

LoopWaitsState::~LoopWaitsState() {
    // Only a loop that went away with awaits pending leaves Ops here.
    for (auto& entry : ops) {
        Op& op = *entry.second;
        (void)capture([&] { abandon(op); });
    }
    ops.clear();
    signal->drop_ref();
}

PyTypeObject* loop_waits_type();

LoopWaitsState& waits_state(PyObject* waits) { return frame::state_of<LoopWaitsState>(waits); }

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
    Owned cb = Owned::steal(frame::check(PyObject_GetAttr(waits.get(), n.on_ready)));
    Owned r = Owned::steal(frame::check(PyObject_CallMethodObjArgs(loop, n.add_reader, fd.get(), cb.get(), nullptr)));
    frame::check(PyObject_SetAttr(loop, n.waits_attr, waits.get()));
    return waits;
}

// Hands a new Op to the loop: future callbacks, the timer, the table.
void enlist(PyObject* loop, PyObject* waits, std::unique_ptr<Op> op, std::optional<double> seconds) {
    const Names& n = names();
    Owned done_cb = Owned::steal(frame::check(PyObject_GetAttr(waits, n.on_done)));
    (void)call1(op->future.get(), n.add_done_callback, done_cb.get());
    if (seconds && platform::Instant::now().checked_add(duration_ns(*seconds))) {
        Owned delay = Owned::steal(frame::check(PyFloat_FromDouble(*seconds)));
        Owned cb = Owned::steal(frame::check(PyObject_GetAttr(waits, n.on_timeout)));
        op->timer = Owned::steal(
            frame::check(PyObject_CallMethodObjArgs(loop, n.call_later, delay.get(), cb.get(), op->future.get(), nullptr)));
    }
    waits_state(waits).insert(std::move(op));
}

// Settles one Op taken out of the table and puts it back if still pending.
// Failures are reported through its future.
void run_settle(LoopWaitsState& ws, std::unique_ptr<Op> op, bool (*step)(Op&)) {
    bool keep = false;
    Owned error = capture([&] { keep = step(*op); });
    if (error) {
        (void)capture([&] { abandon(*op); });
        (void)capture([&] {
            if (!future_done(op->future.get())) (void)call1(op->future.get(), names().set_exception, error.get());
        });
        keep = false;
    }
    if (keep) ws.insert(std::move(op));
}

// ---------------------------------------------------------------------------
// LoopWaits methods: the loop's callbacks.

PyObject* lw_on_ready(PyObject* self, PyObject*) noexcept {
    return frame::call([&] {
        LoopWaitsState& ws = waits_state(self);
        ws.signal->consume();
        std::vector<std::unique_ptr<Op>> moved;
        ws.mu.lock();
        try {
            for (auto it = ws.ops.begin(); it != ws.ops.end();) {
                Op& op = *it->second;
                if (op.registered && !op.waiter.state().is_waiting()) {
                    moved.push_back(std::move(it->second));
                    it = ws.ops.erase(it);
                } else {
                    ++it;
                }
            }
        } catch (...) {
            ws.mu.unlock();
            throw;
        }
        ws.mu.unlock();
        for (std::unique_ptr<Op>& op : moved) run_settle(ws, std::move(op), settle_woken);
        Py_RETURN_NONE;
    });
}

PyObject* lw_on_done(PyObject* self, PyObject* fut) noexcept {
    return frame::call([&] {
        LoopWaitsState& ws = waits_state(self);
        if (std::unique_ptr<Op> op = ws.extract(fut)) abandon(*op);
        Py_RETURN_NONE;
    });
}

bool time_out(Op& op) {
    const bool delivered = unregister(op);
    op.timer = Owned();  // it has fired
    if (op.kind == Kind::Send && op.rendezvous && delivered) {
        complete(op, Py_None, nullptr);
        return false;
    }
    pass_on(op);
    Owned error = make_error(PyExc_TimeoutError, op.kind == Kind::Send ? kSendTimedOut : kRecvTimedOut);
    complete(op, nullptr, error.get());
    return false;
}

PyObject* lw_on_timeout(PyObject* self, PyObject* fut) noexcept {
    return frame::call([&] {
        LoopWaitsState& ws = waits_state(self);
        if (std::unique_ptr<Op> op = ws.extract(fut)) run_settle(ws, std::move(op), time_out);
        Py_RETURN_NONE;
    });
}

// Garbage collection: a loop closed with awaits still pending keeps a cycle
// (loop, its LoopWaits, the Ops' futures, the loop). Traversal visits what the
// table's Ops hold (an Op being settled is out of the table and its objects
// count as referenced from outside); clearing drops every Op, whose
// destructor takes its entries out of the wait lists without running Python.
int lw_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!frame::is_initialized<LoopWaitsState>(self)) return 0;
    LoopWaitsState& ws = reinterpret_cast<frame::Instance<LoopWaitsState>*>(self)->state;
    for (auto& entry : ws.ops) {
        const Op& op = *entry.second;
        Py_VISIT(op.channel.get());
        Py_VISIT(op.future.get());
        Py_VISIT(op.wake_future.get());
        Py_VISIT(op.timer.get());
    }
    return 0;
}

int lw_clear(PyObject* self) {
    if (!frame::is_initialized<LoopWaitsState>(self)) return 0;
    LoopWaitsState& ws = reinterpret_cast<frame::Instance<LoopWaitsState>*>(self)->state;
    std::unordered_map<PyObject*, std::unique_ptr<Op>> dropped;
    ws.mu.lock();
    dropped.swap(ws.ops);
    ws.mu.unlock();
    dropped.clear();
    return 0;
}

void lw_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    frame::dealloc<LoopWaitsState>(self);
}

PyMethodDef loop_waits_methods[] = {
    {"_on_ready", FRAME_NOARGS(lw_on_ready), nullptr},
    {"_on_done", frame::as_cfunction(lw_on_done), METH_O, nullptr},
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
// ChannelFuture: an asyncio.Future whose await takes the item when the
// awaiting task resumes. Its await iterator yields a plain wake future while
// the Op waits; a throw() into it (the task cancelled) abandons the Op.

struct AwaitIter {
    PyObject_HEAD
    PyObject* future;
};

std::atomic<PyTypeObject*> g_future_type{nullptr};
std::atomic<PyTypeObject*> g_iter_type{nullptr};

// The waiting Op of a ChannelFuture, out of its loop's table.
std::pair<Owned, std::unique_ptr<Op>> take_op(PyObject* fut) {
    Owned loop = call0(fut, names().get_loop);
    Owned waits = loop_waits(loop.get());
    std::unique_ptr<Op> op = waits_state(waits.get()).extract(fut);
    return {std::move(waits), std::move(op)};
}

// Steps the await once: the result (PYGEN_RETURN), the wake future to wait
// on (PYGEN_NEXT), or an exception (PYGEN_ERROR).
PySendResult iter_step(AwaitIter* it, PyObject** out) {
    *out = nullptr;
    PyObject* res = frame::call([&]() -> PyObject* {
        PyObject* fut = it->future;
        if (!fut) frame::raise_error(PyExc_RuntimeError, "cannot reuse already awaited ChannelFuture iterator");
        if (!future_done(fut)) {
            std::pair<Owned, std::unique_ptr<Op>> taken = take_op(fut);
            Owned& waits = taken.first;
            std::unique_ptr<Op>& op = taken.second;
            if (!op) frame::raise_error(PyExc_RuntimeError, "ChannelFuture lost its wait");
            op->awaited = true;
            bool pending = true;
            Owned error = capture([&] {
                if (!op->registered) pending = !retry(*op) && arm(*op);
            });
            if (error) {
                (void)capture([&] { abandon(*op); });
                PyErr_SetRaisedException(error.release());
                frame::throw_error_set();
            }
            if (pending) {
                Owned loop = call0(fut, names().get_loop);
                op->wake_future = call0(loop.get(), names().create_future);
                frame::check(PyObject_SetAttr(op->wake_future.get(), names().blocking, Py_True));
                PyObject* wake = Py_NewRef(op->wake_future.get());
                waits_state(waits.get()).insert(std::move(op));
                *out = wake;
                return nullptr;
            }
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

PyObject* iter_next(PyObject* self) {
    PyObject* out = nullptr;
    switch (iter_step(reinterpret_cast<AwaitIter*>(self), &out)) {
        case PYGEN_NEXT: return out;
        case PYGEN_ERROR: return nullptr;
        case PYGEN_RETURN: break;
    }
    // The await's value travels in StopIteration.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, out);
    Py_DECREF(out);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

PyObject* iter_send_method(PyObject* self, PyObject*) { return iter_next(self); }

// The awaiting task is cancelled (`cancel`: also cancel the future), or its
// coroutine is closed, maybe with its loop gone: leave the wait lists, so
// that nothing is taken for it.
bool iter_abandon(AwaitIter* it, bool cancel) {
    PyObject* res = frame::call([&] {
        if (it->future && !future_done(it->future)) {
            auto [waits, op] = take_op(it->future);
            if (cancel) {
                if (op) abandon(*op);
                (void)call0(it->future, names().cancel);
            }
            // Otherwise the Op's destructor leaves the lists and passes on a wake.
        }
        Py_RETURN_NONE;
    });
    Py_XDECREF(res);
    return res != nullptr;
}

PyObject* iter_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    if (!iter_abandon(reinterpret_cast<AwaitIter*>(self), true)) return nullptr;
    PyObject* typ = args[0];
    if (PyExceptionInstance_Check(typ)) {
        PyErr_SetRaisedException(Py_NewRef(typ));
    } else {
        PyErr_SetObject(typ, nargs > 1 ? args[1] : Py_None);
    }
    return nullptr;
}

PyObject* iter_close(PyObject* self, PyObject*) {
    if (!iter_abandon(reinterpret_cast<AwaitIter*>(self), false)) return nullptr;
    Py_RETURN_NONE;
}

// Tracked by the collector: a suspended coroutine holds its iterator, which
// holds the future, which can lead back to the coroutine's task.
void iter_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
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
    Py_CLEAR(reinterpret_cast<AwaitIter*>(self)->future);
    return 0;
}

PyObject* future_await(PyObject* fut) {
    PyTypeObject* tp = g_iter_type.load(std::memory_order_acquire);
    auto* it = PyObject_GC_New(AwaitIter, tp);
    if (!it) return nullptr;
    it->future = Py_NewRef(fut);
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

PyType_Slot future_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(future_await)},
    {Py_tp_doc, const_cast<char*>("The future of a waiting Channel.arecv(): its await takes the item.")},
    {0, nullptr},
};
PyType_Spec future_spec = {"builtins.ChannelFuture", 0, 0, Py_TPFLAGS_DEFAULT, future_slots};

// The ChannelFuture class, made on first use as a subclass of asyncio.Future.
PyTypeObject* future_type() {
    if (PyTypeObject* t = g_future_type.load(std::memory_order_acquire)) return t;
    if (!g_iter_type.load(std::memory_order_acquire)) {
        auto* made = reinterpret_cast<PyTypeObject*>(frame::check(PyType_FromSpec(&iter_spec)));
        PyTypeObject* expected = nullptr;
        // AcqRel: publishes the made type; acquire on failure reads the winner's.
        if (!g_iter_type.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) Py_DECREF(made);
    }
    Owned mod = Owned::steal(frame::check(PyImport_ImportModule("asyncio")));
    Owned base = Owned::steal(frame::check(PyObject_GetAttrString(mod.get(), "Future")));
    Owned bases = Owned::steal(frame::check(PyTuple_Pack(1, base.get())));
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
    if (error) {
        (void)call1(fut.get(), names().set_exception, error);
    } else {
        (void)call1(fut.get(), names().set_result, result);
    }
    return fut;
}

}  // namespace

PyObject* async_recv(PyObject* self, PyObject* timeout, bool anext) {
    ChannelState& st = frame::state_of<ChannelState>(self);
    std::optional<double> seconds;
    if (timeout) seconds = timeout_seconds(timeout, "timeout");
    Owned loop = Owned::steal(get_running_loop());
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
    auto op = std::make_unique<Op>(*waits_state(waits.get()).signal, kind, false);
    op->channel = Owned::incref(self);
    op->future = new_future(loop.get(), true);
    Owned fut = Owned::incref(op->future.get());
    if (arm(*op)) enlist(loop.get(), waits.get(), std::move(op), seconds);
    return fut.release();
}

PyObject* async_send(PyObject* self, PyObject* item_obj, PyObject* timeout) {
    ChannelState& st = frame::state_of<ChannelState>(self);
    Item item = Item::incref(item_obj);
    std::optional<double> seconds;
    if (timeout) seconds = timeout_seconds(timeout, "timeout");
    Owned loop = Owned::steal(get_running_loop());
    if (Owned error = timeout_error(seconds)) return done_future(loop.get(), nullptr, error.get()).release();
    Owned error;
    if (attempt_send(st, item, error) || spin_briefly([&] { return attempt_send(st, item, error); })) {
        return done_future(loop.get(), Py_None, error.get()).release();
    }
    if (seconds && duration_ns(*seconds) == 0) {
        Owned timed_out = make_error(PyExc_TimeoutError, kSendTimedOut);
        return done_future(loop.get(), nullptr, timed_out.get()).release();
    }
    Owned waits = loop_waits(loop.get());
    const bool zero = st.bounded && st.capacity == 0;
    auto op = std::make_unique<Op>(*waits_state(waits.get()).signal, Kind::Send, zero);
    op->channel = Owned::incref(self);
    op->future = new_future(loop.get(), false);
    {
        SenderRead hold(st);
        if (st.sender) op->tx.emplace(st.sender->clone());
    }
    if (!op->tx) return done_future(loop.get(), nullptr, make_error(PyExc_ValueError, kClosed).get()).release();
    Owned fut = Owned::incref(op->future.get());
    bool pending;
    if (zero) {
        op->packet.emplace(/*in_frame=*/true);
        const engine::Operation oper = op->waiter.oper();
        std::optional<engine::SendResult<Item>> r =
            op->tx->start_async_send(oper, op->waiter.context(), *op->packet, std::move(item));
        if (r) {
            Item refused;  // a disconnected channel's give-back, released here
            if (r->item) refused = std::move(*r->item);
            return done_future(loop.get(), Py_None, r->ok() ? nullptr : make_error(PyExc_ValueError, kClosed).get())
                .release();
        }
        op->registered = true;
        pending = !st.close_rx.register_async(oper, op->waiter.context());
        if (!pending) finish_rendezvous(*op, unregister(*op));
    } else {
        op->item = std::move(item);
        pending = arm(*op);
    }
    if (pending) enlist(loop.get(), waits.get(), std::move(op), seconds);
    return fut.release();
}

}  // namespace quorvel::pychan
