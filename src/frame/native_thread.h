// frame/native_thread: native attach for a thread of this module that enters
// the interpreter many times, one unit of work at a time (a pool worker).
//
// Guarantee: between enter() and leave() the thread is attached, its attach
// depth is raised by one and deferred releases have been drained, exactly as
// under NativeAttach. The difference is the thread state: prepare() makes one
// (PyThreadState_New, on the thread itself, for a given interpreter) before
// any work, and every enter() and leave() after that is one
// PyEval_RestoreThread / PyEval_SaveThread; retire() deletes it at the end of
// the thread.
// Why the state is made up front: making a thread state while the interpreter
// finalizes races with the finalizing thread, which frees every other thread
// state. The owner of the thread calls prepare() on the new thread and waits
// for it while the interpreter surely runs (a pool's constructor), so no
// state is ever made at exit; a later enter() of a prepared state during
// finalization is refused here, or parked for good by the interpreter itself
// when finalization begins just after the check.
// Refusal: enter() while the interpreter is finalizing (or no longer
// initialized) panics with "Cannot attach to the Python interpreter while it
// is finalizing." and touches no Python object.
// Ending: a thread with a prepared state ends only through retire(). While the
// interpreter finalizes, the finalizing thread frees every other thread state,
// and the memory allocator's per-thread data bound to it; the exit hooks of a
// thread whose state was freed would touch that memory. So retire() then
// blocks the thread until the process ends, as the interpreter does with its
// own daemon threads, instead of letting it end.
// Closing at exit: close_native_threads() runs before the interpreter starts
// finalizing (an atexit callback) and waits until no prepared thread is in a
// held section: from enter() to user_code_begins(), from user_code_ends() to
// leave(), and inside retire(). A thread parked in one of the interpreter's
// own mutexes when finalization stops the world can be handed that mutex and
// then never re-attach, and finalization itself takes some of those mutexes
// (a worker dropping references the main thread owns queues them under one):
// so no such section may be in flight then. After the close every enter(),
// user_code_ends() and retire() refuses: the thread touches no Python object
// any more. User code (a task) is not waited for; the wait is bounded too.
// Not reentrant: enter() is called at depth 0 only, and leave() pairs with it.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/python.h"

namespace quorvel::frame {

class NativeThread {
public:
    NativeThread() noexcept = default;
    ~NativeThread() { retire(); }
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;

    // Makes this thread's state in `interp`. Runs on the thread itself, not
    // attached; false when no state could be made (out of memory).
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
    // Deletes the prepared state (attaching once more to do so); while the
    // interpreter is finalizing, or once closed, never returns (see above).
    // Idempotent.
    void retire() noexcept;

private:
    bool hold() noexcept;
    void release_hold() noexcept;

    PyThreadState* state_ = nullptr;  // made by prepare(), deleted by retire()
    struct NativeThreadRegistry* registry_ = nullptr;  // the one close_native_threads() walks, once prepared
    // 1 while in a held section. Written by its own thread only; read by the
    // closing thread under the registry's mutex.
    std::atomic<uint32_t> held_{0};

    friend void close_native_threads(uint64_t patience_ns) noexcept;
};

// Refuses every later held section of every prepared thread, then waits until
// none is in flight, or `patience_ns` passed. Runs detached. Idempotent.
void close_native_threads(uint64_t patience_ns) noexcept;
// Whether close_native_threads() ran: a thread blocked by it never ends.
bool native_threads_closed() noexcept;

}  // namespace quorvel::frame
