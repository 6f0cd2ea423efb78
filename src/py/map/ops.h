// map/ops: ConcurrentMap's operations on its shards, with Python keys and
// values; the class (map/map.cpp) binds arguments and admits calls first.
//
// Guarantee: no Python code runs while a shard lock is held or a read section
// is open. Hashing, equality tests, truth values and every release of a
// reference (replaced values, removed entries, candidate copies, the compared
// list, what clear() takes out) happen with neither. Readers take no lock:
// inside a read section of the map's reclamation domain (sync/reclaim.h) they
// find the bucket, compare keys of a few built-in types directly, and take
// their own references to what they return or copy; what writers unlink is
// retired through the domain and released once no section that could see it
// is open (at once when none is). Writers follow one protocol
// (write_protocol in ops.cpp): copy the candidates (entries with the key's
// Python hash), compare them unlocked, and make their one change only after
// re-checking that the compared key is still stored (its value word is still
// live), or, under the shard lock, that every stored key with that hash has
// been compared. Keys whose equality the map computes itself (exact int, str,
// bytes, float against the same type) go through the same steps in one read
// section.
// Invariants: a key lives in shard (uint64)hash % N, in the bucket of its
//   Python hash; a bucket keeps its live entries in insertion order; the map
//   owns one reference to every live key and value, and to every retired one
//   until the domain releases it (the table, shard array and domain,
//   map/table.h, map/shards.h and sync/reclaim.h, only store the pointers).
// Locks: a thread holds at most one shard lock, for table work and reference
//   increments only, and waits for it attached (holds are short).
// Not a dict: reads see each entry of a bucket as it was when they reached it;
//   len/keys/values/items/clear visit the shards one after another (weakly
//   consistent).
#pragma once

#include <cstdint>

#include "frame/access.h"
#include "frame/python.h"
#include "py/map/shards.h"
#include "py/map/table.h"
#include "sync/reclaim.h"

namespace quorvel::pymap {

using Table = map::Table<PyObject>;
using Slot = Table::Slot;
using Shards = map::Shards<PyObject>;
using Shard = Shards::Shard;

// Releases one reference the map retired (the domain's `drop`).
void drop_ref(void* ref) noexcept;

// The fields every call reads sit on cache lines of their own: the object
// header before them takes a refcount update from every thread that loads the
// map, and 48 bytes keep that line apart whatever the object's 16-byte
// alignment.
struct MapState {
    char header_gap[48];
    // Only checked: no map method takes exclusive access, and a counted word
    // would make every call, on every thread, write the one line all threads
    // share, slowing down threads that work on disjoint keys.
    frame::CheckedAccessWord access;
    Shards shards;  // fixed at construction
    sync::reclaim::Domain domain{drop_ref};  // what readers may still reach
    PyObject* next_dying = nullptr;  // link in this thread's deferred deallocations
    explicit MapState(Shards&& s) : header_gap{}, shards(std::move(s)) {}
    MapState(const MapState&) = delete;
    MapState& operator=(const MapState&) = delete;
    // Releases every entry: runs attached, with no shard lock held, when no
    // call on the map is in progress.
    ~MapState();
};

// Each operation runs attached, holds no shard lock when it returns, and
// throws PyErrorSet when Python code it ran (hash, equality, truth) failed,
// std::bad_alloc when memory ran out; the map is unchanged then.

// set: store value for key, replacing the value of an equal stored key.
void set(MapState& st, PyObject* key, PyObject* value);
// delete and pop_val: whether an entry was removed; its value (a new
// reference) in *value if `value` is not nullptr.
bool remove(MapState& st, PyObject* key, PyObject** value);
// The stored value for key, or dflt after storing it (a new reference).
PyObject* get_or_insert(MapState& st, PyObject* key, PyObject* dflt);
// Whether an equal key is stored; its value (a new reference) in *out if
// `out` is not nullptr.
bool lookup(MapState& st, PyObject* key, PyObject** out);
uint64_t count(MapState& st) noexcept;
// A new list of keys, values, or (key, value) tuples, shard by shard.
PyObject* snapshot_list(MapState& st, bool keys, bool values);
void clear(MapState& st);
// The hardware threads rounded up to a power of two, at least 16.
uint64_t default_shard_count() noexcept;

}  // namespace quorvel::pymap
