// map/table: the hash table of one ConcurrentMap shard, plain C++, read with
// no lock.
//
// Open addressing with linear probing over slots keyed by a signed 64-bit hash
// (the key's Python hash). A slot is one bucket: its first entry inline, the
// others (rare: unequal keys with one hash) in an overflow array.
// Guarantee: the table only stores and moves `Obj*` pointers: it never
//   dereferences them, compares keys only by identity, and takes or gives no
//   references (the map takes one for each pointer it stores, and retires what
//   it unlinks). Inside a reclaim::ReadSection of the map's domain, a reader
//   may follow every pointer it loads: what a writer unlinks is retired
//   through that domain, never freed in place.
// Value word of an entry: [ value pointer | FROZEN ], or TOMB (| FROZEN).
//   TOMB: the entry has been removed. FROZEN: a writer holding the shard lock
//   copies or moves the entry: its word must not change until it thaws;
//   value writers wait for the lock and look again, readers use the value.
// Invariants:
//  - A slot's hash and key, and an overflow array's keys, are written before
//    they are published and never change while reachable: removal turns the
//    value word into TOMB, and a slot or overflow position never holds a
//    second key. So a compare-and-exchange on a value word can only change
//    the entry it was meant for, and a bucket keeps its insertion order.
//  - The slot array and overflow arrays are replaced, never changed in
//    place, except for value words and the publication of new buckets; what
//    they replace is unlinked with every value word frozen, so no value
//    written into an unlinked array is ever lost.
//  - At most 3/4 of the slots hold a key (removed buckets included, until
//    the array is rebuilt); a key sits at or after its home slot with no free
//    slot in between.
// Locks: the shard's mutex (map/shards.h) is held by every writer that
//   changes the structure: insert(), take_all(), snapshot(). Replacing and
//   removing a value are one compare-and-exchange each and take no lock.
// Ordering: every load and store of a published key, value word, overflow
//   pointer and array pointer is seq_cst: the unlink half and the reader half
//   of the Dekker pair that reclaim.h describes. On x86 and ARM a seq_cst load
//   costs what an acquire load does.
// Not a snapshot: a walk of a bucket with no lock sees each entry at its own
//   instant.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "sync/reclaim.h"

namespace quorvel::map {

// Value word flags; object pointers are at least 4-aligned.
inline constexpr uintptr_t kFrozen = 1, kTomb = 2;
static_assert(kTomb > kFrozen && (kTomb & kFrozen) == 0, "TOMB and FROZEN are distinct bits");

inline bool is_live(uintptr_t word) noexcept { return (word & ~kFrozen) > kTomb; }

// Outcome of a compare-and-exchange on a value word.
enum class Swap {
    Done,    // the word changed; the previous value is handed back
    Gone,    // the entry has been removed
    Frozen,  // a writer holding the shard lock is moving it: wait for the lock, then look again
};

template <class Obj>
class Table {
public:
    // An overflow entry.
    struct Entry {
        Obj* key;
        std::atomic<uintptr_t> value;
    };
    // Entries 2..n of a bucket: `size` entries follow the header in memory.
    struct Overflow {
        size_t size;
        Entry* items() noexcept { return reinterpret_cast<Entry*>(this + 1); }
    };
    static_assert(sizeof(Overflow) % alignof(Entry) == 0, "entries follow the header directly");

    struct Slot {
        int64_t hash;                   // written before `key` is published
        std::atomic<Obj*> key;          // nullptr: the slot is free
        std::atomic<uintptr_t> value;   // the first entry's value word
        std::atomic<Overflow*> rest;    // entries 2..n, or nullptr
    };
    static_assert(sizeof(Slot) == 32, "two buckets per cache line");

    // The slot array: this header on a line of its own, then the slots.
    struct alignas(64) Array {
        uint64_t mask;   // capacity - 1 (a power of two, at least 8)
        unsigned shift;  // 64 - log2(capacity)
        uint64_t k0, k1;
        Slot* slots() noexcept { return reinterpret_cast<Slot*>(this + 1); }
        uint64_t capacity() const noexcept { return mask + 1; }

        // Slot index of a hash: the hash keyed with the table's random keys,
        // mixed, and its top bits taken. The mixing matters: the keys of one
        // shard all share hash % N, which would otherwise crowd a few slots.
        uint64_t home(int64_t hash) const noexcept {
            uint64_t x = uint64_t(hash) ^ k0;
            x ^= x >> 32;
            x *= k1;
            x ^= x >> 29;
            x *= 0xbf58476d1ce4e5b9ULL;
            return x >> shift;
        }
    };
    static_assert(sizeof(Array) == 64, "the slots start on a line of their own");

    Table() noexcept = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    // Frees the memory; the owner has dealt with the entries (drain()).
    ~Table() { free_array(array_.load(std::memory_order_relaxed)); }

    void set_keys(uint64_t k0, uint64_t k1) noexcept {
        k0_ = k0;
        k1_ = k1 | 1;
    }

    // Live entries, approximately: removal counts down before it happens and
    // insertion up after, so concurrent changes never show more entries than
    // there are (clear() aside).
    uint64_t entries() const noexcept {
        // Relaxed: a count, published with nothing.
        const int64_t n = count_.load(std::memory_order_relaxed);
        return n > 0 ? uint64_t(n) : 0;
    }

    // ---- Reading, inside a read section (or under the lock).

    Array* current() const noexcept { return array_.load(std::memory_order_seq_cst); }

    static Slot* find(Array* a, int64_t hash) noexcept {
        if (!a) return nullptr;
        Slot* slots = a->slots();
        for (uint64_t i = a->home(hash);; i = (i + 1) & a->mask) {
            Slot& s = slots[i];
            if (!s.key.load(std::memory_order_seq_cst)) return nullptr;
            if (s.hash == hash) return &s;
        }
    }

    // Calls f(key, word, cell) for each live entry of the bucket in order
    // (word: the value word as loaded, cell: where it lives) until f returns
    // true; returns whether it did.
    template <class F>
    static bool walk(Slot& s, F&& f) {
        return walk(s, s.rest.load(std::memory_order_seq_cst), static_cast<F&&>(f));
    }
    // The same over the head and `rest`, an overflow array loaded from s.rest
    // earlier: the bucket's entries as of that load, less those removed since.
    template <class F>
    static bool walk(Slot& s, Overflow* rest, F&& f) {
        const uintptr_t head = s.value.load(std::memory_order_seq_cst);
        if (is_live(head) && f(s.key.load(std::memory_order_relaxed), head, s.value)) return true;
        if (!rest) return false;
        Entry* items = rest->items();
        for (size_t i = 0; i < rest->size; ++i) {
            const uintptr_t w = items[i].value.load(std::memory_order_seq_cst);
            if (is_live(w) && f(items[i].key, w, items[i].value)) return true;
        }
        return false;
    }

    static Obj* object(uintptr_t word) noexcept { return reinterpret_cast<Obj*>(word & ~kFrozen); }
    static uintptr_t word_of(Obj* obj) noexcept { return reinterpret_cast<uintptr_t>(obj); }

    // ---- Writing one value word, with no lock.

    // Replaces the value of a live entry with `next`; Done hands the
    // previous value to *old (the caller now owns the table's reference).
    static Swap swap_value(std::atomic<uintptr_t>& cell, uintptr_t next, Obj** old) noexcept {
        uintptr_t w = cell.load(std::memory_order_seq_cst);
        for (;;) {
            if (!is_live(w)) return Swap::Gone;
            if (w & kFrozen) return Swap::Frozen;
            // Seq_cst: an unlink (reclaim.h); on failure `w` is reloaded.
            if (cell.compare_exchange_weak(w, next, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
                *old = object(w);
                return Swap::Done;
            }
        }
    }

    // Removes a live entry (its value word becomes TOMB); Done hands the
    // removed value to *old. The key stays in place, dead.
    Swap remove(std::atomic<uintptr_t>& cell, Obj** old) noexcept {
        // Relaxed: counted down first, so that a count never shows the entry
        // after it is gone.
        count_.fetch_sub(1, std::memory_order_relaxed);
        const Swap outcome = swap_value(cell, kTomb, old);
        if (outcome != Swap::Done) count_.fetch_add(1, std::memory_order_relaxed);
        return outcome;
    }

    // ---- Changing the structure, under the shard lock.

    // Stores (key, value) as the last entry of the bucket of `hash` (a new
    // bucket when there is none), rebuilding a full array first. Unlinked
    // memory goes to `retired`. Throws std::bad_alloc with nothing changed.
    void insert(int64_t hash, Obj* key, Obj* value, sync::reclaim::Garbage& retired) {
        Array* a = array_.load(std::memory_order_relaxed);  // only lock holders store it
        if (Slot* bucket = find(a, hash)) {
            append(*bucket, key, value, retired);
        } else {
            if (!a || (used_ + 1) * 4 > a->capacity() * 3) a = rebuild(retired);
            Slot* slots = a->slots();
            uint64_t i = a->home(hash);
            while (slots[i].key.load(std::memory_order_relaxed)) i = (i + 1) & a->mask;
            Slot& s = slots[i];
            s.hash = hash;
            s.value.store(word_of(value), std::memory_order_relaxed);
            // Seq_cst (a release): the slot's other fields come with the key.
            s.key.store(key, std::memory_order_seq_cst);
            ++used_;
        }
        count_.fetch_add(1, std::memory_order_relaxed);  // after the entry is there
    }

    // Takes every live entry out and leaves the table empty: the keys and
    // values go to retired.refs (the caller held a reference for each) and
    // the memory to retired.blocks. Throws std::bad_alloc with nothing changed.
    void take_all(sync::reclaim::Garbage& retired) {
        Array* a = array_.load(std::memory_order_relaxed);
        if (!a) return;
        reserve_blocks(retired, a);
        size_t entries = 0;
        for_each_word(a, [&](std::atomic<uintptr_t>&) { ++entries; });
        retired.refs.reserve(retired.refs.size() + 2 * entries);
        // Seq_cst: the unlink of everything below.
        array_.store(nullptr, std::memory_order_seq_cst);
        used_ = 0;
        int64_t taken = 0;
        Slot* slots = a->slots();
        for (uint64_t i = 0; i <= a->mask; ++i) {
            Slot& s = slots[i];
            Obj* key = s.key.load(std::memory_order_relaxed);
            if (!key) continue;
            taken += take_frozen(key, s.value, retired);
            if (Overflow* rest = s.rest.load(std::memory_order_relaxed)) {
                for (size_t j = 0; j < rest->size; ++j) taken += take_frozen(rest->items()[j].key, rest->items()[j].value, retired);
                retired.blocks.emplace_back(rest);
            }
        }
        retired.blocks.emplace_back(a);
        count_.fetch_sub(taken, std::memory_order_relaxed);
    }

    // Calls f(key, value) for every live entry, buckets in table order and
    // entries in bucket order, with every value word frozen meanwhile: the
    // walk sees the table as it was at one instant. f may throw; the words
    // thaw before the exception goes on.
    template <class F>
    void snapshot(F&& f) {
        Array* a = array_.load(std::memory_order_relaxed);
        if (!a) return;
        freeze_all(a);
        try {
            Slot* slots = a->slots();
            for (uint64_t i = 0; i <= a->mask; ++i) {
                Slot& s = slots[i];
                if (!s.key.load(std::memory_order_relaxed)) continue;
                walk(s, [&](Obj* key, uintptr_t w, std::atomic<uintptr_t>&) {
                    f(key, object(w));
                    return false;
                });
            }
        } catch (...) {
            thaw_all(a);
            throw;
        }
        thaw_all(a);
    }

    // For the owner's destructor, with no other thread left: calls
    // f(key, value) for every live entry and frees the memory.
    template <class F>
    void drain(F&& f) noexcept {
        Array* a = array_.exchange(nullptr, std::memory_order_relaxed);
        if (!a) return;
        Slot* slots = a->slots();
        for (uint64_t i = 0; i <= a->mask; ++i) {
            if (!slots[i].key.load(std::memory_order_relaxed)) continue;
            walk(slots[i], [&](Obj* key, uintptr_t w, std::atomic<uintptr_t>&) {
                f(key, object(w));
                return false;
            });
        }
        free_array(a);
        count_.store(0, std::memory_order_relaxed);
        used_ = 0;
    }

private:
    static Overflow* new_overflow(size_t n) {
        if (n > (SIZE_MAX - sizeof(Overflow)) / sizeof(Entry)) throw std::bad_alloc();
        auto* o = static_cast<Overflow*>(std::malloc(sizeof(Overflow) + n * sizeof(Entry)));
        if (!o) throw std::bad_alloc();
        o->size = 0;
        return o;
    }
    static void push(Overflow* o, Obj* key, uintptr_t word) noexcept {
        new (&o->items()[o->size++]) Entry{key, {word}};
    }

    static Array* new_array(uint64_t cap, uint64_t k0, uint64_t k1) {
        if (cap > (SIZE_MAX - sizeof(Array)) / sizeof(Slot)) throw std::bad_alloc();
        void* mem = std::aligned_alloc(alignof(Array), sizeof(Array) + size_t(cap) * sizeof(Slot));
        if (!mem) throw std::bad_alloc();
        auto* a = new (mem) Array{cap - 1, unsigned(64 - std::countr_zero(cap)), k0, k1};
        for (uint64_t i = 0; i < cap; ++i) new (&a->slots()[i]) Slot{0, {nullptr}, {0}, {nullptr}};
        return a;
    }

    static void free_array(Array* a) noexcept {
        if (!a) return;
        for (uint64_t i = 0; i <= a->mask; ++i) std::free(a->slots()[i].rest.load(std::memory_order_relaxed));
        std::free(a);
    }

    // Room in `retired` for the array and all its overflow arrays, so that
    // handing them over cannot fail once the structure has changed.
    static void reserve_blocks(sync::reclaim::Garbage& retired, Array* a) {
        size_t n = 1;
        for (uint64_t i = 0; i <= a->mask; ++i) n += a->slots()[i].rest.load(std::memory_order_relaxed) ? 1 : 0;
        retired.blocks.reserve(retired.blocks.size() + n);
    }

    // Freezes a value word for good and moves a live entry's key and value
    // to `retired` (room reserved by the caller); returns 1 if it was live.
    static int take_frozen(Obj* key, std::atomic<uintptr_t>& cell, sync::reclaim::Garbage& retired) noexcept {
        // Seq_cst: the last change of the word; a concurrent writer either
        // came first (and its value is taken here) or finds it frozen.
        const uintptr_t w = cell.fetch_or(kFrozen, std::memory_order_seq_cst);
        if (!is_live(w)) return 0;
        retired.refs.emplace_back(key);
        retired.refs.emplace_back(object(w));
        return 1;
    }

    template <class F>
    static void for_each_word(Array* a, F&& f) noexcept {
        Slot* slots = a->slots();
        for (uint64_t i = 0; i <= a->mask; ++i) {
            Slot& s = slots[i];
            if (!s.key.load(std::memory_order_relaxed)) continue;
            f(s.value);
            if (Overflow* rest = s.rest.load(std::memory_order_relaxed)) {
                for (size_t j = 0; j < rest->size; ++j) f(rest->items()[j].value);
            }
        }
    }
    static void freeze_all(Array* a) noexcept {
        for_each_word(a, [](std::atomic<uintptr_t>& w) { w.fetch_or(kFrozen, std::memory_order_seq_cst); });
    }
    // Only the lock holder that froze them thaws: nobody else changes a
    // frozen word.
    static void thaw_all(Array* a) noexcept {
        for_each_word(a, [](std::atomic<uintptr_t>& w) { w.fetch_and(~kFrozen, std::memory_order_seq_cst); });
    }

    // Adds (key, value) at the end of an existing bucket: a new overflow
    // array with the live entries of the old one, then the new entry.
    void append(Slot& s, Obj* key, Obj* value, sync::reclaim::Garbage& retired) {
        Overflow* old = s.rest.load(std::memory_order_relaxed);
        const size_t n = old ? old->size : 0;
        Overflow* fresh = new_overflow(n + 1);
        if (old) {
            try {
                retired.blocks.reserve(retired.blocks.size() + 1);
            } catch (...) {
                std::free(fresh);
                throw;
            }
            for (size_t j = 0; j < n; ++j) {
                Entry& e = old->items()[j];
                const uintptr_t w = e.value.fetch_or(kFrozen, std::memory_order_seq_cst);
                if (is_live(w)) push(fresh, e.key, w & ~kFrozen);
            }
        }
        push(fresh, key, word_of(value));
        // Seq_cst: publishes the new array and unlinks the old one.
        s.rest.store(fresh, std::memory_order_seq_cst);
        if (old) retired.blocks.emplace_back(old);
    }

    // Replaces the array with a fresh one holding the live buckets, at most
    // half full: grows it when it is full of live buckets, cleans it of
    // removed ones otherwise. Returns the new array.
    Array* rebuild(sync::reclaim::Garbage& retired) {
        Array* old = array_.load(std::memory_order_relaxed);
        uint64_t live = 0;  // an upper bound: entries only die meanwhile
        if (old) {
            Slot* slots = old->slots();
            for (uint64_t i = 0; i <= old->mask; ++i) {
                if (slots[i].key.load(std::memory_order_relaxed) &&
                    walk(slots[i], [](Obj*, uintptr_t, std::atomic<uintptr_t>&) { return true; })) {
                    ++live;
                }
            }
        }
        uint64_t cap = 8;
        while (cap < (live + 1) * 2) cap *= 2;
        Array* fresh = new_array(cap, k0_, k1_);
        if (!old) {
            array_.store(fresh, std::memory_order_seq_cst);
            used_ = 0;
            return fresh;
        }
        try {
            reserve_blocks(retired, old);
        } catch (...) {
            free_array(fresh);
            throw;
        }
        freeze_all(old);
        uint64_t placed = 0;
        try {
            Slot* slots = old->slots();
            for (uint64_t i = 0; i <= old->mask; ++i) {
                if (slots[i].key.load(std::memory_order_relaxed)) placed += move_bucket(slots[i], fresh);
            }
        } catch (...) {
            free_array(fresh);
            thaw_all(old);
            throw;
        }
        // Seq_cst: publishes the new array and unlinks the old one.
        array_.store(fresh, std::memory_order_seq_cst);
        used_ = placed;
        Slot* slots = old->slots();
        for (uint64_t i = 0; i <= old->mask; ++i) {
            if (Overflow* rest = slots[i].rest.load(std::memory_order_relaxed)) retired.blocks.emplace_back(rest);
        }
        retired.blocks.emplace_back(old);
        return fresh;
    }

    // Copies the live entries of a frozen bucket into `into` (not yet
    // published), in order; returns 1 if the bucket had any, else 0.
    static uint64_t move_bucket(Slot& s, Array* into) {
        size_t n = 0;
        walk(s, [&](Obj*, uintptr_t, std::atomic<uintptr_t>&) { ++n; return false; });
        if (n == 0) return 0;
        Slot* slots = into->slots();
        uint64_t i = into->home(s.hash);
        while (slots[i].key.load(std::memory_order_relaxed)) i = (i + 1) & into->mask;
        Slot& d = slots[i];
        if (n > 1) d.rest.store(new_overflow(n - 1), std::memory_order_relaxed);
        bool first = true;
        walk(s, [&](Obj* key, uintptr_t w, std::atomic<uintptr_t>&) {
            if (first) {
                d.hash = s.hash;
                d.value.store(w & ~kFrozen, std::memory_order_relaxed);
                d.key.store(key, std::memory_order_relaxed);
                first = false;
            } else {
                push(d.rest.load(std::memory_order_relaxed), key, w & ~kFrozen);
            }
            return false;
        });
        return 1;
    }

    std::atomic<Array*> array_{nullptr};  // stored under the shard lock; read by anyone
    std::atomic<int64_t> count_{0};       // live entries (see entries())
    uint64_t used_ = 0;                   // slots holding a key; guarded by the shard lock
    uint64_t k0_ = 0, k1_ = 1;            // hashing keys of every array of this table
};

}  // namespace quorvel::map
