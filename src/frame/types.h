// frame/types: class objects and instance layout.
//
// Every class is a heap type built from a PyType_Spec named "builtins.<Name>",
// created at most once per process and kept in a process-wide slot for good.
// Instances are `Instance<State>`: the object header, an `initialized` flag,
// then a C++ state constructed in place after allocation and destroyed in
// deallocation.
//
// Invariant: `initialized` is true exactly when `state` has been constructed
// (new_instance sets it). The classes are mutable heap types, so a user can
// replace `__new__` with one that calls `object.__new__`; that instance's
// memory is only zeroed, its flag false, and its state never built. The one
// way to reach a state, state_of(), refuses such an instance with TypeError
// "{Name} object is not initialized", and deallocation (frame::dealloc in
// frame/call.h) frees it without touching the missing state.
#pragma once

#include <atomic>
#include <new>
#include <utility>

#include "frame/errors.h"
#include "frame/python.h"

namespace quorvel::frame {

template <class State>
struct Instance {
    PyObject ob_base;
    // Written once by new_instance before the object is handed out, so every
    // thread that holds a reference reads it without ordering of its own.
    bool initialized;
    State state;
};

namespace detail {
// TypeError "{Name} object is not initialized", {Name} being the type's name.
[[noreturn]] void raise_not_initialized(PyObject* self);
}  // namespace detail

template <class State>
inline bool is_initialized(PyObject* self) noexcept {
    return reinterpret_cast<Instance<State>*>(self)->initialized;
}

// The state of `self`, or TypeError when it was never constructed. Every
// method, slot and property reaches its state through here.
template <class State>
inline State& state_of(PyObject* self) {
    auto* instance = reinterpret_cast<Instance<State>*>(self);
    if (!instance->initialized) [[unlikely]] detail::raise_not_initialized(self);
    return instance->state;
}

// Instances made at a high rate from many threads (guards, select ops) need
// not write their class's reference count. Every instance of a heap type
// normally holds a reference to its class, taken at allocation and dropped at
// deallocation: on a free-threaded 3.13 each is an atomic add on the class's
// shared count, one line that every thread making instances then writes (on
// 2 cores, making guards of two private locks in two threads ran at 0.45x the
// speed of one). A class whose PyType_Spec sets Py_tp_alloc to
// alloc_unowned and Py_tp_free to free_unowned<&its_class_slot> instead makes
// instances that hold no class reference. Nothing can observe the difference
// but sys.getrefcount() of the class, and it is sound because
//   - the class outlives every instance: a ClassSlot keeps it for good;
//   - nothing else drops an instance's class reference: such a class is not
//     subclassable (no subtype_dealloc), and __class__ assignment, which
//     moves a reference from the old class to the new one, is refused by the
//     interpreter between classes whose tp_free differ; the template argument
//     gives each class its own, so the only assignment left is to the same
//     class, which takes and drops the same reference.
class ClassSlot;
PyObject* alloc_unowned(PyTypeObject* type, Py_ssize_t nitems) noexcept;
template <const ClassSlot* Slot>
void free_unowned(void* self) noexcept {
    PyObject_Free(self);
}
inline bool instances_own_class(PyTypeObject* type) noexcept { return type->tp_alloc != alloc_unowned; }

// Allocates an instance of `type` and constructs its state from `args`.
// Returns a new reference; throws PyErrorSet if allocation fails. If the
// state's constructor throws, the half-made object is freed.
template <class State, class... Args>
inline PyObject* new_instance(PyTypeObject* type, Args&&... args) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) throw_error_set();
    auto* instance = reinterpret_cast<Instance<State>*>(self);
    try {
        new (&instance->state) State(std::forward<Args>(args)...);
    } catch (...) {
        type->tp_free(self);
        if (instances_own_class(type)) Py_DECREF(type);  // tp_alloc took a reference for the instance
        throw;
    }
    instance->initialized = true;
    return self;
}

// End of a deallocation: destroy the state (unless `leak`, or unless it was
// never constructed), free the memory, and drop the instance's reference to
// its heap type (if it holds one, see alloc_unowned). Classes deallocate through frame::dealloc (frame/call.h);
// this is its last step, also usable for instances whose destruction was
// deferred.
template <class State>
inline void destroy_instance(PyObject* self, bool leak = false) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    auto* instance = reinterpret_cast<Instance<State>*>(self);
    if (!leak && instance->initialized) instance->state.~State();
    type->tp_free(self);
    if (instances_own_class(type)) Py_DECREF(type);
}

// Method-table entries: the binding flags travel with the function, e.g.
//   {"get", FRAME_FASTCALL(int_get), "get($self, ordering=None)\n--\n\n..."}
template <class F>
inline PyCFunction as_cfunction(F* fn) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}
#define FRAME_FASTCALL(fn) ::quorvel::frame::as_cfunction(fn), METH_FASTCALL | METH_KEYWORDS
#define FRAME_NOARGS(fn) ::quorvel::frame::as_cfunction(fn), METH_NOARGS

// The process-wide slot of one class. get() returns the class, creating it on
// first use; when several threads race, all end up with the one stored object.
// Failure raises RuntimeError "An error occurred while initializing class
// <Name>" with the creation error as __cause__, and leaves the slot empty.
class ClassSlot {
public:
    constexpr ClassSlot(const char* name, PyType_Spec* spec) noexcept : name_(name), spec_(spec) {}
    // The class, made on first use. Inline: hot methods look their classes up.
    PyTypeObject* get() {
        // Acquire: pairs with the publishing CAS in make().
        if (PyTypeObject* type = type_.load(std::memory_order_acquire)) [[likely]] return type;
        return make();
    }
    const char* name() const noexcept { return name_; }
    PyTypeObject* get_if_created() const noexcept { return type_.load(std::memory_order_acquire); }

private:
    [[gnu::noinline]] PyTypeObject* make();

    const char* name_;
    PyType_Spec* spec_;
    std::atomic<PyTypeObject*> type_{nullptr};
};

}  // namespace quorvel::frame
