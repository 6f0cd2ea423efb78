// engine/async_wait: waits of event-loop awaits, which hold no thread.
//
// One LoopSignal per event loop: a wake-up descriptor the loop watches, and
// the loop's ready list. An AsyncWaiter is the engine half of one pending
// await: an async WaitContext (engine/context.h) registered in channel wait
// lists like a blocked thread's, whose unpark() queues it on its loop's ready
// list and signals the loop instead of waking a thread.
// Who wakes whom: a waker moves the context out of Waiting (exactly one
// waker wins, per engine/context.h) and then calls wake(), which links the
// context into the ready list (a stack of contexts, each holding a counted
// reference) and makes the descriptor readable when the list was empty. The
// loop drains the descriptor, takes the whole list and looks at each context
// it holds: a wake costs the loop work for the awaits it woke, never a scan
// of every pending await.
// Guarantee: every context moved out of Waiting is on the list, or was taken
// by a consume() that then sees its new state. A context is linked at most
// once at a time (`ready_queued_`, set by the linker, cleared by the consumer
// before it looks at the state); a wake that finds it still linked is merged
// into the pending visit.
// What a wake means: for receives and buffered sends, only "retry" (the loop
// thread retries the non-blocking operation while the await is still
// wanted), so no item is ever handed to an async waiter; a woken waiter that
// does not use its wake passes it on to the next waiter of the same list. A
// rendezvous send is the one partner kind: its registration holds the item in
// a packet that a receiver takes, exactly as a blocked thread's send does.
// Lifetime: contexts hold a counted reference to their LoopSignal, so a waker
// signalling after the loop has gone writes to a descriptor that is still
// open; the last reference closes it. shut() ends the list for good (the
// loop is gone): the contexts on it are released and later wakes only signal.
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

    // Any thread, holding a reference to `cx`, an async context of this loop
    // that it has just moved out of Waiting: puts it on the ready list.
    void wake(WaitContext& cx) noexcept;

    // The loop thread: drains the descriptor and calls f(WaitContext&) for
    // every context on the ready list, oldest first. The list's reference to
    // each is dropped after f returns.
    template <class F>
    void consume(F&& f);

    // The loop is gone: the ready list is emptied and closed for good.
    void shut() noexcept;

    void add_ref() noexcept;
    void drop_ref() noexcept;

    ~LoopSignal();  // closes the descriptor; through destroy() by the last reference

private:
    explicit LoopSignal(int fd) noexcept : fd_(fd) {}
    WaitContext* take_all() noexcept;  // the list, oldest first (unlinking is the caller's)
    static void unlink(WaitContext& cx) noexcept;
    static void release(WaitContext& cx) noexcept { cx.drop_ref(); }
    static WaitContext* shut_mark() noexcept;

    int fd_;
    std::atomic<WaitContext*> head_{nullptr};  // newest first; shut_mark() once shut
    std::atomic<size_t> refs_{1};
};

template <class F>
void LoopSignal::consume(F&& f) {
    WaitContext* cx = take_all();
    while (cx) {
        WaitContext* next = cx->ready_next_;
        unlink(*cx);  // from here on a new wake links it again
        struct Release {
            WaitContext* cx;
            ~Release() { LoopSignal::release(*cx); }
        } release{cx};
        f(*cx);
        cx = next;
    }
}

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
