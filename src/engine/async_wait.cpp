// engine/async_wait: LoopSignal.
//
// The ready list is a stack pushed by wakers with a compare-and-exchange and
// taken whole by the loop with one exchange; the loop reverses it to visit
// the contexts oldest first.
#include "engine/async_wait.h"

#include "base/platform.h"
#include "engine/alloc.h"

namespace quorvel::engine {

LoopSignal* LoopSignal::open() {
    void* raw = allocate(AllocKind::Context, sizeof(LoopSignal), alignof(LoopSignal));
    const int fd = platform::event_fd_open();
    if (fd < 0) {
        deallocate(AllocKind::Context, raw, sizeof(LoopSignal), alignof(LoopSignal));
        return nullptr;
    }
    return ::new (raw) LoopSignal(fd);
}

LoopSignal::~LoopSignal() { platform::event_fd_close(fd_); }

WaitContext* LoopSignal::shut_mark() noexcept {
    static char mark;  // never dereferenced: its address marks a shut list
    return reinterpret_cast<WaitContext*>(&mark);
}

void LoopSignal::wake(WaitContext& cx) noexcept {
    // AcqRel, on both sides with the consumer's exchange in unlink(): whichever
    // comes second in the flag's order reads the other's write, so either this
    // wake links the context again, or the consumer that cleared the flag
    // after it sees the state this waker moved (sequenced before this call).
    if (cx.ready_queued_.exchange(true, std::memory_order_acq_rel)) return;
    cx.add_ref();  // the list's reference; the caller holds one, so cx is alive
    // Relaxed: only a first guess, checked by the exchange below.
    WaitContext* head = head_.load(std::memory_order_relaxed);
    do {
        if (head == shut_mark()) {
            // The loop is gone: nobody will take it. The flag stays set, so
            // no later wake of this context touches the list again.
            cx.drop_ref();
            return;
        }
        cx.ready_next_ = head;
        // Release: publishes the link (and the state moved before this call)
        // to the consumer's acquire exchange in take_all().
    } while (!head_.compare_exchange_weak(head, &cx, std::memory_order_release, std::memory_order_relaxed));
    // The list was empty, so the loop may be asleep: make the descriptor
    // readable. A non-empty list already has a post on its way (its first
    // waker's) that the loop has not consumed, as consume() drains the
    // descriptor before it takes the list.
    if (!head) platform::event_fd_post(fd_);
}

WaitContext* LoopSignal::take_all() noexcept {
    platform::event_fd_drain(fd_);
    // Acquire: pairs with the release exchange of every waker in wake().
    WaitContext* list = head_.exchange(nullptr, std::memory_order_acquire);
    if (list == shut_mark()) {
        head_.store(list, std::memory_order_relaxed);  // stays shut
        return nullptr;
    }
    WaitContext* oldest = nullptr;
    while (list) {
        WaitContext* next = list->ready_next_;
        list->ready_next_ = oldest;
        oldest = list;
        list = next;
    }
    return oldest;
}

void LoopSignal::unlink(WaitContext& cx) noexcept {
    // AcqRel: see wake().
    cx.ready_queued_.exchange(false, std::memory_order_acq_rel);
}

void LoopSignal::shut() noexcept {
    // AcqRel: takes the wakers' links (acquire) and, once shut, no waker
    // links again; the contexts taken are released here.
    WaitContext* list = head_.exchange(shut_mark(), std::memory_order_acq_rel);
    if (list == shut_mark()) return;
    while (list) {
        WaitContext* next = list->ready_next_;
        list->drop_ref();  // the flag stays set: it is never linked again
        list = next;
    }
}

void LoopSignal::add_ref() noexcept {
    // Relaxed: made from a live reference; nothing is published through it.
    refs_.fetch_add(1, std::memory_order_relaxed);
}

void LoopSignal::drop_ref() noexcept {
    // AcqRel: every holder's use happens before the close by the last one.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(AllocKind::Context, this);
}

}  // namespace quorvel::engine
