// engine/outcome: what channel operations report, as plain values.
//
// The engine never throws for an expected condition. A send reports Sent,
// Full (non-blocking only) or Disconnected, and gives the item back with the
// last two; a receive reports Received with the item, Empty (non-blocking
// only) or Disconnected. Time limits are not an outcome of these operations:
// they come from Select (SelectTimeout, engine/select.h). Runs of
// non-blocking operations (SendRun, RecvRun) report how far they got.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace quorvel::engine {

enum class SendStatus : uint8_t {
    Sent,          // the item is in the channel (or in the partner's hands)
    Full,          // try_send: no room, or no zero-capacity partner waiting
    Disconnected,  // every receiver is gone
};

template <class T>
struct [[nodiscard]] SendResult {
    SendStatus status;
    std::optional<T> item;  // the item given back; engaged exactly when status != Sent

    static SendResult sent() { return {SendStatus::Sent, std::nullopt}; }
    static SendResult full(T&& item) { return {SendStatus::Full, std::optional<T>(std::move(item))}; }
    static SendResult disconnected(T&& item) {
        return {SendStatus::Disconnected, std::optional<T>(std::move(item))};
    }
    bool ok() const noexcept { return status == SendStatus::Sent; }
};

enum class RecvStatus : uint8_t {
    Received,      // `item` holds what was received
    Empty,         // try_recv: nothing there now
    Disconnected,  // every sender is gone and nothing is left
};

template <class T>
struct [[nodiscard]] RecvResult {
    RecvStatus status;
    std::optional<T> item;  // engaged exactly when status == Received

    static RecvResult received(T&& item) { return {RecvStatus::Received, std::optional<T>(std::move(item))}; }
    static RecvResult empty() { return {RecvStatus::Empty, std::nullopt}; }
    static RecvResult disconnected() { return {RecvStatus::Disconnected, std::nullopt}; }
    bool ok() const noexcept { return status == RecvStatus::Received; }
};

// What a run of non-blocking sends did: items [0, sent) went, in order; when
// the run stopped early, `stop` is why (Full or Disconnected) and the item at
// `sent` and those after it are still the caller's. `stop` is Sent when every
// item went.
struct SendRun {
    size_t sent;
    SendStatus stop;
};

// What a run of non-blocking receives did: `received` items were handed out,
// in channel order; when it stopped early, `stop` is why (Empty or
// Disconnected). `stop` is Received when as many as asked for came.
struct RecvRun {
    size_t received;
    RecvStatus stop;
};

}  // namespace quorvel::engine
