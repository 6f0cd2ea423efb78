// Deferred release without Python: when a retired item is released (at once,
// or when the last reader that could reach it leaves), and a stress of
// lock-free readers against writers on one table, where no reader may ever
// find a key or value already released. Under AddressSanitizer a reader that
// touches freed memory fails the run; under ThreadSanitizer a release that is
// not ordered after the readers' accesses does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../bounded.h"
#include "py/map/shards.h"
#include "py/map/table.h"
#include "sync/reclaim.h"

namespace {

using quorvel::map::Swap;
using quorvel::sync::reclaim::Domain;
using quorvel::sync::reclaim::Garbage;
using quorvel::sync::reclaim::ReadSection;
using quorvel::sync::reclaim::Reach;
using quorvel::test::eventually;
using quorvel::test::kScale;
using quorvel::test::Team;

// ---------------------------------------------------------------------------
// When items are released.

// A reference is a pointer to a counter of its releases.
void count_release(void* ref) noexcept { static_cast<std::atomic<int>*>(ref)->fetch_add(1); }

// A thread that opens a section of `domain`, reports it, and keeps it open
// until told to close.
struct Reader {
    std::atomic<bool> in{false}, close{false}, done{false};
    void run(Domain& domain, Reach reach) {
        {
            ReadSection section(domain, reach);
            in.store(true);
            ASSERT_TRUE(eventually([&] { return close.load(); }));
        }
        done.store(true);
    }
};

}  // namespace

TEST(MapReclaim, ReleasesAtOnceOrWhenTheLastReaderThatCouldReachItLeaves) {
    struct Case {
        const char* name;
        int readers_here, readers_elsewhere;
        Reach reach;      // of the readers
        bool value;       // retired with retire_value(), else retire_ref()
        bool held;        // released only when the readers here have left
    };
    for (const Case& c : {Case{"no reader", 0, 0, Reach::Values, false, false},
                          Case{"a reader of another domain", 0, 1, Reach::Values, false, false},
                          Case{"one reader", 1, 0, Reach::Keys, false, true},
                          Case{"two readers", 2, 1, Reach::Values, true, true},
                          Case{"a value, and a reader of keys only", 1, 0, Reach::Keys, true, false}}) {
        SCOPED_TRACE(c.name);
        Domain here(count_release), elsewhere(count_release);
        std::vector<std::unique_ptr<Reader>> readers;
        Team team;
        for (int i = 0; i < c.readers_here + c.readers_elsewhere; ++i) {
            readers.push_back(std::make_unique<Reader>());
            Reader* r = readers.back().get();
            Domain& d = i < c.readers_here ? here : elsewhere;
            team.spawn([r, &d, &c] { r->run(d, c.reach); });
            ASSERT_TRUE(eventually([r] { return r->in.load(); }));
        }
        std::atomic<int> released{0};
        if (c.value) {
            here.retire_value(&released);
        } else {
            here.retire_ref(&released);
        }
        EXPECT_EQ(released.load(), c.held ? 0 : 1);
        EXPECT_EQ(here.pending_batches(), c.held ? 1u : 0u);
        for (size_t i = 0; i < readers.size(); ++i) {
            readers[i]->close.store(true);
            ASSERT_TRUE(eventually([&] { return readers[i]->done.load(); }));
            // Held while a reader that could reach it is in its section; the
            // last one to leave releases it, with nothing left pending.
            const bool last_here = int(i) + 1 >= c.readers_here;
            EXPECT_EQ(released.load(), !c.held || last_here ? 1 : 0) << "after reader " << i;
        }
        EXPECT_EQ(here.pending_batches(), 0u);
        team.join();
        // Records of threads gone are skipped: this releases at once.
        std::atomic<int> later{0};
        here.retire_ref(&later);
        EXPECT_EQ(later.load(), 1);
    }
}

// ---------------------------------------------------------------------------
// Stress: readers and writers on one table.

namespace {

constexpr uint32_t kAlive = 0xA11CE, kDead = 0xDEAD;

// A reference-counted heap object; the last release poisons and frees it.
struct Obj {
    explicit Obj(int i) : id(i) { live.fetch_add(1); }
    std::atomic<int> refs{1};
    std::atomic<uint32_t> magic{kAlive};
    int id;
    static std::atomic<int64_t> live;

    void retain() { refs.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            magic.store(kDead, std::memory_order_relaxed);
            live.fetch_sub(1);
            delete this;
        }
    }
};
std::atomic<int64_t> Obj::live{0};

void drop_obj(void* ref) noexcept { static_cast<Obj*>(ref)->release(); }

using Shard = quorvel::map::Shard<Obj>;
using Table = quorvel::map::Table<Obj>;
using Cell = std::atomic<uintptr_t>;

// A small map over one shard, written like the Python one: keys compared by
// content (their id) inside sections, values replaced and entries removed by
// compare-and-exchange, new entries added under the shard lock.
struct StressMap {
    Shard shard;
    Domain domain{drop_obj};
    std::atomic<int64_t> bad{0};  // keys or values found released

    static int64_t hash_of(int id) { return id % 61 - 30; }  // shared hashes: overflow buckets

    void check(Obj* o) {
        if (o->magic.load(std::memory_order_relaxed) != kAlive) bad.fetch_add(1);
    }

    // The live entry whose key has this id, inside a section.
    Cell* find(int id, Obj** key = nullptr) {
        Cell* found = nullptr;
        if (Table::Slot* s = Table::find(shard.table.current(), hash_of(id))) {
            Table::walk(*s, [&](Obj* k, uintptr_t, Cell& c) {
                check(k);
                if (k->id != id) return false;
                found = &c;
                if (key) *key = k;
                return true;
            });
        }
        return found;
    }

    // The value of id, or -1; its own reference is taken in the section and
    // dropped after it.
    int get(int id) {
        Obj* value = nullptr;
        {
            ReadSection section(domain, Reach::Values);
            if (Cell* c = find(id)) {
                const uintptr_t w = c->load(std::memory_order_seq_cst);
                if (quorvel::map::is_live(w)) {
                    value = Table::object(w);
                    check(value);
                    value->retain();
                }
            }
        }
        if (!value) return -1;
        check(value);
        const int v = value->id;
        value->release();
        return v;
    }

    void set(int id, int v) {
        auto* value = new Obj(v);  // the map's reference
        for (;;) {
            Obj* old = nullptr;
            Swap outcome = Swap::Gone;
            Garbage retired;
            bool inserted = false;
            {
                ReadSection section(domain, Reach::Keys);
                if (Cell* c = find(id)) {
                    outcome = Table::swap_value(*c, Table::word_of(value), &old);
                } else {
                    quorvel::map::ShardLock lock(shard);
                    if (!find(id)) {
                        shard.table.insert(hash_of(id), new Obj(id), value, retired);
                        inserted = true;
                    }
                }
            }
            domain.retire(retired);
            if (inserted) return;
            if (outcome == Swap::Done) return domain.retire_value(old);
            if (outcome == Swap::Frozen) {
                quorvel::map::ShardLock wait(shard);  // a structural writer holds it
            }
        }
    }

    void remove(int id) {
        for (;;) {
            Obj* key = nullptr;
            Obj* old = nullptr;
            Swap outcome = Swap::Gone;
            {
                ReadSection section(domain, Reach::Keys);
                if (Cell* c = find(id, &key)) outcome = shard.table.remove(*c, &old);
            }
            if (outcome == Swap::Done) {
                domain.retire_ref(key);
                domain.retire_value(old);
                return;
            }
            if (outcome == Swap::Gone) return;
            quorvel::map::ShardLock wait(shard);
        }
    }

    ~StressMap() {
        shard.table.drain([](Obj* k, Obj* v) {
            k->release();
            v->release();
        });
    }
};

}  // namespace

TEST(MapReclaim, ReadersNeverSeeAReleasedKeyOrValue) {
    const char* given = std::getenv("QUORVEL_SEED");
    const uint64_t seed = given ? std::strtoull(given, nullptr, 10) : std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (QUORVEL_SEED)");
    constexpr int kIds = 256;
    const int ops = 20'000 * kScale;
    {
        StressMap m;
        std::atomic<int64_t> found{0};
        // Two waves of readers, so that later threads reuse the records (and
        // member entries) of earlier ones.
        for (int wave = 0; wave < 2; ++wave) {
            Team team;
            team.spawn_n(4, [&](int t) {
                std::mt19937 rng(uint32_t(seed) + uint32_t(wave * 16 + t));
                for (int i = 0; i < ops; ++i) {
                    const int id = int(rng() % kIds);
                    if (t < 2) {  // writers: replace mostly, remove and add back some
                        if (rng() % 4 == 0) {
                            m.remove(id);
                        } else {
                            m.set(id, id);
                        }
                    } else if (const int v = m.get(id); v >= 0) {
                        found.fetch_add(1);
                        if (v != id) m.bad.fetch_add(1);  // a value stored for another key
                    }
                }
            });
            team.join();
        }
        EXPECT_EQ(m.bad.load(), 0);
        EXPECT_GT(found.load(), 0);  // the readers did find entries
        EXPECT_EQ(m.domain.pending_batches(), 0u) << "an idle map keeps nothing retired";
    }
    EXPECT_EQ(Obj::live.load(), 0) << "every key and value is released once the map is gone";
}
