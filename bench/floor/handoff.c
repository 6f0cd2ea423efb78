// bench/floor/handoff: the least a blocking queue of Python objects between
// threads can cost on this interpreter, timed beside Channel as a floor.
//
// Handoff(capacity) is a bounded multi-producer multi-consumer ring with one
// sequence word per cell (a cell is free for the producer of position p when
// its sequence is p, full for the consumer of p when it is p + 1), methods
// put(item), get(), put_many(list) (each item as put) and get_many(n) (the
// first item as get, then what is there, up to n), and nothing else: no
// close, no timeouts, no select, no interruptible waits, no argument parsing
// beyond METH_O / METH_NOARGS. Items are counted as Channel counts them.
//
// It waits the way Channel must (a blocked call yields 4 times, then parks
// without using the processor), so the difference between the two is what
// Channel's own features cost, and the rest of a benchmark's time is the
// interpreter's: calls, the items' reference counts, the loops around them.
//
// Waiting: a blocked side counts itself in `*_waiters`, reads the side's
// event word, tries once more, and sleeps on the event word (futex) unless it
// changed. The other side, after each put or get, issues a full fence and
// reads the waiter count; when it is not 0 it bumps the event word and wakes
// one sleeper. That fence and the one after the waiter's increment are the
// Dekker pair that rules out a sleep through a wake.
//
// Built by bench_channel.py with the interpreter's own compiler settings;
// not part of the library.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <linux/futex.h>
#include <sched.h>
#include <stdatomic.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef struct {
    _Atomic size_t seq;
    PyObject* item;
} Cell;

typedef struct {
    _Atomic unsigned waiters;
    _Atomic unsigned event;
} Side;

typedef struct {
    PyObject_HEAD
    _Alignas(64) _Atomic size_t head;
    _Alignas(64) _Atomic size_t tail;
    _Alignas(64) Side not_full;   // producers wait here
    _Alignas(64) Side not_empty;  // consumers wait here
    _Alignas(64) size_t mask;
    Cell* cells;
} Handoff;

// A new reference for an item that goes to another thread, counted in the
// object's shared count as Channel counts it (py/channel.h), so that its
// receiver drops it with one atomic decrement rather than queueing it to
// the sender for merging.
static PyObject* shared_ref(PyObject* item) {
#if defined(Py_GIL_DISABLED) && !defined(Py_REF_DEBUG)
    if (!_Py_IsImmortal(item)) _Py_atomic_add_ssize(&item->ob_ref_shared, (Py_ssize_t)1 << _Py_REF_SHARED_SHIFT);
    return item;
#else
    return Py_NewRef(item);
#endif
}

static int try_put(Handoff* q, PyObject* item) {
    size_t pos = atomic_load_explicit(&q->tail, memory_order_relaxed);
    for (;;) {
        Cell* c = &q->cells[pos & q->mask];
        // Acquire: pairs with the consumer's release of the cell.
        size_t seq = atomic_load_explicit(&c->seq, memory_order_acquire);
        if (seq == pos) {
            if (atomic_compare_exchange_weak_explicit(&q->tail, &pos, pos + 1, memory_order_relaxed,
                                                      memory_order_relaxed)) {
                c->item = shared_ref(item);
                // Release: publishes the item to the consumer's acquire.
                atomic_store_explicit(&c->seq, pos + 1, memory_order_release);
                return 1;
            }
        } else if (seq < pos) {
            return 0;  // full
        } else {
            pos = atomic_load_explicit(&q->tail, memory_order_relaxed);
        }
    }
}

static PyObject* try_get(Handoff* q) {
    size_t pos = atomic_load_explicit(&q->head, memory_order_relaxed);
    for (;;) {
        Cell* c = &q->cells[pos & q->mask];
        // Acquire: pairs with the producer's release of the item.
        size_t seq = atomic_load_explicit(&c->seq, memory_order_acquire);
        if (seq == pos + 1) {
            if (atomic_compare_exchange_weak_explicit(&q->head, &pos, pos + 1, memory_order_relaxed,
                                                      memory_order_relaxed)) {
                PyObject* item = c->item;
                // Release: hands the cell back to the producer's acquire.
                atomic_store_explicit(&c->seq, pos + q->mask + 1, memory_order_release);
                return item;
            }
        } else if (seq < pos + 1) {
            return NULL;  // empty
        } else {
            pos = atomic_load_explicit(&q->head, memory_order_relaxed);
        }
    }
}

static void signal_side(Side* s) {
    // SeqCst fence: pairs with the waiter's increment (see the file comment).
    atomic_thread_fence(memory_order_seq_cst);
    if (atomic_load_explicit(&s->waiters, memory_order_relaxed)) {
        atomic_fetch_add(&s->event, 1);
        syscall(SYS_futex, &s->event, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
    }
}

// One back-off step: a yield, four times; 0 when spent.
static int back_off(unsigned* step) {
    if (*step >= 4) return 0;
    Py_BEGIN_ALLOW_THREADS
    sched_yield();
    Py_END_ALLOW_THREADS
    ++*step;
    return 1;
}

static void sleep_on(Side* s, unsigned seen) {
    Py_BEGIN_ALLOW_THREADS
    syscall(SYS_futex, &s->event, FUTEX_WAIT_PRIVATE, seen, NULL, NULL, 0);
    Py_END_ALLOW_THREADS
}

static void put_one(Handoff* q, PyObject* item) {
    for (;;) {
        unsigned step = 0;
        do {
            if (try_put(q, item)) goto done;
        } while (back_off(&step));
        atomic_fetch_add(&q->not_full.waiters, 1);
        atomic_thread_fence(memory_order_seq_cst);  // pairs with signal_side()'s fence
        unsigned seen = atomic_load(&q->not_full.event);
        int put = try_put(q, item);
        if (!put) sleep_on(&q->not_full, seen);
        atomic_fetch_sub(&q->not_full.waiters, 1);
        if (put) goto done;
    }
done:
    signal_side(&q->not_empty);
}

static PyObject* get_one(Handoff* q) {
    PyObject* item;
    for (;;) {
        unsigned step = 0;
        do {
            if ((item = try_get(q))) goto done;
        } while (back_off(&step));
        atomic_fetch_add(&q->not_empty.waiters, 1);
        atomic_thread_fence(memory_order_seq_cst);  // pairs with signal_side()'s fence
        unsigned seen = atomic_load(&q->not_empty.event);
        item = try_get(q);
        if (!item) sleep_on(&q->not_empty, seen);
        atomic_fetch_sub(&q->not_empty.waiters, 1);
        if (item) goto done;
    }
done:
    signal_side(&q->not_full);
    return item;
}

static PyObject* handoff_put(PyObject* self, PyObject* item) {
    put_one((Handoff*)self, item);
    Py_RETURN_NONE;
}

static PyObject* handoff_get(PyObject* self, PyObject* unused) {
    (void)unused;
    return get_one((Handoff*)self);
}

// put_many(list): each item as put(item); the list must not change meanwhile.
static PyObject* handoff_put_many(PyObject* self, PyObject* items) {
    if (!PyList_CheckExact(items)) {
        PyErr_SetString(PyExc_TypeError, "put_many takes a list");
        return NULL;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) put_one((Handoff*)self, PyList_GET_ITEM(items, i));
    Py_RETURN_NONE;
}

// get_many(n): the first item as get(), then what is already there, up to n.
static PyObject* handoff_get_many(PyObject* self, PyObject* arg) {
    Handoff* q = (Handoff*)self;
    Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n < 1) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "n must be at least 1");
        return NULL;
    }
    PyObject* out = PyList_New(n);
    if (!out) return NULL;
    PyList_SET_ITEM(out, 0, get_one(q));
    Py_ssize_t got = 1;
    PyObject* item;
    while (got < n && (item = try_get(q))) {
        signal_side(&q->not_full);
        PyList_SET_ITEM(out, got++, item);
    }
    Py_SET_SIZE(out, got);
    return out;
}

static PyObject* handoff_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    (void)kwargs;
    Py_ssize_t capacity;
    if (!PyArg_ParseTuple(args, "n", &capacity)) return NULL;
    if (capacity < 1 || (capacity & (capacity - 1))) {
        PyErr_SetString(PyExc_ValueError, "capacity must be a power of two");
        return NULL;
    }
    Handoff* q = (Handoff*)type->tp_alloc(type, 0);
    if (!q) return NULL;
    q->cells = PyMem_RawCalloc((size_t)capacity, sizeof(Cell));
    if (!q->cells) {
        Py_DECREF(q);
        return PyErr_NoMemory();
    }
    q->mask = (size_t)capacity - 1;
    for (Py_ssize_t i = 0; i < capacity; ++i) atomic_init(&q->cells[i].seq, (size_t)i);
    return (PyObject*)q;
}

static void handoff_dealloc(PyObject* self) {
    Handoff* q = (Handoff*)self;
    if (q->cells) {
        PyObject* item;
        while ((item = try_get(q))) Py_DECREF(item);
        PyMem_RawFree(q->cells);
    }
    Py_TYPE(self)->tp_free(self);
}

static PyMethodDef handoff_methods[] = {
    {"put", handoff_put, METH_O, NULL},
    {"get", handoff_get, METH_NOARGS, NULL},
    {"put_many", handoff_put_many, METH_O, NULL},
    {"get_many", handoff_get_many, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject HandoffType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "_handoff_floor.Handoff",
    .tp_basicsize = sizeof(Handoff),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_new = handoff_new,
    .tp_dealloc = handoff_dealloc,
    .tp_methods = handoff_methods,
};

static int exec_module(PyObject* m) {
    if (PyType_Ready(&HandoffType) < 0) return -1;
    return PyModule_AddObjectRef(m, "Handoff", (PyObject*)&HandoffType);
}

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, exec_module},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_handoff_floor", NULL, 0, NULL, module_slots, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__handoff_floor(void) { return PyModuleDef_Init(&module_def); }
