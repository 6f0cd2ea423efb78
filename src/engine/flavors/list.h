// engine/flavors/list: the unbounded MPMC flavour, a chain of fixed-size blocks.
//
// Guarantee: send never blocks and fails only on disconnection; each item is
// received exactly once, in the order senders reserved their positions.
// Positions in `index`: [ position : 63 | MARK ]. Position p is at offset
//   p % LAP of block p / LAP; offset 31 is a gap meaning "end of block". MARK
//   in head: the head block is not the last; in tail: disconnected.
// Invariants: head <= tail. A slot is read only after its WRITE bit is set;
//   only the slot's sender writes its state. The sender at offset 30 installs
//   the next block (allocated one item early) and moves the tail over the gap;
//   the receiver at offset 30 moves the head. A block is retired exactly
//   once: by the reader whose count of finished reads reaches 31, by the
//   discard when the receivers go, or with the record.
// Cache lines: receivers write only the head, the block's read count (a line
//   of its own) and the spares; senders only the tail and the slots. A reader
//   never writes the line a sender is filling, so a receiver right behind a
//   sender costs it no ownership transfers beyond the item's own.
// Blocks: up to kSpares retired blocks are kept and reused by the next
//   installations, so a steady stream, or bursts of up to that many blocks
//   (a batch of sends ahead of its receiver), allocate nothing.
// Runs (try_send_run, try_recv_run): positions inside one block, short of
//   its last slot, are reserved (or claimed) several at a time with one CAS
//   of the tail (or head); a claimed run adds its reads to the block's count
//   at once. Block edges go through the single steps.
// Wakes: each write notifies one waiting receiver (a run once per item); the
//   senders' disconnection wakes every receiver. Senders never wait, so
//   nobody wakes them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/alloc.h"
#include "base/backoff.h"
#include "engine/context.h"
#include "engine/item.h"
#include "engine/outcome.h"
#include "engine/select.h"
#include "engine/waker.h"

namespace quorvel::engine {

struct TestAccess;

namespace list {
inline constexpr uint64_t SHIFT = 1;      // positions are stored shifted left by one
inline constexpr uint64_t MARK_BIT = 1;   // bit 0 of an index
inline constexpr uint64_t LAP = 32;       // positions per block
inline constexpr uint64_t BLOCK_CAP = 31; // slots per block; position 31 is the gap
inline constexpr uint64_t WRITE = 1;      // slot state: the item has been written
static_assert(MARK_BIT == (uint64_t(1) << SHIFT) - 1, "the mark sits in the bits below the position");
static_assert(BLOCK_CAP == LAP - 1, "one gap position per lap");
}  // namespace list

template <class T>
class ListChannel {
public:
    struct Slot {
        std::atomic<uint64_t> state{0};  // 0 or WRITE; written only by the slot's sender
        [[no_unique_address]] ItemCell<T> item;

        void wait_write() const noexcept {
            Backoff backoff;
            // Acquire: pairs with the release fetch-or of WRITE in write().
            while ((state.load(std::memory_order_acquire) & list::WRITE) == 0) backoff.snooze();
        }
    };

    // The header line holds `next`, written once by the sender at offset 30,
    // and `reads`, written by every reader; the slots start on the next line.
    struct alignas(64) Block {
        std::atomic<Block*> next{nullptr};
        std::atomic<uint64_t> reads{0};  // reads finished in this block
        alignas(64) Slot slots[list::BLOCK_CAP];

        // Makes a retired block fresh again; its items were all taken.
        void reset() noexcept {
            // Relaxed: the block reaches other threads again only through the
            // release stores that install it (start_send()).
            next.store(nullptr, std::memory_order_relaxed);
            reads.store(0, std::memory_order_relaxed);
            for (Slot& slot : slots) slot.state.store(0, std::memory_order_relaxed);
        }

        Block* wait_next() const noexcept {
            Backoff backoff;
            for (;;) {
                // Acquire: pairs with the release store of `next` in start_send().
                if (Block* n = next.load(std::memory_order_acquire)) return n;
                backoff.snooze();
            }
        }
    };

    ListChannel() = default;
    ListChannel(const ListChannel&) = delete;
    ListChannel& operator=(const ListChannel&) = delete;

    // Runs when the last end of both sides is gone: destroys the items left
    // between head and tail and frees every block still in the chain.
    ~ListChannel() {
        using namespace list;
        // Relaxed: the last end's acq_rel handshake made this thread the sole owner.
        uint64_t head = head_.index.load(std::memory_order_relaxed) & ~MARK_BIT;
        const uint64_t tail = tail_.index.load(std::memory_order_relaxed) & ~MARK_BIT;
        Block* block = head_.block.load(std::memory_order_relaxed);
        while (head != tail) {
            const uint64_t offset = (head >> SHIFT) % LAP;
            if (offset < BLOCK_CAP) {
                Slot& slot = block->slots[offset];
                // A position reserved by a send that was never completed holds no item.
                if (slot.state.load(std::memory_order_relaxed) & WRITE) slot.item.destroy();
            } else {
                Block* next = block->next.load(std::memory_order_relaxed);
                free_block(block);
                block = next;
            }
            head += 1 << SHIFT;
        }
        if (block) free_block(block);
        free_spare();
    }

    // Reserves the next position; always true. May allocate a block (and
    // throw std::bad_alloc) before it changes anything.
    bool start_send(Token& token) {
        using namespace list;
        Backoff backoff;
        // Acquire: pairs with the release stores of the tail in this function,
        // so a block seen through `tail.block` is fully linked.
        uint64_t tail = tail_.index.load(std::memory_order_acquire);
        Block* block = tail_.block.load(std::memory_order_acquire);
        BlockPtr next_block;
        for (;;) {
            if (tail & MARK_BIT) {
                token.list.block = nullptr;
                token.list.offset = 0;
                return true;  // disconnected; a block allocated in advance is freed
            }
            const uint64_t offset = (tail >> SHIFT) % LAP;
            if (offset == BLOCK_CAP) {
                // Another sender is installing the next block.
                backoff.snooze();
                tail = tail_.index.load(std::memory_order_acquire);
                block = tail_.block.load(std::memory_order_acquire);
                continue;
            }
            // Allocate the next block one item early, so that the senders
            // waiting at the gap wait for a pointer store, not an allocation.
            if (offset + 1 == BLOCK_CAP && !next_block) next_block = fresh_block();
            if (!block) {
                // The first item ever sent: install the first block.
                BlockPtr first = fresh_block();
                Block* expected = nullptr;
                // Release: publishes the zero-filled block to the acquire loads
                // of `tail.block`; relaxed on failure, we reload below.
                if (tail_.block.compare_exchange_strong(expected, first.get(), std::memory_order_release,
                                                        std::memory_order_relaxed)) {
                    // Release: pairs with the acquire loads of `head.block` in start_recv_slow().
                    head_.block.store(first.get(), std::memory_order_release);
                    block = first.release();
                } else {
                    next_block = std::move(first);  // reused as the next block, or freed
                    tail = tail_.index.load(std::memory_order_acquire);
                    block = tail_.block.load(std::memory_order_acquire);
                    continue;
                }
            }
            const uint64_t new_tail = tail + (1 << SHIFT);
            // Acquire on failure: the block loaded next belongs to the index found.
            if (tail_.index.compare_exchange_weak(tail, new_tail, std::memory_order_seq_cst,
                                                  std::memory_order_acquire)) {
                if (offset + 1 == BLOCK_CAP) {
                    Block* next = next_block.release();
                    // Release (all three): pair with the acquire loads of
                    // `tail.block`, `tail.index` and `next` by senders, readers
                    // and the discard.
                    tail_.block.store(next, std::memory_order_release);
                    tail_.index.fetch_add(1 << SHIFT, std::memory_order_release);  // skip the gap
                    block->next.store(next, std::memory_order_release);
                }
                token.list.block = block;
                token.list.offset = offset;
                return true;
            }
            block = tail_.block.load(std::memory_order_acquire);
            backoff.spin();
        }
    }

    SendResult<T> write(Token& token, T&& item) noexcept {
        Block* block = static_cast<Block*>(token.list.block);
        if (!block) return SendResult<T>::disconnected(std::move(item));
        Slot& slot = block->slots[token.list.offset];
        slot.item.put(std::move(item));
        // Release: pairs with the acquire load in Slot::wait_write(). A plain
        // store: nobody else writes a slot's state while the block is in use.
        slot.state.store(list::WRITE, std::memory_order_release);
        receivers_.notify();
        return SendResult<T>::sent();
    }

    // Claims the next position to read: true with the token set (a null
    // block for a disconnected, drained channel), false when empty. The
    // common case inline first, then the general loop.
    [[gnu::always_inline]] bool start_recv(Token& token) noexcept {
        switch (start_recv_inline(token)) {
            case InlineStart::Started: return true;
            case InlineStart::Empty: return false;
            case InlineStart::Other: break;
        }
        return start_recv_slow(token);
    }

    bool start_recv_slow(Token& token) noexcept {
        using namespace list;
        Backoff backoff;
        // Acquire: pairs with the release stores of the head after a block change.
        uint64_t head = head_.index.load(std::memory_order_acquire);
        Block* block = head_.block.load(std::memory_order_acquire);
        for (;;) {
            const uint64_t offset = (head >> SHIFT) % LAP;
            if (offset == BLOCK_CAP) {
                // Another receiver is moving the head to the next block.
                backoff.snooze();
                head = head_.index.load(std::memory_order_acquire);
                block = head_.block.load(std::memory_order_acquire);
                continue;
            }
            uint64_t new_head = head + (1 << SHIFT);
            // Relaxed: `seen_tail` is a tail some receiver loaded earlier, kept
            // on the head's own line. Positions only grow, so a head below it
            // is below the tail now: the channel is not empty and the tail's
            // line, which every send writes, need not be read. The head CAS
            // below decides; the hint that the head block is not the last is
            // then left unset, which only costs a later receiver this check.
            if ((new_head & MARK_BIT) == 0 &&
                (head >> SHIFT) >= (head_.seen_tail.load(std::memory_order_relaxed) >> SHIFT)) {
                // The head block may be the last one: compare with the tail.
                // SeqCst, in the one order of the tail CAS in start_send()
                // and the mark's fetch-or; after the acquire load of the head,
                // so "empty" is never concluded from a stale pair. A seq_cst
                // load, not a fence: on x86 it is a plain load, where a fence
                // would be a full barrier on every receive.
                const uint64_t tail = tail_.index.load(std::memory_order_seq_cst);
                // Relaxed: a hint (above); any tail once loaded is a lower bound.
                head_.seen_tail.store(tail, std::memory_order_relaxed);
                if ((head >> SHIFT) == (tail >> SHIFT)) {
                    if (tail & MARK_BIT) {
                        token.list.block = nullptr;
                        token.list.offset = 0;
                        return true;  // disconnected and drained
                    }
                    return false;  // empty
                }
                if ((head >> SHIFT) / LAP != (tail >> SHIFT) / LAP) new_head |= MARK_BIT;
            }
            if (!block) {
                // The first block is still being installed.
                backoff.snooze();
                head = head_.index.load(std::memory_order_acquire);
                block = head_.block.load(std::memory_order_acquire);
                continue;
            }
            // Acquire on failure: the block loaded next belongs to the index found.
            if (head_.index.compare_exchange_weak(head, new_head, std::memory_order_seq_cst,
                                                  std::memory_order_acquire)) {
                if (offset + 1 == BLOCK_CAP) {
                    Block* next = block->wait_next();
                    uint64_t next_index = (new_head & ~MARK_BIT) + (1 << SHIFT);
                    // Relaxed: only a hint that the new head block is not the
                    // last; no data is read through it.
                    if (next->next.load(std::memory_order_relaxed)) next_index |= MARK_BIT;
                    // Release: pairs with the acquire loads of the head above.
                    head_.block.store(next, std::memory_order_release);
                    head_.index.store(next_index, std::memory_order_release);
                }
                token.list.block = block;
                token.list.offset = offset;
                return true;
            }
            block = head_.block.load(std::memory_order_acquire);
            backoff.spin();
        }
    }

    // The common case of start_send(), small enough to inline: a position
    // inside an installed block, not its last slot (whose sender installs
    // the next block), and a first CAS that wins. Anything else returns false
    // having changed nothing, and start_send() takes over. The orderings are
    // start_send()'s, whose comments they follow.
    bool start_send_inline(Token& token) noexcept {
        using namespace list;
        uint64_t tail = tail_.index.load(std::memory_order_acquire);
        Block* block = tail_.block.load(std::memory_order_acquire);
        const uint64_t offset = (tail >> SHIFT) % LAP;
        if ((tail & MARK_BIT) || offset + 1 >= BLOCK_CAP || !block) return false;
        // Relaxed on failure: start_send() reloads everything.
        if (!tail_.index.compare_exchange_strong(tail, tail + (1 << SHIFT), std::memory_order_seq_cst,
                                                 std::memory_order_relaxed)) {
            return false;
        }
        token.list.block = block;
        token.list.offset = offset;
        return true;
    }

    enum class InlineStart : uint8_t { Started, Empty, Other };

    // The common case of start_recv_slow(), as start_send_inline() is of
    // start_send(): Empty only for a connected channel found empty; Other
    // (nothing changed) for a block edge, disconnection or a lost CAS.
    InlineStart start_recv_inline(Token& token) noexcept {
        using namespace list;
        uint64_t head = head_.index.load(std::memory_order_acquire);
        Block* block = head_.block.load(std::memory_order_acquire);
        const uint64_t offset = (head >> SHIFT) % LAP;
        if (offset + 1 >= BLOCK_CAP) return InlineStart::Other;
        uint64_t new_head = head + (1 << SHIFT);
        // `seen_tail` and the tail load: as in start_recv_slow(). Checked
        // before the block, so that a channel nothing was ever sent on (no
        // block yet) is found empty here too.
        if ((new_head & MARK_BIT) == 0 &&
            (head >> SHIFT) >= (head_.seen_tail.load(std::memory_order_relaxed) >> SHIFT)) {
            const uint64_t tail = tail_.index.load(std::memory_order_seq_cst);
            head_.seen_tail.store(tail, std::memory_order_relaxed);
            if ((head >> SHIFT) == (tail >> SHIFT)) return (tail & MARK_BIT) ? InlineStart::Other : InlineStart::Empty;
            if ((head >> SHIFT) / LAP != (tail >> SHIFT) / LAP) new_head |= MARK_BIT;
        }
        if (!block) return InlineStart::Other;
        if (!head_.index.compare_exchange_strong(head, new_head, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed)) {
            return InlineStart::Other;
        }
        token.list.block = block;
        token.list.offset = offset;
        return InlineStart::Started;
    }

    // Claims up to `want` positions (at least two) inside the head block,
    // short of its last slot, with one CAS, as start_recv_inline() claims
    // one: the count claimed, from the token's offset on; 0 (nothing
    // changed) when fewer than two are there, at a block edge, or on a lost
    // CAS, and start_recv() decides.
    size_t start_recv_run(Token& token, size_t want) noexcept {
        using namespace list;
        uint64_t head = head_.index.load(std::memory_order_acquire);
        Block* block = head_.block.load(std::memory_order_acquire);
        const uint64_t offset = (head >> SHIFT) % LAP;
        if (offset + 1 >= BLOCK_CAP || !block) return 0;
        size_t k = std::min<size_t>(want, BLOCK_CAP - 1 - offset);
        uint64_t mark = 0;
        // Without MARK the head block may be the last: the positions below
        // `seen_tail` are known to be there (start_recv_slow()), the others
        // need the tail, loaded as in start_recv_slow().
        if ((head & MARK_BIT) == 0 &&
            (head >> SHIFT) + k > (head_.seen_tail.load(std::memory_order_relaxed) >> SHIFT)) {
            const uint64_t tail = tail_.index.load(std::memory_order_seq_cst);
            head_.seen_tail.store(tail, std::memory_order_relaxed);
            if ((head >> SHIFT) / LAP != (tail >> SHIFT) / LAP) {
                mark = MARK_BIT;  // every position of this block is reserved
            } else {
                k = std::min<size_t>(k, (tail >> SHIFT) - (head >> SHIFT));
            }
        }
        if (k < 2) return 0;
        if (!head_.index.compare_exchange_strong(head, (head + (k << SHIFT)) | mark, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed)) {
            return 0;
        }
        token.list.block = block;
        token.list.offset = offset;
        return k;
    }

    RecvResult<T> read(Token& token) noexcept {
        using namespace list;
        Block* block = static_cast<Block*>(token.list.block);
        if (!block) return RecvResult<T>::disconnected();
        const size_t offset = token.list.offset;
        Slot& slot = block->slots[offset];
        slot.wait_write();
        T item = slot.item.take();
        // AcqRel: the release orders this read before the block's retirement
        // by the last reader; the acquire lets the last reader see every
        // other reader's. The sender at offset 30 stored `next` before its
        // slot was written, so no sender touches a block all of whose slots
        // were read.
        if (block->reads.fetch_add(1, std::memory_order_acq_rel) + 1 == BLOCK_CAP) retire_block(block);
        return RecvResult<T>::received(std::move(item));
    }

    SendResult<T> try_send(T&& item) { return send(std::move(item)); }

    // items[0, n) in order, as n try_send() calls would send them; only a
    // disconnection stops the run. Positions inside the tail block (never
    // its last slot, whose sender installs the next block) are reserved
    // with one CAS for as many items as fit; the rest go one by one through
    // the single send.
    SendRun try_send_run(T* items, size_t n) {
        using namespace list;
        size_t done = 0;
        while (done < n) {
            // The orderings are start_send()'s, whose comments they follow.
            uint64_t tail = tail_.index.load(std::memory_order_acquire);
            Block* block = tail_.block.load(std::memory_order_acquire);
            const uint64_t offset = (tail >> SHIFT) % LAP;
            const size_t k = std::min<size_t>(n - done, BLOCK_CAP - 1 - std::min<uint64_t>(offset, BLOCK_CAP - 1));
            if (k > 1 && (tail & MARK_BIT) == 0 && block &&
                tail_.index.compare_exchange_strong(tail, tail + (k << SHIFT), std::memory_order_seq_cst,
                                                    std::memory_order_relaxed)) {
                for (size_t i = 0; i < k; ++i) {
                    Slot& slot = block->slots[offset + i];
                    slot.item.put(std::move(items[done + i]));
                    // Release: as in write().
                    slot.state.store(WRITE, std::memory_order_release);
                }
                for (size_t i = 0; i < k; ++i) receivers_.notify();
                done += k;
                continue;
            }
            SendResult<T> r = send(std::move(items[done]));
            if (!r.ok()) {
                items[done] = std::move(*r.item);
                return SendRun{done, SendStatus::Disconnected};
            }
            ++done;
        }
        return SendRun{done, SendStatus::Sent};
    }

    SendResult<T> send(T&& item) {
        Token token;
        if (!start_send_inline(token)) start_send(token);  // always true
        return write(token, std::move(item));
    }

    RecvResult<T> try_recv() {
        Token token;
        if (!start_recv(token)) return RecvResult<T>::empty();
        return read(token);
    }

    // Up to n items in channel order, handed to put(T&&) (which must not
    // throw: each claimed item is delivered), as n try_recv() calls would
    // take them, stopping when none is left. Positions inside the head block
    // (never its last slot, whose reader moves the head to the next block)
    // are claimed with one CAS for as many as are there, and the block's
    // read count grows once for them; the rest go through the single receive.
    template <class Put>
    RecvRun try_recv_run(size_t n, Put&& put) {
        using namespace list;
        size_t done = 0;
        while (done < n) {
            Token token;
            const size_t k = start_recv_run(token, n - done);
            if (k == 0) {
                if (!start_recv(token)) return RecvRun{done, RecvStatus::Empty};
                RecvResult<T> r = read(token);
                if (!r.ok()) return RecvRun{done, RecvStatus::Disconnected};
                put(std::move(*r.item));
                ++done;
                continue;
            }
            Block* block = static_cast<Block*>(token.list.block);
            for (size_t i = 0; i < k; ++i) {
                Slot& slot = block->slots[token.list.offset + i];
                slot.wait_write();
                put(slot.item.take());
            }
            // AcqRel: as in read(), for the k reads at once.
            if (block->reads.fetch_add(k, std::memory_order_acq_rel) + k == BLOCK_CAP) retire_block(block);
            done += k;
        }
        return RecvRun{done, RecvStatus::Received};
    }

    RecvResult<T> recv() {
        return block_until_done<Token>(
            receivers_, [this](Token& t) { return start_recv(t); }, [this](Token& t) { return read(t); },
            [this] { return !is_empty() || is_disconnected(); });
    }

    bool is_empty() const noexcept {
        const uint64_t head = head_.index.load(std::memory_order_seq_cst);
        const uint64_t tail = tail_.index.load(std::memory_order_seq_cst);
        return (head >> list::SHIFT) == (tail >> list::SHIFT);
    }
    bool is_full() const noexcept { return false; }
    bool is_disconnected() const noexcept { return tail_.index.load(std::memory_order_seq_cst) & list::MARK_BIT; }

    // Last sender gone: mark the tail and wake every receiver, which go on
    // draining what is there.
    bool disconnect_senders() {
        const uint64_t tail = tail_.index.fetch_or(list::MARK_BIT, std::memory_order_seq_cst);
        if (tail & list::MARK_BIT) return false;
        receivers_.disconnect();
        return true;
    }

    // Last receiver gone: mark the tail and destroy every item at once.
    bool disconnect_receivers() {
        const uint64_t tail = tail_.index.fetch_or(list::MARK_BIT, std::memory_order_seq_cst);
        if (tail & list::MARK_BIT) return false;
        discard_all_messages();
        return true;
    }

    // Selection steps of the two ends. A sender is always ready and never registers.
    bool recv_register(Operation oper, WaitContext& cx) {
        receivers_.register_op(oper, cx);
        return recv_is_ready();
    }
    void recv_unregister(Operation oper) { receivers_.unregister(oper); }
    bool recv_is_ready() const noexcept { return !is_empty() || is_disconnected(); }
    // A woken async waiter that gives its wake up hands it to the next one.
    void wake_receiver() { receivers_.notify(); }

private:
    // Owns a block until it is installed.
    class BlockPtr {
    public:
        BlockPtr() noexcept = default;
        static BlockPtr make() { return BlockPtr(create<Block>(AllocKind::Block)); }
        static BlockPtr adopt(Block* p) noexcept { return BlockPtr(p); }
        BlockPtr(BlockPtr&& o) noexcept : p_(o.release()) {}
        BlockPtr& operator=(BlockPtr&& o) noexcept {
            reset(o.release());
            return *this;
        }
        ~BlockPtr() { reset(nullptr); }
        Block* get() const noexcept { return p_; }
        Block* release() noexcept { return std::exchange(p_, nullptr); }
        explicit operator bool() const noexcept { return p_ != nullptr; }

    private:
        explicit BlockPtr(Block* p) noexcept : p_(p) {}
        void reset(Block* p) noexcept {
            if (p_) free_block(p_);
            p_ = p;
        }
        Block* p_ = nullptr;
    };

    static void free_block(Block* block) noexcept { engine::destroy(AllocKind::Block, block); }

    // A block for installation: a spare, made fresh, or a new one.
    BlockPtr fresh_block() {
        for (std::atomic<Block*>& spare : spares_) {
            // Relaxed: only a shortcut past the exchange when there is no spare.
            if (!spare.load(std::memory_order_relaxed)) continue;
            // Acquire: pairs with the release of the exchange in
            // retire_block(); every read of the block happened before we
            // reset it.
            if (Block* b = spare.exchange(nullptr, std::memory_order_acquire)) {
                b->reset();
                return BlockPtr::adopt(b);
            }
        }
        return BlockPtr::make();
    }

    // A block whose every slot was read becomes a spare when one is free;
    // otherwise it is freed.
    void retire_block(Block* block) noexcept {
        for (std::atomic<Block*>& spare : spares_) {
            Block* empty = nullptr;
            // Release: publishes the finished block to fresh_block(); relaxed
            // on failure, where nothing is taken over.
            if (spare.compare_exchange_strong(empty, block, std::memory_order_release, std::memory_order_relaxed)) {
                return;
            }
        }
        free_block(block);
    }

    // Frees the spares: no block will be installed again.
    void free_spare() noexcept {
        for (std::atomic<Block*>& spare : spares_) {
            // Acquire: as in fresh_block().
            if (Block* b = spare.exchange(nullptr, std::memory_order_acquire)) free_block(b);
        }
    }

    // Destroys every item after the receivers' side is gone. Senders that
    // reserved a position before the mark still write; we wait for them.
    void discard_all_messages() noexcept {
        using namespace list;
        Backoff backoff;
        // Acquire: pairs with the release stores of the tail in start_send().
        uint64_t tail = tail_.index.load(std::memory_order_acquire);
        while (((tail >> SHIFT) % LAP) == BLOCK_CAP) {
            // A sender is installing a block; later tail moves fail on the mark.
            backoff.snooze();
            tail = tail_.index.load(std::memory_order_acquire);
        }
        uint64_t head = head_.index.load(std::memory_order_acquire);
        // AcqRel: takes the head block over from the first-block installer's release store.
        Block* block = head_.block.exchange(nullptr, std::memory_order_acq_rel);
        if ((head >> SHIFT) != (tail >> SHIFT)) {
            while (!block) {
                backoff.snooze();
                block = head_.block.exchange(nullptr, std::memory_order_acq_rel);
            }
        }
        while ((head >> SHIFT) != (tail >> SHIFT)) {
            const uint64_t offset = (head >> SHIFT) % LAP;
            if (offset < BLOCK_CAP) {
                Slot& slot = block->slots[offset];
                slot.wait_write();
                slot.item.destroy();
            } else {
                Block* next = block->wait_next();
                free_block(block);
                block = next;
            }
            head += 1 << SHIFT;
        }
        if (block) free_block(block);
        // Senders that allocate from here on find the mark and install nothing.
        free_spare();
        // Release, as every head update; no receiver is left to read it, and
        // the record's free comes after the ends' acq_rel handshake.
        head_.index.store(head & ~MARK_BIT, std::memory_order_release);
    }

    struct alignas(128) Position {
        std::atomic<uint64_t> index{0};
        std::atomic<Block*> block{nullptr};
        std::atomic<uint64_t> seen_tail{0};  // head only: a tail loaded earlier (start_recv)
    };

    Position head_;        // next read; moved by receivers; own 128-byte line
    Position tail_;        // next write and the disconnection mark; moved by senders; own line
    SyncWaker receivers_;  // threads blocked in receive; its own mutex
    // Retired blocks kept for the next installations (fresh_block()); each
    // written once per block by a receiver and by a sender.
    static constexpr size_t kSpares = 4;
    std::atomic<Block*> spares_[kSpares] = {};

    friend struct TestAccess;
};

}  // namespace quorvel::engine
