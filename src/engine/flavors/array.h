// engine/flavors/array: the bounded MPMC flavour, a ring of `cap` stamped slots.
//
// Guarantee: each item sent is received exactly once, in the order in which
// senders reserved their positions; a send blocks only while all `cap` slots
// are full, a receive only while none holds an item. No lock on the item
// path: positions advance by compare-and-exchange, items are published by
// slot stamps.
// Positions in `head`/`tail`: [ lap : ... | MARK (mark_bit, tail only) | index : below mark_bit ].
// Invariants: slot i starts with stamp i. Stamp == p: free for the writer at
//   position p. Stamp == p + 1: holds the item for the reader at p. The reader
//   at p leaves p + one_lap, freeing the slot for the writer one lap later.
//   Once the mark is set in `tail` it stays, and every send is refused.
// Runs (try_send_run, try_recv_run): the consecutive slots ahead that are
//   free (or full), up to the end of the lap, are taken with one CAS of the
//   tail (or head) after their stamps were checked; each slot is then written
//   (or read) and stamped as a single operation would.
// Wakes: each write notifies one waiting receiver, each read one waiting
//   sender (a run notifies once per item); disconnection wakes every waiter
//   on both sides.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>

#include "engine/alloc.h"
#include "base/backoff.h"
#include "engine/context.h"
#include "engine/item.h"
#include "engine/outcome.h"
#include "engine/select.h"
#include "engine/waker.h"
#include "base/panic.h"

namespace quorvel::engine {

struct TestAccess;

template <class T>
class ArrayChannel {
public:
    struct Slot {
        std::atomic<uint64_t> stamp;
        [[no_unique_address]] ItemCell<T> item;
    };

    // Allocates the whole buffer; std::bad_alloc leaves nothing behind.
    explicit ArrayChannel(size_t cap) : cap_(cap) {
        if (cap == 0 || cap > size_t(PTRDIFF_MAX) / sizeof(Slot)) throw std::bad_alloc();
        mark_bit_ = std::bit_ceil(uint64_t(cap) + 1);
        one_lap_ = mark_bit_ * 2;
        buffer_ = static_cast<Slot*>(allocate(AllocKind::Buffer, cap * sizeof(Slot), alignof(Slot)));
        for (size_t i = 0; i < cap; ++i) {
            // Relaxed: the channel is published to other threads only later,
            // through the ends (thread creation or a synchronised hand-over).
            ::new (static_cast<void*>(&buffer_[i])) Slot{};
            buffer_[i].stamp.store(i, std::memory_order_relaxed);
        }
    }

    ArrayChannel(const ArrayChannel&) = delete;
    ArrayChannel& operator=(const ArrayChannel&) = delete;

    // Runs when the last end of both sides is gone: destroys the items still
    // held between head and tail, then frees the buffer.
    ~ArrayChannel() {
        const uint64_t head = head_.load(std::memory_order_relaxed);  // sole owner now
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        const uint64_t hix = head & (mark_bit_ - 1);
        const uint64_t tix = tail & (mark_bit_ - 1);
        uint64_t len;
        if (hix < tix) {
            len = tix - hix;
        } else if (hix > tix) {
            len = cap_ - hix + tix;
        } else if ((tail & ~mark_bit_) == head) {
            len = 0;
        } else {
            len = cap_;
        }
        for (uint64_t i = 0; i < len; ++i) {
            const uint64_t index = hix + i < cap_ ? hix + i : hix + i - cap_;
            Slot& slot = buffer_[index];
            // A position reserved by a send that was never completed holds no
            // item; only a stamp of index + 1 (in any lap) marks a stored one.
            if ((slot.stamp.load(std::memory_order_relaxed) & (mark_bit_ - 1)) == index + 1) slot.item.destroy();
        }
        for (size_t i = 0; i < cap_; ++i) buffer_[i].~Slot();
        deallocate(AllocKind::Buffer, buffer_, cap_ * sizeof(Slot), alignof(Slot));
    }

    bool start_send(Token& token) noexcept {
        Backoff backoff;
        uint64_t tail = tail_.load(std::memory_order_relaxed);  // re-validated by the CAS below
        for (;;) {
            if (tail & mark_bit_) {
                token.array.slot = nullptr;
                token.array.stamp = 0;
                return true;
            }
            const uint64_t index = tail & (mark_bit_ - 1);
            const uint64_t lap = tail & ~(one_lap_ - 1);
            Slot& slot = buffer_[index];
            // Acquire: pairs with the release store of `stamp` in read(); the
            // previous item was moved out before the slot was freed.
            const uint64_t stamp = slot.stamp.load(std::memory_order_acquire);
            if (tail == stamp) {
                const uint64_t new_tail = index + 1 < cap_ ? tail + 1 : lap + one_lap_;
                // Relaxed on failure: the value found is only a new guess.
                if (tail_.compare_exchange_weak(tail, new_tail, std::memory_order_seq_cst,
                                                std::memory_order_relaxed)) {
                    token.array.slot = &slot;
                    token.array.stamp = tail + 1;
                    return true;
                }
                backoff.spin();
            } else if (stamp + one_lap_ == tail + 1) {
                // SeqCst, in the one order of the head CAS in start_recv();
                // after the acquire load of the stamp, so "full" is never
                // concluded from a stale pair (a load, not a fence: see
                // start_recv_slow() of the list flavour).
                const uint64_t head = head_.load(std::memory_order_seq_cst);
                if (head + one_lap_ == tail) return false;  // full
                backoff.spin();
                tail = tail_.load(std::memory_order_relaxed);
            } else {
                backoff.snooze();  // a receiver is between reserving and stamping
                tail = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    SendResult<T> write(Token& token, T&& item) noexcept {
        Slot* slot = static_cast<Slot*>(token.array.slot);
        if (!slot) return SendResult<T>::disconnected(std::move(item));
        slot->item.put(std::move(item));
        // Release: pairs with the acquire load of `stamp` in start_recv(); the
        // item is visible to the reader that sees the new stamp.
        slot->stamp.store(token.array.stamp, std::memory_order_release);
        receivers_.notify();
        return SendResult<T>::sent();
    }

    bool start_recv(Token& token) noexcept {
        Backoff backoff;
        uint64_t head = head_.load(std::memory_order_relaxed);  // re-validated by the CAS below
        for (;;) {
            const uint64_t index = head & (mark_bit_ - 1);
            const uint64_t lap = head & ~(one_lap_ - 1);
            Slot& slot = buffer_[index];
            // Acquire: pairs with the release store of `stamp` in write().
            const uint64_t stamp = slot.stamp.load(std::memory_order_acquire);
            if (head + 1 == stamp) {
                const uint64_t new_head = index + 1 < cap_ ? head + 1 : lap + one_lap_;
                // Relaxed on failure: the value found is only a new guess.
                if (head_.compare_exchange_weak(head, new_head, std::memory_order_seq_cst,
                                                std::memory_order_relaxed)) {
                    token.array.slot = &slot;
                    token.array.stamp = head + one_lap_;
                    return true;
                }
                backoff.spin();
            } else if (stamp == head) {
                // SeqCst, in the one order of the tail CAS in start_send()
                // and the mark's fetch-or; after the acquire load of the
                // stamp, so "empty" is never concluded from a stale pair.
                const uint64_t tail = tail_.load(std::memory_order_seq_cst);
                if ((tail & ~mark_bit_) == head) {
                    if (tail & mark_bit_) {
                        token.array.slot = nullptr;
                        token.array.stamp = 0;
                        return true;
                    }
                    return false;  // empty
                }
                backoff.spin();
                head = head_.load(std::memory_order_relaxed);
            } else {
                backoff.snooze();  // a sender is between reserving and stamping
                head = head_.load(std::memory_order_relaxed);
            }
        }
    }

    RecvResult<T> read(Token& token) noexcept {
        Slot* slot = static_cast<Slot*>(token.array.slot);
        if (!slot) return RecvResult<T>::disconnected();
        T item = slot->item.take();
        // Release: pairs with the acquire load of `stamp` in start_send(); the
        // slot is empty before a writer of the next lap may use it.
        slot->stamp.store(token.array.stamp, std::memory_order_release);
        senders_.notify();
        return RecvResult<T>::received(std::move(item));
    }

    // The common case of start_send(), small enough to inline: the slot at
    // the tail is free and the first CAS wins. Anything else returns false
    // having changed nothing, and start_send() decides. The orderings are
    // start_send()'s, whose comments they follow.
    bool start_send_inline(Token& token) noexcept {
        uint64_t tail = tail_.load(std::memory_order_relaxed);
        const uint64_t index = tail & (mark_bit_ - 1);
        Slot& slot = buffer_[index];
        if ((tail & mark_bit_) || slot.stamp.load(std::memory_order_acquire) != tail) return false;
        const uint64_t new_tail = index + 1 < cap_ ? tail + 1 : (tail & ~(one_lap_ - 1)) + one_lap_;
        if (!tail_.compare_exchange_strong(tail, new_tail, std::memory_order_seq_cst, std::memory_order_relaxed)) {
            return false;
        }
        token.array.slot = &slot;
        token.array.stamp = tail + 1;
        return true;
    }

    // The common case of start_recv(), as start_send_inline() is of start_send().
    bool start_recv_inline(Token& token) noexcept {
        uint64_t head = head_.load(std::memory_order_relaxed);
        const uint64_t index = head & (mark_bit_ - 1);
        Slot& slot = buffer_[index];
        if (slot.stamp.load(std::memory_order_acquire) != head + 1) return false;
        const uint64_t new_head = index + 1 < cap_ ? head + 1 : (head & ~(one_lap_ - 1)) + one_lap_;
        if (!head_.compare_exchange_strong(head, new_head, std::memory_order_seq_cst, std::memory_order_relaxed)) {
            return false;
        }
        token.array.slot = &slot;
        token.array.stamp = head + one_lap_;
        return true;
    }

    SendResult<T> try_send(T&& item) {
        Token token;
        if (start_send_inline(token) || start_send(token)) return write(token, std::move(item));
        return SendResult<T>::full(std::move(item));
    }

    // items[0, n) in order, as n try_send() calls would send them, stopping
    // at the first that finds the channel full or disconnected. The free
    // slots ahead of the tail are reserved with one CAS for as many as are
    // free in a row (up to the end of the lap); the rest of the steps are
    // the single send's.
    SendRun try_send_run(T* items, size_t n) {
        size_t done = 0;
        while (done < n) {
            uint64_t tail = tail_.load(std::memory_order_relaxed);  // re-validated by the CAS below
            const uint64_t index = tail & (mark_bit_ - 1);
            size_t k = 0;
            if ((tail & mark_bit_) == 0) {
                const size_t most = std::min<size_t>(n - done, cap_ - index);
                // Acquire: as in start_send(); each slot free for its position.
                while (k < most && buffer_[index + k].stamp.load(std::memory_order_acquire) == tail + k) ++k;
            }
            // Positions tail .. tail + k - 1, all in this lap; the next is
            // index 0 of the next lap when the run ends the lap.
            const uint64_t new_tail = index + k < cap_ ? tail + k : (tail & ~(one_lap_ - 1)) + one_lap_;
            if (k > 1 && tail_.compare_exchange_strong(tail, new_tail, std::memory_order_seq_cst,
                                                       std::memory_order_relaxed)) {
                for (size_t i = 0; i < k; ++i) {
                    Slot& slot = buffer_[index + i];
                    slot.item.put(std::move(items[done + i]));
                    // Release: as in write().
                    slot.stamp.store(tail + i + 1, std::memory_order_release);
                }
                for (size_t i = 0; i < k; ++i) receivers_.notify();
                done += k;
                continue;
            }
            // One item through the single send: a lap's edge, a lost CAS,
            // a full or disconnected channel.
            Token token;
            if (!start_send_inline(token) && !start_send(token)) return SendRun{done, SendStatus::Full};
            if (!token.array.slot) return SendRun{done, SendStatus::Disconnected};
            (void)write(token, std::move(items[done]));
            ++done;
        }
        return SendRun{done, SendStatus::Sent};
    }

    RecvResult<T> try_recv() {
        Token token;
        if (start_recv_inline(token) || start_recv(token)) return read(token);
        return RecvResult<T>::empty();
    }

    // Up to n items in channel order, handed to put(T&&) (which must not
    // throw: each claimed item is delivered), as n try_recv() calls would
    // take them, stopping when none is left. The full slots at the head are
    // claimed with one CAS for as many as are full in a row (up to the end
    // of the lap); the rest of the steps are the single receive's.
    template <class Put>
    RecvRun try_recv_run(size_t n, Put&& put) {
        size_t done = 0;
        while (done < n) {
            uint64_t head = head_.load(std::memory_order_relaxed);  // re-validated by the CAS below
            const uint64_t index = head & (mark_bit_ - 1);
            const size_t most = std::min<size_t>(n - done, cap_ - index);
            size_t k = 0;
            // Acquire: as in start_recv(); each slot holds its position's item.
            while (k < most && buffer_[index + k].stamp.load(std::memory_order_acquire) == head + k + 1) ++k;
            const uint64_t new_head = index + k < cap_ ? head + k : (head & ~(one_lap_ - 1)) + one_lap_;
            if (k > 1 && head_.compare_exchange_strong(head, new_head, std::memory_order_seq_cst,
                                                       std::memory_order_relaxed)) {
                for (size_t i = 0; i < k; ++i) {
                    Slot& slot = buffer_[index + i];
                    T item = slot.item.take();
                    // Release: as in read().
                    slot.stamp.store(head + i + one_lap_, std::memory_order_release);
                    put(std::move(item));
                }
                for (size_t i = 0; i < k; ++i) senders_.notify();
                done += k;
                continue;
            }
            Token token;
            if (!start_recv_inline(token) && !start_recv(token)) return RecvRun{done, RecvStatus::Empty};
            RecvResult<T> r = read(token);
            if (!r.ok()) return RecvRun{done, RecvStatus::Disconnected};
            put(std::move(*r.item));
            ++done;
        }
        return RecvRun{done, RecvStatus::Received};
    }

    SendResult<T> send(T&& item) {
        return block_until_done<Token>(
            senders_, [this](Token& t) { return start_send(t); },
            [&](Token& t) { return write(t, std::move(item)); },
            [this] { return !is_full() || is_disconnected(); });
    }

    RecvResult<T> recv() {
        return block_until_done<Token>(
            receivers_, [this](Token& t) { return start_recv(t); }, [this](Token& t) { return read(t); },
            [this] { return !is_empty() || is_disconnected(); });
    }

    bool is_empty() const noexcept {
        const uint64_t head = head_.load(std::memory_order_seq_cst);
        const uint64_t tail = tail_.load(std::memory_order_seq_cst);
        return (tail & ~mark_bit_) == head;
    }
    bool is_full() const noexcept {
        const uint64_t tail = tail_.load(std::memory_order_seq_cst);
        const uint64_t head = head_.load(std::memory_order_seq_cst);
        return head + one_lap_ == (tail & ~mark_bit_);
    }
    bool is_disconnected() const noexcept { return tail_.load(std::memory_order_seq_cst) & mark_bit_; }

    // The last end of either side is gone: mark the tail and wake everyone.
    bool disconnect() {
        const uint64_t tail = tail_.fetch_or(mark_bit_, std::memory_order_seq_cst);
        if (tail & mark_bit_) return false;
        senders_.disconnect();
        receivers_.disconnect();
        return true;
    }
    bool disconnect_senders() { return disconnect(); }
    bool disconnect_receivers() { return disconnect(); }

    // Selection steps of the two ends.
    bool send_register(Operation oper, WaitContext& cx) {
        senders_.register_op(oper, cx);
        return send_is_ready();
    }
    void send_unregister(Operation oper) { senders_.unregister(oper); }
    bool send_is_ready() const noexcept { return !is_full() || is_disconnected(); }
    bool recv_register(Operation oper, WaitContext& cx) {
        receivers_.register_op(oper, cx);
        return recv_is_ready();
    }
    void recv_unregister(Operation oper) { receivers_.unregister(oper); }
    bool recv_is_ready() const noexcept { return !is_empty() || is_disconnected(); }
    // A woken async waiter that gives its wake up hands it to the next one.
    void wake_sender() { senders_.notify(); }
    void wake_receiver() { receivers_.notify(); }

    size_t capacity() const noexcept { return cap_; }

private:
    // head and tail each own a 128-byte line, so senders and receivers do not
    // contend for one; the record holding this state is aligned to 128.
    alignas(128) std::atomic<uint64_t> head_{0};  // next read; moved by receivers' CAS
    alignas(128) std::atomic<uint64_t> tail_{0};  // next write and the mark; moved by senders' CAS
    // Set at construction, read-only afterwards.
    alignas(128) Slot* buffer_ = nullptr;
    size_t cap_;
    uint64_t mark_bit_ = 0;  // (cap + 1) rounded up to a power of two
    uint64_t one_lap_ = 0;   // 2 * mark_bit
    // Each waker on lines of its own: registering writes its mutex, which
    // must not take the line of the read-only fields above, read by every
    // operation, or the other waker's `is_empty`, read by every notify.
    alignas(128) SyncWaker senders_;    // threads blocked in send; its own mutex
    alignas(128) SyncWaker receivers_;  // threads blocked in receive; its own mutex

    friend struct TestAccess;
};

}  // namespace quorvel::engine
