// py/channel: what Channel (channel.cpp) and select() with its operation
// descriptors (select.cpp) share: the native state of the three classes, the
// timeout conversion, and the admission and initialisation checks.
//
// Items are frame::Item handles: a strong reference moved in by a send and out
// by a receive; one dropped while detached goes through deferred release, so
// the engine may destroy items on any thread at any time.
// The close signal of a Channel is a zero-capacity channel of Unit on which
// nothing is ever sent; dropping its only sender disconnects it, which makes
// every receive on a clone of `close_rx` ready for good.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/engine.h"
#include "frame/access.h"
#include "frame/errors.h"
#include "frame/ref.h"
#include "frame/types.h"
#include "sync/gate.h"
#include "sync/mutex.h"
#include "sync/rwlock.h"

namespace quorvel::pychan {

using frame::Item;
using Tx = engine::ChannelSender<Item>;
using Rx = engine::ChannelReceiver<Item>;
using SignalTx = engine::ChannelSender<engine::Unit>;
using SignalRx = engine::ChannelReceiver<engine::Unit>;
using TimerRx = engine::ChannelReceiver<platform::Instant>;

// No method of the three classes takes exclusive access, so their access
// words are checked, not counted (frame::CheckedAccessWord).
struct ChannelState {
    frame::CheckedAccessWord access;
    bool bounded;
    uint64_t capacity;  // meaningful when bounded (0: rendezvous)
    // Filled at construction and never emptied while the object lives, so
    // both are read without a lock (nothing writes them).
    SignalRx close_rx;
    Rx receiver;
    // Emptied by close(), under the write lock, after closing `send_gate`.
    // Sends reach `sender` through a pass of the gate, which close() waits
    // out, so the slot is filled for as long as a pass lasts; the rarer
    // readers (send_op, the end of iteration) take the lock for reading.
    sync::Gate send_gate;
    sync::RawRwLock sender_lock;
    std::optional<Tx> sender;
    // Emptied by close(), under the mutex.
    sync::RawMutex close_lock;
    std::optional<SignalTx> close_tx;

    ChannelState(std::optional<uint64_t> cap, engine::Channel<Item> data, engine::Channel<engine::Unit> signal) noexcept
        : bounded(cap.has_value()), capacity(cap.value_or(0)), close_rx(std::move(signal.second)),
          receiver(std::move(data.second)), sender(std::move(data.first)), close_tx(std::move(signal.first)) {}
};

// Shared hold of the sender slot, for one clone or one attempt by a caller
// that does not pass the gate.
class SenderRead {
public:
    explicit SenderRead(ChannelState& st) : lock_(st.sender_lock) { lock_.lock_shared(false); }
    ~SenderRead() { lock_.unlock_shared(); }
    SenderRead(const SenderRead&) = delete;
    SenderRead& operator=(const SenderRead&) = delete;

private:
    sync::RawRwLock& lock_;
};

// A new reference to `obj` for an item about to go into a channel, counted
// for the receiving thread to drop (frame::incref_shared).
inline frame::Item item_for_channel(PyObject* obj) noexcept { return frame::Item::steal(frame::incref_shared(obj)); }

// Drops an item_for_channel() reference that did not go in (a full channel),
// from the shared count it was taken in, so the object keeps its owner.
// Attached only (the drop may be the last).
inline void drop_unsent(frame::Item&& item) noexcept { frame::decref_shared(item.release()); }

// One attempt through the channel's own sender, passing the send gate (a
// closed gate reports Disconnected). The item stays in `item` when the channel
// is full; one a closed channel gives back goes to `refused`, for the caller to
// release once the pass is over.
[[gnu::always_inline]] inline engine::SendStatus send_once(ChannelState& st, Item& item, Item& refused) {
    sync::GatePass pass(st.send_gate);
    if (!pass) return engine::SendStatus::Disconnected;
    engine::SendResult<Item> r = st.sender->try_send(std::move(item));
    if (r.status == engine::SendStatus::Full) {
        item = std::move(*r.item);
    } else if (r.item) {
        refused = std::move(*r.item);
    }
    return r.status;
}

struct RecvOpState {
    frame::CheckedAccessWord access;
    Rx receiver;
    SignalRx close_rx;
    RecvOpState(Rx rx, SignalRx close) noexcept : receiver(std::move(rx)), close_rx(std::move(close)) {}
};

struct SendOpState {
    frame::CheckedAccessWord access;
    Tx sender;
    SignalRx close_rx;
    Item item;
    SendOpState(Tx tx, SignalRx close, Item it) noexcept
        : sender(std::move(tx)), close_rx(std::move(close)), item(std::move(it)) {}
};

// The float seconds of a `timeout` argument (an exact float read directly,
// anything else through the interpreter's float conversion); a failure is an
// argument error for `param`.
double timeout_seconds(PyObject* obj, const char* param);

// Whole nanoseconds of non-negative `seconds`, rounded to nearest with ties
// to even, saturated to UINT64_MAX (a wait that long has no deadline the clock
// can hold). NaN, infinity and 2**64 s or more panic with "cannot convert
// float seconds to Duration: value is either too big or NaN".
uint64_t duration_ns(double seconds);

// The awaits of Channel (channel_async.cpp): each returns an asyncio future
// of the running loop. `timeout` is nullptr for none; `anext` makes a closed
// and drained channel end async iteration.
PyObject* async_recv(PyObject* self, PyObject* timeout, bool anext);
PyObject* async_send(PyObject* self, PyObject* item, PyObject* timeout);

// Shared by Channel.recv_op() / send_op() and select().
PyTypeObject* recv_op_type();
PyTypeObject* send_op_type();

}  // namespace quorvel::pychan
