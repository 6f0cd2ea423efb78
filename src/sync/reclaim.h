// sync/reclaim: deferred release of what lock-free readers may still hold.
//
// A Domain covers one structure that readers walk without a lock (one
// ConcurrentMap). A reader opens a ReadSection for the time it follows
// pointers loaded from the structure; the section publishes (domain, serial)
// in the thread's Record, a cache line that only its own thread stores to, so
// readers write no line in common. A thread joins a domain (lists its record
// among the domain's members) before its first section there, so writers
// look only at the records of threads that read their own domain.
// A writer that has unlinked something (a reference the structure held, a
// block of its memory) hands it to retire(). With no member's section open,
// it is released at once. A section that is open is short (no Python code,
// no waiting but for a structural writer's lock), so the writer first waits a
// little for it to close; one still open after that is marked COLLECT, the
// items wait in the domain's pending list, and whichever marked reader leaves
// last finds them free and releases them (so does any later retire() that
// finds no section open).
// Guarantee: an item is released only after every section of its domain that
//   was open when it was unlinked has closed; it is released before the
//   domain is destroyed, and no later than the close of the last section that
//   could reach it or the next retire() on the domain after that.
// Invariants: a Record's word is 0 or names one open section; only its owner
//   stores to it, other threads only add COLLECT to a word that names an open
//   section of their own domain. A section's word differs from the earlier
//   words of its record (the serial moves on), so a writer that sees the word
//   change knows the section it saw has closed. Records are never freed; a
//   member entry names a record and the incarnation it had when it joined,
//   and an entry whose record has changed hands since is stale (skipped, and
//   reused by a later join).
// Ordering: the reader's announcement and its loads from the structure, and
//   the writer's unlinking store and its loads of the members and records,
//   are seq_cst: a Dekker pair, so either the reader sees the unlink or the
//   writer sees the reader. A section closes with a release that the writer's
//   acquire loads of the word pair with, so the reader's accesses happen
//   before the item is released.
// Locks: the domain's mutex guards its pending list and member list only;
//   nothing is released, and no other lock taken, while it is held. Items are
//   released by the domain's `drop` (references) and std::free (memory
//   blocks), with no lock of this file held, on the thread that retires or
//   that closes a marked section.
// Not nested: a thread opens at most one section at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/small_vector.h"
#include "sync/mutex.h"

namespace quorvel::sync::reclaim {

// Record word: [ domain id : 40 | serial : 22 | VALUES | COLLECT ]; 0 when no
// section is open. VALUES: the section may dereference the structure's
// values, not only its memory and keys. COLLECT: a writer left items that
// this section may still reach.
inline constexpr uint64_t kCollect = 1, kValues = 2;
inline constexpr unsigned kSerialShift = 2, kSerialBits = 22, kIdShift = kSerialShift + kSerialBits;
inline constexpr uint64_t kSerialMask = (uint64_t(1) << kSerialBits) - 1;
inline constexpr uint64_t kMaxDomainId = (uint64_t(1) << (64 - kIdShift)) - 1;
static_assert(kIdShift + 40 == 64, "the domain id takes the top 40 bits");

// What a section may dereference besides the structure's own memory: its
// keys only, or its values too. A value retired with retire_value() waits
// only for sections that reach values.
enum class Reach : uint64_t { Keys = 0, Values = kValues };

inline uint64_t domain_of(uint64_t word) noexcept { return word >> kIdShift; }

struct alignas(64) Record {
    // Written on every section, by the owner (others only add COLLECT).
    std::atomic<uint64_t> word{0};
    uint64_t serial = 0;  // owner-only: the serial of the last section
    uint64_t joined = 0;  // owner-only: the last domain this record joined
    // Written when the record changes hands; read by writers to skip stale
    // member entries without touching the line above.
    alignas(64) std::atomic<uint64_t> incarnation{0};
    std::atomic<bool> taken{false};  // owned by a live thread (or kept for good)
    Record* next = nullptr;          // registry link; written once, before the push
};

// A member entry: [ record address | incarnation mod 64 ]. Records are
// 64-aligned; 0 is a free entry.
inline constexpr uintptr_t kIncarnationMask = alignof(Record) - 1;

// The calling thread's record, claimed on first use. Throws std::bad_alloc
// when a record cannot be allocated.
extern __thread Record* t_record __attribute__((tls_model("initial-exec")));
Record& claim_for_this_thread();
inline Record& this_thread_record() {
    if (Record* r = t_record) [[likely]] return *r;
    return claim_for_this_thread();
}

// What a writer hands to retire(): references for the domain's `drop`, and
// memory blocks for std::free.
struct Garbage {
    SmallVector<void*, 4> refs;
    SmallVector<void*, 4> blocks;
    bool empty() const noexcept { return refs.empty() && blocks.empty(); }
};

class Domain {
public:
    using Drop = void (*)(void* ref) noexcept;

    // Throws quorvel::Panic when the process has used up the domain ids.
    explicit Domain(Drop drop);
    // Releases whatever is still pending. Only when no section of this domain
    // is open or can open any more.
    ~Domain();
    Domain(const Domain&) = delete;
    Domain& operator=(const Domain&) = delete;

    uint64_t id() const noexcept { return id_; }

    // Lists `r` (the calling thread's record) among the members. Throws
    // std::bad_alloc when the list cannot grow.
    void join(Record& r);

    // Items that no reader can newly reach (unlinked with a seq_cst store or
    // read-modify-write before the call). Released at once when no section
    // of the domain is open, or the open ones close within a short wait; otherwise left
    // to the sections still open (see the file comment). Empties `g`. Call
    // with no lock held: references may be dropped here.
    void retire(Garbage& g) noexcept { retire(g, false); }
    // retire() of one reference, without allocating unless it must wait.
    void retire_ref(void* ref) noexcept { retire_one(ref, false); }
    // The same for a reference that only sections of Reach::Values can reach.
    void retire_value(void* ref) noexcept { retire_one(ref, true); }

    // Releases the pending items that no open section can reach any more.
    // Call with no lock held.
    void collect() noexcept;

    // Whether more than one thread has ever joined the domain (relaxed: a
    // hint for choices that are correct either way).
    bool joined_by_several() const noexcept { return joins_.load(std::memory_order_relaxed) > 1; }

    // Diagnostics for tests: batches waiting for readers.
    size_t pending_batches() const noexcept { return pending_count_.load(std::memory_order_relaxed); }

private:
    struct Members {
        size_t capacity;
        Members* older;  // kept until the domain goes: writers may still walk it
        std::atomic<uintptr_t>* items() noexcept { return reinterpret_cast<std::atomic<uintptr_t>*>(this + 1); }
    };
    struct Wait {
        Record* record;
        uint64_t word;  // the section's word, without COLLECT
    };
    using Waits = SmallVector<Wait, 4>;
    struct Batch {
        Batch* next;
        Waits waits;
        Garbage garbage;
    };

    // Calls f(record) for every member whose entry is current, until f
    // returns false. Seq_cst loads: the writer's half of the Dekker pair.
    template <class F>
    void for_each_member(F&& f) {
        Members* m = members_.load(std::memory_order_seq_cst);
        if (!m) return;
        std::atomic<uintptr_t>* items = m->items();
        for (size_t i = 0; i < m->capacity; ++i) {
            const uintptr_t e = items[i].load(std::memory_order_seq_cst);
            if (!e) continue;
            Record* r = reinterpret_cast<Record*>(e & ~kIncarnationMask);
            // A stale entry's owner has ended, outside any section. Acquire:
            // pairs with the release that moved the incarnation on, after the
            // owner's last section, so that section happens before what the
            // caller releases.
            if ((r->incarnation.load(std::memory_order_acquire) & kIncarnationMask) != (e & kIncarnationMask)) continue;
            if (!f(*r)) return;
        }
    }
    // Lists the members' sections of this domain (only those reaching values
    // if `values_only`) that stay open after a short wait, marked COLLECT;
    // false when there are none. Throws std::bad_alloc when the list cannot
    // grow.
    bool open_sections(Waits& waits, bool values_only);
    void retire(Garbage& g, bool values_only) noexcept;
    void retire_one(void* ref, bool values_only) noexcept;
    // Whether the section is still open; marks it COLLECT if so.
    static bool still_open(Wait& wait) noexcept;
    static bool all_closed(Waits& waits) noexcept;
    static void wait_until_closed(Waits& waits) noexcept;
    void release(Garbage& g) noexcept;

    const uint64_t id_;
    const Drop drop_;
    std::atomic<Members*> members_{nullptr};  // stored under mu_; read by writers
    RawMutex mu_;                // guards pending_ and the member list
    Batch* pending_ = nullptr;   // guarded by mu_
    std::atomic<size_t> pending_count_{0};  // relaxed: a hint that collect() may find work
    std::atomic<uint32_t> joins_{0};         // member entries ever made; stored under mu_
};

// A reader's stay in a domain: from the constructor on, whatever it loads
// from the structure (with seq_cst loads) stays allocated, and the references
// the structure held to keys (and to values, with Reach::Values) stay
// counted, until the destructor. Nothing inside may wait
// for more than a structural writer's lock, run Python code or drop a
// reference; the destructor may drop references (it collects when marked), so
// it must run where that is allowed. Throws std::bad_alloc when the thread
// has no record, or cannot join the domain, and memory for it runs out.
class ReadSection {
public:
    explicit ReadSection(Domain& domain, Reach reach) : domain_(domain), record_(this_thread_record()) {
        const uint64_t id = domain.id();
        if (record_.joined != id) [[unlikely]] domain.join(record_);
        const uint64_t serial = (record_.serial + 1) & kSerialMask;
        record_.serial = serial;
        // Seq_cst: the announcement comes before every load of the section in
        // the single order that the writers' unlinks and record loads are in.
        record_.word.store((id << kIdShift) | (serial << kSerialShift) | uint64_t(reach), std::memory_order_seq_cst);
    }
    ~ReadSection() {
        // Release: pairs with the acquire loads of the word in retire() and
        // collect(); acquire: a COLLECT added by a writer comes with its batch.
        if (record_.word.exchange(0, std::memory_order_acq_rel) & kCollect) domain_.collect();
    }
    ReadSection(const ReadSection&) = delete;
    ReadSection& operator=(const ReadSection&) = delete;

private:
    Domain& domain_;
    Record& record_;
};

}  // namespace quorvel::sync::reclaim
