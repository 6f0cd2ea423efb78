// frame/native_thread: native attach for a thread of this module that enters
// the interpreter many times, one unit of work at a time (a pool worker), and
// the exit gate through which interpreter exit waits for that work.
//
// NativeThread. Between enter() and leave() the thread is attached, its
// attach depth is raised by one and deferred releases have been drained,
// exactly as under NativeAttach. The difference is the thread state:
// prepare() makes one (PyThreadState_New, on the thread itself, for a given
// interpreter) before any work, and every enter() and leave() after that is
// one PyEval_RestoreThread / PyEval_SaveThread; retire() deletes it at the
// end of the thread.
// Why the state is made up front: making a thread state while the interpreter
// finalizes races with the finalizing thread, which frees every other thread
// state. The owner of the thread calls prepare() on the new thread and waits
// for it while the interpreter surely runs (a pool's constructor), so no
// state is ever made at exit.
// Refusal: enter() while the interpreter is finalizing (or no longer
// initialized), or once the gate closed, panics with "Cannot attach to the
// Python interpreter while it is finalizing." and touches no Python object.
// Ending: a thread with a prepared state ends only through retire(). While the
// interpreter finalizes, the finalizing thread frees every other thread state,
// and the memory allocator's per-thread data bound to it; the exit hooks of a
// thread whose state was freed would touch that memory. So retire() then
// blocks the thread until the process ends, as the interpreter does with its
// own daemon threads, instead of letting it end.
//
// ExitGate, one per fork generation (in a child made by fork() none of the
// parent's threads or work exists, and a closed parent must not close the
// child). It counts two things:
//   work: units handed to native threads (a pool's jobs). admit() counts one
//     before it is handed over and refuses once exit began; the thread that
//     finishes it (runs it and completes its future, or cancels it) reports
//     it done. A thread reports in batches (note_done(), then publish_done()
//     before it sleeps and when it ends), so a busy thread pays nothing per
//     unit on a shared line.
//   held: sections in which a prepared thread is inside the interpreter's
//     machinery (prepare(), enter() to user_code_begins(), user_code_ends()
//     to leave(), retire()). A thread parked in one of the interpreter's own
//     mutexes when finalization stops the world can be handed that mutex and
//     then never re-attach, so no such section may be in flight then.
// Exit (close_native_threads_at_exit(), from the module's atexit callback,
// before the interpreter starts finalizing), as the standard executor joins
// its workers before finalization:
//   1. begin: admit() and prepare() refuse from now on;
//   2. wait until every admitted unit is done, user code included (a task,
//      the future's callbacks, finalizers of what the job held);
//   3. close: no held section begins any more (enter(), user_code_ends()
//      and retire() refuse); wait until none is in flight.
//   Both waits have no deadline: a task that never ends keeps the process
//   alive, as it would with the standard executor. On the main thread they
//   are interruptible: a signal handler that raises (Ctrl-C) ends the wait,
//   the next step still runs, and the exception is raised at the end.
// Counters: per-thread slots of one cache line each, chosen round-robin when
// a thread first counts. A unit may be admitted on one slot and reported done
// on another, so only the sum means anything. Once exit began no admission
// lasts (it backs out), so a sum read slot by slot after that never falls
// below the true count: a sum of zero means no unit is outstanding. The same
// holds for held sections once the gate closed.
// Wakes: a report of work done after exit began, and a held section ending
// after the gate closed, bump `epoch_` and wake the exiting thread.
// Not reentrant: enter() is called at depth 0 only, and leave() pairs with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "frame/python.h"

namespace quorvel::frame {

namespace detail {
inline constexpr uint32_t kExitSlots = 64;
// This thread's counter slot plus one; 0 until the thread first counts.
// Initial-exec TLS: read on every submit and every held section.
extern __thread uint32_t exit_slot __attribute__((tls_model("initial-exec")));
uint32_t assign_exit_slot() noexcept;
}  // namespace detail

class ExitGate {
public:
    // This fork generation's gate, made on first use; null only when it
    // could not be made (out of memory), in which case no thread was ever
    // prepared in this generation. Never freed.
    static ExitGate* current() noexcept;

    // Counts one unit of work about to be handed to a native thread; false
    // (nothing counted) once exit began.
    [[nodiscard]] bool admit() noexcept {
        Slot& s = slot();
        // SeqCst, with the load below: against the exit's store of `began_`
        // then its reads of the slots; either exit sees this unit, or this
        // call sees that exit began and backs out.
        s.work.fetch_add(1, std::memory_order_seq_cst);
        if (!began_.load(std::memory_order_seq_cst)) return true;
        done(1);
        return false;
    }
    // Reports `units` admitted units as done (finished, cancelled, or never
    // handed over after all).
    void done(uint64_t units) noexcept;
    // Relaxed: callers use the answer to refuse new work or skip a join; a
    // stale false is the same as asking just before exit began.
    bool began() const noexcept { return began_.load(std::memory_order_relaxed); }

    ExitGate(const ExitGate&) = delete;
    ExitGate& operator=(const ExitGate&) = delete;

private:
    friend class NativeThread;
    friend void close_native_threads_at_exit();

    static constexpr size_t kSlots = detail::kExitSlots;
    struct alignas(64) Slot {
        std::atomic<int64_t> work{0};  // units admitted here minus units reported done here
        std::atomic<int64_t> held{0};  // held sections begun here minus those ended here
    };

    explicit ExitGate(uint64_t generation) noexcept : generation_(generation) {}
    Slot& slot() noexcept {
        uint32_t i = detail::exit_slot;
        if (__builtin_expect(i == 0, 0)) i = detail::assign_exit_slot();
        return slots_[i - 1];
    }
    bool hold() noexcept;
    void release_hold() noexcept;
    void nudge() noexcept;
    // Waits until the sum of `field` over the slots reads 0: true then; false
    // once `slice_ns` (when given) passed first. Runs detached.
    bool wait_for_zero(std::atomic<int64_t> Slot::*field, std::optional<uint64_t> slice_ns) noexcept;

    const uint64_t generation_;
    std::atomic<bool> began_{false};   // exit began: no admission, no new thread
    std::atomic<bool> closed_{false};  // no held section begins
    std::atomic<uint32_t> epoch_{0};   // bumped to wake the exiting thread
    Slot slots_[kSlots];
};

class NativeThread {
public:
    NativeThread() noexcept = default;
    ~NativeThread() { retire(); }
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;

    // Makes this thread's state in `interp`. Runs on the thread itself, not
    // attached; false when no state could be made (out of memory) or exit
    // began (the caller tells which by asking the gate).
    bool prepare(PyInterpreterState* interp) noexcept;
    // Attaches with the prepared state and enters a held section; panics as
    // described above (also once closed), and when prepare() did not succeed.
    void enter();
    void leave() noexcept;
    // Bracket user code run while attached: outside the held section, so the
    // close does not wait for it. user_code_ends() is false once closed: the
    // caller then touches no Python object, leaves, and lets the thread block.
    void user_code_begins() noexcept;
    [[nodiscard]] bool user_code_ends() noexcept;
    // One unit of admitted work is done; counted here, reported to the gate
    // by publish_done(), which the caller runs before it sleeps (so exit does
    // not wait on a thread that has nothing left to do).
    void note_done() noexcept { ++unpublished_; }
    void publish_done() noexcept;
    // Publishes what is done, then deletes the prepared state (attaching once
    // more to do so); while the interpreter is finalizing, or once closed,
    // never returns (see above). Idempotent.
    void retire() noexcept;

private:
    PyThreadState* state_ = nullptr;  // made by prepare(), deleted by retire()
    ExitGate* gate_ = nullptr;        // the gate of the generation that prepared it
    uint64_t unpublished_ = 0;        // units done, not yet reported to the gate
};

// Steps 1 to 3 of exit above, for this fork generation. Runs attached; throws
// PyErrorSet (after all three steps) when a signal handler raised during a
// wait. Idempotent.
void close_native_threads_at_exit();

}  // namespace quorvel::frame
