// Gate: close() waits out every pass that got in and lets none in after it
// begins, for rounds of threads that start and exit (so announcements are
// freed and claimed again); what a passer wrote inside is visible once close()
// returns (plain memory, checked by ThreadSanitizer in that build).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../bounded.h"
#include "sync/gate.h"

namespace {

using quorvel::sync::Gate;
using quorvel::test::Team;

TEST(Gate, CloseWaitsForPassesAndAdmitsNoneAfter) {
    constexpr int kRounds = 6, kThreads = 4;
    for (int round = 0; round < kRounds; ++round) {
        Gate gate;
        std::vector<long> written(kThreads, 0);  // plain: each passer's own, read after close()
        std::atomic<int> inside{0}, late{0}, passes{0};
        std::atomic<bool> closed_returned{false};
        Team team;
        team.spawn_n(kThreads, [&](int t) {
            for (long i = 1;; ++i) {
                if (!gate.enter()) break;
                inside.fetch_add(1);
                if (closed_returned.load()) late.fetch_add(1);
                written[t] = i;
                if (i % 64 == 0) std::this_thread::yield();  // be caught inside now and then
                inside.fetch_sub(1);
                passes.fetch_add(1);
                gate.leave();
            }
            EXPECT_FALSE(gate.enter());
        });
        while (passes.load() < 1000) std::this_thread::yield();
        gate.close();
        EXPECT_EQ(inside.load(), 0);
        long total = 0;
        for (long w : written) total += w;  // a race here if close() did not wait
        closed_returned.store(true);
        gate.close();  // idempotent
        team.join();
        EXPECT_EQ(late.load(), 0);
        EXPECT_GT(total, 0);
        EXPECT_TRUE(gate.is_closed());
    }
}

}  // namespace
