// map/ops: the operations of ConcurrentMap (contract in ops.h): the reference
// lists of one call, the Python callbacks and the built-in equality, the write
// protocol, and the reads.
#include "py/map/ops.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "base/platform.h"
#include "frame/errors.h"
#include "frame/ref.h"

namespace quorvel::pymap {

using frame::Owned;
using map::ShardLock;
using map::Swap;
using sync::reclaim::Garbage;
using sync::reclaim::ReadSection;
using sync::reclaim::Reach;
using Array = Table::Array;
using Overflow = Table::Overflow;
using Cell = std::atomic<uintptr_t>;

void drop_ref(void* ref) noexcept { Py_DECREF(static_cast<PyObject*>(ref)); }

namespace {

// Immortal objects ignore their count: releasing one is nothing, and nothing
// needs to wait for readers before it.
inline bool is_immortal(PyObject* obj) noexcept {
    // The inline test that Py_INCREF itself makes, in 3.13 and 3.14 alike.
    return _Py_IsImmortal(obj);
}

// Takes the reference the map will hold to a key or value it stores. The
// map's references are released by whichever thread replaces or removes the
// entry, so once several threads use the map it is counted for another
// thread to drop (frame::incref_shared); a map used by one thread counts
// locally, which costs no atomic operation.
inline void take_map_ref(MapState& st, PyObject* obj) noexcept {
    if (st.domain.joined_by_several()) {
        frame::incref_shared(obj);
        return;
    }
    Py_INCREF(obj);
}

// Retire one reference the map held to a key, or to a value: released at
// once unless a reader of the map may still be about to reach it (values are
// reached only by sections of Reach::Values). No lock may be held.
void retire_key(MapState& st, PyObject* obj) noexcept {
    if (obj && !is_immortal(obj)) st.domain.retire_ref(obj);
}
void retire_value(MapState& st, PyObject* obj) noexcept {
    if (obj && !is_immortal(obj)) st.domain.retire_value(obj);
}

// ---------------------------------------------------------------------------
// Reference lists that live on the stack of one call. Filled inside a read
// section or under a shard lock (they may allocate), released after it:
// declare them before the ReadSection and the ShardLock so that they outlive
// both.

// Copied (key, value) or key-only candidates, in bucket order.
class Candidates {
public:
    Candidates() noexcept = default;
    Candidates(const Candidates&) = delete;
    Candidates& operator=(const Candidates&) = delete;
    ~Candidates() {
        clear();
        if (data_ != inline_) std::free(data_);
    }

    size_t size() const noexcept { return size_; }
    PyObject*& key(size_t i) noexcept { return keys_[i]; }
    PyObject*& value(size_t i) noexcept { return values_[i]; }

    // Takes a new reference to each of key and value (value may be nullptr).
    void push(PyObject* key, PyObject* value) {
        if (size_ == cap_) grow();
        keys_[size_] = Py_NewRef(key);
        values_[size_] = Py_XNewRef(value);
        ++size_;
    }
    // Releases what is left (taken fields are nullptr). Not under a lock.
    void clear() noexcept {
        for (size_t i = 0; i < size_; ++i) {
            Py_XDECREF(keys_[i]);
            Py_XDECREF(values_[i]);
        }
        size_ = 0;
    }

private:
    void grow() {
        const size_t cap = cap_ * 2;
        auto* grown = static_cast<PyObject**>(std::malloc(2 * cap * sizeof(PyObject*)));
        if (!grown) throw std::bad_alloc();
        std::memcpy(grown, keys_, size_ * sizeof(PyObject*));
        std::memcpy(grown + cap, values_, size_ * sizeof(PyObject*));
        if (data_ != inline_) std::free(data_);
        data_ = grown;
        keys_ = grown;
        values_ = grown + cap;
        cap_ = cap;
    }

    static constexpr size_t kInline = 4;
    PyObject* inline_[2 * kInline];
    PyObject** data_ = inline_;
    PyObject** keys_ = inline_;
    PyObject** values_ = inline_ + kInline;
    size_t size_ = 0;
    size_t cap_ = kInline;
};

// Stored keys already compared with the probe during one call, held strongly
// so that no compared address can be reused by another object meanwhile.
// Identity lookups run under the shard lock; for the long lists of a bucket
// full of colliding keys, index() sorts the list by address beforehand (with
// no lock held) so that they cost a binary search instead of a scan.
class Compared {
public:
    Compared() noexcept = default;
    Compared(const Compared&) = delete;
    Compared& operator=(const Compared&) = delete;
    ~Compared() {
        for (size_t i = 0; i < size_; ++i) Py_DECREF(data_[i]);
        if (data_ != inline_) std::free(data_);
    }

    bool contains(PyObject* key) const noexcept {
        if (sorted_ == size_ && size_ > kScan) return std::binary_search(data_, data_ + size_, key, std::less<PyObject*>());
        for (size_t i = 0; i < size_; ++i) {
            if (data_[i] == key) return true;
        }
        return false;
    }
    // Call before locking: makes later lookups fast when the list is long.
    void index() noexcept {
        if (size_ > kScan && sorted_ != size_) {
            std::sort(data_, data_ + size_, std::less<PyObject*>());
            sorted_ = size_;
        }
    }
    // True when every live key of `bucket` has been compared.
    bool covers(Slot& bucket) const {
        return !Table::walk(bucket, [&](PyObject* k, uintptr_t, Cell&) { return !contains(k); });
    }
    // Takes over `key` (a strong reference); releases it if memory runs out.
    void adopt(PyObject* key) {
        if (size_ == cap_) {
            auto* grown = static_cast<PyObject**>(std::malloc(cap_ * 2 * sizeof(PyObject*)));
            if (!grown) {
                Py_DECREF(key);
                throw std::bad_alloc();
            }
            std::memcpy(grown, data_, size_ * sizeof(PyObject*));
            if (data_ != inline_) std::free(data_);
            data_ = grown;
            cap_ *= 2;
        }
        data_[size_++] = key;
    }

private:
    static constexpr size_t kInline = 4;
    static constexpr size_t kScan = 16;  // up to this many, a scan beats sorting
    PyObject* inline_[kInline];
    PyObject** data_ = inline_;
    size_t size_ = 0;
    size_t cap_ = kInline;
    size_t sorted_ = 0;  // equal to size_ when data_ is sorted by address
};

// Copies the live entries of `bucket` whose keys are not yet compared: keys
// only, or (key, value) pairs when `with_values`. Inside a read section.
void copy_candidates(Slot& bucket, const Compared& compared, Candidates& out, bool with_values) {
    Table::walk(bucket, [&](PyObject* k, uintptr_t w, Cell&) {
        if (!compared.contains(k)) out.push(k, with_values ? Table::object(w) : nullptr);
        return false;
    });
}

// ---------------------------------------------------------------------------
// Python callbacks: only ever called with no shard lock held and no read
// section open.

[[gnu::noinline]] int64_t hash_slow(PyObject* key) {
    const Py_hash_t h = PyObject_Hash(key);
    if (h == -1) frame::throw_error_set();
    return int64_t(h);
}

// The key's Python hash. An exact int that fits in one digit hashes to its
// value (-1 to -2), which is what int's hash computes; no call needed.
inline int64_t hash_of(PyObject* key) {
    if (PyLong_CheckExact(key)) {
        auto* v = reinterpret_cast<PyLongObject*>(key);
        if (PyUnstable_Long_IsCompact(v)) {
            const Py_ssize_t x = PyUnstable_Long_CompactValue(v);
            return x == -1 ? -2 : int64_t(x);
        }
    }
    return hash_slow(key);
}

// The equality test: `stored == probe` (stored key on the left), then the
// truth of the result. No identity shortcut.
bool keys_equal(PyObject* stored, PyObject* probe) {
    PyObject* result = PyObject_RichCompare(stored, probe, Py_EQ);
    if (!result) frame::throw_error_set();
    int truth;
    if (result == Py_True) {
        truth = 1;
    } else if (result == Py_False) {
        truth = 0;
    } else {
        truth = PyObject_IsTrue(result);
    }
    Py_DECREF(result);
    if (truth < 0) frame::throw_error_set();
    return truth != 0;
}

// ---------------------------------------------------------------------------
// The equality test computed by the map itself, for a stored key and a probe
// of one exact built-in type whose __eq__ against its own type runs no Python
// code, cannot fail and cannot be replaced: int, str, bytes, float. Its result
// is what keys_equal() would return, and nothing else could tell the two
// apart, so it may run inside a read section, and an identity check may come
// first for the types whose every object equals itself (all but float: NaN).
// Unknown: the Python test is needed.
enum class Match { Equal, Unequal, Unknown };

inline Match native_equal(PyObject* stored, PyObject* probe) noexcept {
    PyTypeObject* type = Py_TYPE(probe);
    if (Py_TYPE(stored) != type) return Match::Unknown;
    if (type == &PyLong_Type) {
        if (stored == probe) return Match::Equal;
        auto* a = reinterpret_cast<PyLongObject*>(stored);
        auto* b = reinterpret_cast<PyLongObject*>(probe);
        const bool ca = PyUnstable_Long_IsCompact(a), cb = PyUnstable_Long_IsCompact(b);
        if (ca && cb) return PyUnstable_Long_CompactValue(a) == PyUnstable_Long_CompactValue(b) ? Match::Equal : Match::Unequal;
        // Ints are normalized: one that fits in a digit is always compact.
        if (ca != cb) return Match::Unequal;
        return Match::Unknown;
    }
    if (type == &PyUnicode_Type) {
        if (stored == probe) return Match::Equal;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(stored);
        if (n != PyUnicode_GET_LENGTH(probe)) return Match::Unequal;
        const int kind = PyUnicode_KIND(stored);
        if (kind != PyUnicode_KIND(probe)) return Match::Unequal;  // strings are stored in their narrowest kind
        return std::memcmp(PyUnicode_DATA(stored), PyUnicode_DATA(probe), size_t(n) * size_t(kind)) == 0
                   ? Match::Equal
                   : Match::Unequal;
    }
    if (type == &PyBytes_Type) {
        if (stored == probe) return Match::Equal;
        const Py_ssize_t n = PyBytes_GET_SIZE(stored);
        if (n != PyBytes_GET_SIZE(probe)) return Match::Unequal;
        return std::memcmp(PyBytes_AS_STRING(stored), PyBytes_AS_STRING(probe), size_t(n)) == 0 ? Match::Equal
                                                                                                : Match::Unequal;
    }
    if (type == &PyFloat_Type) {
        return PyFloat_AS_DOUBLE(stored) == PyFloat_AS_DOUBLE(probe) ? Match::Equal : Match::Unequal;
    }
    return Match::Unknown;
}

// What one pass over a bucket found, inside a read section.
struct Scan {
    Array* array = nullptr;      // the array searched
    Slot* bucket = nullptr;      // the bucket of the hash, or nullptr
    Overflow* rest = nullptr;    // its overflow array as walked
    Cell* cell = nullptr;        // the matching entry's value word, or nullptr
    PyObject* key = nullptr;     // the matching entry's key
    uintptr_t word = 0;          // the matching entry's value word as loaded
    bool unknown = false;        // no match before a key that needs the Python test
};

// The entry that the protocol would settle on, when the map can compute every
// equality it needs, in one pass over the bucket: the entry whose key is
// `key` itself (if `identity`), else the first one whose key equals it.
// `unknown` when no key is `key` itself and a key before any equal one needs
// the Python test. Inlined: the pass is the whole of a hot call's work.
[[gnu::always_inline]] inline Scan scan(Shard& shard, int64_t hash, PyObject* key, bool identity) {
    Scan r;
    r.array = shard.table.current();
    r.bucket = Table::find(r.array, hash);
    if (!r.bucket) return r;
    r.rest = r.bucket->rest.load(std::memory_order_seq_cst);
    // The head entry, then the overflow entries as of r.rest (Table::walk,
    // written out: this loop is most of a hot call).
    const size_t n = r.rest ? r.rest->size : 0;
    PyObject* k = r.bucket->key.load(std::memory_order_relaxed);
    Cell* cell = &r.bucket->value;
    bool settled = false;  // an equal key, or one needing the Python test, came first
    for (size_t i = 0;; ++i) {
        const uintptr_t w = cell->load(std::memory_order_seq_cst);
        if (map::is_live(w)) {
            if (identity && k == key) return Scan{r.array, r.bucket, r.rest, cell, k, w, false};
            if (!settled) {
                switch (native_equal(k, key)) {
                    case Match::Equal:
                        r.cell = cell;
                        r.key = k;
                        r.word = w;
                        settled = true;
                        break;
                    case Match::Unequal: break;
                    case Match::Unknown:
                        r.unknown = true;
                        settled = true;
                        break;
                }
                // Without the identity rule the first settled entry decides;
                // with it, a later entry may still be `key` itself.
                if (settled && !identity) return r;
            }
        }
        if (i == n) return r;
        k = r.rest->items()[i].key;
        cell = &r.rest->items()[i].value;
    }
}

// Under the shard lock, after scan(): whether the bucket may have gained a
// key since. Removals do not matter; every addition replaces the array (a new
// bucket in a rebuilt array, or a new one in the current array: `bucket`
// from nullptr to a slot) or the bucket's overflow array. Within one read
// section none of those addresses can be reused, so equal pointers mean the
// same memory.
bool unchanged_since(Shard& shard, int64_t hash, const Scan& r) noexcept {
    if (shard.table.current() != r.array) return false;
    Slot* bucket = Table::find(r.array, hash);
    if (bucket != r.bucket) return false;
    return !bucket || bucket->rest.load(std::memory_order_seq_cst) == r.rest;
}

// The live entry of `bucket` whose key is `key` itself, or nullptr.
Cell* identity_cell(Slot& bucket, PyObject* key, uintptr_t* word = nullptr) {
    Cell* found = nullptr;
    Table::walk(bucket, [&](PyObject* k, uintptr_t w, Cell& cell) {
        if (k != key) return false;
        found = &cell;
        if (word) *word = w;
        return true;
    });
    return found;
}

// Waits until the shard's structural writer (who froze a value word) is done.
void wait_for_writer(Shard& shard) noexcept { ShardLock lock(shard); }

// The write protocol of set, delete and pop_val when some stored key with the
// key's hash needs the Python equality test; scan() has found no entry whose
// key is `key` itself. Each round:
//   1. In a read section: when the hash has no bucket, or every live key
//      stored with it has been compared during this call, lock the shard,
//      check that again and let `on_commit(bucket or nullptr)` decide.
//      Otherwise copy the keys not yet compared (new references).
//   2. With no section open, compare each copy with `key` (Python code runs);
//      each joins `compared`, which holds it so that its address cannot be
//      reused.
//   3. On the first equal copy k, in a read section, find k itself among the
//      live entries: `on_match(cell, k)` tries the change; if the entry has
//      gone meanwhile, start the next round.
// on_match returns Swap::Done when it changed the entry, Gone when the entry
// was removed first, Frozen when the shard's structure is being changed (the
// protocol waits for the lock and looks again). Both callbacks run inside a
// read section (on_commit under the shard lock too) and must not release
// references: what they unlink goes to `retired`, retired by the protocol
// after each section.
template <class OnMatch, class OnCommit>
void write_protocol(MapState& st, Shard& shard, int64_t hash, PyObject* key, Garbage& retired, OnMatch&& on_match,
                    OnCommit&& on_commit) {
    Compared compared;
    Candidates cands;
    for (;;) {
        compared.index();
        {
            ReadSection section(st.domain, Reach::Keys);
            Slot* bucket = Table::find(shard.table.current(), hash);
            if (!bucket || compared.covers(*bucket)) {
                ShardLock lock(shard);
                bucket = Table::find(shard.table.current(), hash);
                if (!bucket || compared.covers(*bucket)) {
                    on_commit(bucket);
                    return;
                }
            }
            copy_candidates(*bucket, compared, cands, false);
        }
        for (size_t i = 0; i < cands.size(); ++i) {
            PyObject* k = cands.key(i);
            const bool equal = keys_equal(k, key);
            cands.key(i) = nullptr;
            compared.adopt(k);
            if (!equal) continue;
            Swap outcome;
            do {
                {
                    ReadSection section(st.domain, Reach::Keys);
                    Slot* bucket = Table::find(shard.table.current(), hash);
                    Cell* cell = bucket ? identity_cell(*bucket, k) : nullptr;
                    outcome = cell ? on_match(*cell, k) : Swap::Gone;
                }
                if (outcome == Swap::Frozen) wait_for_writer(shard);
            } while (outcome == Swap::Frozen);
            if (outcome == Swap::Done) return;
            break;  // k went away meanwhile: the rest is left uncompared
        }
        cands.clear();
        st.domain.retire(retired);
    }
}

}  // namespace

MapState::~MapState() {
    for (uint64_t i = 0; i < shards.count(); ++i) {
        shards.at(i).table.drain([](PyObject* key, PyObject* value) {
            Py_DECREF(key);
            Py_DECREF(value);
        });
    }
}

namespace {

// set() after its first pass found no entry to replace: insert under the lock
// (when the map computes every equality itself), or the write protocol.
// `mine` is the map's reference to `value` if set() took it (else it is
// taken here): handed over once the value is stored, and released at the
// end, with no section open, otherwise.
[[gnu::noinline]] void set_slow(MapState& st, Shard& shard, int64_t hash, PyObject* key, PyObject* value,
                                Owned mine) {
    if (!mine) {
        take_map_ref(st, value);
        mine = Owned::steal(value);
    }
    const uintptr_t next = Table::word_of(value);
    Garbage retired;
    PyObject* old = nullptr;
    bool stored = false;
    auto replace = [&](Cell& cell, PyObject*) {
        const Swap outcome = Table::swap_value(cell, next, &old);
        stored = outcome == Swap::Done;
        return outcome;
    };
    auto insert = [&] {  // under the lock
        shard.table.insert(hash, key, value, retired);
        take_map_ref(st, key);
        stored = true;
    };
    for (;;) {
        bool frozen = false, python = false;
        {
            ReadSection section(st.domain, Reach::Keys);
            const Scan r = scan(shard, hash, key, /*identity=*/true);
            if (r.cell) {
                frozen = replace(*r.cell, r.key) == Swap::Frozen;
            } else if (r.unknown) {
                python = true;
            } else {
                ShardLock lock(shard);
                if (unchanged_since(shard, hash, r)) insert();
            }
        }
        if (stored) break;
        if (python) {
            write_protocol(st, shard, hash, key, retired, replace, [&](Slot* bucket) {
                // Under the lock nobody freezes: the entry is live, or gone.
                Cell* cell;
                while (bucket && (cell = identity_cell(*bucket, key))) {
                    if (replace(*cell, key) == Swap::Done) return;
                }
                insert();
            });
            break;
        }
        if (frozen) wait_for_writer(shard);
    }
    mine.release();  // stored: the write protocol returns only then
    st.domain.retire(retired);
    retire_value(st, old);
}

}  // namespace

void set(MapState& st, PyObject* key, PyObject* value) {
    const int64_t hash = hash_of(key);
    Shard& shard = st.shards.of(hash);
    // The common case, replacing the value of a key the map compares itself,
    // in one pass.
    PyObject* old = nullptr;
    Owned mine;
    Swap outcome = Swap::Gone;
    {
        ReadSection section(st.domain, Reach::Keys);
        const Scan r = scan(shard, hash, key, /*identity=*/true);
        if (r.cell) {
            if (r.word == Table::word_of(value)) {
                // It holds this very value already: replacing it with itself
                // would change nothing anyone can see.
                return;
            }
            // The map's reference, taken before the value is published: a
            // reader may take its own at once.
            take_map_ref(st, value);
            mine = Owned::steal(value);
            outcome = Table::swap_value(*r.cell, Table::word_of(value), &old);
        }
    }
    if (outcome != Swap::Done) return set_slow(st, shard, hash, key, value, std::move(mine));
    mine.release();
    retire_value(st, old);
}

bool remove(MapState& st, PyObject* key, PyObject** value) {
    const int64_t hash = hash_of(key);
    Shard& shard = st.shards.of(hash);
    PyObject* removed_key = nullptr;
    PyObject* removed = nullptr;
    // Inside the section that removes the entry: the caller gets a reference
    // of its own, and the map's two are retired afterwards.
    auto take = [&](Cell& cell, PyObject* k) {
        const Swap outcome = shard.table.remove(cell, &removed);
        if (outcome == Swap::Done) {
            removed_key = k;
            if (value) *value = Py_NewRef(removed);
        }
        return outcome;
    };
    for (;;) {
        bool frozen = false, python = false;
        {
            ReadSection section(st.domain, Reach::Keys);
            const Scan r = scan(shard, hash, key, /*identity=*/true);
            if (r.cell) {
                frozen = take(*r.cell, r.key) == Swap::Frozen;
            } else if (r.unknown) {
                python = true;
            } else {
                return false;  // every stored key with this hash differs from it
            }
        }
        if (removed_key) break;
        if (python) {
            Garbage retired;  // stays empty: removal unlinks no memory
            write_protocol(st, shard, hash, key, retired, take, [&](Slot* bucket) {
                Cell* cell;
                while (bucket && (cell = identity_cell(*bucket, key))) {
                    if (take(*cell, key) == Swap::Done) return;
                }
            });
            break;
        }
        if (frozen) wait_for_writer(shard);
    }
    retire_key(st, removed_key);
    retire_value(st, removed);
    return removed_key != nullptr;
}

namespace {

// get_or_insert's commit, under the shard lock inside a read section, once
// every live key with the hash has been compared: the current value of an
// entry whose key is `key` itself (a key unequal to itself), else `dflt`
// after storing it. A new reference.
PyObject* commit_get_or_insert(MapState& st, Shard& shard, int64_t hash, Slot* bucket, PyObject* key,
                               PyObject* dflt, Garbage& retired) {
    uintptr_t w = 0;
    if (bucket && identity_cell(*bucket, key, &w)) return Py_NewRef(Table::object(w));
    shard.table.insert(hash, key, dflt, retired);
    take_map_ref(st, key);
    take_map_ref(st, dflt);
    return Py_NewRef(dflt);
}

}  // namespace

// get_or_insert: the write protocol's rounds without its identity shortcut
// and without step 3's re-check: the first equal copy's value (copied with
// it) is the answer, even if that entry went meanwhile.
PyObject* get_or_insert(MapState& st, PyObject* key, PyObject* dflt) {
    const int64_t hash = hash_of(key);
    Shard& shard = st.shards.of(hash);
    for (;;) {
        Garbage retired;
        PyObject* result = nullptr;
        bool python = false;
        {
            ReadSection section(st.domain, Reach::Values);
            const Scan r = scan(shard, hash, key, /*identity=*/false);
            if (r.cell) {
                result = Py_NewRef(Table::object(r.word));
            } else if (r.unknown) {
                python = true;
            } else {
                ShardLock lock(shard);
                if (unchanged_since(shard, hash, r)) result = commit_get_or_insert(st, shard, hash, r.bucket, key, dflt, retired);
            }
        }
        st.domain.retire(retired);
        if (result) return result;
        if (python) break;
    }
    Compared compared;
    Candidates cands;
    for (;;) {
        compared.index();
        Garbage retired;
        PyObject* result = nullptr;
        {
            ReadSection section(st.domain, Reach::Values);
            Slot* bucket = Table::find(shard.table.current(), hash);
            if (!bucket || compared.covers(*bucket)) {
                ShardLock lock(shard);
                bucket = Table::find(shard.table.current(), hash);
                if (!bucket || compared.covers(*bucket)) {
                    result = commit_get_or_insert(st, shard, hash, bucket, key, dflt, retired);
                }
            }
            if (!result) copy_candidates(*bucket, compared, cands, true);
        }
        st.domain.retire(retired);
        if (result) return result;
        for (size_t i = 0; i < cands.size(); ++i) {
            PyObject* k = cands.key(i);
            if (keys_equal(k, key)) return std::exchange(cands.value(i), nullptr);
            cands.key(i) = nullptr;
            compared.adopt(k);
        }
        cands.clear();
    }
}

namespace {

// lookup() when a key with the hash needs the Python equality test: copy the
// live entries in one section, compare them with none open.
[[gnu::noinline]] bool lookup_slow(MapState& st, Shard& shard, int64_t hash, PyObject* key, PyObject** out) {
    Candidates cands;
    {
        ReadSection section(st.domain, out ? Reach::Values : Reach::Keys);
        Slot* bucket = Table::find(shard.table.current(), hash);
        if (!bucket) return false;
        Table::walk(*bucket, [&](PyObject* k, uintptr_t w, Cell&) {
            cands.push(k, out ? Table::object(w) : nullptr);
            return false;
        });
    }
    for (size_t i = 0; i < cands.size(); ++i) {
        if (keys_equal(cands.key(i), key)) {
            if (out) *out = std::exchange(cands.value(i), nullptr);
            return true;
        }
    }
    return false;
}

}  // namespace

// The read operations: the first live entry whose key equals `key`, or
// false. `out` receives its value (a new reference) if wanted.
bool lookup(MapState& st, PyObject* key, PyObject** out) {
    const int64_t hash = hash_of(key);
    Shard& shard = st.shards.of(hash);
    {
        ReadSection section(st.domain, out ? Reach::Values : Reach::Keys);
        const Scan r = scan(shard, hash, key, /*identity=*/false);
        if (r.cell) {
            if (out) *out = Py_NewRef(Table::object(r.word));
            return true;
        }
        if (!r.unknown) return false;
    }
    return lookup_slow(st, shard, hash, key, out);
}

uint64_t count(MapState& st) noexcept {
    uint64_t total = 0;
    for (uint64_t i = 0; i < st.shards.count(); ++i) total += st.shards.at(i).table.entries();
    return total;
}

namespace {

// A shard-by-shard snapshot of strong references, released if not handed on.
class Snapshot {
public:
    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot() {
        for (PyObject* obj : refs_) Py_XDECREF(obj);
    }

    // `per_entry` references per entry: the key, the value, or both. Each
    // shard is walked under its lock with its values frozen, so it is seen at
    // one instant; the frozen entries cannot go while their references are
    // taken.
    template <class Pick>
    void collect(MapState& st, size_t per_entry, Pick&& pick) {
        for (uint64_t i = 0; i < st.shards.count(); ++i) {
            Shard& shard = st.shards.at(i);
            refs_.reserve(refs_.size() + size_t(shard.table.entries()) * per_entry);
            ShardLock lock(shard);
            shard.table.snapshot([&](PyObject* key, PyObject* value) { pick(key, value, refs_); });
        }
    }
    size_t size() const noexcept { return refs_.size(); }
    PyObject* take(size_t i) noexcept { return std::exchange(refs_[i], nullptr); }

private:
    std::vector<PyObject*> refs_;
};

}  // namespace

PyObject* snapshot_list(MapState& st, bool keys, bool values) {
    Snapshot snap;
    snap.collect(st, size_t(keys) + size_t(values), [&](PyObject* key, PyObject* value, std::vector<PyObject*>& refs) {
        if (keys) refs.push_back(Py_NewRef(key));
        if (values) refs.push_back(Py_NewRef(value));
    });
    if (!(keys && values)) {
        const size_t n = snap.size();
        Owned list = Owned::steal(frame::check(PyList_New(Py_ssize_t(n))));
        for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), Py_ssize_t(i), snap.take(i));
        return list.release();
    }
    const size_t n = snap.size() / 2;
    Owned list = Owned::steal(frame::check(PyList_New(Py_ssize_t(n))));
    for (size_t i = 0; i < n; ++i) {
        PyObject* pair = frame::check(PyTuple_New(2));
        PyTuple_SET_ITEM(pair, 0, snap.take(2 * i));
        PyTuple_SET_ITEM(pair, 1, snap.take(2 * i + 1));
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), pair);
    }
    return list.release();
}

void clear(MapState& st) {
    for (uint64_t i = 0; i < st.shards.count(); ++i) {
        Shard& shard = st.shards.at(i);
        Garbage taken;
        {
            ShardLock lock(shard);
            shard.table.take_all(taken);
        }
        st.domain.retire(taken);
    }
}

// Default shard count: the hardware threads rounded up to a power of two, at
// least 16; 16 when the count is unknown or below 2.
uint64_t default_shard_count() noexcept {
    const unsigned threads = platform::available_parallelism();
    if (threads < 2) return 16;
    return std::max<uint64_t>(16, std::bit_ceil(uint64_t(threads)));
}

}  // namespace quorvel::pymap
