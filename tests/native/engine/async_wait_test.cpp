// Async waits: a waker signals the loop's descriptor and never hands an async
// receiver an item; a rendezvous async send is a partner whose item a
// receiver takes, or that comes back when cancelled; a wake given up passes
// on. Every step is a fixed sequence on one thread, or one partner thread
// joined before the checks.
#include <poll.h>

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
    ~Loop() { sig->drop_ref(); }
};

// For each buffered flavour: an async receive registered on an empty
// channel is woken (state Operation, descriptor readable) by a send, the
// item stays in the channel, and consume() empties the descriptor.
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
        loop.sig->consume();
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
