// sync/reader_slots: claiming, giving back and waiting on reader slots.
//
// A thread claims the lowest free slot by setting its bit in its block's
// bitmap; when every published block is full it makes a new block and
// publishes it (pointer first, then the count). Blocks are never freed, so a
// writer reads bitmaps and slots without any lock while threads come and go.
// The thread-local holder gives the slot back when the thread ends; if a read
// is still published then, the slot stays taken and is given back by the
// unpublish() that ends that read on this thread, or never.
#include "sync/reader_slots.h"

#include <pthread.h>

#include <new>

#include "base/backoff.h"
#include "sync/parking_lot.h"

namespace quorvel::sync::reader_slots {

// A plain pointer, so that reading it costs no TLS wrapper call.
__thread Slot* t_current __attribute__((tls_model("initial-exec"))) = nullptr;

const bool Slot::light_fences = platform::asymmetric_fences_available();

namespace detail {
std::atomic<uint32_t> g_block_count{0};
std::atomic<Block*> g_blocks[kMaxBlocks];
std::atomic<uint64_t> g_taken[kMaxBlocks];
}  // namespace detail

namespace {

using detail::g_block_count;
using detail::g_blocks;
using detail::g_taken;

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

Slot& slot_at(uint32_t b, uint32_t i) noexcept {
    // Acquire: pairs with the release store in grow(); the block is constructed.
    return g_blocks[b].load(std::memory_order_acquire)->slots[i];
}

// Takes a free slot of block `b`, if it has one.
Slot* take_in(uint32_t b) noexcept {
    // Relaxed: the compare-and-exchange below re-validates.
    uint64_t bits = g_taken[b].load(std::memory_order_relaxed);
    while (~bits != 0) {
        const uint32_t i = uint32_t(__builtin_ctzll(~bits));
        // Seq_cst: the bit is set before this thread's first publish in the
        // single total order that writers' scans read (see for_each_taken());
        // also an acquire, pairing with the release in give_back(), so the
        // previous owner's owner-only fields (all reset) are visible.
        if (g_taken[b].compare_exchange_weak(bits, bits | (uint64_t(1) << i), std::memory_order_seq_cst,
                                             std::memory_order_relaxed)) {
            return &slot_at(b, i);
        }
    }
    return nullptr;
}

// Publishes block `n` (made here, or by a racing thread), so the count
// reaches n + 1. False when the registry is full or memory is short.
bool grow(uint32_t n) noexcept {
    if (n >= kMaxBlocks) return false;
    // Acquire: pairs with the release store below, made by another thread.
    if (!g_blocks[n].load(std::memory_order_acquire)) {
        Block* block = new (std::nothrow) Block();
        if (!block) return false;
        for (uint32_t i = 0; i < kSlotsPerBlock; ++i) block->slots[i].index = n * kSlotsPerBlock + i;
        Block* expected = nullptr;
        // Release: publishes the constructed slots to the acquire loads of
        // slot_at() and for_each_taken().
        if (!g_blocks[n].compare_exchange_strong(expected, block, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
            delete block;  // another thread made block n first
        }
    }
    // Seq_cst: a claimer that reads the new count and then takes a bit has
    // that bit after this increment in the total order writers' scans read.
    uint32_t expected = n;
    g_block_count.compare_exchange_strong(expected, n + 1, std::memory_order_seq_cst, std::memory_order_relaxed);
    return true;
}

Slot* claim() noexcept {
    for (;;) {
        // Seq_cst: see grow().
        const uint32_t blocks = g_block_count.load(std::memory_order_seq_cst);
        for (uint32_t b = 0; b < blocks; ++b) {
            if (Slot* s = take_in(b)) return s;
        }
        if (!grow(blocks)) return nullptr;  // the caller reads through the lock word
    }
}

// Child side of fork(): only the forking thread runs here. The slots of the
// threads left behind are never given back by them: give back those that
// hold no read (a held read stays held for good, as any lock held at fork).
void give_back_left_behind() noexcept {
    const uint32_t blocks = g_block_count.load(std::memory_order_relaxed);
    for (uint32_t b = 0; b < blocks; ++b) {
        const uint64_t bits = g_taken[b].load(std::memory_order_relaxed);
        for (uint64_t rest = bits; rest != 0; rest &= rest - 1) {
            const uint32_t i = uint32_t(__builtin_ctzll(rest));
            Slot& s = slot_at(b, i);
            if (&s == t_current || s.word.load(std::memory_order_relaxed) != 0) continue;
            // Relaxed (here and above): one thread, before any other starts.
            s.waiting.store(false, std::memory_order_relaxed);
            s.key = 0;
            s.depth = 0;
            s.orphaned = false;
            g_taken[b].fetch_and(~(uint64_t(1) << i), std::memory_order_relaxed);
        }
    }
}

[[maybe_unused]] const int g_fork_handler_registered = pthread_atfork(nullptr, nullptr, give_back_left_behind);

}  // namespace

void Slot::wake_waiters() noexcept {
    // Relaxed: the bucket lock taken by the unpark orders it for the writers
    // woken; a writer raising it again re-checks the word after its fence.
    waiting.store(false, std::memory_order_relaxed);
    // Every record on the slot: a writer waiting for this read to end, or one
    // that gave up on an earlier read and is about to find the slot changed.
    parking_lot::unpark(
        reinterpret_cast<parking_lot::Key>(&word), [](parking_lot::ParkToken) { return parking_lot::Choice::Take; },
        [](parking_lot::UnparkInfo) { return parking_lot::kUnparkNormal; });
}

void Slot::give_back() noexcept {
    if (t_current == this) t_current = nullptr;
    orphaned = false;
    // Release: pairs with the acquire in take_in(); the next owner starts from
    // our reset owner-only fields.
    g_taken[index / kSlotsPerBlock].fetch_and(~(uint64_t(1) << (index % kSlotsPerBlock)),
                                              std::memory_order_release);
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

bool wait_while_published(Slot& slot, uintptr_t key, const platform::Instant* deadline) noexcept {
    SpinWait spin;
    // Acquire (here and below): pairs with the release store in unpublish().
    uintptr_t w = slot.word.load(std::memory_order_acquire);
    while (w == key) {
        if (deadline && !(platform::Instant::now() < *deadline)) return false;
        if (spin.try_snooze()) {
            w = slot.word.load(std::memory_order_acquire);
            continue;
        }
        // About to sleep: raise the flag, then look at the word once more, so
        // that the owner's unpublish() either is seen here or sees the flag.
        if (Slot::light_fences) {
            // Relaxed: ordered by the heavy fence, which pairs with the light
            // fence in unpublish().
            slot.waiting.store(true, std::memory_order_relaxed);
            platform::heavy_fence();
        } else {
            slot.waiting.store(true, std::memory_order_seq_cst);
        }
        w = slot.word.load(std::memory_order_seq_cst);
        if (w != key) break;
        const auto key_addr = reinterpret_cast<parking_lot::Key>(&slot.word);
        // Valid while the slot still names our lock and the flag is still up:
        // an owner that saw the flag lowers it and then wakes the slot under
        // the bucket lock, so this check either comes first (we are queued and
        // woken) or sees the flag down (we raise it again). The flag matters
        // when the owner published our lock again meanwhile (a reader that
        // then sees our claim and withdraws).
        auto still = [&] {
            // Relaxed: the bucket lock orders these against the owner's wake-up.
            return slot.word.load(std::memory_order_relaxed) == key && slot.waiting.load(std::memory_order_relaxed);
        };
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
    return size_t(g_block_count.load(std::memory_order_acquire)) * kSlotsPerBlock;
}

size_t taken_count() noexcept {
    size_t n = 0;
    const uint32_t blocks = g_block_count.load(std::memory_order_acquire);
    for (uint32_t b = 0; b < blocks; ++b) n += size_t(__builtin_popcountll(g_taken[b].load(std::memory_order_acquire)));
    return n;
}

}  // namespace quorvel::sync::reader_slots
