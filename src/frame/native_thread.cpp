#include "frame/native_thread.h"

#include <new>
#include <utility>

#include "base/panic.h"
#include "base/platform.h"
#include "frame/attach.h"
#include "frame/errors.h"
#include "frame/interrupt.h"

namespace quorvel::frame {

namespace detail {
__thread uint32_t exit_slot __attribute__((tls_model("initial-exec"))) = 0;

uint32_t assign_exit_slot() noexcept {
    static std::atomic<uint32_t> next{0};
    // Relaxed: only spreads threads over the slots; any value is correct.
    exit_slot = next.fetch_add(1, std::memory_order_relaxed) % kExitSlots + 1;
    return exit_slot;
}
}  // namespace detail

namespace {
// The finalizing check first: it is an atomic read, and once it says yes the
// plain flag that Py_IsInitialized() reads is no longer asked.
bool interpreter_refuses() noexcept { return Py_IsFinalizing() || !Py_IsInitialized(); }

std::atomic<ExitGate*> g_gate{nullptr};

constexpr char kRefused[] = "Cannot attach to the Python interpreter while it is finalizing.";
}  // namespace

ExitGate* ExitGate::current() noexcept {
    const uint64_t generation = platform::fork_generation();
    // Acquire: pairs with the release of the exchange that installed it.
    ExitGate* g = g_gate.load(std::memory_order_acquire);
    while (!g || g->generation_ != generation) {
        auto* fresh = new (std::nothrow) ExitGate(generation);
        if (!fresh) return nullptr;
        // Release: publishes the fresh gate; acquire on failure: pairs with
        // the winner's release. An older gate is leaked: a thread of its
        // generation may still point at it.
        if (g_gate.compare_exchange_strong(g, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return fresh;
        }
        delete fresh;  // another thread installed one; check its generation
    }
    return g;
}

void ExitGate::nudge() noexcept {
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    platform::futex_wake_all(epoch_);
}

// SeqCst, with the load of `began_`: see admit().
void ExitGate::done(uint64_t units) noexcept {
    if (units == 0) return;
    slot().work.fetch_sub(int64_t(units), std::memory_order_seq_cst);
    if (began_.load(std::memory_order_seq_cst)) nudge();
}

// SeqCst increment then seq_cst load, against the close's seq_cst store of
// `closed_` then its seq_cst reads of the slots: either the close sees this
// section and waits for it, or this thread sees the close and backs out.
bool ExitGate::hold() noexcept {
    slot().held.fetch_add(1, std::memory_order_seq_cst);
    if (!closed_.load(std::memory_order_seq_cst)) return true;
    release_hold();
    return false;
}

// The same pairing: a close that counted this section is woken here.
void ExitGate::release_hold() noexcept {
    slot().held.fetch_sub(1, std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_seq_cst)) nudge();
}

// The epoch is read before the slots: a change the reads miss comes with a
// bump after them, so the futex wait returns at once.
bool ExitGate::wait_for_zero(std::atomic<int64_t> Slot::*field, std::optional<uint64_t> slice_ns) noexcept {
    std::optional<platform::Instant> until;
    if (slice_ns) until = platform::Instant::now().checked_add(*slice_ns);
    for (;;) {
        const uint32_t seen = epoch_.load(std::memory_order_seq_cst);
        int64_t sum = 0;
        for (const Slot& s : slots_) sum += (s.*field).load(std::memory_order_seq_cst);
        if (sum == 0) return true;
        if (!slice_ns) {
            platform::futex_wait(epoch_, seen);
            continue;
        }
        if (!until || platform::Instant::now() >= *until) return false;
        platform::futex_wait_until(epoch_, seen, *until);
    }
}

bool NativeThread::prepare(PyInterpreterState* interp) noexcept {
    if (state_) return true;
    ExitGate* gate = ExitGate::current();
    if (!gate) return false;
    // Made inside a held section, so that exit never finalizes while a state
    // is being made; refused once exit began, so that none is made later.
    if (!gate->hold()) return false;
    if (!gate->began_.load(std::memory_order_seq_cst)) {
        state_ = PyThreadState_New(interp);
        if (state_) gate_ = gate;
    }
    gate->release_hold();
    return state_ != nullptr;
}

void NativeThread::enter() {
    if (interpreter_refuses()) panic(kRefused);
    if (!state_) panic("native thread entered without a thread state");
    if (!gate_->hold()) panic(kRefused);
    PyEval_RestoreThread(state_);
    ++detail::attach_depth;
    drain_pending();
}

void NativeThread::leave() noexcept {
    --detail::attach_depth;
    (void)PyEval_SaveThread();  // state_ itself
    gate_->release_hold();
}

void NativeThread::user_code_begins() noexcept { gate_->release_hold(); }

bool NativeThread::user_code_ends() noexcept { return gate_->hold(); }

void NativeThread::publish_done() noexcept {
    if (gate_ && unpublished_ != 0) gate_->done(std::exchange(unpublished_, 0));
}

void NativeThread::retire() noexcept {
    publish_done();
    PyThreadState* state = std::exchange(state_, nullptr);
    if (!state) return;
    if (interpreter_refuses() || !gate_->hold()) platform::block_forever();
    PyEval_RestoreThread(state);
    ++detail::attach_depth;
    drain_pending();
    --detail::attach_depth;
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();
    gate_->release_hold();
}

void close_native_threads_at_exit() {
    ExitGate* gate = ExitGate::current();
    if (!gate) return;  // none could be made, so no thread was ever prepared
    PyObject* raised = nullptr;  // the first exception a signal handler raised
    auto wait = [&](std::atomic<int64_t> ExitGate::Slot::*field) {
        try {
            interruptible([&](std::optional<uint64_t> slice) -> std::optional<bool> {
                if (gate->wait_for_zero(field, slice)) return true;
                return std::nullopt;
            });
        } catch (const PyErrorSet&) {
            PyObject* exc = PyErr_GetRaisedException();
            if (raised) {
                Py_XDECREF(exc);
            } else {
                raised = exc;
            }
        }
    };
    gate->began_.store(true, std::memory_order_seq_cst);
    wait(&ExitGate::Slot::work);
    gate->closed_.store(true, std::memory_order_seq_cst);
    wait(&ExitGate::Slot::held);
    if (raised) {
        PyErr_SetRaisedException(raised);
        throw_error_set();
    }
}

}  // namespace quorvel::frame
