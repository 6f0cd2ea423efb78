// Channel: a multi-producer multi-consumer channel of Python objects for
// Python code, over the channel engine, with a close signal that wakes every
// waiter, iteration, a context manager, select() descriptors and asyncio
// adapters.
//
// Guarantees: a send moves the caller's reference into the channel and a
// receive moves it out (recv() returns the very object sent); an item that
// cannot be delivered is released exactly once; no failure changes the
// channel. close() never waits: blocked callers hold their own clones of the
// ends and are woken through the close signal.
// Waiting: a blocking call first tries once while attached; only a call that
// must wait clones what it needs, detaches, and waits in a Select over the
// data end, the close signal and (with a timeout) a timer, completing the
// chosen arm before it re-attaches. On the main thread the wait runs in
// slices so that signal handlers run (frame/interrupt.h); a handler that
// raises ends the call before any arm completes, so nothing is lost.
// Batches: recv_many() waits for its first item as recv() does and takes the
// rest with one non-blocking run into a list made beforehand, so an item
// never leaves the channel into a place that could fail to exist.
// send_many() sends each item as send() does, a run of first attempts per
// pass of the gate; whatever stops it is raised with `sent`, the count of
// the leading items that went in.
// Locks: a send passes `send_gate` for one clone or one attempt (a run of
// attempts for send_many()); close() closes the gate, waiting for the passes
// inside, before it empties the slot.
// `sender_lock` is held for one clone or check by send_op() and the end of
// iteration, and for writing only by close(). No lock or pass is held across a
// wait or while Python code runs (a refused item is released after the pass).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "py/channel.h"
#include "py/classes.h"
#include "frame/binding.h"
#include "frame/call.h"
#include "frame/convert.h"
#include "frame/interrupt.h"

namespace quorvel {

namespace pychan {

double timeout_seconds(PyObject* obj, const char* param) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    return frame::convert_arg(param, [&] {
        const double v = PyFloat_AsDouble(obj);
        if (v == -1.0 && PyErr_Occurred()) frame::throw_error_set();
        return v;
    });
}

uint64_t duration_ns(double seconds) {
    constexpr double kTwoPow64 = 18446744073709551616.0;
    // Also refuses NaN, for which every comparison is false.
    if (!(seconds < kTwoPow64)) panic("cannot convert float seconds to Duration: value is either too big or NaN");
    if (seconds <= 0.0) return 0;  // callers pass no negative value; -0.0 is zero
    // seconds == m * 2**e exactly, with m a 53-bit integer; the nanoseconds
    // m * 10**9 * 2**e are then computed exactly in 128 bits and rounded once.
    int exp = 0;
    const double mant = std::frexp(seconds, &exp);
    const uint64_t m = uint64_t(std::ldexp(mant, 53));
    const int e = exp - 53;
    const unsigned __int128 product = static_cast<unsigned __int128>(m) * 1'000'000'000u;
    unsigned __int128 ns;
    if (e >= 0) {
        ns = product << e;  // e <= 11 since seconds < 2**64: no overflow
    } else if (-e >= 128) {
        ns = 0;  // product < 2**83, far below half a nanosecond here
    } else {
        const int s = -e;
        unsigned __int128 q = product >> s;
        const unsigned __int128 rem = product - (q << s);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (s - 1);
        if (rem > half || (rem == half && (q & 1))) ++q;
        ns = q;
    }
    return ns > UINT64_MAX ? UINT64_MAX : uint64_t(ns);
}

PyTypeObject* recv_op_type() { return recv_op_class.get(); }
PyTypeObject* send_op_type() { return send_op_class.get(); }

}  // namespace pychan

namespace {

using frame::Item;
using frame::Owned;
using frame::Params;
using pychan::ChannelState;
using pychan::SenderRead;
using pychan::Rx;
using pychan::SignalRx;
using pychan::SignalTx;
using pychan::TimerRx;
using pychan::Tx;

constexpr char kClosed[] = "Channel is closed";
constexpr char kClosedEmpty[] = "Channel is closed and empty";

// The state of an initialized Channel, admitted for a shared call. The access
// word is checked, not counted, so nothing needs giving back.
[[gnu::always_inline]] inline ChannelState& channel(PyObject* self) {
    ChannelState& st = frame::state_of<ChannelState>(self);
    frame::SharedAccess access(st.access);
    return st;
}

enum class Outcome : uint8_t { Done, Closed, ClosedEmpty, TimedOut };

struct Received {
    Outcome outcome;
    Item item;  // set when outcome is Done
};

// One wait of a Select: for good without a slice, else at most `slice` ns
// (nothing when it passes, and then no operation has started). The chosen
// operation is completed by `complete` before the wait returns.
template <class Complete>
auto select_step(engine::Select& sel, std::optional<uint64_t> slice, Complete&& complete)
    -> std::optional<decltype(complete(std::declval<engine::SelectedOperation&>()))> {
    if (!slice) {
        engine::SelectedOperation op = sel.select();
        return complete(op);
    }
    engine::SelectOutcome out = sel.select_timeout(*slice);
    if (out.timed_out()) return std::nullopt;
    return complete(out.operation());
}

// The duration of a given timeout: below zero is refused; NaN, infinity and
// 2**64 s or more panic.
std::optional<uint64_t> checked_duration(std::optional<double> seconds) {
    if (!seconds) return std::nullopt;
    if (*seconds < 0.0) frame::raise_error(PyExc_ValueError, "Timeout must be non-negative");
    return pychan::duration_ns(*seconds);
}

// Arms: 0 sends `item` on `tx`, 1 receives the close signal, 2 the timer
// (made when the wait begins, after detaching). `item` stays the caller's
// unless arm 0 completes.
Outcome wait_send(const Tx& tx, const SignalRx& close_rx, std::optional<uint64_t> duration, Item& item,
                  bool rendezvous) {
    engine::Select sel;
    if (rendezvous) sel.watch_before_sleeping();
    sel.reserve(duration ? 3 : 2);
    sel.send(tx);
    sel.recv(close_rx);
    std::optional<TimerRx> timer;
    return frame::interruptible([&](std::optional<uint64_t> slice) -> std::optional<Outcome> {
        if (duration && !timer) {
            timer.emplace(engine::after(*duration));
            sel.recv(*timer);
        }
        return select_step(sel, slice, [&](engine::SelectedOperation& op) -> Outcome {
            switch (op.index()) {
                case 0: {
                    // A disconnected channel gives the item back; it is
                    // released here, detached, through deferred release.
                    engine::SendResult<Item> r = op.send(tx, std::move(item));
                    return r.ok() ? Outcome::Done : Outcome::Closed;
                }
                case 1: (void)op.recv(close_rx); return Outcome::Closed;
                default: (void)op.recv(*timer); return Outcome::TimedOut;
            }
        });
    });
}

// Arms: 0 receives on `rx`, 1 the close signal (then one attempt on `rx`, so
// receivers drain what is buffered after close()), 2 the timer.
Received wait_recv(const Rx& rx, const SignalRx& close_rx, std::optional<uint64_t> duration, bool rendezvous) {
    engine::Select sel;
    if (rendezvous) sel.watch_before_sleeping();
    sel.reserve(duration ? 3 : 2);
    sel.recv(rx);
    sel.recv(close_rx);
    std::optional<TimerRx> timer;
    return frame::interruptible([&](std::optional<uint64_t> slice) -> std::optional<Received> {
        if (duration && !timer) {
            timer.emplace(engine::after(*duration));
            sel.recv(*timer);
        }
        return select_step(sel, slice, [&](engine::SelectedOperation& op) -> Received {
            engine::RecvResult<Item> r = engine::RecvResult<Item>::empty();
            switch (op.index()) {
                case 0: r = op.recv(rx); break;
                case 1:
                    (void)op.recv(close_rx);
                    r = rx.try_recv();
                    break;
                default: (void)op.recv(*timer); return Received{Outcome::TimedOut, Item()};
            }
            if (!r.ok()) return Received{Outcome::ClosedEmpty, Item()};
            return Received{Outcome::Done, std::move(*r.item)};
        });
    });
}

// The short back-off of send() and recv() before they commit to a wait
// (still attached, a few microseconds at most): a partner on its way saves the
// call the clones, the detach and the park. next() pauses and says whether to
// try again. Buffered channels yield the processor four times, without the
// spins of the engine's Backoff before them: a partner sharing this processor
// runs at once, and one on another processor gets the time of a system call
// per step. Spinning first only delayed a partner sharing the processor, and
// lost throughput against yielding alone in every across-threads measurement
// (one and two producers and consumers, bounded and unbounded). A rendezvous
// gets none: it only completes with a partner registered in its own wait, so
// two parties backing off unregistered would only miss each other. It
// registers at once, and its wait watches for the partner before sleeping
// (engine WaitContext::watch_then_wait).
bool is_rendezvous(const ChannelState& st) noexcept { return st.bounded && st.capacity == 0; }

// Backoff's last four steps, its yields.
using YieldSteps = BackoffSchedule<7, 6, 10>;

class PreWait {
public:
    explicit PreWait(const ChannelState& st) noexcept : rendezvous_(is_rendezvous(st)) {}
    bool next() noexcept { return !rendezvous_ && backoff_.try_snooze(); }

private:
    YieldSteps backoff_;
    bool rendezvous_;
};

[[noreturn]] void raise_send_failure(Outcome out) {
    if (out == Outcome::TimedOut) {
        frame::raise_error(PyExc_TimeoutError, "send() timed out waiting for channel capacity");
    }
    frame::raise_error(PyExc_ValueError, kClosed);
}

[[noreturn]] void raise_recv_failure(Outcome out) {
    if (out == Outcome::TimedOut) {
        frame::raise_error(PyExc_TimeoutError, "recv() timed out waiting for available item");
    }
    frame::raise_error(PyExc_ValueError, kClosedEmpty);
}

// What follows a send's first attempt: the clone, the back-off and the wait,
// out of line so that the attempt itself stays small. Without a timeout the
// first attempt found the channel full; with one there was none. The item
// stays the caller's unless sent.
[[gnu::noinline]] void send_wait(ChannelState& st, Item& item, std::optional<double> seconds) {
    std::optional<Tx> tx;
    {
        sync::GatePass pass(st.send_gate);
        if (pass) tx.emplace(st.sender->clone());
    }
    // Closed since the first attempt: as if the close had come first.
    if (!tx) frame::raise_error(PyExc_ValueError, kClosed);
    if (!seconds) {
        // A short back-off before the wait, for a receiver that is about to
        // make room (PreWait).
        for (PreWait pause(st); pause.next();) {
            engine::SendResult<Item> r = tx->try_send(std::move(item));
            if (r.ok()) return;
            item = std::move(*r.item);
            if (r.status == engine::SendStatus::Disconnected) frame::raise_error(PyExc_ValueError, kClosed);
        }
    }

    SignalRx close_rx = st.close_rx.clone();
    const std::optional<uint64_t> duration = checked_duration(seconds);
    const Outcome out = wait_send(*tx, close_rx, duration, item, is_rendezvous(st));
    if (out != Outcome::Done) raise_send_failure(out);
}

// send(), send_timeout() and asend's scheduled call. `timeout` is nullptr for
// no deadline. Every failure releases the call's reference to the item.
[[gnu::always_inline]] inline void blocking_send(ChannelState& st, PyObject* item_obj, PyObject* timeout) {
    Item item = pychan::item_for_channel(item_obj);
    if (timeout) return send_wait(st, item, pychan::timeout_seconds(timeout, "timeout"));
    // The first attempt runs on the held end, as try_send() does: the pass
    // keeps that end alive for the attempt, so a clone would add nothing any
    // caller could observe.
    Item refused;  // given back by a disconnected channel; released after the pass
    const engine::SendStatus status = pychan::send_once(st, item, refused);
    if (status == engine::SendStatus::Sent) [[likely]] return;
    if (status == engine::SendStatus::Disconnected) frame::raise_error(PyExc_ValueError, kClosed);
    send_wait(st, item, std::nullopt);
}

// What follows a receive's first attempt (none with a timeout): the back-off,
// the clones and the wait, out of line as for sends.
[[gnu::noinline]] Received recv_wait(ChannelState& st, std::optional<double> seconds) {
    if (!seconds) {
        // A short back-off before committing to a wait (PreWait).
        for (PreWait pause(st); pause.next();) {
            engine::RecvResult<Item> r = st.receiver.try_recv();
            if (r.ok()) return Received{Outcome::Done, std::move(*r.item)};
            if (r.status == engine::RecvStatus::Disconnected) return Received{Outcome::ClosedEmpty, Item()};
        }
    }
    Rx rx = st.receiver.clone();
    SignalRx close_rx = st.close_rx.clone();
    const std::optional<uint64_t> duration = checked_duration(seconds);
    return wait_recv(rx, close_rx, duration, is_rendezvous(st));
}

// recv(), recv_timeout() and __next__. `timeout` is nullptr for no deadline.
// Conversion errors raise; channel outcomes are returned.
[[gnu::always_inline]] inline Received blocking_recv(ChannelState& st, PyObject* timeout) {
    if (timeout) return recv_wait(st, pychan::timeout_seconds(timeout, "timeout"));
    // The first attempt runs on the object's own receiving end, which
    // nothing empties while the object lives: a clone would add nothing
    // any caller could observe. A disconnected channel stays so, and
    // nothing can be buffered after it has been drained, so the wait
    // would only report the same.
    engine::RecvResult<Item> r = st.receiver.try_recv();
    if (r.ok()) [[likely]] return Received{Outcome::Done, std::move(*r.item)};
    if (r.status == engine::RecvStatus::Disconnected) return Received{Outcome::ClosedEmpty, Item()};
    return recv_wait(st, std::nullopt);
}

PyObject* recv_result(Received r) {
    if (r.outcome != Outcome::Done) raise_recv_failure(r.outcome);
    return r.item.release();
}


// ---------------------------------------------------------------------------
// Batches: recv_many() and send_many().

// The list recv_many() returns, made before any item is taken: an item leaves
// the channel only into a slot that already exists, so no allocation can fail
// while the call holds items nobody else can reach. The list is made with
// room to spare and its size set to the items placed (the slots past it stay
// empty, as a list's spare capacity is).
class Batch {
public:
    explicit Batch(Py_ssize_t room) : list_(Owned::steal(frame::check(PyList_New(room)))), room_(room) {}

    bool full() const noexcept { return size_ == room_; }
    Py_ssize_t size() const noexcept { return size_; }
    Py_ssize_t room() const noexcept { return room_; }

    void put(Item item) noexcept { PyList_SET_ITEM(list_.get(), size_++, item.release()); }

    // More room, up to `room` slots; false (and nothing changed) when the
    // larger list cannot be made, which only ends the batch early.
    bool grow(Py_ssize_t room) noexcept {
        PyObject* larger = PyList_New(room);
        if (!larger) {
            PyErr_Clear();
            return false;
        }
        PyObject** from = PySequence_Fast_ITEMS(list_.get());
        PyObject** to = PySequence_Fast_ITEMS(larger);
        for (Py_ssize_t i = 0; i < size_; ++i) to[i] = std::exchange(from[i], nullptr);
        list_ = Owned::steal(larger);
        room_ = room;
        return true;
    }

    PyObject* finish() noexcept {
        Py_SET_SIZE(list_.get(), size_);
        return list_.release();
    }

private:
    Owned list_;  // slots [0, size_) hold items, the rest are empty
    Py_ssize_t size_ = 0;
    Py_ssize_t room_;
};

// The first list's room: a batch of a few dozen items needs no growth.
constexpr Py_ssize_t kBatchRoom = 64;

// recv_many(): the first item exactly as recv(timeout), then whatever is
// already buffered, without waiting, up to `max_items` in all.
PyObject* recv_many(ChannelState& st, PyObject* max_obj, PyObject* timeout) {
    const int64_t max_items = frame::arg_i64(max_obj, "max_items");
    std::optional<double> seconds;
    if (timeout) seconds = pychan::timeout_seconds(timeout, "timeout");
    if (max_items < 1) frame::raise_error(PyExc_ValueError, "max_items must be at least 1");
    const Py_ssize_t limit = Py_ssize_t(std::min<int64_t>(max_items, PY_SSIZE_T_MAX));
    Batch batch(std::min(limit, kBatchRoom));
    Received first = seconds ? recv_wait(st, seconds) : blocking_recv(st, nullptr);
    if (first.outcome != Outcome::Done) raise_recv_failure(first.outcome);
    batch.put(std::move(first.item));
    while (batch.size() < limit) {
        if (batch.full() && !batch.grow(batch.size() <= limit / 2 ? 2 * batch.size() : limit)) break;
        const size_t want = size_t(std::min(batch.room(), limit) - batch.size());
        const engine::RecvRun run = st.receiver.try_recv_run(want, [&](Item&& item) noexcept { batch.put(std::move(item)); });
        if (run.received < want) break;  // nothing more buffered now, or closed and drained
    }
    return batch.finish();
}

// Where send_many() takes its items from: an exact list or tuple is read a
// run at a time (reading it runs no Python code), any other iterable one item
// at a time, so that each item is sent before the next is asked for.
class BatchSource {
public:
    explicit BatchSource(PyObject* items) : seq_(items) {
        if (!PyList_CheckExact(items) && !PyTuple_CheckExact(items)) {
            iter_ = Owned::steal(frame::check(PyObject_GetIter(items)));
        }
    }

    // Up to `room` next items into out[0, n); 0 at the end. An iterator's
    // error is thrown (PyErrorSet) before anything of this call is handed out.
    size_t next(Item* out, size_t room) {
        if (iter_) {
            PyObject* obj = PyIter_Next(iter_.get());
            if (!obj) {
                if (PyErr_Occurred()) frame::throw_error_set();
                return 0;
            }
            // The iterator's reference becomes one counted for the channel
            // (item_for_channel): taken first, so that dropping the
            // iterator's own is never the last drop and runs no finaliser.
            out[0] = pychan::item_for_channel(obj);
            Py_DECREF(obj);
            return 1;
        }
        size_t n = 0;
        if (PyTuple_CheckExact(seq_)) {
            for (; n < room && pos_ < PyTuple_GET_SIZE(seq_); ++n) out[n] = pychan::item_for_channel(PyTuple_GET_ITEM(seq_, pos_++));
            return n;
        }
        // A list is read under its own critical section, which is how its
        // items are read consistently while other threads may change it; no
        // Python code runs inside (the new references are counted with atomics).
        Py_BEGIN_CRITICAL_SECTION(seq_);
        for (; n < room && pos_ < PyList_GET_SIZE(seq_); ++n) {
            out[n] = pychan::item_for_channel(PyList_GET_ITEM(seq_, pos_++));
        }
        Py_END_CRITICAL_SECTION();
        return n;
    }

    // How many items one call may ask for.
    size_t run() const noexcept { return iter_ ? 1 : kRun; }
    static constexpr size_t kRun = 32;

private:
    PyObject* seq_;  // borrowed: the caller's argument
    Owned iter_;     // for any other iterable
    Py_ssize_t pos_ = 0;
};

// Sends `items` (count `n`) in order, each as send(item) would without a
// timeout: runs of first attempts under one pass of the gate each, and a full
// channel's wait (send_wait) for the item it refused. `sent` counts each item
// sent. Throws, with the failing item not sent, as send() would.
void send_run(ChannelState& st, Item* items, size_t n, size_t& sent) {
    for (size_t k = 0; k < n;) {
        engine::SendRun run{0, engine::SendStatus::Disconnected};
        Item refused;  // given back by a disconnected channel; released after the pass
        {
            sync::GatePass pass(st.send_gate);
            if (pass) {
                run = st.sender->try_send_run(items + k, n - k);
                if (run.stop == engine::SendStatus::Disconnected) refused = std::move(items[k + run.sent]);
            }
        }
        sent += run.sent;
        k += run.sent;
        if (run.stop == engine::SendStatus::Disconnected) frame::raise_error(PyExc_ValueError, kClosed);
        if (run.stop == engine::SendStatus::Full) {
            send_wait(st, items[k], std::nullopt);
            ++sent;
            ++k;
        }
    }
}

// send_many(): each item of `items_obj`, in order, as send(item, timeout).
void send_many(ChannelState& st, PyObject* items_obj, PyObject* timeout, size_t& sent) {
    std::optional<double> seconds;
    if (timeout) seconds = pychan::timeout_seconds(timeout, "timeout");
    BatchSource source(items_obj);
    Item run[BatchSource::kRun];
    for (;;) {
        const size_t n = source.next(run, source.run());
        if (n == 0) return;
        if (!seconds) {
            send_run(st, run, n, sent);
            continue;
        }
        for (size_t k = 0; k < n; ++k) {
            send_wait(st, run[k], seconds);
            ++sent;
        }
    }
}

// Sets the attribute `sent` on the raised exception: how many items from the
// start of the iterable are in the channel. An exception that refuses the
// attribute keeps its own identity and goes without it.
void note_sent(size_t sent) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    PyObject* count = PyLong_FromSize_t(sent);
    if (!count || PyObject_SetAttrString(exc, "sent", count) < 0) PyErr_Clear();
    Py_XDECREF(count);
    PyErr_SetRaisedException(exc);
}

// ---------------------------------------------------------------------------
// Methods

constexpr Params<2> kSend{"Channel", "send", {"item", "timeout"}, 1};
constexpr Params<1> kRecv{"Channel", "recv", {"timeout"}, 0};
constexpr Params<1> kTrySend{"Channel", "try_send", {"item"}, 1};
constexpr Params<2> kSendTimeout{"Channel", "send_timeout", {"item", "timeout"}, 2};
constexpr Params<1> kRecvTimeout{"Channel", "recv_timeout", {"timeout"}, 1};
constexpr Params<1> kSendOp{"Channel", "send_op", {"item"}, 1};
constexpr Params<3> kExit{"Channel", "__exit__", {"_exc_type", "_exc_val", "_exc_tb"}, 3};
constexpr Params<2> kAsend{"Channel", "asend", {"item", "timeout"}, 1};
constexpr Params<1> kArecv{"Channel", "arecv", {"timeout"}, 0};
constexpr Params<1> kNew{"Channel", "__new__", {"capacity"}, 0};
constexpr Params<2> kRecvMany{"Channel", "recv_many", {"max_items", "timeout"}, 1};
constexpr Params<2> kSendMany{"Channel", "send_many", {"items", "timeout"}, 1};

PyObject* none_to_null(PyObject* arg) { return frame::is_absent_or_none(arg) ? nullptr : arg; }

// The entries of the per-item calls are flattened: their whole path (binding,
// the gate pass, the flavour's start, write or read steps) is inlined into
// them. Left to itself the compiler keeps the gate pass and the list
// flavour's send out of line, which cost the send and receive pair about a
// tenth of its instructions. The waits stay out of line (noinline).
[[gnu::flatten]] PyObject* ch_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return frame::call([&] {
        const auto a = frame::bind(kSend, args, nargs, kwnames);
        blocking_send(channel(self), a[0], none_to_null(a[1]));
        Py_RETURN_NONE;
    });
}

PyObject* ch_send_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return frame::call([&] {
        const auto a = frame::bind(kSendTimeout, args, nargs, kwnames);
        blocking_send(channel(self), a[0], a[1]);
        Py_RETURN_NONE;
    });
}

[[gnu::flatten]] PyObject* ch_recv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return frame::call([&] {
        const auto a = frame::bind(kRecv, args, nargs, kwnames);
        return recv_result(blocking_recv(channel(self), none_to_null(a[0])));
    });
}

PyObject* ch_recv_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return frame::call([&] {
        const auto a = frame::bind(kRecvTimeout, args, nargs, kwnames);
        return recv_result(blocking_recv(channel(self), a[0]));
    });
}

PyObject* ch_recv_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return frame::call([&] {
        const auto a = frame::bind(kRecvMany, args, nargs, kwnames);
        return recv_many(channel(self), a[0], none_to_null(a[1]));
    });
}

PyObject* ch_send_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    size_t sent = 0;
    PyObject* done = frame::call([&] {
        const auto a = frame::bind(kSendMany, args, nargs, kwnames);
        send_many(channel(self), a[0], none_to_null(a[1]), sent);
        Py_RETURN_NONE;
    });
    // Outside the frame: the failure is a Python exception by now, and setting
    // an attribute may run the exception class's own code.
    if (!done) note_sent(sent);
    return done;
}

[[gnu::flatten]] PyObject* ch_try_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return frame::call([&] {
        const auto a = frame::bind(kTrySend, args, nargs, kwnames);
        ChannelState& st = channel(self);
        Item item = pychan::item_for_channel(a[0]);
        Item refused;  // released after the pass
        const engine::SendStatus status = pychan::send_once(st, item, refused);
        if (status == engine::SendStatus::Sent) Py_RETURN_NONE;
        if (status == engine::SendStatus::Full) {
            pychan::drop_unsent(std::move(item));
            frame::raise_error(PyExc_RuntimeError, "Channel is full");
        }
        frame::raise_error(PyExc_ValueError, kClosed);
    });
}

[[gnu::flatten]] PyObject* ch_try_recv(PyObject* self, PyObject*) noexcept {
    return frame::call([&] {
        ChannelState& st = channel(self);
        engine::RecvResult<Item> r = st.receiver.try_recv();
        if (r.ok()) return r.item->release();
        if (r.status == engine::RecvStatus::Empty) frame::raise_error(PyExc_RuntimeError, "Channel is empty");
        frame::raise_error(PyExc_ValueError, kClosedEmpty);
    });
}

void close_channel(ChannelState& st) {
    // The ends are dropped after unlocking: the last sender's drop wakes the
    // channel's waiters, which is no work to do under the slot's lock.
    // Sends in progress finish their attempt first; later ones find the
    // gate closed and never reach the slot.
    st.send_gate.close();
    std::optional<Tx> sender;
    st.sender_lock.lock_exclusive();
    if (st.sender) {
        sender.emplace(std::move(*st.sender));
        st.sender.reset();
    }
    st.sender_lock.unlock_exclusive();
    sender.reset();

    std::optional<SignalTx> close_tx;
    st.close_lock.lock();
    if (st.close_tx) {
        close_tx.emplace(std::move(*st.close_tx));
        st.close_tx.reset();
    }
    st.close_lock.unlock();
    // The close signal's only sender: dropping it disconnects the signal and
    // wakes every Select holding a clone of close_rx.
    close_tx.reset();
}

PyObject* ch_close(PyObject* self, PyObject*) noexcept {
    return frame::call([&] {
        close_channel(channel(self));
        Py_RETURN_NONE;
    });
}

PyObject* ch_recv_op(PyObject* self, PyObject*) noexcept {
    return frame::call([&] {
        ChannelState& st = channel(self);
        PyTypeObject* type = pychan::recv_op_type();
        return frame::new_instance<pychan::RecvOpState>(type, st.receiver.clone(), st.close_rx.clone());
    });
}

PyObject* ch_send_op(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return frame::call([&] {
        const auto a = frame::bind(kSendOp, args, nargs, kwnames);
        ChannelState& st = channel(self);
        Item item = Item::incref(a[0]);
        PyTypeObject* type = pychan::send_op_type();
        std::optional<Tx> tx;
        {
            SenderRead hold(st);
            if (st.sender) tx.emplace(st.sender->clone());
        }
        if (!tx) frame::raise_error(PyExc_ValueError, kClosed);
        return frame::new_instance<pychan::SendOpState>(type, std::move(*tx), st.close_rx.clone(), std::move(item));
    });
}

PyObject* ch_enter(PyObject* self, PyObject*) noexcept {
    return frame::call([&] {
        (void)channel(self);
        return Py_NewRef(self);
    });
}

PyObject* ch_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return frame::call([&] {
        frame::bind(kExit, args, nargs, kwnames);
        close_channel(channel(self));
        Py_RETURN_NONE;
    });
}

PyObject* ch_iter(PyObject* self) noexcept {
    return frame::call([&] {
        (void)channel(self);
        return Py_NewRef(self);
    });
}

PyObject* ch_next(PyObject* self) noexcept {
    return frame::call([&]() -> PyObject* {
        ChannelState& st = channel(self);
        Received r = blocking_recv(st, nullptr);
        if (r.outcome == Outcome::Done) return r.item.release();
        // The iteration ends once the channel is closed and drained. An item
        // that came through a sending end outliving close() (a SendOp) after
        // the failed receive keeps the error instead.
        bool sender_gone;
        {
            SenderRead hold(st);
            sender_gone = !st.sender;
        }
        if (sender_gone && st.receiver.is_empty()) return nullptr;  // StopIteration, no arguments
        raise_recv_failure(r.outcome);
    });
}

// asend() and arecv(): awaits that wait inside the channel engine
// (channel_async.cpp). Argument errors and a missing running loop raise here.
PyObject* ch_asend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return frame::call([&] {
        const auto a = frame::bind(kAsend, args, nargs, kwnames);
        (void)channel(self);
        return pychan::async_send(self, a[0], none_to_null(a[1]));
    });
}

PyObject* ch_arecv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return frame::call([&] {
        const auto a = frame::bind(kArecv, args, nargs, kwnames);
        (void)channel(self);
        return pychan::async_recv(self, none_to_null(a[0]), false);
    });
}

PyObject* ch_aiter(PyObject* self) noexcept {
    return frame::call([&] {
        (void)channel(self);
        return Py_NewRef(self);
    });
}

// The next item as an awaitable; StopAsyncIteration once the channel is
// closed and drained.
PyObject* ch_anext(PyObject* self) noexcept {
    return frame::call([&] {
        (void)channel(self);
        return pychan::async_recv(self, nullptr, true);
    });
}

PyObject* ch_capacity(PyObject* self, void*) noexcept {
    return frame::call([&] {
        ChannelState& st = channel(self);
        if (!st.bounded) Py_RETURN_NONE;
        return frame::check(PyLong_FromUnsignedLongLong(st.capacity));
    });
}

PyObject* ch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return frame::call([&] {
        const auto a = frame::bind(kNew, args, kwargs);
        std::optional<uint64_t> cap;
        if (!frame::is_absent_or_none(a[0])) {
            const int64_t n = frame::arg_i64(a[0], "capacity");
            if (n < 0) frame::raise_error(PyExc_ValueError, "Capacity must be non-negative");
            cap = uint64_t(n);
        }
        // A slot buffer that cannot be allocated throws std::bad_alloc, which
        // the frame raises as MemoryError; the engine frees what it had made.
        engine::Channel<Item> data = cap ? engine::new_bounded<Item>(size_t(*cap)) : engine::new_unbounded<Item>();
        engine::Channel<engine::Unit> signal = engine::new_bounded<engine::Unit>(0);
        return frame::new_instance<ChannelState>(type, cap, std::move(data), std::move(signal));
    });
}

PyMethodDef channel_methods[] = {
    {"send", FRAME_FASTCALL(ch_send),
     "send($self, item, timeout=None)\n--\n\nBlock and send an item into the channel. Releases the GIL while waiting."},
    {"recv", FRAME_FASTCALL(ch_recv),
     "recv($self, timeout=None)\n--\n\n"
     "Block and receive an item from the channel. Releases the GIL while waiting.\n"
     "\n"
     "Concurrency & Closing Behavior:\n"
     "    When several threads are blocked in `recv()` and `close()` is called, all of them\n"
     "    are unblocked at once. The unblocked threads drain the buffered items until the\n"
     "    channel is empty; threads that call `recv()` after that get\n"
     "    ValueError(\"Channel is closed and empty\")."},
    {"try_send", FRAME_FASTCALL(ch_try_send),
     "try_send($self, item)\n--\n\nNon-blocking send. Raises RuntimeError if full, ValueError if closed."},
    {"try_recv", FRAME_NOARGS(ch_try_recv),
     "try_recv($self)\n--\n\nNon-blocking receive. Raises RuntimeError if empty, ValueError if closed."},
    {"send_timeout", FRAME_FASTCALL(ch_send_timeout),
     "send_timeout($self, item, timeout)\n--\n\nBlock and send an item with a timeout. Releases the GIL."},
    {"recv_timeout", FRAME_FASTCALL(ch_recv_timeout),
     "recv_timeout($self, timeout)\n--\n\nBlock and receive an item with a timeout. Releases the GIL."},
    {"recv_many", FRAME_FASTCALL(ch_recv_many),
     "recv_many($self, max_items, timeout=None)\n--\n\n"
     "Block until an item is available, then receive it together with the items already\n"
     "buffered behind it, up to max_items in all, as a list in channel order.\n"
     "Releases the GIL while waiting.\n"
     "\n"
     "The wait for the first item is recv(timeout)'s, with its errors; the rest are taken\n"
     "without waiting. Raises ValueError if max_items is less than 1."},
    {"send_many", FRAME_FASTCALL(ch_send_many),
     "send_many($self, items, timeout=None)\n--\n\n"
     "Send every item of an iterable, in order, each as send(item, timeout) would.\n"
     "Releases the GIL while waiting.\n"
     "\n"
     "If it raises (closed channel, timeout, interrupt, or an error from the iterable),\n"
     "the exception's `sent` attribute is the number of leading items that were sent;\n"
     "none of the others was."},
    {"close", FRAME_NOARGS(ch_close),
     "close($self)\n--\n\nClose the channel for sending. Drops sender and unblocks pending receivers.\n"
     "Note: Receiver remains active to allow draining any remaining buffered items."},
    {"recv_op", FRAME_NOARGS(ch_recv_op),
     "recv_op($self)\n--\n\nCreate a Receive Operation wrapper for `select()`.\n"
     "Remains available after `close()` to allow draining existing items in the channel buffer."},
    {"send_op", FRAME_FASTCALL(ch_send_op), "send_op($self, item)\n--\n\nCreate a Send Operation wrapper for `select()`."},
    {"__enter__", FRAME_NOARGS(ch_enter), "__enter__($self)\n--\n\n"},
    {"__exit__", FRAME_FASTCALL(ch_exit), "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"},
    {"asend", FRAME_FASTCALL(ch_asend),
     "asend($self, item, timeout=None)\n--\n\nAsync version of send() for compatibility with asyncio event loops."},
    {"arecv", FRAME_FASTCALL(ch_arecv),
     "arecv($self, timeout=None)\n--\n\nAsync version of recv() for compatibility with asyncio event loops."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef channel_getset[] = {
    {"capacity", ch_capacity, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char kChannelDoc[] =
    "Channel(capacity=None)\n--\n\n"
    "A thread-safe, lock-free message passing channel.\n"
    "Supports bounded, unbounded, and unbuffered (capacity=0) rendezvous modes.";

PyType_Slot channel_slots[] = {
    {Py_tp_doc, const_cast<char*>(kChannelDoc)},
    {Py_tp_new, reinterpret_cast<void*>(ch_new)},
    {Py_tp_iter, reinterpret_cast<void*>(ch_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(ch_next)},
    {Py_am_aiter, reinterpret_cast<void*>(ch_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(ch_anext)},
    {Py_tp_methods, channel_methods},
    {Py_tp_getset, channel_getset},
    {Py_tp_base, &PyBaseObject_Type},
    // Dropping the state closes the channel: its sender and the close
    // signal's sender go, waking every waiter; clones elsewhere stay valid.
    {Py_tp_dealloc, reinterpret_cast<void*>(frame::dealloc<ChannelState>)},
    {0, nullptr},
};

PyType_Spec channel_spec = {
    "builtins.Channel", int(sizeof(frame::Instance<ChannelState>)), 0, Py_TPFLAGS_DEFAULT, channel_slots,
};

}  // namespace

frame::ClassSlot channel_class{"Channel", &channel_spec};

}  // namespace quorvel
