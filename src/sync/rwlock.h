// sync/rwlock: RawRwLock, a one-word reader-writer lock.
//
// Guarantee: many readers or one writer; acquisitions synchronise with the
// releases before them. Not reentrant for writers, not owner-checked.
// Timed acquisitions (the *_until forms) wait in the same queue as the
// untimed ones, so writer preference holds for them too; one that returns
// false leaves no trace: no share or claim held, no parked bit naming a
// waiter that has gone, and the waiters its claim held back woken.
// Writer-preferring: once a writer has claimed RW_WRITER, new non-recursive
// readers stay out and it gets in when the readers inside have left. A recursive
// shared attempt (by a thread already holding a read lock) may still enter while
// readers are inside, so it cannot deadlock against that writer.
// Approximately fair, like RawMutex: releases hand over about once per ms per bucket.
// Keys: waiters to get in park on the word's address (primary); the writer that
// holds RW_WRITER and waits for readers parks on address + 1 (secondary).
// Wakes: the last reader out wakes the phase-2 writer; a writer's release wakes,
// in queue order, the readers ahead of the first queued writer plus that writer.
// Uncontended: one compare-and-exchange per lock or unlock (a subtraction for
// a shared unlock), no parking-table call.
#pragma once

#include <atomic>
#include <cstdint>

#include "sync/parking_lot.h"
#include "sync/reader_slots.h"

namespace quorvel::sync {

// Reader-writer word: [ readers : 60 | WRITER | UPGRADABLE | WRITER_PARKED | PARKED ]
//   PARKED: someone waits on the primary key (readers or writers waiting to get in).
//   WRITER_PARKED: the writer holding WRITER waits on the secondary key for the
//     readers to leave.
//   UPGRADABLE: an upgradable reader is inside. Nothing here sets it, but every
//     rule that names it honours it.
//   WRITER: a writer holds the lock, or has claimed it and waits for readers.
//   readers: readers inside, in units of RW_READER_UNIT.
inline constexpr uint64_t RW_PARKED = 1, RW_WRITER_PARKED = 2, RW_UPGRADABLE = 4, RW_WRITER = 8,
                          RW_READER_UNIT = 16;
inline constexpr uint64_t RW_READERS_MASK = ~(RW_READER_UNIT - 1);
static_assert((RW_READER_UNIT - 1) == (RW_PARKED | RW_WRITER_PARKED | RW_UPGRADABLE | RW_WRITER),
              "the reader count starts just above the flag bits");

class RawRwLock {
public:
    constexpr RawRwLock() noexcept = default;
    RawRwLock(const RawRwLock&) = delete;
    RawRwLock& operator=(const RawRwLock&) = delete;

    // --- shared -------------------------------------------------------------

    // One compare-and-exchange adding a reader. Fails (without retrying) when
    // a writer forbids entry, when the count would overflow (the other forms
    // report that), or on interference. Callers fall back to try_lock_shared()
    // or lock_shared().
    bool try_lock_shared_fast(bool recursive) noexcept {
        uint64_t state = state_.load(std::memory_order_relaxed);
        if (writer_forbids(state, recursive) || state > kMaxStateBeforeReader) return false;
        // Acquire: pairs with the release in unlock_exclusive() / unlock_exclusive_slow().
        return state_.compare_exchange_weak(state, state + RW_READER_UNIT, std::memory_order_acquire,
                                            std::memory_order_relaxed);
    }

    // Add a reader unless a writer forbids entry; never waits. Panics with
    // "RwLock reader count overflow" if the count is full.
    bool try_lock_shared(bool recursive);

    // Add a reader, waiting as long as a writer forbids entry. Panics as
    // try_lock_shared() does.
    void lock_shared(bool recursive) {
        if (!try_lock_shared_fast(recursive)) lock_shared_slow(recursive, nullptr);
    }

    // As lock_shared(), but gives up at `deadline` (false: nothing taken). A
    // deadline already passed still gets one attempt.
    bool try_lock_shared_until(bool recursive, platform::Instant deadline) {
        return try_lock_shared_fast(recursive) || lock_shared_slow(recursive, &deadline);
    }

    void unlock_shared() noexcept {
        // Release: pairs with the acquire loads of a writer waiting for the
        // readers in lock_exclusive_slow().
        const uint64_t prev = state_.fetch_sub(RW_READER_UNIT, std::memory_order_release);
        // The last reader out, with a writer parked waiting for it.
        if ((prev & (RW_READERS_MASK | RW_WRITER_PARKED)) == (RW_READER_UNIT | RW_WRITER_PARKED)) {
            unlock_shared_slow();
        }
    }

    // --- exclusive ----------------------------------------------------------

    // The uncontended acquisition: 0 -> WRITER in one compare-and-exchange.
    bool try_lock_exclusive() noexcept {
        uint64_t expected = 0;
        // Acquire: pairs with the releases in unlock_shared() and unlock_exclusive().
        return state_.compare_exchange_strong(expected, RW_WRITER, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    void lock_exclusive() noexcept {
        if (!try_lock_exclusive()) lock_exclusive_slow(nullptr);
    }

    // As lock_exclusive(), but gives up at `deadline` (false: nothing taken).
    // A deadline already passed still gets one attempt.
    bool try_lock_exclusive_until(platform::Instant deadline) noexcept {
        return try_lock_exclusive() || lock_exclusive_slow(&deadline);
    }

    void unlock_exclusive() noexcept { unlock_exclusive_impl(false); }

    // As unlock_exclusive(), but the threads it wakes are handed the lock.
    void unlock_exclusive_fair() noexcept { unlock_exclusive_impl(true); }

private:
    friend struct RwLockProbe;  // tests read and seed the word
    friend class BiasedRwLock;  // counts its published readers in, and waits as phase 2 does

    // Largest state to which one more reader unit can be added.
    static constexpr uint64_t kMaxStateBeforeReader = UINT64_MAX - RW_READER_UNIT;

    // A writer holds or has claimed the lock, and this attempt may not pass
    // it: always for a non-recursive attempt; for a recursive one only when no
    // reader is inside.
    static bool writer_forbids(uint64_t state, bool recursive) noexcept {
        return (state & RW_WRITER) && (!recursive || (state & RW_READERS_MASK) == 0);
    }

    void unlock_exclusive_impl(bool force_fair) noexcept {
        uint64_t expected = RW_WRITER;
        // Release: pairs with the acquire of the next reader or writer.
        if (!state_.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed)) {
            unlock_exclusive_slow(force_fair);
        }
    }

    parking_lot::Key primary_key() const noexcept { return reinterpret_cast<parking_lot::Key>(&state_); }
    // Inside this lock's own word, so no other lock can ever use it.
    parking_lot::Key secondary_key() const noexcept { return primary_key() + 1; }

    // The slow paths wait without limit when `deadline` is null; otherwise
    // they return false at the deadline, having undone their steps.
    bool lock_shared_slow(bool recursive, const platform::Instant* deadline);
    void unlock_shared_slow() noexcept;
    bool lock_exclusive_slow(const platform::Instant* deadline) noexcept {
        return claim_exclusive(deadline) && wait_for_readers(deadline);
    }
    // Phase 1: set RW_WRITER (false: nothing claimed). Phase 2: wait for the
    // readers inside to leave (false: the claim abandoned).
    bool claim_exclusive(const platform::Instant* deadline) noexcept;
    bool wait_for_readers(const platform::Instant* deadline) noexcept;
    void abandon_claim() noexcept;
    // Park on `key` until woken, or until `deadline` when there is one.
    parking_lot::ParkResult park(parking_lot::Key key, parking_lot::ParkToken token, FunctionRef<bool()> validate,
                                 const platform::Instant* deadline) noexcept;
    void unlock_exclusive_slow(bool force_fair) noexcept;

    std::atomic<uint64_t> state_{0};
};

static_assert(sizeof(RawRwLock) == 8, "a reader-writer lock is its state word");
static_assert(alignof(RawRwLock) == 8, "address + 1 must stay inside the lock's own word");

// BiasedRwLock: a RawRwLock whose readers, while no writer has come by for a
// while, publish themselves in their thread's reader slot instead of counting
// themselves into the word, so that readers on many cores write no line in
// common.
//
// Guarantee: that of RawRwLock (writer preference, parking, fairness, timed
//   forms that leave no trace), with one more rule: a shared lock is released
//   on the thread that took it (shared holds of one thread are
//   interchangeable, so any of its own shared holds may be released first).
// Bias: while it is on, the word counts all slot readers together as one
//   share, a block of reader units far above any real count (kShareStrong or
//   kShareLight, never both). The share is added, in one compare-and-exchange,
//   only by a thread that holds the word shared while no writer claims it,
//   and taken out only by the writer holding RW_WRITER once it has seen every
//   slot free of the lock. So from before the first slot reader enters until
//   after the last one has left, the word shows a reader inside: a recursive
//   read gets past a writer waiting for slot readers exactly as past a writer
//   waiting for readers counted in the word, and the writer's second phase
//   waits only for those.
// Publish (Dekker): a reader stores the lock's key in its slot, then loads the
//   word and stays only if it shows the share and no RW_WRITER; a writer sets
//   RW_WRITER, fences, then visits the taken slots and waits on each that
//   names the lock. Either the reader sees the claim (and withdraws) or the
//   writer sees the slot. Two modes, fixed when the share is added:
//   kShareStrong: the reader's store and load are seq_cst, the writer's fence
//     is seq_cst;
//   kShareLight (only where the platform has asymmetric fences): the reader's
//     store is plain and followed by a compiler fence, and the writer issues
//     the process-wide heavy fence. A reader that published plainly stays only
//     on kShareLight, whose writer fences heavily; a seq_cst one stays on either.
//   The share is light only when the revocation before it came at least
//   kLightAfterNs after the one before that (or the lock had none), so a lock
//   pays at most one heavy fence per kLightAfterNs: a few microseconds, some
//   tens while other threads of the process run (it interrupts them), at most
//   a few tenths of a percent of the time. A lock written more often stays
//   strong: its readers pay one seq_cst store, its writers a seq_cst fence.
//   A lock must outlive its shared holds: a slot names the lock by address.
// Recursion: a thread whose slot already holds this lock reads again through
//   the slot with no atomic step at all, even while a writer waits for it;
//   other recursive reads go through the word as in RawRwLock.
// Re-biasing: after a revocation the bias stays off for a number of reads
//   through the word proportional to the slots the revocation visited (its
//   cost), so a writer's revocations are paid for by the reads between them;
//   the read that finds the count spent adds the share. No clock is read on a
//   read path: on some machines a clock read costs as much as a whole read.
// Writer preference: a reader enters through its slot only while no writer
//   claims the word, so a writer keeps new readers out from its claim on.
// Wakes: a writer waiting for a published reader raises the slot's flag and
//   parks on it; the reader's unpublish() wakes it (see reader_slots).
// Uncontended costs: a biased read writes only its own slot: in light mode
// with no atomic read-modify-write and no fence instruction at all, in strong
// mode with one seq_cst store; it loads the lock's line, which only writers
// and readers through the word write. Its release is a plain store and a load
// of its own slot (a seq_cst store and load where the platform has no
// asymmetric fences). A write that finds the bias off costs RawRwLock's.
class BiasedRwLock {
public:
    constexpr BiasedRwLock() noexcept = default;
    BiasedRwLock(const BiasedRwLock&) = delete;
    BiasedRwLock& operator=(const BiasedRwLock&) = delete;

    // --- shared (release on the same thread) --------------------------------

    // Add a reader unless a writer forbids entry; never waits. Panics as
    // RawRwLock::try_lock_shared() does.
    bool try_lock_shared(bool recursive) {
        if (try_lock_shared_slot()) return true;
        if (!word_.try_lock_shared_fast(recursive) && !word_.try_lock_shared(recursive)) return false;
        note_word_read();
        return true;
    }

    void lock_shared(bool recursive) {
        if (try_lock_shared_slot()) return;
        word_.lock_shared(recursive);
        note_word_read();
    }

    bool try_lock_shared_until(bool recursive, platform::Instant deadline) {
        if (try_lock_shared_slot()) return true;
        if (!word_.try_lock_shared_until(recursive, deadline)) return false;
        note_word_read();
        return true;
    }

    void unlock_shared() noexcept {
        reader_slots::Slot* s = reader_slots::t_current;
        if (s && s->depth != 0 && s->key == key()) {
            if (--s->depth == 0) s->unpublish();
            return;
        }
        word_.unlock_shared();
    }

    // --- exclusive ----------------------------------------------------------

    // The uncontended acquisition alone: the word from 0 (no reader, no bias,
    // nobody parked) to RW_WRITER in one compare-and-exchange.
    bool try_lock_exclusive_fast() noexcept { return word_.try_lock_exclusive(); }

    // Never waits: fails when the word is taken, or when readers are still
    // published in their slots (then nothing is held and the bias stays on).
    bool try_lock_exclusive() noexcept {
        if (word_.try_lock_exclusive()) return true;
        // Only the share in the word: claim it and revoke without waiting.
        uint64_t state = word_.state_.load(std::memory_order_relaxed);
        if (state != kShareStrong && state != kShareLight) return false;
        // Acquire: pairs with the releases in unlock_shared() and unlock_exclusive().
        if (!word_.state_.compare_exchange_strong(state, state | RW_WRITER, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
            return false;
        }
        return finish_exclusive(&kAlreadyPassed);
    }

    void lock_exclusive() noexcept {
        if (word_.try_lock_exclusive()) return;
        word_.claim_exclusive(nullptr);
        finish_exclusive(nullptr);
    }

    bool try_lock_exclusive_until(platform::Instant deadline) noexcept {
        if (word_.try_lock_exclusive()) return true;
        return word_.claim_exclusive(&deadline) && finish_exclusive(&deadline);
    }

    void unlock_exclusive() noexcept { word_.unlock_exclusive(); }

    // Diagnostics for tests: whether readers may currently use their slots,
    // and whether they publish plainly.
    bool biased() const noexcept { return (word_.state_.load(std::memory_order_relaxed) & kShares) != 0; }
    bool light() const noexcept { return (word_.state_.load(std::memory_order_relaxed) & kShareLight) != 0; }

    // Reads through the word, per slot a revocation visited, before the
    // bias may come back; and the least number after any revocation.
    static constexpr uint32_t kRebiasReadsPerSlot = 2, kMinRebiasReads = 4;
    // The least time between two revocations after which the next share is light.
    static constexpr uint64_t kLightAfterNs = 10'000'000;

    // The shares: reader units that no count of real readers reaches (it
    // would take 2^57 of them), so RawRwLock's rules read them as readers.
    static constexpr uint64_t kShareStrong = RW_READER_UNIT << 57, kShareLight = RW_READER_UNIT << 58;
    static constexpr uint64_t kShares = kShareStrong | kShareLight;
    static_assert((kShares & RW_READERS_MASK) == kShares && kShareLight < (uint64_t(1) << 63),
                  "the shares lie inside the reader count, below its top bit");

private:
    friend struct RwLockProbe;  // tests read the word

    static constexpr platform::Instant kAlreadyPassed{0};

    uintptr_t key() const noexcept { return reinterpret_cast<uintptr_t>(this); }

    // A read through the calling thread's slot: nested in the read it already
    // publishes for this lock, or a new one while the bias is on.
    bool try_lock_shared_slot() noexcept {
        reader_slots::Slot* s = reader_slots::this_thread_slot();
        if (!s) return false;
        if (s->depth != 0) {  // the slot is in use: only this lock may nest in it
            if (s->key != key() || s->depth == UINT32_MAX) return false;
            ++s->depth;
            return true;
        }
        // Relaxed: only picks the mode; the load after the publish decides.
        const uint64_t hint = word_.state_.load(std::memory_order_relaxed);
        if ((hint & RW_WRITER) || !(hint & kShares)) return false;
        if (hint & kShareLight) {
            s->publish_relaxed(key());
            // [publish; light fence; load] against revoke()'s [claim; heavy
            // fence; scan] (see the class comment).
            platform::light_fence();
            // Acquire: pairs with the release compare-and-exchange that added
            // the share in consider_bias(), whose thread held the word shared
            // after the last writer's release.
            const uint64_t state = word_.state_.load(std::memory_order_acquire);
            if ((state & (RW_WRITER | kShareLight)) == kShareLight) {
                s->depth = 1;
                return true;
            }
        } else {
            s->publish_seq_cst(key());
            // Seq_cst: after our seq_cst publish, against revoke()'s claim,
            // seq_cst fence, then scan. Also an acquire, as above.
            const uint64_t state = word_.state_.load(std::memory_order_seq_cst);
            if (!(state & RW_WRITER) && (state & kShares)) {
                s->depth = 1;
                return true;
            }
        }
        s->unpublish();  // a writer is here: take the word instead
        return false;
    }

    // Holding the word shared: maybe add the share.
    void note_word_read() noexcept {
        // Relaxed: only a hint; consider_bias() decides with a compare-and-exchange.
        if (!(word_.state_.load(std::memory_order_relaxed) & kShares)) consider_bias();
    }
    void consider_bias() noexcept;

    // Holding RW_WRITER: revoke the bias if the word holds the share, then
    // wait for the readers counted in the word. False (the claim abandoned,
    // its waiters woken) when readers are still inside at `deadline`.
    bool finish_exclusive(const platform::Instant* deadline) noexcept {
        // Relaxed: no share is added while RW_WRITER is set and only we take
        // it out, so this load, after our claim, sees the share it found.
        const uint64_t share = word_.state_.load(std::memory_order_relaxed) & kShares;
        if (share && !revoke(share, deadline)) return false;
        return word_.wait_for_readers(deadline);
    }
    bool revoke(uint64_t share, const platform::Instant* deadline) noexcept;

    RawRwLock word_;
    // Whether the next share is light. Written by revoke() holding RW_WRITER,
    // read by consider_bias() holding the word shared after that writer
    // released it (relaxed both: the word's release and acquire order them).
    // (Only where the platform has asymmetric fences: see consider_bias().)
    std::atomic<bool> light_next_{true};
    // Reads through the word left before the bias may come back. A hint:
    // racing readers may lose a decrement, which only delays the bias.
    std::atomic<uint32_t> rebias_after_{0};
    // Clock reading of the last revocation; read and written only by
    // revoke(), under RW_WRITER.
    uint64_t revoked_at_ = 0;
};

}  // namespace quorvel::sync
