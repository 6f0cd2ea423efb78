// sync/reader_slots: claiming, giving back and waiting on reader slots.
//
// The registry is a push-only list: a thread claims the first slot it finds
// free, or pushes a new one. Slots are never freed, so a writer can walk the
// list without any lock while threads come and go. The thread-local holder
// gives the slot back when the thread ends; if a read is still published
// then, the slot stays taken and is given back by the unpublish() that ends
// that read on this thread, or never.
#include "sync/reader_slots.h"

#include <new>

#include "base/backoff.h"
#include "sync/parking_lot.h"

namespace quorvel::sync::reader_slots {

// A plain pointer, so that reading it costs no TLS wrapper call.
__thread Slot* t_current __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

std::atomic<Slot*> g_head{nullptr};

// Set when the holder has run its destructor: no new slot for this thread.
__thread bool t_slot_gone __attribute__((tls_model("initial-exec"))) = false;

struct SlotHolder {
    Slot* slot = nullptr;
    ~SlotHolder() {
        t_slot_gone = true;
        if (!slot) return;
        if (slot->depth == 0) {
            slot->give_back();
        } else {
            // A read is still published (released later on this thread, or
            // never): keep the slot until it is withdrawn.
            slot->orphaned = true;
        }
    }
};

Slot* claim() noexcept {
    // Acquire: pairs with the push below; the slots' `next` links are visible.
    for (Slot* s = g_head.load(std::memory_order_acquire); s; s = s->next) {
        bool expected = false;
        // Acquire: pairs with the release in give_back(); the previous owner's
        // owner-only fields (all reset) are visible.
        if (!s->taken.load(std::memory_order_relaxed) &&
            s->taken.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed)) {
            return s;
        }
    }
    Slot* s = new (std::nothrow) Slot();
    if (!s) return nullptr;  // the caller reads through the lock word
    s->taken.store(true, std::memory_order_relaxed);  // not visible to anyone yet
    Slot* head = g_head.load(std::memory_order_relaxed);
    do {
        s->next = head;
        // Seq_cst: a writer's seq_cst load of the head that misses this push
        // is ordered before it, hence before our first publish (see
        // registry_head()).
    } while (!g_head.compare_exchange_weak(head, s, std::memory_order_seq_cst, std::memory_order_relaxed));
    return s;
}

}  // namespace

void Slot::wake_waiters() noexcept {
    // Every record on the slot: a writer waiting for this read to end, or one
    // that gave up on an earlier read and is about to find the slot changed.
    parking_lot::unpark(
        reinterpret_cast<parking_lot::Key>(&word), [](parking_lot::ParkToken) { return parking_lot::Choice::Take; },
        [](parking_lot::UnparkInfo) { return parking_lot::kUnparkNormal; });
}

void Slot::give_back() noexcept {
    if (t_current == this) t_current = nullptr;
    orphaned = false;
    // Release: pairs with the acquire in claim(); the next owner starts from
    // our reset owner-only fields.
    taken.store(false, std::memory_order_release);
}

Slot* claim_for_this_thread() noexcept {
    if (t_slot_gone) return nullptr;
    // A thread_local with a destructor registers it on first use; touched
    // only here, off the fast path.
    thread_local SlotHolder holder;
    holder.slot = claim();
    t_current = holder.slot;
    return t_current;
}

Slot* registry_head() noexcept { return g_head.load(std::memory_order_seq_cst); }

bool wait_while_published(Slot& slot, uintptr_t key, const platform::Instant* deadline) noexcept {
    SpinWait spin;
    // Acquire (here and below): pairs with the release exchange in unpublish().
    uintptr_t w = slot.word.load(std::memory_order_acquire);
    while ((w & ~kWaiting) == key) {
        if (deadline && !(platform::Instant::now() < *deadline)) return false;
        if (!(w & kWaiting) && spin.try_snooze()) {
            w = slot.word.load(std::memory_order_acquire);
            continue;
        }
        // Mark before parking, so the owner's unpublish() knows to wake us.
        if (!(w & kWaiting) &&
            !slot.word.compare_exchange_weak(w, w | kWaiting, std::memory_order_acquire, std::memory_order_acquire)) {
            continue;
        }
        const auto key_addr = reinterpret_cast<parking_lot::Key>(&slot.word);
        // Valid while the slot still names our lock with the mark: the owner's
        // exchange either comes first (we do not sleep) or finds us queued.
        auto still = [&] { return slot.word.load(std::memory_order_relaxed) == (key | kWaiting); };
        if (deadline) {
            parking_lot::park_until(key_addr, 0, still, *deadline, [](bool) {});
        } else {
            parking_lot::park(key_addr, 0, still);
        }
        spin.reset();
        w = slot.word.load(std::memory_order_acquire);
    }
    return true;
}

size_t registered_count() noexcept {
    size_t n = 0;
    for (Slot* s = g_head.load(std::memory_order_acquire); s; s = s->next) ++n;
    return n;
}

size_t taken_count() noexcept {
    size_t n = 0;
    for (Slot* s = g_head.load(std::memory_order_acquire); s; s = s->next) {
        n += s->taken.load(std::memory_order_relaxed) ? 1 : 0;
    }
    return n;
}

}  // namespace quorvel::sync::reader_slots
