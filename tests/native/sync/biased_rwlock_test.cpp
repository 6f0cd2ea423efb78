// BiasedRwLock and its reader slots: reads through the slot while biased,
// writers revoking and waiting for published readers (untimed, timed, and
// with recursive readers passing them at every moment), exclusion under
// revocation races in both share modes and the choice between them, threads
// that end while a read is published, slots given back by ended threads and
// in a fork child.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "../bounded.h"
#include "probes.h"
#include "sync/reader_slots.h"
#include "sync/rwlock.h"

namespace slots = quorvel::sync::reader_slots;
using quorvel::platform::Instant;
using quorvel::sync::BiasedRwLock;
using quorvel::sync::RW_READER_UNIT;
using quorvel::sync::RW_READERS_MASK;
using quorvel::sync::RW_WRITER;
using quorvel::sync::RwLockProbe;
using quorvel::test::eventually;
using quorvel::test::parked_on;
using quorvel::test::Team;
using quorvel::test::wait_for;

namespace {

uintptr_t key_of(const BiasedRwLock& l) { return reinterpret_cast<uintptr_t>(&l); }
quorvel::sync::parking_lot::Key slot_key(const slots::Slot* s) {
    return reinterpret_cast<quorvel::sync::parking_lot::Key>(&s->word);
}
uint64_t word_state(const BiasedRwLock& l) { return RwLockProbe::state(RwLockProbe::word(l)); }
// The word without the slot readers' share: its flags and the readers counted in it.
uint64_t counted(const BiasedRwLock& l) { return word_state(l) & ~BiasedRwLock::kShares; }

// Reads through the word until a read switches the bias on.
void bias(BiasedRwLock& l) {
    ASSERT_TRUE(eventually([&] {
        l.lock_shared(false);
        l.unlock_shared();
        return l.biased();
    }));
}

Instant in_ms(int ms) { return *Instant::now().checked_add(uint64_t(ms) * 1'000'000); }

// A thread that reads `l` through its slot and holds the read until released.
struct SlotReader {
    std::atomic<bool> in{false}, release{false};
    std::atomic<slots::Slot*> slot{nullptr};

    void run(BiasedRwLock& l) {
        l.lock_shared(false);
        slot.store(slots::t_current);
        in.store(true);
        wait_for(release);
        l.unlock_shared();
    }
};

}  // namespace

TEST(BiasedRwLock, BiasedReadsUseOnlyTheThreadsSlot) {
    BiasedRwLock l, m;
    bias(l);
    bias(m);
    l.lock_shared(false);
    slots::Slot* s = slots::t_current;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->word.load(), key_of(l));
    l.lock_shared(true);  // nested in the slot
    m.lock_shared(true);  // the slot is taken: through m's word
    EXPECT_EQ(s->depth, 2u);
    EXPECT_EQ(counted(l), 0u);
    EXPECT_EQ(counted(m), RW_READER_UNIT);
    // Shared holds of one thread are interchangeable: any order of release.
    l.unlock_shared();
    m.unlock_shared();
    EXPECT_EQ(counted(m), 0u);
    EXPECT_EQ(s->word.load(), key_of(l));
    l.unlock_shared();
    EXPECT_EQ(s->word.load(), 0u);
    // A writer revokes the bias; the next reads count in the word.
    ASSERT_TRUE(l.try_lock_exclusive());
    EXPECT_EQ(word_state(l), RW_WRITER);
    l.unlock_exclusive();
    l.lock_shared(false);
    EXPECT_EQ(word_state(l), RW_READER_UNIT);
    EXPECT_EQ(s->word.load(), 0u);
    l.unlock_shared();
}

// One published reader; the writer's form decides how it waits.
TEST(BiasedRwLock, WriterWaitsForThePublishedReader) {
    enum class Form { Untimed, Timed };
    for (Form form : {Form::Untimed, Form::Timed}) {
        SCOPED_TRACE(form == Form::Untimed ? "untimed" : "timed");
        BiasedRwLock l;
        bias(l);
        SlotReader r;
        std::atomic<bool> writer_in{false};
        Team team;
        team.spawn([&] { r.run(l); });
        wait_for(r.in);
        // The attempts that never wait fail, and leave the word as it was.
        const uint64_t before = word_state(l);
        EXPECT_FALSE(l.try_lock_exclusive_fast());
        EXPECT_FALSE(l.try_lock_exclusive());
        EXPECT_EQ(word_state(l), before);
        team.spawn([&] {
            if (form == Form::Untimed) {
                l.lock_exclusive();
            } else {
                ASSERT_TRUE(l.try_lock_exclusive_until(in_ms(60'000)));
            }
            writer_in.store(true);
            l.unlock_exclusive();
        });
        ASSERT_TRUE(parked_on(slot_key(r.slot.load()), 1));
        EXPECT_FALSE(writer_in.load());
        EXPECT_EQ(word_state(l) & RW_WRITER, RW_WRITER);  // new readers stay out meanwhile
        EXPECT_FALSE(l.try_lock_shared(false));
        r.release.store(true);
        team.join();
        EXPECT_TRUE(writer_in.load());
        EXPECT_EQ(word_state(l), 0u);
    }
}

// A writer waiting for a reader counted in the word keeps new readers out,
// through their slots as through the word.
TEST(BiasedRwLock, NewReadersStayOutOnceAWriterClaims) {
    BiasedRwLock l, other;
    bias(l);
    bias(other);
    std::atomic<bool> in{false}, release{false}, writer_in{false};
    Team team;
    team.spawn([&] {
        other.lock_shared(false);  // takes the slot, so l is read through its word
        l.lock_shared(false);
        in.store(true);
        wait_for(release);
        l.unlock_shared();
        other.unlock_shared();
    });
    wait_for(in);
    team.spawn([&] {
        l.lock_exclusive();
        writer_in.store(true);
        l.unlock_exclusive();
    });
    ASSERT_TRUE(parked_on(RwLockProbe::secondary(RwLockProbe::word(l)), 1));
    EXPECT_FALSE(l.try_lock_shared(false));
    Team late;
    late.spawn([&] { EXPECT_FALSE(l.try_lock_shared(false)); });  // a thread whose slot is free
    late.join();
    release.store(true);
    team.join();
    EXPECT_TRUE(writer_in.load());
}

// A thread holding a read (of any lock) reads recursively, and gets past a
// writer that waits for slot readers at every moment of that wait, from the
// writer's claim on: while a slot reader is inside, the word never shows the
// writer with no reader. A watcher spins on the word from before the writer
// comes until the writer sleeps on the slot, and reads the moment it sees the
// claim with no reader: a recursive read parked there would never return,
// since the slot reader waits for it. A thread holding nothing waits for the
// writer.
TEST(BiasedRwLock, RecursiveReadPassesAWriterWaitingForSlots) {
    enum class Held { ThroughSlot, ThroughWord };  // where the watcher's own read sits
    for (int round = 0; round < 8 * quorvel::test::kScale; ++round) {
        const Held held = round % 2 ? Held::ThroughSlot : Held::ThroughWord;
        SCOPED_TRACE(testing::Message() << "round " << round << (held == Held::ThroughSlot ? ", slot" : ", word"));
        BiasedRwLock l, other;
        bias(l);
        if (held == Held::ThroughSlot) bias(other);
        SlotReader r;
        std::atomic<bool> watching{false}, watched{false}, saw_writer_alone{false}, writer_in{false};
        Team team;
        team.spawn([&] { r.run(l); });
        wait_for(r.in);
        const auto slot = slot_key(r.slot.load());
        team.spawn([&] {
            other.lock_shared(false);
            watching.store(true);
            for (uint32_t spins = 1;; ++spins) {
                const uint64_t state = word_state(l);
                if (!(state & RW_WRITER)) continue;
                if ((state & RW_READERS_MASK) == 0) {
                    saw_writer_alone.store(true);
                    break;
                }
                if (spins % 64 == 0 && quorvel::sync::parking_lot::waiters_on(slot) == 1) break;
            }
            const bool in = l.try_lock_shared(true);
            EXPECT_TRUE(in);
            if (in) l.unlock_shared();
            EXPECT_FALSE(l.try_lock_shared(false));
            other.unlock_shared();
            watched.store(true);
        });
        wait_for(watching);
        team.spawn([&] {
            l.lock_exclusive();
            writer_in.store(true);
            l.unlock_exclusive();
        });
        wait_for(watched);
        EXPECT_FALSE(saw_writer_alone.load());
        EXPECT_FALSE(writer_in.load());
        std::atomic<bool> plain_in{false};
        if (round == 0) {
            team.spawn([&] {
                l.lock_shared(false);
                plain_in.store(true);
                EXPECT_TRUE(writer_in.load());
                l.unlock_shared();
            });
            ASSERT_TRUE(parked_on(RwLockProbe::primary(RwLockProbe::word(l)), 1));
        }
        EXPECT_FALSE(writer_in.load());
        r.release.store(true);
        team.join();
        EXPECT_TRUE(writer_in.load());
        EXPECT_EQ(plain_in.load(), round == 0);
    }
}

TEST(BiasedRwLock, TimedWriterGivesUpWithoutATrace) {
    BiasedRwLock l;
    bias(l);
    SlotReader r;
    Team readers, others;
    readers.spawn([&] { r.run(l); });
    wait_for(r.in);
    const uint64_t before = word_state(l);
    others.spawn([&] {
        EXPECT_FALSE(l.try_lock_exclusive_until(in_ms(20)));
        EXPECT_EQ(word_state(l), before);
        EXPECT_TRUE(l.try_lock_shared(false));  // a new reader gets in at once
        l.unlock_shared();
    });
    others.join();
    r.release.store(true);
    readers.join();
    EXPECT_TRUE(l.try_lock_exclusive());
    l.unlock_exclusive();
}

// Readers check a pair only writers change, writers bump it; every mix must
// keep the pair whole (ThreadSanitizer sees any overlap as a race on it) and
// lose no update, while the bias keeps being revoked and restored. The share
// mode is left to the lock, forced strong, or made light by writers that
// pause between writes long enough (where the platform has asymmetric fences).
TEST(BiasedRwLock, ExclusionUnderRevocationRaces) {
    enum class Share { Chosen, Strong, Paced };
    struct Mix {
        int readers, writers;
        bool timed;
        Share share;
    };
    // Paced writers make 12 writes, while the readers read.
    constexpr auto kPause = std::chrono::nanoseconds(BiasedRwLock::kLightAfterNs + 500'000);
    const Mix mixes[] = {{4, 1, false, Share::Chosen}, {2, 2, false, Share::Strong}, {3, 2, true, Share::Strong},
                         {3, 1, false, Share::Paced}};
    for (const Mix& mix : mixes) {
        SCOPED_TRACE(testing::Message() << mix.readers << " readers, " << mix.writers << " writers"
                                        << (mix.timed ? ", timed" : "") << ", share mode " << int(mix.share));
        const int iters = 4000 * quorvel::test::kScale;
        BiasedRwLock l;
        if (mix.share == Share::Strong) RwLockProbe::next_share_strong(l);
        long a = 0, b = 0;  // plain on purpose: only the lock protects them
        std::atomic<long> torn{0}, writes{0}, light_reads{0}, slot_reads{0};
        std::atomic<int> writers_left{mix.writers};
        auto write = [&] {
            if (mix.share == Share::Strong) RwLockProbe::next_share_strong(l);
            ++a;
            ++b;
            writes.fetch_add(1);
            l.unlock_exclusive();
        };
        auto read = [&] {
            l.lock_shared(false);
            if (a != b) torn.fetch_add(1);
            if (slots::t_current && slots::t_current->depth) {
                slot_reads.fetch_add(1);
                if (l.light()) light_reads.fetch_add(1);  // the share cannot change while we are inside
            }
            l.unlock_shared();
        };
        Team team;
        team.spawn_n(mix.readers + mix.writers, [&](int i) {
            if (mix.share == Share::Paced && i >= mix.readers) {
                for (int k = 0; k < 12; ++k) {
                    std::this_thread::sleep_for(kPause);
                    l.lock_exclusive();
                    write();
                }
                writers_left.fetch_sub(1);
                return;
            }
            // Readers of a paced mix read until its writers are done.
            for (int k = 0; k < iters || (mix.share == Share::Paced && writers_left.load() > 0); ++k) {
                if (i >= mix.readers && k % 8 == 0) {
                    if (!mix.timed || k % 16) {
                        l.lock_exclusive();
                    } else if (!l.try_lock_exclusive_until(in_ms(1))) {
                        continue;
                    }
                    write();
                } else {
                    read();
                }
            }
        });
        team.join();
        EXPECT_EQ(torn.load(), 0);
        EXPECT_EQ(a, writes.load());
        EXPECT_EQ(b, writes.load());
        EXPECT_GT(slot_reads.load(), 0);
        EXPECT_TRUE(mix.share != Share::Strong || light_reads.load() == 0);
        EXPECT_TRUE(mix.share != Share::Paced || !slots::Slot::light_fences || light_reads.load() > 0);
        EXPECT_EQ(counted(l), 0u);
    }
}

// The share is light for a fresh lock and after a revocation that came at
// least kLightAfterNs after the one before; strong after one that came
// sooner. The test only asserts what its own clock readings prove.
TEST(BiasedRwLock, ShareModeFollowsTheTimeBetweenRevocations) {
    if (!slots::Slot::light_fences) GTEST_SKIP() << "no asymmetric fences here: every share is strong";
    BiasedRwLock l;
    bias(l);
    EXPECT_TRUE(l.light());
    auto revoke = [&] {
        l.lock_exclusive();
        l.unlock_exclusive();
        for (int reads = 0; reads < 1'000'000 && !l.biased(); ++reads) {  // bias() sleeps between reads
            l.lock_shared(false);
            l.unlock_shared();
        }
        ASSERT_TRUE(l.biased());
    };
    bool saw_strong = false;
    for (int attempt = 0; attempt < 100 && !saw_strong; ++attempt) {
        const Instant before = Instant::now();
        revoke();
        revoke();
        // Both revocations read the clock between these two readings.
        if (Instant::now().saturating_since(before) < BiasedRwLock::kLightAfterNs) {
            EXPECT_FALSE(l.light());
            saw_strong = true;
        }
    }
    EXPECT_TRUE(saw_strong) << "no two revocations within the light threshold in 100 attempts";
    std::this_thread::sleep_for(std::chrono::nanoseconds(2 * BiasedRwLock::kLightAfterNs));
    revoke();
    EXPECT_TRUE(l.light());
}

// A thread that ends with a read published keeps it: the lock stays read-held
// for good (like a reader that never unlocks) and its slot is not reused.
TEST(ReaderSlots, ThreadEndingWithAPublishedReadKeepsTheLockHeld) {
    static BiasedRwLock* const leaked = new BiasedRwLock();  // never freed: a read of it is never released
    bias(*leaked);
    const size_t taken = slots::taken_count();
    std::atomic<slots::Slot*> slot{nullptr};
    std::thread([&] {
        leaked->lock_shared(false);
        slot.store(slots::t_current);
    }).join();
    ASSERT_NE(slot.load(), nullptr);
    EXPECT_EQ(slot.load()->word.load(), key_of(*leaked));
    EXPECT_EQ(slots::taken_count(), taken + 1);
    EXPECT_FALSE(leaked->try_lock_exclusive_until(in_ms(20)));
    // A thread that ends with nothing published gives its slot back.
    std::thread([&] {
        EXPECT_TRUE(leaked->try_lock_shared(false));
        EXPECT_NE(slots::t_current, slot.load());
        leaked->unlock_shared();
    }).join();
    EXPECT_EQ(slots::taken_count(), taken + 1);
}

// A read released by a thread-local destructor that runs after the slot's
// holder is gone still withdraws the read, and then gives the slot back.
TEST(ReaderSlots, ReadReleasedDuringThreadTeardownGivesTheSlotBack) {
    struct ReleaseAtExit {
        BiasedRwLock* lock = nullptr;
        ~ReleaseAtExit() {
            if (lock) lock->unlock_shared();
        }
    };
    BiasedRwLock l;
    bias(l);
    const size_t taken = slots::taken_count();
    std::thread([&] {
        thread_local ReleaseAtExit release;  // made before the slot's holder, so destroyed after it
        release.lock = &l;
        l.lock_shared(false);
        ASSERT_NE(slots::t_current, nullptr);
    }).join();
    EXPECT_EQ(slots::taken_count(), taken);
    EXPECT_TRUE(l.try_lock_exclusive());
    l.unlock_exclusive();
}

// Threads that end give their slots back: later threads reuse them, and a
// revocation visits only the slots taken now, so its cost (and the reads
// before the bias returns, which follow it) does not grow with every thread
// that ever read.
TEST(ReaderSlots, EndedThreadsCostRevocationsNothing) {
    constexpr int kThreads = 200;
    BiasedRwLock l;
    bias(l);
    const size_t taken = slots::taken_count();
    size_t registered = 0;
    for (int wave = 0; wave < 2; ++wave) {
        SCOPED_TRACE(testing::Message() << "wave " << wave);
        std::atomic<int> in{0};
        std::atomic<bool> leave{false};
        Team team;
        team.spawn_n(kThreads, [&](int) {
            l.lock_shared(false);
            l.unlock_shared();
            in.fetch_add(1);
            wait_for(leave);
        });
        ASSERT_TRUE(eventually([&] { return in.load() == kThreads; }));
        EXPECT_GE(slots::taken_count(), taken + kThreads);
        leave.store(true);
        team.join();
        EXPECT_EQ(slots::taken_count(), taken);
        if (wave == 0) registered = slots::registered_count();
        EXPECT_EQ(slots::registered_count(), registered);  // the second wave reused the first's slots
    }
    EXPECT_GE(registered, taken + kThreads);
    bias(l);
    l.lock_exclusive();
    l.unlock_exclusive();
    int reads = 0;
    ASSERT_TRUE(eventually([&] {
        ++reads;
        l.lock_shared(false);
        l.unlock_shared();
        return l.biased();
    }));
    const size_t visited_at_most = taken;
    EXPECT_LE(size_t(reads), std::max<size_t>(BiasedRwLock::kMinRebiasReads,
                                              BiasedRwLock::kRebiasReadsPerSlot * visited_at_most) + 1);
}

// A fork child runs only the forking thread: the slots of the threads left
// behind are given back, except one that holds a read, which stays held.
TEST(ReaderSlots, ForkChildGivesBackTheSlotsOfThreadsLeftBehind) {
    BiasedRwLock l;
    bias(l);
    SlotReader holder;
    std::atomic<bool> idle_in{false}, idle_leave{false};
    Team team;
    team.spawn([&] { holder.run(l); });
    team.spawn([&] {
        BiasedRwLock own;
        own.lock_shared(false);  // takes a slot, publishes nothing once done
        own.unlock_shared();
        idle_in.store(true);
        wait_for(idle_leave);
    });
    wait_for(holder.in);
    wait_for(idle_in);
    const size_t taken = slots::taken_count();
    const int status = quorvel::test::exit_status_of_fork_child([&] {
        bool only_kept = true;
        slots::for_each_taken([&](slots::Slot& s) {
            only_kept = only_kept && (&s == slots::t_current || s.word.load() != 0);
            return true;
        });
        if (!only_kept) return 1;
        if (slots::taken_count() >= taken) return 2;
        if (l.try_lock_exclusive()) return 3;  // the left-behind read still holds the lock
        return 0;
    });
    EXPECT_EQ(status, 0);
    idle_leave.store(true);
    holder.release.store(true);
    team.join();
}
