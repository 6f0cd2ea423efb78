// The map's shard table and shard array without Python: a randomized model
// check of the table (colliding slots, shared hashes in overflow buckets,
// removal by tombstone, insertion after removal, rebuilding, take_all and
// snapshot order), and the shard of a hash. Run under AddressSanitizer too,
// where a leaked or early-freed array fails the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "py/map/shards.h"
#include "py/map/table.h"
#include "sync/reclaim.h"

namespace {

struct Obj {
    int id;
};
using Table = quorvel::map::Table<Obj>;
using quorvel::map::Swap;
using quorvel::sync::reclaim::Garbage;
using Cell = std::atomic<uintptr_t>;
using Model = std::map<int64_t, std::vector<std::pair<Obj*, Obj*>>>;  // hash -> live entries in order

std::vector<std::pair<Obj*, Obj*>> bucket_of(Table& table, int64_t hash) {
    std::vector<std::pair<Obj*, Obj*>> out;
    if (Table::Slot* s = Table::find(table.current(), hash)) {
        Table::walk(*s, [&](Obj* k, uintptr_t w, Cell&) {
            out.emplace_back(k, Table::object(w));
            return false;
        });
    }
    return out;
}

Cell* cell_of(Table& table, int64_t hash, Obj* key) {
    Cell* found = nullptr;
    if (Table::Slot* s = Table::find(table.current(), hash)) {
        Table::walk(*s, [&](Obj* k, uintptr_t, Cell& c) { return k == key && (found = &c); });
    }
    return found;
}

// The table holds exactly the model: every bucket in order, nothing else,
// and a snapshot lists the entries bucket by bucket.
void expect_same(Table& table, const Model& model, const std::vector<int64_t>& all_hashes) {
    size_t total = 0;
    for (int64_t h : all_hashes) {
        auto it = model.find(h);
        const auto want = it == model.end() ? std::vector<std::pair<Obj*, Obj*>>{} : it->second;
        ASSERT_EQ(bucket_of(table, h), want) << "hash " << h;
        total += want.size();
    }
    EXPECT_EQ(table.entries(), total);
    size_t visited = 0;
    table.snapshot([&](Obj*, Obj*) { ++visited; });
    EXPECT_EQ(visited, total);
}

void release_blocks(Garbage& g) {
    for (void* b : g.blocks) std::free(b);
    g.blocks.clear();
    g.refs.clear();
}

}  // namespace

TEST(MapTable, MatchesAModelThroughRebuildsCollisionsAndRemovals) {
    // QUORVEL_SEED=<n> replays a run.
    const char* given = std::getenv("QUORVEL_SEED");
    const uint64_t seed = given ? std::strtoull(given, nullptr, 10) : std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (QUORVEL_SEED)");
    std::mt19937_64 rng(seed);
    std::vector<Obj> objs(8192);
    for (size_t i = 0; i < objs.size(); ++i) objs[i].id = int(i);
    // Few distinct hashes, some negative and some equal modulo small powers
    // of two, so that slots collide and buckets share one hash.
    std::vector<int64_t> hashes;
    for (int i = 0; i < 300; ++i) hashes.push_back(i % 3 == 0 ? -int64_t(i) * 1024 : int64_t(i) * 64);

    Table table;
    table.set_keys(rng(), rng());
    Model model;
    size_t next = 0;
    Garbage retired;
    for (int step = 0; step < 20000; ++step) {
        const int64_t h = hashes[rng() % hashes.size()];
        auto& entries = model[h];
        const unsigned op = unsigned(rng() % 8);
        if (op < 4 && next < objs.size()) {  // a fresh key at the end of its bucket
            Obj* key = &objs[next++];
            Obj* value = &objs[rng() % objs.size()];
            table.insert(h, key, value, retired);
            entries.emplace_back(key, value);
        } else if (op < 6 && !entries.empty()) {  // remove one entry by identity
            const size_t i = rng() % entries.size();
            Cell* cell = cell_of(table, h, entries[i].first);
            Obj* old = nullptr;
            ASSERT_EQ(table.remove(*cell, &old), Swap::Done);
            EXPECT_EQ(old, entries[i].second);
            // A removed entry takes no value, and walks pass it by.
            EXPECT_EQ(Table::swap_value(*cell, Table::word_of(&objs[0]), &old), Swap::Gone);
            EXPECT_EQ(cell_of(table, h, entries[i].first), nullptr);
            entries.erase(entries.begin() + long(i));
        } else if (!entries.empty()) {  // replace a value in place
            const size_t i = rng() % entries.size();
            Obj* value = &objs[rng() % objs.size()];
            Obj* old = nullptr;
            ASSERT_EQ(Table::swap_value(*cell_of(table, h, entries[i].first), Table::word_of(value), &old), Swap::Done);
            EXPECT_EQ(old, entries[i].second);
            entries[i].second = value;
        }
        if (entries.empty()) model.erase(h);
        if (step % 997 == 0) expect_same(table, model, hashes);
        if (step % 4001 == 0) release_blocks(retired);
    }
    expect_same(table, model, hashes);

    // take_all hands over every live entry, key then value, and empties it.
    size_t live = 0;
    for (auto& [h, entries] : model) live += entries.size();
    table.take_all(retired);
    EXPECT_EQ(retired.refs.size(), 2 * live);
    expect_same(table, Model{}, hashes);
    release_blocks(retired);
}

TEST(MapTable, FrozenValuesRefuseWritersAndThawAfterASnapshot) {
    Obj a{1}, b{2}, c{3}, v{4}, w{5};
    Table table;
    Garbage retired;
    for (Obj* k : {&a, &b, &c}) table.insert(7, k, &v, retired);
    // A snapshot that throws halfway thaws every word it froze.
    EXPECT_THROW(table.snapshot([&](Obj* k, Obj*) {
        Obj* old = nullptr;
        EXPECT_EQ(Table::swap_value(*cell_of(table, 7, &c), Table::word_of(&w), &old), Swap::Frozen);
        if (k == &b) throw std::bad_alloc();
    }),
                 std::bad_alloc);
    Obj* old = nullptr;
    EXPECT_EQ(Table::swap_value(*cell_of(table, 7, &b), Table::word_of(&w), &old), Swap::Done);
    // The head goes: the bucket keeps its order, and a new key goes last.
    ASSERT_EQ(table.remove(*cell_of(table, 7, &a), &old), Swap::Done);
    table.insert(7, &a, &w, retired);
    EXPECT_EQ(bucket_of(table, 7), (std::vector<std::pair<Obj*, Obj*>>{{&b, &w}, {&c, &v}, {&a, &w}}));
    release_blocks(retired);
}

TEST(MapShards, AHashSelectsItsShardAsUnsignedModuloTheCount) {
    for (uint64_t count : {1ull, 3ull, 16ull, 17ull}) {
        quorvel::map::Shards<Obj> shards(count);
        ASSERT_EQ(shards.count(), count);
        for (int64_t h : {int64_t(0), int64_t(5), int64_t(-1), INT64_MIN, INT64_MAX, int64_t(-17)}) {
            EXPECT_EQ(&shards.of(h), &shards.at(uint64_t(h) % count)) << count << " " << h;
        }
        // Shards hold independent tables.
        Obj k{1};
        Garbage retired;
        {
            quorvel::map::ShardLock lock(shards.at(0));
            shards.at(0).table.insert(9, &k, &k, retired);
        }
        EXPECT_EQ(shards.at(0).table.entries(), 1u);
        if (count > 1) {
            EXPECT_EQ(Table::find(shards.at(1).table.current(), 9), nullptr);
        }
        release_blocks(retired);
    }
}
