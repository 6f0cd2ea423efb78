#include "frame/types.h"

#include <cstring>

#include "frame/ref.h"

namespace quorvel::frame {

void detail::raise_not_initialized(PyObject* self) {
    // The name as a str object: %U keeps whatever it holds, NUL included.
    Owned name = Owned::steal(check(PyType_GetName(Py_TYPE(self))));
    PyErr_Format(PyExc_TypeError, "%U object is not initialized", name.get());
    throw_error_set();
}

// As PyType_GenericAlloc for a class without items or collector tracking,
// but the header is initialised against `object`, a static class that takes
// no reference, and then pointed at `type`.
PyObject* alloc_unowned(PyTypeObject* type, Py_ssize_t nitems) noexcept {
    if (nitems != 0 || type->tp_itemsize != 0 || PyType_IS_GC(type)) {
        PyErr_SetString(PyExc_SystemError, "alloc_unowned: a class with items or collector tracking");
        return nullptr;
    }
    const auto size = size_t(type->tp_basicsize);
    void* memory = PyObject_Malloc(size);
    if (!memory) return PyErr_NoMemory();
    std::memset(memory, 0, size);
    PyObject* self = PyObject_Init(static_cast<PyObject*>(memory), &PyBaseObject_Type);
    Py_SET_TYPE(self, type);
    return self;
}

PyTypeObject* ClassSlot::make() {
    // Acquire: pairs with the publishing CAS below.
    PyTypeObject* type = type_.load(std::memory_order_acquire);
    if (type) return type;
    PyObject* made = PyType_FromSpec(spec_);
    if (!made) {
        PyObject* cause = PyErr_GetRaisedException();
        PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", name_);
        PyObject* err = PyErr_GetRaisedException();
        PyException_SetCause(err, cause);  // steals cause
        PyErr_SetRaisedException(err);
        throw_error_set();
    }
    auto* made_type = reinterpret_cast<PyTypeObject*>(made);
    if (type_.compare_exchange_strong(type, made_type, std::memory_order_acq_rel)) return made_type;
    Py_DECREF(made);  // lost the race; use the published class
    return type;
}

}  // namespace quorvel::frame
