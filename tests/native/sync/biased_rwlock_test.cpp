// BiasedRwLock and its reader slots: reads through the slot while biased,
// writers revoking and waiting for published readers (untimed, timed, and
// with recursive readers passing them), exclusion under revocation races, and
// threads that end while a read is published.
#include <gtest/gtest.h>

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
    EXPECT_EQ(word_state(l), 0u);
    EXPECT_EQ(RwLockProbe::readers(RwLockProbe::word(m)), 1u);
    // Shared holds of one thread are interchangeable: any order of release.
    l.unlock_shared();
    m.unlock_shared();
    EXPECT_EQ(word_state(m), 0u);
    EXPECT_EQ(s->word.load(), key_of(l));
    l.unlock_shared();
    EXPECT_EQ(s->word.load(), 0u);
    // A writer revokes the bias; the next reads count in the word.
    ASSERT_TRUE(l.try_lock_exclusive());
    EXPECT_FALSE(l.biased());
    l.unlock_exclusive();
    l.lock_shared(false);
    EXPECT_EQ(RwLockProbe::readers(RwLockProbe::word(l)), 1u);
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
        // The attempt that never waits fails, and leaves the word free.
        EXPECT_FALSE(l.try_lock_exclusive());
        EXPECT_EQ(word_state(l), 0u);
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

// A writer waiting for a reader counted in the word has not revoked the bias
// yet; new readers must stay out all the same.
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
    EXPECT_TRUE(l.biased());
    EXPECT_FALSE(l.try_lock_shared(false));
    release.store(true);
    team.join();
    EXPECT_TRUE(writer_in.load());
}

TEST(BiasedRwLock, RecursiveReadPassesAWriterWaitingForSlots) {
    BiasedRwLock l, other;
    bias(l);
    SlotReader r;
    std::atomic<bool> writer_in{false}, plain_in{false};
    Team team;
    team.spawn([&] { r.run(l); });
    wait_for(r.in);
    team.spawn([&] {
        l.lock_exclusive();
        writer_in.store(true);
        l.unlock_exclusive();
    });
    ASSERT_TRUE(parked_on(slot_key(r.slot.load()), 1));
    // A thread holding a read of another lock reads recursively and gets in;
    // one holding nothing waits for the writer.
    team.spawn([&] {
        other.lock_shared(false);
        EXPECT_TRUE(l.try_lock_shared(true));
        EXPECT_FALSE(l.try_lock_shared(false));
        l.unlock_shared();
        other.unlock_shared();
        l.lock_shared(false);
        plain_in.store(true);
        EXPECT_TRUE(writer_in.load());
        l.unlock_shared();
    });
    ASSERT_TRUE(parked_on(RwLockProbe::primary(RwLockProbe::word(l)), 1));
    EXPECT_FALSE(writer_in.load());
    r.release.store(true);
    team.join();
    EXPECT_TRUE(plain_in.load());
    EXPECT_EQ(word_state(l), 0u);
}

TEST(BiasedRwLock, TimedWriterGivesUpWithoutATrace) {
    BiasedRwLock l;
    bias(l);
    SlotReader r;
    Team readers, others;
    readers.spawn([&] { r.run(l); });
    wait_for(r.in);
    others.spawn([&] {
        EXPECT_FALSE(l.try_lock_exclusive_until(in_ms(20)));
        EXPECT_EQ(word_state(l), 0u);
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
// lose no update, while the bias keeps being revoked and restored.
TEST(BiasedRwLock, ExclusionUnderRevocationRaces) {
    struct Mix {
        int readers, writers;
        bool timed;
    };
    const Mix mixes[] = {{4, 1, false}, {2, 2, false}, {3, 2, true}};
    for (const Mix& mix : mixes) {
        SCOPED_TRACE(testing::Message() << mix.readers << " readers, " << mix.writers << " writers"
                                        << (mix.timed ? ", timed" : ""));
        const int iters = 4000 * quorvel::test::kScale;
        BiasedRwLock l;
        long a = 0, b = 0;  // plain on purpose: only the lock protects them
        std::atomic<long> torn{0}, writes{0}, biased_reads{0};
        Team team;
        team.spawn_n(mix.readers + mix.writers, [&](int i) {
            for (int k = 0; k < iters; ++k) {
                if (i >= mix.readers && k % 8 == 0) {
                    if (!mix.timed || k % 16) {
                        l.lock_exclusive();
                    } else if (!l.try_lock_exclusive_until(in_ms(1))) {
                        continue;
                    }
                    ++a;
                    ++b;
                    writes.fetch_add(1);
                    l.unlock_exclusive();
                } else {
                    l.lock_shared(false);
                    if (a != b) torn.fetch_add(1);
                    if (slots::t_current && slots::t_current->depth) biased_reads.fetch_add(1);
                    l.unlock_shared();
                }
            }
        });
        team.join();
        EXPECT_EQ(torn.load(), 0);
        EXPECT_EQ(a, writes.load());
        EXPECT_EQ(b, writes.load());
        EXPECT_GT(biased_reads.load(), 0);
        EXPECT_EQ(word_state(l), 0u);
    }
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
