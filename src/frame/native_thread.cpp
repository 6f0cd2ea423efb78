#include "frame/native_thread.h"

#include <algorithm>
#include <mutex>
#include <new>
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

}  // namespace

// The prepared threads, so that the close can look at each one's held word.
// A thread is added by prepare() and removed at the end of retire(), both
// under the mutex, which the close holds while it reads the words.
// One registry per fork generation: in a child made by fork() none of the
// registered threads exists (their words may read "held" for ever), and the
// mutex may have been copied held. The first use in a child installs a fresh
// registry and leaks the copied one; threads of an old registry leave it
// without touching it.
struct NativeThreadRegistry {
    explicit NativeThreadRegistry(uint64_t g) noexcept : generation(g) {}
    const uint64_t generation;
    sync::RawMutex mu;
    std::vector<NativeThread*> threads;  // guarded by mu
};

namespace {
using Registry = NativeThreadRegistry;

std::atomic<Registry*> g_registry{nullptr};

// The registry of this process, made on first use (null when that fails).
Registry* current_registry() noexcept {
    const uint64_t generation = platform::fork_generation();
    // Acquire: pairs with the release of the exchange that installed it.
    Registry* r = g_registry.load(std::memory_order_acquire);
    while (!r || r->generation != generation) {
        auto* fresh = new (std::nothrow) Registry(generation);
        if (!fresh) return nullptr;
        // Release: publishes the fresh registry; acquire on failure: pairs
        // with the winner's release.
        if (g_registry.compare_exchange_strong(r, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return fresh;  // an older one is leaked: it may be held
        }
        delete fresh;  // another thread installed one; check its generation
    }
    return r;
}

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
    Registry* registry = current_registry();
    if (!registry) return false;
    std::lock_guard<sync::RawMutex> guard(registry->mu);
    // Relaxed: written under the registry's mutex, which orders it.
    if (closed.load(std::memory_order_relaxed)) return false;
    try {
        registry->threads.push_back(this);
    } catch (...) {
        return false;
    }
    state_ = PyThreadState_New(interp);
    if (!state_) {
        registry->threads.pop_back();
        return false;
    }
    registry_ = registry;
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
    Registry* registry = std::exchange(registry_, nullptr);
    if (registry && registry->generation == platform::fork_generation()) {
        std::lock_guard<sync::RawMutex> guard(registry->mu);
        registry->threads.erase(std::find(registry->threads.begin(), registry->threads.end(), this));
    }
}

void close_native_threads(uint64_t patience_ns) noexcept {
    Registry* registry = current_registry();
    if (!registry) {
        closed.store(true, std::memory_order_seq_cst);
        return;  // no registry could be made, so no thread was ever prepared
    }
    std::lock_guard<sync::RawMutex> guard(registry->mu);
    closed.store(true, std::memory_order_seq_cst);
    const std::optional<platform::Instant> until = platform::Instant::now().checked_add(patience_ns);
    for (NativeThread* t : registry->threads) {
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
