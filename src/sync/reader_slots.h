// sync/reader_slots: one slot (a pair of cache lines) per thread where it
// publishes the lock it reads, and the registry of those slots that writers scan.
//
// A reader publishes a lock by storing the lock's key in its own slot, so an
// uncontended read writes no line that another thread writes. A writer finds
// the readers of its lock by visiting the taken slots and waits on each slot
// that still names the lock: it raises the slot's `waiting` flag and parks on
// the slot's address; the owner's unpublish() sees the flag and wakes it.
// Guarantee: unpublish() is a release that a writer's acquire load of the word
//   pairs with, so a reader's critical section happens before the writer's.
// Registry: slots live in blocks of 64 that are never freed (so a key derived
//   from a slot's address never names anything else, and a writer may read any
//   slot at any time); a bitmap per block says which slots are taken. A thread
//   takes the first free slot on its first read and gives it back when it
//   ends, so a writer's scan reads one bitmap word per 64 slots and visits only
//   the slots of live threads (and of reads kept for good, below).
// Invariants: only the owner stores a key or 0 in `word`; a slot is taken by
//   at most one live thread. A thread that exits with its slot unpublished gives
//   it back; one that exits (or loses its thread-local storage) with a lock
//   published keeps it taken and published: that read lock stays held for good,
//   as a reader that never unlocks holds any lock. In a fork child, the slots
//   of the threads left behind are given back unless they hold a read.
// Fences: where the platform has asymmetric fences, an unpublish is a plain
//   store, a compiler fence and a load of `waiting`; a writer about to sleep
//   raises `waiting` and issues the heavy fence before it looks at the word
//   again (platform.h). Elsewhere all four accesses are seq_cst. A publish is
//   ordered by its caller (BiasedRwLock), which knows the lock's mode.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/platform.h"

namespace quorvel::sync::reader_slots {

// 128 bytes: processors that fetch cache lines in adjacent pairs would
// otherwise make neighbouring slots share a line's worth of traffic.
struct alignas(128) Slot {
    // The key of the lock this thread reads through the slot; 0 when nothing
    // is published.
    std::atomic<uintptr_t> word{0};
    // Raised by a writer about to sleep on the slot; lowered by the owner when
    // it wakes the sleepers. A stale raise costs the owner one empty wake-up.
    std::atomic<bool> waiting{false};

    // Owner-only: the published key and how many reads of it this thread holds
    // through the slot; the thread-local storage that found this slot is gone
    // (give the slot back when depth falls to 0).
    uintptr_t key = 0;
    uint32_t depth = 0;
    bool orphaned = false;
    uint32_t index = 0;  // in the registry; set before the slot's block is published

    // Owner: publish `k` with a plain store. The caller orders it before its
    // load of the lock word (a light fence, or its own seq_cst store instead).
    void publish_relaxed(uintptr_t k) noexcept {
        key = k;
        // Relaxed: ordered by the caller's fence (see BiasedRwLock); nothing
        // else is published through this store.
        word.store(k, std::memory_order_relaxed);
    }
    // Owner: publish `k`, seq_cst (ordered before the caller's next seq_cst load).
    void publish_seq_cst(uintptr_t k) noexcept {
        key = k;
        word.store(k, std::memory_order_seq_cst);
    }

    // Owner: withdraw the published key, waking a writer that sleeps on it.
    void unpublish() noexcept {
        key = 0;
        depth = 0;
        // Release: pairs with the acquire loads of the word in
        // wait_while_published() and BiasedRwLock's scan; the reads done under
        // the slot happen before the writer's critical section.
        if (light_fences) {
            word.store(0, std::memory_order_release);
            // Against a writer's [raise waiting; heavy fence; load word]: it
            // sees 0, or this load sees its flag.
            platform::light_fence();
            // Relaxed: the fence pair above orders it.
            if (waiting.load(std::memory_order_relaxed)) [[unlikely]] wake_waiters();
        } else {
            word.store(0, std::memory_order_seq_cst);
            if (waiting.load(std::memory_order_seq_cst)) [[unlikely]] wake_waiters();
        }
        if (orphaned) [[unlikely]] give_back();
    }

    void wake_waiters() noexcept;
    void give_back() noexcept;

    // Whether unpublish() and writers use the asymmetric fence pair
    // (platform::asymmetric_fences_available()), decided when the library is
    // loaded, before any slot is used.
    static const bool light_fences;
};

// The calling thread's slot once claimed (nullptr before, and after it was
// given back). Owner-only, like the fields it leads to.
extern __thread Slot* t_current __attribute__((tls_model("initial-exec")));

Slot* claim_for_this_thread() noexcept;

// The calling thread's slot, claimed on first use; nullptr once the thread's
// storage has been torn down or when no slot can be had (the caller then reads
// through the lock word).
inline Slot* this_thread_slot() noexcept {
    if (Slot* s = t_current) return s;
    return claim_for_this_thread();
}

// The registry, for writers' scans: block b holds slots [64b, 64b + 64).
inline constexpr uint32_t kSlotsPerBlock = 64;
inline constexpr uint32_t kMaxBlocks = 512;  // slots for 32768 threads at once; more read through the word
struct Block {
    Slot slots[kSlotsPerBlock];
};
namespace detail {
extern std::atomic<uint32_t> g_block_count;          // blocks published, in order
extern std::atomic<Block*> g_blocks[kMaxBlocks];     // set once, before the count covers it
extern std::atomic<uint64_t> g_taken[kMaxBlocks];    // bit i of word b: slot 64b + i is taken
}  // namespace detail

// Calls `visit(slot)` for every taken slot, in registry order, until it
// returns false; returns how many slots it visited. Seq_cst loads: a writer
// that made its claim on a lock visible and then fenced (seq_cst or heavy)
// before calling this sees every slot whose thread can still publish that
// lock believing no writer is there.
template <class Visit>
uint32_t for_each_taken(Visit&& visit) noexcept {
    uint32_t visited = 0;
    const uint32_t blocks = detail::g_block_count.load(std::memory_order_seq_cst);
    for (uint32_t b = 0; b < blocks; ++b) {
        uint64_t bits = detail::g_taken[b].load(std::memory_order_seq_cst);
        if (bits == 0) continue;
        // Acquire: pairs with the release store in claim(); the block's slots
        // are constructed.
        Block* block = detail::g_blocks[b].load(std::memory_order_acquire);
        for (; bits != 0; bits &= bits - 1) {
            ++visited;
            if (!visit(block->slots[__builtin_ctzll(bits)])) return visited;
        }
    }
    return visited;
}

// Waits while `slot` names `key`, parking on the slot once spinning is
// over; false when `deadline` (if any) passes first. Acquire on success:
// pairs with the release in unpublish().
bool wait_while_published(Slot& slot, uintptr_t key, const platform::Instant* deadline) noexcept;

// Diagnostics for tests: slots in the registry, and those taken (owned or kept).
size_t registered_count() noexcept;
size_t taken_count() noexcept;

}  // namespace quorvel::sync::reader_slots
