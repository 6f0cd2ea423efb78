// engine/async_wait: LoopSignal.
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

void LoopSignal::wake() noexcept {
    // AcqRel: the release publishes the waker's earlier move of a context's
    // state to the loop's exchange in consume(), which reads this value or a
    // later one in the same chain of exchanges.
    if (!posted_.exchange(true, std::memory_order_acq_rel)) platform::event_fd_post(fd_);
}

void LoopSignal::consume() noexcept {
    // Drain first, then clear: a wake after the clear posts again (the loop
    // comes back), and one before it is seen through the exchange below.
    platform::event_fd_drain(fd_);
    // AcqRel: pairs with the exchange in wake().
    posted_.exchange(false, std::memory_order_acq_rel);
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
