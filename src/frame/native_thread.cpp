#include "frame/native_thread.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "base/platform.h"
#include "frame/attach.h"
#include "sync/mutex.h"

namespace quorvel::frame {

namespace {
// The finalizing check first: it is an atomic read, and once it says yes the
// plain flag that Py_IsInitialized() reads is no longer asked.
bool interpreter_refuses() noexcept { return Py_IsFinalizing() || !Py_IsInitialized(); }

// The prepared threads, so that the close can look at each one's held word.
// A thread is added by prepare() and removed at the end of retire(), both
// under the mutex, which the close holds while it reads the words.
sync::RawMutex registry_mu;
std::vector<NativeThread*> registry;  // guarded by registry_mu
std::atomic<bool> closed{false};

constexpr char kRefused[] = "Cannot attach to the Python interpreter while it is finalizing.";
}  // namespace

// seq_cst store then seq_cst load, against the close's seq_cst store of
// `closed` then seq_cst load of held_: either the close sees this section
// and waits for it, or this thread sees the close and backs out.
bool NativeThread::hold() noexcept {
    held_.store(1, std::memory_order_seq_cst);
    if (!closed.load(std::memory_order_seq_cst)) return true;
    release_hold();
    return false;
}

// The same pairing: a close that read 1 waits on the word and is woken here.
void NativeThread::release_hold() noexcept {
    held_.store(0, std::memory_order_seq_cst);
    if (closed.load(std::memory_order_seq_cst)) platform::futex_wake_all(held_);
}

bool NativeThread::prepare(PyInterpreterState* interp) noexcept {
    if (state_) return true;
    std::lock_guard<sync::RawMutex> guard(registry_mu);
    // Relaxed: written under registry_mu, which orders it.
    if (closed.load(std::memory_order_relaxed)) return false;
    try {
        registry.push_back(this);
    } catch (...) {
        return false;
    }
    state_ = PyThreadState_New(interp);
    if (!state_) {
        registry.pop_back();
        return false;
    }
    registered_ = true;
    return true;
}

void NativeThread::enter() {
    if (interpreter_refuses()) panic(kRefused);
    if (!state_) panic("native thread entered without a thread state");
    if (!hold()) panic(kRefused);
    PyEval_RestoreThread(state_);
    ++detail::attach_depth;
    drain_pending();
}

void NativeThread::leave() noexcept {
    --detail::attach_depth;
    (void)PyEval_SaveThread();  // state_ itself
    release_hold();
}

void NativeThread::user_code_begins() noexcept { release_hold(); }

bool NativeThread::user_code_ends() noexcept { return hold(); }

void NativeThread::retire() noexcept {
    PyThreadState* state = std::exchange(state_, nullptr);
    if (state) {
        if (interpreter_refuses() || !hold()) platform::block_forever();
        PyEval_RestoreThread(state);
        ++detail::attach_depth;
        drain_pending();
        --detail::attach_depth;
        PyThreadState_Clear(state);
        PyThreadState_DeleteCurrent();
        release_hold();
    }
    if (std::exchange(registered_, false)) {
        std::lock_guard<sync::RawMutex> guard(registry_mu);
        registry.erase(std::find(registry.begin(), registry.end(), this));
    }
}

void close_native_threads(uint64_t patience_ns) noexcept {
    std::lock_guard<sync::RawMutex> guard(registry_mu);
    closed.store(true, std::memory_order_seq_cst);
    const std::optional<platform::Instant> until = platform::Instant::now().checked_add(patience_ns);
    for (NativeThread* t : registry) {
        while (t->held_.load(std::memory_order_seq_cst) != 0) {
            if (!until || platform::Instant::now() >= *until) return;
            platform::futex_wait_until(t->held_, 1, *until);
        }
    }
}

// Relaxed: callers use the answer only to skip a join or refuse new work; a
// stale false is the same as asking just before the close.
bool native_threads_closed() noexcept { return closed.load(std::memory_order_relaxed); }

}  // namespace quorvel::frame
