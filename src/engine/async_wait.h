// engine/async_wait: waits of event-loop awaits, which hold no thread.
//
// One LoopSignal per event loop: a wake-up descriptor the loop watches, and a
// `posted` flag so that a burst of wakes writes the descriptor once. An
// AsyncWaiter is the engine half of one pending await: an async WaitContext
// (engine/context.h) registered in channel wait lists like a blocked
// thread's, whose unpark() signals the loop instead of a thread.
// Guarantee: a waker moves the context out of Waiting and then signals; the
// loop drains the descriptor, clears `posted`, and only then looks at its
// waiters' states, so every move is seen by a pass that starts after it.
// What a wake means: for receives and for buffered sends, only "retry" (the
// loop thread retries the non-blocking operation and completes the await's
// future while it is still pending), so no item is ever handed to an async
// waiter; a woken waiter that no longer wants the wake passes it on to the
// next waiter of the same list (pass_on_async_wake on the end). A rendezvous
// send is the one partner kind: its registration holds the item in a packet
// that a receiver takes, exactly as a blocked thread's send does.
// Lifetime: contexts hold a counted reference to their LoopSignal, so a
// waker signalling after the loop has gone writes to a descriptor that is
// still open; the last reference closes it.
#pragma once

#include <atomic>
#include <cstddef>

#include "engine/context.h"

namespace quorvel::engine {

class LoopSignal {
public:
    // A new signal with one reference, or null when no descriptor can be
    // opened (errno says why). Throws std::bad_alloc.
    static LoopSignal* open();

    int fd() const noexcept { return fd_; }

    // Any thread: make the descriptor readable unless a wake is already posted.
    void wake() noexcept;
    // The loop thread, before it looks at its waiters: take the posted wakes.
    void consume() noexcept;

    void add_ref() noexcept;
    void drop_ref() noexcept;

    ~LoopSignal();  // closes the descriptor; through destroy() by the last reference

private:
    explicit LoopSignal(int fd) noexcept : fd_(fd) {}

    int fd_;
    std::atomic<bool> posted_{false};
    std::atomic<size_t> refs_{1};
};

// The engine half of one pending await. Its address is its Operation, so it
// stays in place (heap-allocated by its owner) while registered.
class AsyncWaiter {
public:
    explicit AsyncWaiter(LoopSignal& signal) : cx_(WaitContext::make_async(signal)) {}
    AsyncWaiter(const AsyncWaiter&) = delete;
    AsyncWaiter& operator=(const AsyncWaiter&) = delete;

    Operation oper() const { return Operation::hook(this); }
    WaitContext& context() const noexcept { return *cx_; }
    Selected state() const noexcept { return cx_->selected(); }
    // Gives up the current wait unless somebody already moved the state:
    // true when this call moved it (nothing was chosen).
    bool abort() noexcept { return cx_->try_select(Selected::aborted()); }
    // Back to Waiting before registering again; only while unregistered.
    void rearm() noexcept { cx_->rearm(); }

private:
    ContextRef cx_;
};

}  // namespace quorvel::engine
