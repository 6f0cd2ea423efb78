// sync/gate: Gate, a door that closes once and costs its passers no shared write.
//
// Guarantee: enter() succeeds only while the gate is open; close() returns
// only after every successful enter() has been matched by its leave(), and
// everything a passer did before leave() happens-before close() returns.
// Once close() has begun, every later enter() fails.
// Why not a reader count: a count is a word every passer writes twice, so
// passers on different processors pass the line between them on every
// pass. Here a passer writes only its own thread's announcement word (a line
// of its own) and reads `closed`, which only close() writes.
// Protocol (Dekker): enter() stores the gate's address into the thread's
// announcement, then loads `closed`; close() stores `closed`, then loads every
// announcement, waiting while one names this gate. Either the passer sees
// `closed` (and withdraws its announcement) or close() sees the announcement
// (and waits for leave()'s release store, which pairs with close()'s acquire
// re-loads). Where the platform has asymmetric fences, the passer's store is
// followed by a light fence and close() issues the heavy one between its
// store and its loads (platform.h), so a pass pays no locked instruction;
// elsewhere all four accesses are seq_cst, and their single total order gives
// the same. The push of a new entry on the announcement list and close()'s
// load of the list's head take part too (seq_cst, or after the heavy fence):
// close() either finds a passer's new entry, or its store of `closed` comes
// first in the total order and the passer sees the gate closed.
// Announcements: one per thread, on a process-wide list that only grows. A
// thread claims a free one on its first enter() and frees it at exit; entries
// are reused, never freed. An entry claimed before a fork() belongs, in the
// child, to a thread that no longer runs (unless it is the forking thread's,
// which refreshes its stamp on its next enter()); close() skips entries whose
// fork generation is stale.
// Invariants: a thread is inside at most one gate at a time (enter() panics
// on nesting); close() never holds a lock while it waits.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/panic.h"
#include "base/platform.h"

namespace quorvel::sync {

class Gate;

namespace detail {

struct alignas(128) Announcement {
    std::atomic<const Gate*> inside{nullptr};  // the gate this thread is passing, if any
    std::atomic<uint64_t> generation{0};       // platform::fork_generation() of the last enter()
    std::atomic<bool> claimed{false};          // owned by a live thread
    Announcement* next = nullptr;              // immutable once the entry is on the list
};

// Whether passes use the light fence (platform::asymmetric_fences_available()),
// decided when the library is loaded, before any gate is used.
extern const bool light_passes;

// Initial-exec TLS: the pass costs no call into the dynamic TLS resolver.
extern __thread Announcement* this_thread_announcement __attribute__((tls_model("initial-exec")));
// Claims (or makes) this thread's entry and arranges its release at exit.
Announcement& claim_announcement();
// Out of line, so that a pass needs no stack frame for the message.
[[noreturn, gnu::cold]] void panic_nested_pass();

}  // namespace detail

class Gate {
public:
    constexpr Gate() noexcept = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Whether the caller got in; a true result must be matched by leave().
    // Throws std::bad_alloc only on a thread's first pass, when no entry is
    // free and none can be made.
    bool enter() {
        // Relaxed: only a shortcut for a gate long closed; the seq_cst load
        // below decides.
        if (closed_.load(std::memory_order_relaxed)) return false;
        detail::Announcement* a = detail::this_thread_announcement;
        if (!a) [[unlikely]] a = &detail::claim_announcement();
        // Relaxed: only this thread writes its own entry's `inside`.
        if (a->inside.load(std::memory_order_relaxed)) [[unlikely]] detail::panic_nested_pass();
        const uint64_t gen = platform::fork_generation();
        // Relaxed: published by the store of `inside` just below (seq_cst or release),
        // which close()'s loads of `inside` read before they read the stamp.
        if (a->generation.load(std::memory_order_relaxed) != gen) a->generation.store(gen, std::memory_order_relaxed);
        // See the protocol above.
        if (detail::light_passes) {
            // Release: publishes the stamp, as the seq_cst store does below;
            // ordered before the load of `closed` by the light fence, which
            // close()'s heavy fence makes a full one.
            a->inside.store(this, std::memory_order_release);
            platform::light_fence();
        } else {
            a->inside.store(this, std::memory_order_seq_cst);
        }
        if (closed_.load(std::memory_order_seq_cst)) [[unlikely]] {
            a->inside.store(nullptr, std::memory_order_release);  // nothing done inside
            return false;
        }
        return true;
    }

    void leave() noexcept {
        // Release: pairs with the acquire loads in close(); the passer's work
        // happens-before close() returns.
        detail::this_thread_announcement->inside.store(nullptr, std::memory_order_release);
    }

    // Closes the gate for good and waits for the passers inside. Idempotent.
    void close() noexcept;

    // Relaxed: a snapshot for callers that only report it.
    bool is_closed() const noexcept { return closed_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> closed_{false};
};

// One pass through a gate, left when the pass is destroyed.
class GatePass {
public:
    explicit GatePass(Gate& gate) : gate_(gate.enter() ? &gate : nullptr) {}
    ~GatePass() {
        if (gate_) gate_->leave();
    }
    GatePass(const GatePass&) = delete;
    GatePass& operator=(const GatePass&) = delete;
    explicit operator bool() const noexcept { return gate_ != nullptr; }

private:
    Gate* gate_;
};

}  // namespace quorvel::sync
