#include "frame/native_thread.h"

#include <utility>

#include "base/panic.h"
#include "base/platform.h"
#include "frame/attach.h"

namespace quorvel::frame {

namespace {
// The finalizing check first: it is an atomic read, and once it says yes the
// plain flag that Py_IsInitialized() reads is no longer asked.
bool interpreter_refuses() noexcept { return Py_IsFinalizing() || !Py_IsInitialized(); }
}  // namespace

bool NativeThread::prepare(PyInterpreterState* interp) noexcept {
    if (!state_) state_ = PyThreadState_New(interp);
    return state_ != nullptr;
}

void NativeThread::enter() {
    if (interpreter_refuses()) panic("Cannot attach to the Python interpreter while it is finalizing.");
    if (!state_) panic("native thread entered without a thread state");
    PyEval_RestoreThread(state_);
    ++detail::attach_depth;
    drain_pending();
}

void NativeThread::leave() noexcept {
    --detail::attach_depth;
    (void)PyEval_SaveThread();  // state_ itself
}

void NativeThread::retire() noexcept {
    PyThreadState* state = std::exchange(state_, nullptr);
    if (!state) return;
    if (interpreter_refuses()) platform::block_forever();
    PyEval_RestoreThread(state);
    ++detail::attach_depth;
    drain_pending();
    --detail::attach_depth;
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();
}

}  // namespace quorvel::frame
