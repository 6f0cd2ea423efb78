// sync/reader_slots: one cache line per thread where it publishes the lock it
// reads, and the registry of those lines that writers scan.
//
// A reader publishes a lock by storing the lock's key in its own slot, so an
// uncontended read writes no line that another thread writes. A writer finds
// the readers of its lock by walking the registry and waits on each slot that
// still names the lock: it marks the slot WAITING and parks on the slot's
// address; the owner's unpublish() swaps the word to 0, sees the mark and
// wakes it.
// Guarantee: unpublish() is a release that a writer's acquire load of the word
//   pairs with, so a reader's critical section happens before the writer's.
// Invariants: only the owner stores a key or 0; others only add WAITING to a
//   word that names a key. A slot is in the registry for good (never freed, so
//   a key derived from its address never names anything else); it belongs to
//   at most one live thread. A thread that exits with its slot unpublished
//   gives it back for the next new thread; one that exits (or loses its
//   thread-local storage) with a lock published keeps it published: that read
//   lock stays held for good, as a reader that never unlocks holds any lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/platform.h"

namespace quorvel::sync::reader_slots {

// Added by a writer waiting on the slot; keys are at least 2-aligned.
inline constexpr uintptr_t kWaiting = 1;

struct alignas(64) Slot {
    // The key of the lock this thread reads through the slot, plus kWaiting
    // when a writer sleeps on it; 0 when nothing is published.
    std::atomic<uintptr_t> word{0};
    // Owned by a thread (or kept for a published read whose thread is gone).
    std::atomic<bool> taken{false};
    Slot* next = nullptr;  // registry link; written once, before the slot is pushed

    // Owner-only: the published key (without kWaiting) and how many reads of
    // it this thread holds through the slot; the thread-local storage that
    // found this slot is gone (give the slot back when depth falls to 0).
    uintptr_t key = 0;
    uint32_t depth = 0;
    bool orphaned = false;

    // Owner: publish `k` (seq_cst: ordered before the caller's next seq_cst
    // load of the lock's bias; see BiasedRwLock).
    void publish(uintptr_t k) noexcept {
        key = k;
        word.store(k, std::memory_order_seq_cst);
    }

    // Owner: withdraw the published key, waking a writer that waits for it.
    void unpublish() noexcept {
        key = 0;
        depth = 0;
        // Release: pairs with the acquire loads in wait_while_published() and
        // BiasedRwLock's scan; the reads done under the slot happen before the
        // writer's critical section.
        const uintptr_t prev = word.exchange(0, std::memory_order_release);
        if (prev & kWaiting) wake_waiters();
        if (orphaned) give_back();
    }

    void wake_waiters() noexcept;
    void give_back() noexcept;
};

// The calling thread's slot once claimed (nullptr before, and after it was
// given back). Owner-only, like the fields it leads to.
extern __thread Slot* t_current __attribute__((tls_model("initial-exec")));

Slot* claim_for_this_thread() noexcept;

// The calling thread's slot, claimed on first use; nullptr once the thread's
// storage has been torn down (the caller then reads through the lock word).
inline Slot* this_thread_slot() noexcept {
    if (Slot* s = t_current) return s;
    return claim_for_this_thread();
}

// First slot of the registry (then follow `next`). Seq_cst: a writer that
// revoked a lock's bias before this load sees every slot whose thread can
// still publish that lock believing the bias is on.
Slot* registry_head() noexcept;

// Waits while `slot` names `key` (with or without kWaiting), parking on the
// slot; false when `deadline` (if any) passes first. Acquire on success:
// pairs with the release in unpublish().
bool wait_while_published(Slot& slot, uintptr_t key, const platform::Instant* deadline) noexcept;

// Diagnostics for tests: slots in the registry, and those owned or kept.
size_t registered_count() noexcept;
size_t taken_count() noexcept;

}  // namespace quorvel::sync::reader_slots
