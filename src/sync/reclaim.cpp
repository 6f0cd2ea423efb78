// sync/reclaim: the record registry, joining, retiring and collecting
// (contract in reclaim.h).
//
// The registry is a push-only list: a thread claims the first record it finds
// free, or pushes a new one. Records are never freed, so member lists may
// name them for good; a thread gives its record back when it ends, and the
// record's incarnation moves on, which makes its old member entries stale.
#include "sync/reclaim.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "base/backoff.h"
#include "base/panic.h"
#include "base/platform.h"

namespace quorvel::sync::reclaim {

__thread Record* t_record __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

std::atomic<Record*> g_registry{nullptr};
std::atomic<uint64_t> g_next_id{1};

// Set once the thread's holder has run its destructor: a record claimed after
// that is kept for good (there is nothing left to give it back).
__thread bool t_holder_gone __attribute__((tls_model("initial-exec"))) = false;

struct Holder {
    Record* record = nullptr;
    ~Holder() {
        t_holder_gone = true;
        if (!record) return;
        t_record = nullptr;
        // A thread ends outside any section: the word is 0, and no writer
        // adds to a 0 word. The member entries naming this incarnation go
        // stale. Release (both): pairs with the acquire in claim().
        record->incarnation.fetch_add(1, std::memory_order_release);
        record->taken.store(false, std::memory_order_release);
    }
};

Record* claim() {
    // Acquire: pairs with the push below; the records' `next` links are visible.
    for (Record* r = g_registry.load(std::memory_order_acquire); r; r = r->next) {
        bool expected = false;
        // Acquire: pairs with the release in ~Holder(): the new incarnation
        // and the old owner's serial are visible.
        if (!r->taken.load(std::memory_order_relaxed) &&
            r->taken.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed)) {
            r->joined = 0;  // joins were the old owner's
            return r;
        }
    }
    auto* r = new Record();  // may throw std::bad_alloc
    r->taken.store(true, std::memory_order_relaxed);  // not visible to anyone yet
    Record* head = g_registry.load(std::memory_order_relaxed);
    do {
        r->next = head;
        // Release: the record's fields are visible to the next claim() walk.
    } while (!g_registry.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
    return r;
}

// How long a writer waits for a section to close before it leaves its items
// to the reader, in processor pause hints (some 25 ns each on current x86): a
// section runs a table lookup and a few reference counts, far less than
// this, unless its thread lost the processor meanwhile, and then waiting
// longer would only waste the writer's time.
constexpr int kWaitSpins = 8;

bool is_stale(uintptr_t entry) noexcept {
    auto* r = reinterpret_cast<Record*>(entry & ~kIncarnationMask);
    // Relaxed: under the domain's mutex, to pick an entry to reuse; the old
    // owner's sections are over either way.
    return (r->incarnation.load(std::memory_order_relaxed) & kIncarnationMask) != (entry & kIncarnationMask);
}

}  // namespace

Record& claim_for_this_thread() {
    Record* r = claim();
    if (!t_holder_gone) {
        // A thread_local with a destructor registers it on first use; touched
        // only here, off the fast path.
        thread_local Holder holder;
        holder.record = r;
    }
    t_record = r;
    return *r;
}

Domain::Domain(Drop drop) : id_(g_next_id.fetch_add(1, std::memory_order_relaxed)), drop_(drop) {
    // Relaxed: only uniqueness matters. 2^40 domains would take centuries.
    if (id_ > kMaxDomainId) panic("reclamation domain ids exhausted");
}

Domain::~Domain() {
    for (Batch* b = std::exchange(pending_, nullptr); b;) {
        release(b->garbage);
        delete std::exchange(b, b->next);
    }
    for (Members* m = members_.load(std::memory_order_relaxed); m;) std::free(std::exchange(m, m->older));
}

void Domain::join(Record& r) {
    // Relaxed: the owner reads its own record's incarnation.
    const uintptr_t mine = reinterpret_cast<uintptr_t>(&r) | (r.incarnation.load(std::memory_order_relaxed) & kIncarnationMask);
    auto listed = [&](Members* m) {
        for (size_t i = 0; m && i < m->capacity; ++i) {
            if (m->items()[i].load(std::memory_order_relaxed) == mine) return true;
        }
        return false;
    };
    // Acquire: pairs with the publication below. A thread going back and
    // forth between maps finds itself listed without the lock.
    if (listed(members_.load(std::memory_order_acquire))) {
        r.joined = id_;
        return;
    }
    std::lock_guard<RawMutex> lock(mu_);
    Members* m = members_.load(std::memory_order_relaxed);
    if (listed(m)) {
        r.joined = id_;
        return;
    }
    for (size_t i = 0; m && i < m->capacity; ++i) {
        const uintptr_t e = m->items()[i].load(std::memory_order_relaxed);
        if (e == 0 || is_stale(e)) {
            // Seq_cst: listed before this thread's first announcement here.
            m->items()[i].store(mine, std::memory_order_seq_cst);
            joins_.fetch_add(1, std::memory_order_relaxed);
            r.joined = id_;
            return;
        }
    }
    const size_t capacity = m ? m->capacity * 2 : 4;
    void* mem = std::malloc(sizeof(Members) + capacity * sizeof(std::atomic<uintptr_t>));
    if (!mem) throw std::bad_alloc();
    auto* fresh = new (mem) Members{capacity, m};
    size_t n = 0;
    for (size_t i = 0; m && i < m->capacity; ++i) {
        const uintptr_t e = m->items()[i].load(std::memory_order_relaxed);
        if (e != 0 && !is_stale(e)) new (&fresh->items()[n++]) std::atomic<uintptr_t>(e);
    }
    new (&fresh->items()[n++]) std::atomic<uintptr_t>(mine);
    while (n < capacity) new (&fresh->items()[n++]) std::atomic<uintptr_t>(0);
    // Seq_cst: as above. The old list stays readable (see Members::older).
    members_.store(fresh, std::memory_order_seq_cst);
    joins_.fetch_add(1, std::memory_order_relaxed);
    r.joined = id_;
}

void Domain::release(Garbage& g) noexcept {
    for (void* ref : g.refs) drop_(ref);
    for (void* block : g.blocks) std::free(block);
    g.refs.clear();
    g.blocks.clear();
}

bool Domain::open_sections(Waits& waits, bool values_only) {
    for_each_member([&](Record& r) {
        // Seq_cst: the writer's half of the Dekker pair (reclaim.h).
        uint64_t w = r.word.load(std::memory_order_seq_cst);
        if (domain_of(w) != id_ || (values_only && !(w & kValues))) return true;
        const uint64_t section = w & ~kCollect;
        for (int spin = 0; spin < kWaitSpins; ++spin) {
            platform::cpu_relax();
            // Acquire: pairs with the release exchange that closes the section.
            w = r.word.load(std::memory_order_acquire);
            // A section opened since then began after the unlink and cannot
            // reach the items.
            if ((w & ~kCollect) != section) return true;
        }
        while (!(w & kCollect)) {
            if (r.word.compare_exchange_weak(w, w | kCollect, std::memory_order_acq_rel, std::memory_order_acquire)) break;
            if ((w & ~kCollect) != section) return true;
        }
        waits.push_back(Wait{&r, section});
        return true;
    });
    return !waits.empty();
}

bool Domain::still_open(Wait& wait) noexcept {
    // Acquire: pairs with the release exchange that closes the section.
    uint64_t w = wait.record->word.load(std::memory_order_acquire);
    while ((w & ~kCollect) == wait.word) {
        // Make sure it collects when it closes. Only a section that reuses an
        // old serial can lack the mark.
        if ((w & kCollect) || wait.record->word.compare_exchange_weak(w, w | kCollect, std::memory_order_acq_rel,
                                                                      std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

bool Domain::all_closed(Waits& waits) noexcept {
    bool closed = true;
    for (Wait& wait : waits) {
        if (still_open(wait)) closed = false;
    }
    return closed;
}

void Domain::wait_until_closed(Waits& waits) noexcept {
    for (Wait& wait : waits) {
        Backoff backoff;
        // Acquire: as in still_open(). Sections end (see reclaim.h); snooze()
        // yields once spinning is done.
        while ((wait.record->word.load(std::memory_order_acquire) & ~kCollect) == wait.word) backoff.snooze();
    }
}

void Domain::retire(Garbage& g, bool values_only) noexcept {
    if (g.empty()) return;
    Waits waits;
    bool open;
    try {
        open = open_sections(waits, values_only);
    } catch (const std::bad_alloc&) {
        // No room to list the sections: wait for every open one instead.
        for_each_member([&](Record& r) {
            const uint64_t w = r.word.load(std::memory_order_seq_cst);
            if (domain_of(w) == id_ && (!values_only || (w & kValues))) {
                Waits one;
                one.emplace_back(Wait{&r, w & ~kCollect});  // inline: cannot fail
                wait_until_closed(one);
            }
            return true;
        });
        release(g);
        return;
    }
    if (!open) {
        release(g);
        // No section is open at all: whatever waits is free too. Relaxed: a
        // hint; a batch listed after this load is collected by its writer.
        if (pending_count_.load(std::memory_order_relaxed) != 0) collect();
        return;
    }
    Batch* batch = new (std::nothrow) Batch{nullptr, std::move(waits), std::move(g)};
    if (!batch) {
        wait_until_closed(waits);
        release(g);
        return;
    }
    {
        std::lock_guard<RawMutex> lock(mu_);
        batch->next = pending_;
        pending_ = batch;
        pending_count_.fetch_add(1, std::memory_order_relaxed);
    }
    // The marked sections may all have closed before the batch was listed,
    // and then none of them found it.
    collect();
}

void Domain::retire_one(void* ref, bool values_only) noexcept {
    Garbage g;
    g.refs.emplace_back(ref);  // inline capacity: no allocation
    retire(g, values_only);
}

void Domain::collect() noexcept {
    // Relaxed: a hint. A batch is counted before its writer collects, so a
    // collect() that misses it is followed by one that sees it.
    if (pending_count_.load(std::memory_order_relaxed) == 0) return;
    Batch* ready = nullptr;
    {
        std::lock_guard<RawMutex> lock(mu_);
        for (Batch** link = &pending_; Batch* b = *link;) {
            if (all_closed(b->waits)) {
                *link = b->next;
                b->next = ready;
                ready = b;
                pending_count_.fetch_sub(1, std::memory_order_relaxed);
            } else {
                link = &b->next;
            }
        }
    }
    // With no lock held: `drop` may run finalizers.
    while (ready) {
        release(ready->garbage);
        delete std::exchange(ready, ready->next);
    }
}

}  // namespace quorvel::sync::reclaim
