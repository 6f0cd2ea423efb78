// sync/gate: the announcement list and Gate::close().
//
// The list is pushed onto with compare-and-exchange and never shrinks, so a
// reader may walk it at any time without a lock; an entry is reused by
// claiming its `claimed` flag.
#include "sync/gate.h"

#include "base/backoff.h"

namespace quorvel::sync {

namespace detail {

__thread Announcement* this_thread_announcement = nullptr;

const bool light_passes = platform::asymmetric_fences_available();

namespace {

std::atomic<Announcement*> g_announcements{nullptr};

// Frees this thread's entry at thread exit, for the next thread to claim.
struct ReleaseAtExit {
    ~ReleaseAtExit() {
        if (Announcement* a = this_thread_announcement) {
            this_thread_announcement = nullptr;
            // Release: pairs with the acquire of the next claimer's exchange;
            // it starts from an entry this thread has finished with.
            a->claimed.store(false, std::memory_order_release);
        }
    }
};
thread_local ReleaseAtExit release_at_exit;

}  // namespace

Announcement& claim_announcement() {
    Announcement* a = nullptr;
    // Acquire: pairs with the release push below; the entries seen are whole.
    for (Announcement* e = g_announcements.load(std::memory_order_acquire); e; e = e->next) {
        // Relaxed first look, then AcqRel: pairs with the release in
        // ReleaseAtExit of the entry's last owner.
        if (!e->claimed.load(std::memory_order_relaxed) && !e->claimed.exchange(true, std::memory_order_acq_rel)) {
            a = e;
            break;
        }
    }
    if (!a) {
        a = new Announcement;  // lives for the rest of the process, on the list
        a->claimed.store(true, std::memory_order_relaxed);  // published by the push
        Announcement* head = g_announcements.load(std::memory_order_relaxed);
        do {
            a->next = head;
            // Seq_cst: without asymmetric fences, a close() whose seq_cst load
            // of the head misses this push comes after it in the single total
            // order, so after this thread's first seq_cst store of `inside`
            // and its load of `closed`, which then sees the gate closed (see
            // the protocol in gate.h). Also a release, publishing the entry to
            // the acquire walks of the list. Relaxed on failure: the value
            // found is only the new head.
        } while (!g_announcements.compare_exchange_weak(head, a, std::memory_order_seq_cst,
                                                         std::memory_order_relaxed));
    }
    (void)&release_at_exit;  // constructs the thread's exit hook
    this_thread_announcement = a;
    return *a;
}

void panic_nested_pass() { panic("a gate entered inside another"); }

}  // namespace detail

void Gate::close() noexcept {
    closed_.store(true, std::memory_order_seq_cst);  // see the protocol in gate.h
    // Every passer that stored its announcement with a light fence has it
    // visible to the loads below, or sees `closed` in its own load.
    if (detail::light_passes) platform::heavy_fence();
    const uint64_t gen = platform::fork_generation();
    // Seq_cst: one of the protocol's loads, against the seq_cst push in
    // claim_announcement() (a passer on a new entry); also an acquire, so the
    // entries seen are whole.
    for (detail::Announcement* e = detail::g_announcements.load(std::memory_order_seq_cst); e; e = e->next) {
        SpinWait spin;
        // The first load is seq_cst (the protocol); the re-loads are acquire,
        // pairing with the release store in leave().
        for (const Gate* inside = e->inside.load(std::memory_order_seq_cst); inside == this;
             inside = e->inside.load(std::memory_order_acquire)) {
            // Relaxed: ordered after the load that found this gate, which
            // read the passer's seq_cst store made after its stamp.
            if (e->generation.load(std::memory_order_relaxed) != gen) break;  // left behind by a fork
            // A pass is one short attempt; a passer that lost its processor
            // gets it back through the yields.
            if (!spin.try_snooze()) platform::yield_now();
        }
    }
}

}  // namespace quorvel::sync
