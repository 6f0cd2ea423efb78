// Async waits: a waker queues the woken await on its loop's ready list,
// signals the loop's descriptor and never hands an async receiver an item; a
// loop visits exactly the awaits woken; a wake of an await also reaches one
// waiter of every other party; a rendezvous async send is a partner whose
// item a receiver takes, or that comes back when cancelled; a wake given up
// passes on. Every step is a fixed sequence on one thread, or one partner
// thread joined before the checks.
#include <poll.h>

#include <memory>
#include <vector>

#include "engine/async_wait.h"
#include "test_support.h"

namespace engine_test {
namespace {

bool readable(const LoopSignal& sig) {
    pollfd p{sig.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

struct Loop {
    LoopSignal* sig = LoopSignal::open();
    ~Loop() {
        sig->shut();  // the list's references would keep the signal alive
        sig->drop_ref();
    }
    // The contexts the loop would visit now, oldest first.
    std::vector<WaitContext*> visit() {
        std::vector<WaitContext*> seen;
        sig->consume([&](WaitContext& cx) { seen.push_back(&cx); });
        return seen;
    }
};

// For each buffered flavour: an async receive registered on an empty
// channel is woken (state Operation, descriptor readable) by a send, the
// item stays in the channel, and a visit finds it and empties the descriptor.
TEST(AsyncWait, ReceiveIsOnlyToldToRetry) {
    for (std::optional<size_t> cap : {std::optional<size_t>(), std::optional<size_t>(2)}) {
        Loop loop;
        ASSERT_NE(loop.sig, nullptr);
        auto chan = cap ? new_bounded<int>(*cap) : new_unbounded<int>();
        AsyncWaiter w(*loop.sig);
        EXPECT_FALSE(chan.second.register_async(w.oper(), w.context()));
        EXPECT_FALSE(readable(*loop.sig));
        std::thread([&] { ASSERT_TRUE(chan.first.try_send(7).ok()); }).join();
        EXPECT_EQ(w.state().kind(), Selected::Kind::Operation);
        EXPECT_TRUE(readable(*loop.sig));
        EXPECT_EQ(loop.visit(), std::vector<WaitContext*>{&w.context()});
        EXPECT_FALSE(readable(*loop.sig));
        EXPECT_EQ(*chan.second.try_recv().item, 7);
    }
}

// A woken waiter that gives the wake up passes it to the next one.
TEST(AsyncWait, GivenUpWakePassesOn) {
    Loop loop;
    auto chan = new_bounded<int>(1);
    AsyncWaiter a(*loop.sig), b(*loop.sig);
    chan.second.register_async(a.oper(), a.context());
    chan.second.register_async(b.oper(), b.context());
    std::thread([&] { ASSERT_TRUE(chan.first.try_send(1).ok()); }).join();
    EXPECT_EQ(a.state().kind(), Selected::Kind::Operation);
    EXPECT_TRUE(b.state().is_waiting());
    chan.second.pass_on_async_wake();
    EXPECT_EQ(b.state().kind(), Selected::Kind::Operation);
}

// The ready list holds exactly the woken awaits, oldest first, each once
// however often it is woken before the visit; a visit empties it; after
// shut() nothing is queued (the loop is gone).
TEST(AsyncWait, LoopVisitsOnlyTheWokenAwaits) {
    Loop loop;
    std::vector<std::unique_ptr<AsyncWaiter>> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<AsyncWaiter>(*loop.sig));
    AsyncWaiter a(*loop.sig), b(*loop.sig);
    for (AsyncWaiter* w : {&b, &a, &b}) {
        w->context().try_select(Selected::operation(w->oper()));
        w->context().unpark();
    }
    EXPECT_EQ(loop.visit(), (std::vector<WaitContext*>{&b.context(), &a.context()}));
    EXPECT_TRUE(loop.visit().empty());
    a.context().unpark();  // visited already: linked again
    EXPECT_EQ(loop.visit(), std::vector<WaitContext*>{&a.context()});
    loop.sig->shut();
    b.context().unpark();
    EXPECT_TRUE(loop.visit().empty());
}

// A notify that wakes an await goes on to the oldest waiter of each other
// party: one await per loop, and one blocked thread, which ends the chain.
// Awaits of the loops already woken stay waiting.
TEST(AsyncWait, WakeOfAnAwaitReachesEveryOtherParty) {
    Loop loop_a, loop_b;
    auto chan = new_bounded<int>(4);
    AsyncWaiter a1(*loop_a.sig), a2(*loop_a.sig), b1(*loop_b.sig);
    for (AsyncWaiter* w : {&a1, &a2, &b1}) EXPECT_FALSE(chan.second.register_async(w->oper(), w->context()));
    std::thread receiver([&] { EXPECT_EQ(*chan.second.recv().item, 7); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (TestAccess::waiting_receivers(TestAccess::array(chan.first)) < 4) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the receiver never blocked";
        std::this_thread::yield();
    }
    ASSERT_TRUE(chan.first.try_send(7).ok());
    receiver.join();
    EXPECT_EQ(a1.state().kind(), Selected::Kind::Operation);
    EXPECT_TRUE(a2.state().is_waiting());
    EXPECT_EQ(b1.state().kind(), Selected::Kind::Operation);
    EXPECT_EQ(loop_a.visit(), std::vector<WaitContext*>{&a1.context()});
    EXPECT_EQ(loop_b.visit(), std::vector<WaitContext*>{&b1.context()});
    chan.second.unregister_async(a2.oper());
}

// Rendezvous: an async receiver is woken when a sender registers, and takes
// the item itself; an async send is taken by a receiver, or comes back.
TEST(AsyncWait, RendezvousPartners) {
    Loop loop;
    auto chan = new_bounded<int>(0);
    auto& tx = chan.first;
    auto& rx = chan.second;
    AsyncWaiter r(*loop.sig);
    EXPECT_FALSE(rx.register_async(r.oper(), r.context()));
    std::thread sender([&] { EXPECT_TRUE(tx.send(5).ok()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (r.state().is_waiting()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the registering sender never woke the async receiver";
        std::this_thread::yield();
    }
    rx.unregister_async(r.oper());
    RecvResult<int> got = rx.try_recv();  // the registered sender's item
    sender.join();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got.item, 5);

    ChannelSender<int>::AsyncPacket packet(/*in_frame=*/true);
    AsyncWaiter s(*loop.sig);
    EXPECT_FALSE(tx.start_async_send(s.oper(), s.context(), packet, 8).has_value());
    std::thread([&] { EXPECT_EQ(*rx.recv().item, 8); }).join();
    EXPECT_EQ(s.state().kind(), Selected::Kind::Operation);
    EXPECT_FALSE(tx.cancel_async_send(s.oper(), packet).has_value());  // delivered

    ChannelSender<int>::AsyncPacket again(/*in_frame=*/true);
    AsyncWaiter s2(*loop.sig);
    EXPECT_FALSE(tx.start_async_send(s2.oper(), s2.context(), again, 9).has_value());
    EXPECT_TRUE(s2.abort());
    EXPECT_EQ(tx.cancel_async_send(s2.oper(), again), std::optional<int>(9));  // left with the caller
}

}  // namespace
}  // namespace engine_test
