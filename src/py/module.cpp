// Module entry: PyInit__quorvel hands the interpreter a static multi-phase
// definition; the execution step adds the classes (created once per process)
// and the module-level functions, appending each name to __all__ in
// registration order.
//
// The class objects are process-wide, and a pool's workers keep thread states
// in the interpreter that made it until they end, which a subinterpreter's
// teardown does not wait for. So the module loads only in the main
// interpreter, which outlives everything, and refuses every other one with
// ImportError instead of sharing its classes and threads with an interpreter
// that may be destroyed under them.
//
// The one piece of exit handling: an atexit callback, which runs before the
// interpreter starts finalizing, waits for the work handed to native threads
// (pool jobs: running tasks finish, queued ones are cancelled) and then
// closes those threads, so that none is inside the interpreter when
// finalization stops them for good (frame/native_thread.h).

#include <atomic>

#include "py/classes.h"
#include "frame/call.h"
#include "frame/convert.h"
#include "frame/attach.h"
#include "frame/native_thread.h"
#include "frame/ref.h"

namespace quorvel {
namespace {

using frame::Owned;

void claim_interpreter() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        frame::raise_error(PyExc_ImportError, "_quorvel can only be loaded in the main interpreter");
    }
}

// Appends `name` to the module's __all__ (creating the list if needed) and
// binds it to `obj`.
void add_name(PyObject* module, const char* name, PyObject* obj) {
    Owned all = Owned::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) frame::throw_error_set();
        PyErr_Clear();
        all = Owned::steal(frame::check(PyList_New(0)));
        frame::check(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    if (!PyList_Check(all.get())) frame::raise_type_mismatch(all.get(), "list");
    Owned text = Owned::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) {
        PyErr_Clear();
        panic("could not append __name__ to __all__");
    }
    frame::check(PyObject_SetAttrString(module, name, obj));
}

// Waits without a deadline (a task that never ends keeps the process alive,
// as with the standard executor); Ctrl-C ends the waits and is raised here.
PyObject* close_at_exit(PyObject*, PyObject*) noexcept {
    return frame::call([]() -> PyObject* {
        frame::close_native_threads_at_exit();
        Py_RETURN_NONE;
    });
}

PyMethodDef close_at_exit_def = {"_close_native_threads", close_at_exit, METH_NOARGS, nullptr};

// Once per process, however many times the module is executed (a reload, a
// second module object): the close is process-wide. The callback holds no
// module, so it keeps none alive.
void register_exit_callback() {
    static std::atomic<bool> registered{false};
    // Relaxed: the flag only skips repeats. Two first executions racing may
    // both register, which is harmless: the close is idempotent.
    if (registered.load(std::memory_order_relaxed)) return;
    Owned callback = Owned::steal(frame::check(PyCFunction_NewEx(&close_at_exit_def, nullptr, nullptr)));
    Owned atexit = Owned::steal(frame::check(PyImport_ImportModule("atexit")));
    Owned done = Owned::steal(frame::check(PyObject_CallMethod(atexit.get(), "register", "O", callback.get())));
    registered.store(true, std::memory_order_relaxed);
}

frame::ClassSlot* const kClasses[] = {
    &channel_class,
    &recv_op_class,
    &send_op_class,
    &concurrent_map_class,
    &thread_pool_class,
    &atomic_integer_class,
    &atomic_boolean_class,
    &rwlock_class,
    &rwlock_read_guard_class,
    &rwlock_write_guard_class,
};

int exec_module(PyObject* module) noexcept {
    return frame::guarded(-1, [&] {
        if (!PyModule_Check(module)) frame::raise_type_mismatch(module, "module");
        claim_interpreter();
        for (frame::ClassSlot* slot : kClasses) {
            PyTypeObject* type = slot->get();
            add_name(module, slot->name(), reinterpret_cast<PyObject*>(type));
        }
        Owned module_name = Owned::steal(frame::check(PyModule_GetNameObject(module)));
        Owned select = Owned::steal(frame::check(PyCFunction_NewEx(&select_def, module, module_name.get())));
        add_name(module, select_def.ml_name, select.get());
        register_exit_callback();
        return 0;
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_quorvel",
    "The entry point of the compiled native extension module `_quorvel`.\n"
    "It registers all core concurrency primitives so that they are visible from Python.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quorvel

PyMODINIT_FUNC PyInit__quorvel(void) { return PyModuleDef_Init(&quorvel::module_def); }
