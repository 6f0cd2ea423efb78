// RwLock and its guards: a reader-writer lock for Python, used through
// context-manager guards (`with lock.read():`, `with lock.write():`).
//
// The lock lives in a reference-counted LockCore shared by the RwLock and
// every guard made from it, so deleting the RwLock never strands a guard. A
// guard's own reference covers the lock it holds too (see GuardState::held).
// Guards are thread-affine: used and dropped on the thread that made them. A
// guard dropped elsewhere leaks its state, and a lock it held stays held.
//
// Waiting: the first acquisition attempt runs attached; only an attempt that
// must block detaches (the lock engine parks the thread, no processor time;
// on the main thread, in timed parks so that Ctrl-C can end it: wait_for_lock).
// A write's attached attempt is the uncontended compare-and-exchange alone: a
// write that finds the readers' bias on revokes it detached, since that may
// wait for readers. Releases never detach.
//
// Held-read count: per OS thread, the read guards entered and not yet exited
// over all locks. A thread whose count is positive takes read locks
// recursively, so it can enter past a writer that waits for it to leave.
// Read locks are biased (sync::BiasedRwLock): an uncontended read writes only
// the reading thread's own slot; that lock wants a shared hold released on
// the thread that took it, which thread-affine guards already ensure.
#include <atomic>
#include <cstdint>

#include "py/classes.h"
#include "frame/access.h"
#include "frame/affinity.h"
#include "frame/attach.h"
#include "frame/binding.h"
#include "frame/call.h"
#include "frame/interrupt.h"
#include "frame/types.h"
#include "base/platform.h"
#include "sync/rwlock.h"

namespace quorvel {
namespace {

using frame::Bound;
using frame::Params;

// The lock and the references to it, each on lines of their own.
//
// References: the RwLock holds the base one; guards, which only an RwLock can
// make while it is alive, count themselves in the shard of the thread that
// made them, so threads making and dropping guards at once write different
// lines. While the base lives, a shard only counts and the core cannot die.
// Dropping the base drains the core: a big pin is added to `central`, every
// shard's count is moved there (the shard marked drained), then the pin and
// the base are taken off. A guard dropped after its shard was drained takes
// itself off `central` instead. Whoever brings `central` to 0 deletes the
// core; the pin keeps it above 0 while the drain is moving counts.
struct LockCore {
    static constexpr unsigned kShards = 8;
    static constexpr int64_t kDrained = INT64_MIN / 2;  // shard counts below 0: drained
    static constexpr int64_t kPin = int64_t(1) << 40;   // more than all guards that can exist

    struct alignas(64) Shard {
        std::atomic<int64_t> count{0};
    };

    alignas(64) sync::BiasedRwLock lock;
    Shard shards[kShards];
    alignas(64) std::atomic<int64_t> central{1};  // the base reference, then the drained counts
};

// An owning reference to a LockCore: the base one, or a guard's counted in a shard.
class CoreRef {
public:
    CoreRef() noexcept = default;
    static CoreRef make() { return CoreRef(new LockCore(), kBase); }

    // A guard's reference, counted in the shard of `thread`. Only from the
    // base reference: the core is not draining.
    CoreRef guard_ref(uint64_t thread) const noexcept {
        const unsigned shard = unsigned(thread % LockCore::kShards);
        // Relaxed: the base keeps the core alive; nothing is published by the
        // increment.
        core_->shards[shard].count.fetch_add(1, std::memory_order_relaxed);
        return CoreRef(core_, shard);
    }
    CoreRef(CoreRef&& other) noexcept : core_(other.core_), shard_(other.shard_) { other.core_ = nullptr; }
    CoreRef& operator=(CoreRef&& other) noexcept {
        if (this != &other) {
            reset();
            core_ = other.core_;
            shard_ = other.shard_;
            other.core_ = nullptr;
        }
        return *this;
    }
    CoreRef(const CoreRef&) = delete;
    CoreRef& operator=(const CoreRef&) = delete;
    ~CoreRef() { reset(); }

    void reset() noexcept {
        if (!core_) return;
        LockCore* core = core_;
        core_ = nullptr;
        if (shard_ == kBase) {
            drain(core);
            return;
        }
        // Acq_rel (here and on `central`): the one that deletes the core must
        // see every other owner's use of it first; the drain's exchange reads
        // this count, and a later drop's decrement of `central` follows it.
        if (core->shards[shard_].count.fetch_sub(1, std::memory_order_acq_rel) > 0) return;
        drop_central(core, 1);
    }
    explicit operator bool() const noexcept { return core_ != nullptr; }
    sync::BiasedRwLock& lock() const noexcept { return core_->lock; }

private:
    static constexpr unsigned kBase = ~0u;

    CoreRef(LockCore* core, unsigned shard) noexcept : core_(core), shard_(shard) {}

    static void drain(LockCore* core) noexcept {
        // Relaxed: only the count matters here; the acq_rel steps order the uses.
        core->central.fetch_add(LockCore::kPin, std::memory_order_relaxed);
        for (auto& shard : core->shards) {
            const int64_t n = shard.count.exchange(LockCore::kDrained, std::memory_order_acq_rel);
            core->central.fetch_add(n, std::memory_order_relaxed);
        }
        drop_central(core, LockCore::kPin + 1);
    }
    static void drop_central(LockCore* core, int64_t n) noexcept {
        if (core->central.fetch_sub(n, std::memory_order_acq_rel) == n) delete core;
    }

    LockCore* core_ = nullptr;
    unsigned shard_ = kBase;
};

// Read guards entered and not exited on this thread, over all locks.
__thread uint64_t t_held_reads __attribute__((tls_model("initial-exec"))) = 0;

struct LockState {
    frame::CheckedAccessWord access;  // read() and write() are its only methods, both shared
    CoreRef core;
    explicit LockState(CoreRef c) noexcept : core(std::move(c)) {}
};

// A guard's access word (frame/access.h), counted: __exit__ takes exclusive
// access. Only the guard's creator thread ever touches it: every method checks
// the affinity before admission, and a deallocation on another thread leaks
// the state without admission. So the word is thread-confined and admission
// is plain arithmetic, with the counted word's rules and messages; atomic
// read-modify-writes would cost every enter and exit three locked
// instructions that no caller can tell from these.
class GuardAccess {
public:
    class Shared {
    public:
        explicit Shared(GuardAccess& a) : word_(a.word_) {
            if (word_ == -1) frame::raise_error(PyExc_RuntimeError, "Already mutably borrowed");
            ++word_;
        }
        ~Shared() { --word_; }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

    private:
        int64_t& word_;
    };
    class Exclusive {
    public:
        explicit Exclusive(GuardAccess& a) : word_(a.word_) {
            if (word_ != 0) frame::raise_error(PyExc_RuntimeError, "Already borrowed");
            word_ = -1;
        }
        ~Exclusive() { word_ = 0; }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;

    private:
        int64_t& word_;
    };

private:
    int64_t word_ = 0;  // 0 free, n > 0 shared calls, -1 one exclusive call
};

struct GuardState {
    GuardAccess access;
    CoreRef core;
    // Set while this guard holds the lock. A held lock needs no reference of
    // its own: `core` keeps the LockCore alive as long as the guard exists,
    // and a guard leaked on another thread leaks `core` with the lock. So no
    // caller can tell it from a second count, which would cost every
    // enter and exit two writes to the line all threads share.
    bool held = false;
    uint64_t creator;   // frame::affinity_id() of the thread that called read() or write()
    GuardState(CoreRef c, uint64_t thread) noexcept : core(std::move(c)), creator(thread) {}
};

constexpr const char kReadPath[] = "_quorvel::lock::RwLockReadGuard";
constexpr const char kWritePath[] = "_quorvel::lock::RwLockWriteGuard";

enum class Kind { Read, Write };

template <Kind kind>
constexpr const char* type_path() {
    return kind == Kind::Read ? kReadPath : kWritePath;
}

GuardState& guard_state(PyObject* self) { return frame::state_of<GuardState>(self); }

// Gives back one lock of this guard's kind.
template <Kind kind>
void unlock(sync::BiasedRwLock& lock) noexcept {
    if constexpr (kind == Kind::Read) {
        if (t_held_reads > 0) --t_held_reads;
        lock.unlock_shared();
    } else {
        lock.unlock_exclusive();
    }
}

// Gives back what `held` stands for. The guard's exclusive access (or, in
// deallocation, its thread) makes this the only code touching the guard.
template <Kind kind>
void release_held(GuardState& st) noexcept {
    if (!st.held) return;
    unlock<kind>(st.core.lock());
    st.held = false;
}

// Waits detached until `lock_until(deadline)` has taken the lock (it returns
// false, having taken nothing, once the deadline passes) or, off the main
// thread, until `lock()` has. On the main thread
// the wait is cut into slices, each one a timed park in the lock's queue:
// the waiter keeps its place (and a writer its preference over new readers)
// like any other, and a slice that ends without the lock leaves no trace, so
// a signal handler that raises (Ctrl-C) ends the wait without the lock.
// Elsewhere the wait is one untimed park.
template <class LockUntil, class Lock>
void wait_for_lock(LockUntil&& lock_until, Lock&& lock) {
    frame::interruptible([&](std::optional<uint64_t> slice) -> std::optional<bool> {
        const std::optional<platform::Instant> end = slice ? platform::Instant::now().checked_add(*slice) : std::nullopt;
        if (!end) {  // no slice, or one past the clock's range
            lock();
            return true;
        }
        if (lock_until(*end)) return true;
        return std::nullopt;
    });
}

// ---------------------------------------------------------------------------
// Guards

template <Kind kind>
PyObject* guard_enter(PyObject* self, PyObject*) noexcept {
    return frame::call([&] {
        GuardState& st = guard_state(self);
        frame::check_affinity(st.creator, type_path<kind>());
        {
            GuardAccess::Shared access(st.access);
            if (st.held) frame::raise_error(PyExc_RuntimeError, "Lock guard already entered");
        }
        sync::BiasedRwLock& lock = st.core.lock();
        if constexpr (kind == Kind::Read) {
            const bool recursive = t_held_reads > 0;
            if (!lock.try_lock_shared(recursive)) {
                wait_for_lock(
                    [&](platform::Instant deadline) { return lock.try_lock_shared_until(recursive, deadline); },
                    [&] { lock.lock_shared(recursive); });
            }
            ++t_held_reads;
        } else {
            // Attached, only the uncontended compare-and-exchange: revoking
            // the readers' bias may wait for them, and may issue a
            // process-wide fence, so it runs detached.
            if (!lock.try_lock_exclusive_fast()) {
                wait_for_lock([&](platform::Instant deadline) { return lock.try_lock_exclusive_until(deadline); },
                              [&] { lock.lock_exclusive(); });
            }
        }
        try {
            GuardAccess::Exclusive access(st.access);
            st.held = true;
        } catch (...) {
            // Not reachable while the guard stays on its thread; even so, never
            // keep a lock that the guard does not record.
            unlock<kind>(lock);
            throw;
        }
        return Py_NewRef(self);
    });
}

constexpr Params<3> kReadExit{"RwLockReadGuard", "__exit__", {"_exc_type", "_exc_value", "_traceback"}, 3};
constexpr Params<3> kWriteExit{"RwLockWriteGuard", "__exit__", {"_exc_type", "_exc_value", "_traceback"}, 3};

template <Kind kind>
PyObject* guard_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return frame::call([&] {
        frame::bind(kind == Kind::Read ? kReadExit : kWriteExit, args, nargs, kwnames);
        GuardState& st = guard_state(self);
        frame::check_affinity(st.creator, type_path<kind>());
        GuardAccess::Exclusive access(st.access);
        release_held<kind>(st);
        Py_RETURN_NONE;
    });
}

template <Kind kind>
void guard_dealloc(PyObject* self) noexcept {
    frame::dealloc_with<GuardState>(self, [](PyObject*, GuardState& st) noexcept {
        if (!frame::on_creator_thread(st.creator)) {
            frame::report_foreign_drop(type_path<kind>());
            return frame::Disposal::Leak;
        }
        release_held<kind>(st);
        return frame::Disposal::Destroy;
    });
}

PyMethodDef read_guard_methods[] = {
    {"__enter__", FRAME_NOARGS(guard_enter<Kind::Read>), "__enter__($self)\n--\n\nEnter the read lock context."},
    {"__exit__", FRAME_FASTCALL(guard_exit<Kind::Read>),
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\nExit the read lock context, releasing the lock."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef write_guard_methods[] = {
    {"__enter__", FRAME_NOARGS(guard_enter<Kind::Write>), "__enter__($self)\n--\n\nEnter the write lock context."},
    {"__exit__", FRAME_FASTCALL(guard_exit<Kind::Write>),
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\nExit the write lock context, releasing the lock."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kReadGuardDoc[] =
    "A context-manager guard for holding shared read access of an RwLock.\n"
    "Since it keeps references to local FFI contexts, it is marked as `unsendable`.";
constexpr char kWriteGuardDoc[] =
    "A context-manager guard for holding exclusive write access of an RwLock.\n"
    "Since it keeps references to local FFI contexts, it is marked as `unsendable`.";

// Made once per read() or write(), from any thread: instances hold no
// reference to their class (frame::alloc_unowned).
PyType_Slot read_guard_slots[] = {
    {Py_tp_doc, const_cast<char*>(kReadGuardDoc)},
    {Py_tp_methods, read_guard_methods},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(guard_dealloc<Kind::Read>)},
    {Py_tp_alloc, reinterpret_cast<void*>(frame::alloc_unowned)},
    {Py_tp_free, reinterpret_cast<void*>(frame::free_unowned<&rwlock_read_guard_class>)},
    {0, nullptr},
};

PyType_Slot write_guard_slots[] = {
    {Py_tp_doc, const_cast<char*>(kWriteGuardDoc)},
    {Py_tp_methods, write_guard_methods},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(guard_dealloc<Kind::Write>)},
    {Py_tp_alloc, reinterpret_cast<void*>(frame::alloc_unowned)},
    {Py_tp_free, reinterpret_cast<void*>(frame::free_unowned<&rwlock_write_guard_class>)},
    {0, nullptr},
};

PyType_Spec read_guard_spec = {
    "builtins.RwLockReadGuard", int(sizeof(frame::Instance<GuardState>)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, read_guard_slots,
};

PyType_Spec write_guard_spec = {
    "builtins.RwLockWriteGuard", int(sizeof(frame::Instance<GuardState>)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, write_guard_slots,
};

// ---------------------------------------------------------------------------
// RwLock

constexpr Params<0> kLockNew{"RwLock", "__new__", {}, 0};

PyObject* lock_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return frame::call([&] {
        frame::bind(kLockNew, args, kwargs);
        return frame::new_instance<LockState>(type, CoreRef::make());
    });
}

// read() and write(): a fresh guard that does not hold the lock yet.
template <Kind kind>
PyObject* lock_guard(PyObject* self, PyObject*) noexcept {
    return frame::call([&] {
        LockState& st = frame::state_of<LockState>(self);
        frame::SharedAccess access(st.access);
        const uint64_t thread = frame::affinity_id();
        PyTypeObject* guard_type =
            (kind == Kind::Read ? rwlock_read_guard_class : rwlock_write_guard_class).get();
        return frame::new_instance<GuardState>(guard_type, st.core.guard_ref(thread), thread);
    });
}

PyMethodDef lock_methods[] = {
    {"read", FRAME_NOARGS(lock_guard<Kind::Read>),
     "read($self)\n--\n\nPrepare a read lock guard. Acquisition occurs upon entering the context."},
    {"write", FRAME_NOARGS(lock_guard<Kind::Write>),
     "write($self)\n--\n\nPrepare a write lock guard. Acquisition occurs upon entering the context."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kLockDoc[] =
    "RwLock()\n--\n\n"
    "A native reader-writer lock.\n"
    "Allows multiple concurrent readers or a single exclusive writer.\n"
    "Context-manager guards (`with lock.read():` / `with lock.write():`) ensure exception-safe RAII scoping.";

PyType_Slot lock_slots[] = {
    {Py_tp_doc, const_cast<char*>(kLockDoc)},
    {Py_tp_new, reinterpret_cast<void*>(lock_new)},
    {Py_tp_methods, lock_methods},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame::dealloc<LockState>)},
    {0, nullptr},
};

PyType_Spec lock_spec = {
    "builtins.RwLock", int(sizeof(frame::Instance<LockState>)), 0, Py_TPFLAGS_DEFAULT, lock_slots,
};

}  // namespace

frame::ClassSlot rwlock_class{"RwLock", &lock_spec};
frame::ClassSlot rwlock_read_guard_class{"RwLockReadGuard", &read_guard_spec};
frame::ClassSlot rwlock_write_guard_class{"RwLockWriteGuard", &write_guard_spec};

}  // namespace quorvel
