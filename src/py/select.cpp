// select() and its operation descriptors RecvOp and SendOp.
//
// A descriptor holds clones of one channel's ends and of its close signal
// (and, for SendOp, a reference to the item); nothing ever empties it, so a
// SendOp can send its item again and again. Each operation has two arms: arm
// 2i is operation i's data arm, arm 2i + 1 its close arm. A select() call
// first makes one attached pass over the descriptors' own ends, in a random
// order as a Select's first pass; only when no operation is ready does it
// clone every descriptor's ends once and wait detached on the clones in a
// Select. Exactly one operation takes effect per call, completed before the
// thread re-attaches. On the main thread the wait runs in slices so that
// signal handlers run (frame/interrupt.h); a handler that raises ends the call
// before any arm completes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/small_vector.h"
#include "py/channel.h"
#include "py/classes.h"
#include "frame/binding.h"
#include "frame/call.h"
#include "frame/convert.h"
#include "frame/interrupt.h"

namespace quorvel {
namespace {

using frame::Item;
using frame::Owned;
using frame::Params;
using pychan::RecvOpState;
using pychan::Rx;
using pychan::SendOpState;
using pychan::SignalRx;
using pychan::Tx;

// One operation of a call: fresh clones, and for a send the call's own
// reference to the item.
struct Entry {
    std::optional<Rx> rx;  // receive entries
    std::optional<Tx> tx;  // send entries
    SignalRx close_rx;
    Item item;
};

enum class Outcome : uint8_t { Received, Sent, ClosedEmpty, Closed, TimedOut };

struct Completed {
    Outcome outcome;
    size_t index = 0;  // position in `ops`
    Item item;         // the received item
};

// Completes operation `i`, chosen as `op`, on the ends it was selected on:
// `tx` for a send (with `item`, the call's own reference), else `rx`.
Completed complete_on(engine::SelectedOperation& op, size_t i, const Rx* rx, const Tx* tx, const SignalRx& close_rx,
                      Item item) {
    if (op.index() % 2 == 0) {
        if (tx) {
            // A disconnected channel gives the item back; it is released here
            // (detached: through deferred release). The SendOp keeps its own.
            engine::SendResult<Item> r = op.send(*tx, std::move(item));
            return Completed{r.ok() ? Outcome::Sent : Outcome::Closed, i, Item()};
        }
        engine::RecvResult<Item> r = op.recv(*rx);
        if (!r.ok()) return Completed{Outcome::ClosedEmpty, i, Item()};
        return Completed{Outcome::Received, i, std::move(*r.item)};
    }
    (void)op.recv(close_rx);
    if (tx) return Completed{Outcome::Closed, i, Item()};
    // Closed: drain what is still buffered, one item per call.
    engine::RecvResult<Item> r = rx->try_recv();
    if (!r.ok()) return Completed{Outcome::ClosedEmpty, i, Item()};
    return Completed{Outcome::Received, i, std::move(*r.item)};
}

// The descriptors of one call; a few fit inline, with no allocation.
using OpList = SmallVector<Owned, 4>;

Completed complete(engine::SelectedOperation& op, std::vector<Entry>& entries) {
    const size_t i = op.index() / 2;
    Entry& e = entries[i];
    return complete_on(op, i, e.rx ? &*e.rx : nullptr, e.tx ? &*e.tx : nullptr, e.close_rx, std::move(e.item));
}

// Whether arm `arm` of the descriptors in `ops` (2i: operation i's data arm,
// 2i + 1: its close arm) may complete now: false only when its non-blocking
// operation would certainly find nothing to do.
bool arm_may_be_ready(const OpList& ops, size_t arm, PyTypeObject* recv_type) {
    PyObject* obj = ops[arm / 2].get();
    if (Py_TYPE(obj) == recv_type) {
        const RecvOpState& st = frame::state_of<RecvOpState>(obj);
        return arm % 2 == 0 ? st.receiver.recv_may_succeed() : st.close_rx.recv_may_succeed();
    }
    const SendOpState& st = frame::state_of<SendOpState>(obj);
    return arm % 2 == 0 ? st.sender.send_may_succeed() : st.close_rx.recv_may_succeed();
}

// Tries arm `arm` with its end's own non-blocking operation, which is the
// start step of a Select's first pass and the completion in one: the
// outcome when it completed, nothing (and no effect) when it was not ready.
std::optional<Completed> try_arm(const OpList& ops, size_t arm, PyTypeObject* recv_type) {
    const size_t i = arm / 2;
    PyObject* obj = ops[i].get();
    if (Py_TYPE(obj) == recv_type) {
        const RecvOpState& st = frame::state_of<RecvOpState>(obj);
        if (arm % 2 == 0) {
            engine::RecvResult<Item> r = st.receiver.try_recv();
            if (r.ok()) return Completed{Outcome::Received, i, std::move(*r.item)};
            if (r.status == engine::RecvStatus::Disconnected) return Completed{Outcome::ClosedEmpty, i, Item()};
            return std::nullopt;
        }
        if (st.close_rx.try_recv().status != engine::RecvStatus::Disconnected) return std::nullopt;
        // Closed: drain what is still buffered, one item per call.
        engine::RecvResult<Item> r = st.receiver.try_recv();
        if (!r.ok()) return Completed{Outcome::ClosedEmpty, i, Item()};
        return Completed{Outcome::Received, i, std::move(*r.item)};
    }
    const SendOpState& st = frame::state_of<SendOpState>(obj);
    if (arm % 2 == 0) {
        // A full channel gives the call's reference back, dropped here while
        // attached; the SendOp keeps its own.
        engine::SendResult<Item> r = st.sender.try_send(pychan::item_for_channel(st.item.get()));
        if (r.status == engine::SendStatus::Full) {
            pychan::drop_unsent(std::move(*r.item));
            return std::nullopt;
        }
        return Completed{r.ok() ? Outcome::Sent : Outcome::Closed, i, Item()};
    }
    if (st.close_rx.try_recv().status != engine::RecvStatus::Disconnected) return std::nullopt;
    return Completed{Outcome::Closed, i, Item()};
}

// One pass over the descriptors' own ends, attached and before any clone:
// `ops` holds a reference to every descriptor, and nothing empties one, so
// its ends outlive the pass and a clone would add nothing any caller could
// observe. It registers nowhere, exactly as a Select's first pass, and has
// its outcome: the arms are looked at first through lock-free hints, and
// those that may be ready are tried in a random order (the thread's shuffle
// generator, as a Select uses it), the first that completes being the
// result. An arm the hints skip would have failed its attempt, so the choice
// is the one a random order over every arm would make; and a pass whose
// hints find a single candidate draws no random number. Nothing when no
// operation is ready now.
std::optional<Completed> ready_now(const OpList& ops, PyTypeObject* recv_type) {
    const size_t arms = 2 * ops.size();
    size_t few[8];  // the candidates of up to four operations, without an allocation
    std::unique_ptr<size_t[]> many;
    size_t* candidates = arms <= std::size(few) ? few : (many = std::make_unique<size_t[]>(arms)).get();
    size_t count = 0;
    for (size_t arm = 0; arm < arms; ++arm) {
        if (arm_may_be_ready(ops, arm, recv_type)) candidates[count++] = arm;
    }
    engine::shuffle_in_place(candidates, count);
    for (size_t k = 0; k < count; ++k) {
        if (std::optional<Completed> done = try_arm(ops, candidates[k], recv_type)) return done;
    }
    return std::nullopt;
}

Completed wait(std::vector<Entry>& entries, std::optional<uint64_t> duration) {
    engine::Select sel;
    sel.reserve(2 * entries.size());
    for (const Entry& e : entries) {
        if (e.tx) {
            sel.send(*e.tx);
        } else {
            sel.recv(*e.rx);
        }
        sel.recv(e.close_rx);
    }
    // The caller's pass (ready_now) found nothing; the wait's own first pass
    // looks at the same arms again, in another random order.
    std::optional<platform::Instant> deadline;  // fixed when the wait begins
    bool started = false;
    return frame::interruptible([&](std::optional<uint64_t> slice) -> std::optional<Completed> {
        if (!started) {
            started = true;
            // A deadline beyond the clock's range means none.
            if (duration) deadline = platform::Instant::now().checked_add(*duration);
        }
        if (!deadline && !slice) {
            engine::SelectedOperation op = sel.select();
            return complete(op, entries);
        }
        uint64_t limit = UINT64_MAX;
        if (deadline) limit = deadline->saturating_since(platform::Instant::now());
        if (slice && *slice < limit) limit = *slice;
        engine::SelectOutcome out = sel.select_timeout(limit);
        if (!out.timed_out()) return complete(out.operation(), entries);
        if (deadline && platform::Instant::now() >= *deadline) return Completed{Outcome::TimedOut, 0, Item()};
        return std::nullopt;  // only the slice ended
    });
}

// Reads `ops` into a list: any sequence but a str, elements taken by
// iterating. Failures are argument errors for `ops`.
OpList read_ops(PyObject* ops) {
    return frame::convert_arg("ops", [&] {
        if (PyUnicode_Check(ops)) frame::raise_error(PyExc_TypeError, "Can't extract `str` to `Vec`");
        if (!PySequence_Check(ops)) frame::raise_type_mismatch(ops, "Sequence");
        OpList list;
        if (PyList_CheckExact(ops)) {
            // What iterating an exact list yields, read without an iterator
            // object or the list's lock: each element is taken with
            // PyList_GetItemRef, which is safe against concurrent changes, and
            // a list that shrinks under us ends the read as iteration would.
            list.reserve(size_t(PyList_GET_SIZE(ops)));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ops); ++i) {
                PyObject* obj = PyList_GetItemRef(ops, i);
                if (!obj) {
                    PyErr_Clear();  // IndexError: shrunk since the size was read
                    break;
                }
                list.push_back(Owned::steal(obj));
            }
            return list;
        }
        // The length is only a capacity hint: a __len__ that overstates
        // (or fails) must not fail the call, so it is capped and the list
        // grows as iteration finds the elements.
        constexpr Py_ssize_t kMaxHint = 4096;
        Py_ssize_t hint = PySequence_Size(ops);
        if (hint < 0) {
            PyErr_Clear();
            hint = 0;
        }
        list.reserve(size_t(std::min(hint, kMaxHint)));
        Owned it = Owned::steal(frame::check(PyObject_GetIter(ops)));
        while (PyObject* obj = PyIter_Next(it.get())) list.push_back(Owned::steal(obj));
        if (PyErr_Occurred()) frame::throw_error_set();
        return list;
    });
}

// Clones every descriptor's ends, then waits on the clones.
Completed wait_cloned(const OpList& ops, PyTypeObject* recv_type, std::optional<uint64_t> duration) {
    // Built in full before any arm is added: the Select names each end
    // by its address, so the vector must not move them afterwards.
    std::vector<Entry> entries;
    entries.reserve(ops.size());
    for (const Owned& obj : ops) {
        if (Py_TYPE(obj.get()) == recv_type) {
            const RecvOpState& st = frame::state_of<RecvOpState>(obj.get());
            entries.push_back(Entry{st.receiver.clone(), std::nullopt, st.close_rx.clone(), Item()});
        } else {
            const SendOpState& st = frame::state_of<SendOpState>(obj.get());
            entries.push_back(Entry{std::nullopt, st.sender.clone(), st.close_rx.clone(), pychan::item_for_channel(st.item.get())});
        }
    }
    Completed done = wait(entries, duration);
    entries.clear();  // the clones and unsent items go while attached
    return done;
}

constexpr Params<2> kSelect{nullptr, "select", {"ops", "timeout"}, 1};

PyObject* select_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return frame::call([&] {
        const auto a = frame::bind(kSelect, args, nargs, kwnames);
        OpList ops = read_ops(a[0]);
        std::optional<double> seconds;
        if (!frame::is_absent_or_none(a[1])) {
            double s = pychan::timeout_seconds(a[1], "timeout");
            if (!(s > 0.0)) s = 0.0;  // below zero, negative zero and NaN
            seconds = s;
        }
        if (ops.empty()) frame::raise_error(PyExc_ValueError, "Operations list cannot be empty");

        PyTypeObject* recv_type = pychan::recv_op_type();
        PyTypeObject* send_type = pychan::send_op_type();
        // Built in full before any arm is added: the Select names each end
        // by its address, so the vector must not move them afterwards.
        for (const Owned& obj : ops) {
            PyTypeObject* type = Py_TYPE(obj.get());
            if (type == recv_type) {
                frame::SharedAccess access(frame::state_of<RecvOpState>(obj.get()).access);
            } else if (type == send_type) {
                frame::SharedAccess access(frame::state_of<SendOpState>(obj.get()).access);
            } else {
                frame::raise_error(PyExc_TypeError, "Operations must be of type RecvOp or SendOp");
            }
        }
        std::optional<uint64_t> duration;
        if (seconds) duration = pychan::duration_ns(*seconds);

        // An operation ready now completes without clones or a detach.
        std::optional<Completed> ready = ready_now(ops, recv_type);
        Completed done = ready ? std::move(*ready) : wait_cloned(ops, recv_type, duration);
        switch (done.outcome) {
            case Outcome::Received:
            case Outcome::Sent: {
                Owned index = Owned::steal(frame::check(PyLong_FromSize_t(done.index)));
                PyObject* value = done.outcome == Outcome::Sent ? Py_NewRef(Py_None) : done.item.release();
                Owned pair = Owned::steal(PyTuple_New(2));
                if (!pair) {
                    Py_DECREF(value);
                    frame::throw_error_set();
                }
                PyTuple_SET_ITEM(pair.get(), 0, index.release());
                PyTuple_SET_ITEM(pair.get(), 1, value);
                return pair.release();
            }
            case Outcome::ClosedEmpty: frame::raise_error(PyExc_ValueError, "Selected channel is closed and empty");
            case Outcome::Closed: frame::raise_error(PyExc_ValueError, "Selected channel is closed");
            case Outcome::TimedOut: break;
        }
        frame::raise_error(PyExc_TimeoutError, "select() timed out waiting for ready channel");
    });
}

// ---------------------------------------------------------------------------
// Descriptor classes: no methods, no constructor; deallocation releases the
// clones (and the item). Made once per select() call, from any thread, so
// instances hold no reference to their class (frame::alloc_unowned).

PyType_Slot recv_op_slots[] = {
    {Py_tp_doc, const_cast<char*>("An operation descriptor for receiving from a channel inside `select()`.")},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame::dealloc<RecvOpState>)},
    {Py_tp_alloc, reinterpret_cast<void*>(frame::alloc_unowned)},
    {Py_tp_free, reinterpret_cast<void*>(frame::free_unowned<&recv_op_class>)},
    {0, nullptr},
};

PyType_Slot send_op_slots[] = {
    {Py_tp_doc, const_cast<char*>("An operation descriptor for sending to a channel inside `select()`.")},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame::dealloc<SendOpState>)},
    {Py_tp_alloc, reinterpret_cast<void*>(frame::alloc_unowned)},
    {Py_tp_free, reinterpret_cast<void*>(frame::free_unowned<&send_op_class>)},
    {0, nullptr},
};

PyType_Spec recv_op_spec = {
    "builtins.RecvOp", int(sizeof(frame::Instance<RecvOpState>)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, recv_op_slots,
};

PyType_Spec send_op_spec = {
    "builtins.SendOp", int(sizeof(frame::Instance<SendOpState>)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, send_op_slots,
};

}  // namespace

frame::ClassSlot recv_op_class{"RecvOp", &recv_op_spec};
frame::ClassSlot send_op_class{"SendOp", &send_op_spec};

PyMethodDef select_def = {
    "select", FRAME_FASTCALL(select_fn),
    "select(ops, timeout=None)\n--\n\n"
    "Block until one of the channel operations (recv_op or send_op) is ready, or until optional timeout expires.\n"
    "Multiplexes several channel operations at once and completes exactly one of them.",
};

}  // namespace quorvel
