#include "connector/connection_registry.h"

#include <algorithm>

namespace gadri::connector {

namespace {

// Connections being closed to make room still hold a thread each until they
// notice; the acceptor waits for most of them to end before it adds more.
constexpr size_t kMaxEvicting = 64;

}  // namespace

bool BodyPace::keep_up(std::int64_t now) {
    if (now - window_start.load(std::memory_order_relaxed) < kBodyWindowMs) return true;
    bool enough = window_bytes.load(std::memory_order_relaxed) >= kMinBodyBytesPerWindow;
    start(now);
    return enough;
}

std::int64_t BodyPace::ms_to_shortfall(std::int64_t now) const {
    if (window_bytes.load(std::memory_order_relaxed) >= kMinBodyBytesPerWindow) return -1;
    return std::max<std::int64_t>(
        0, window_start.load(std::memory_order_relaxed) + kBodyWindowMs - now);
}

std::uint64_t BodyPace::lag(std::int64_t now) const {
    std::int64_t elapsed = now - window_start.load(std::memory_order_relaxed);
    if (elapsed < kBodyLagGraceMs) return 0;
    std::uint64_t due = kMinBodyBytesPerSecond * static_cast<std::uint64_t>(elapsed) / 1000;
    std::uint64_t got = window_bytes.load(std::memory_order_relaxed);
    return due > got ? due - got : 0;
}

bool ConnectionRegistry::admit(ConnectionSlot* slot) {
    std::unique_lock lock(mutex_);
    gone_.wait_for(lock, std::chrono::milliseconds(200), [&] { return evicting_ < kMaxEvicting; });
    if (slots_.size() - evicting_ >= bound_ && !evict_longest(kIdle) && !evict_longest(kHead) &&
        !evict_longest(kQueued) && !evict_slowest_body())
        return false;
    slot->index = slots_.size();
    slots_.push_back(slot);
    return true;
}

bool ConnectionRegistry::evict_idle() {
    std::lock_guard lock(mutex_);
    return evict_longest(kIdle);
}

void ConnectionRegistry::remove(ConnectionSlot* slot) {
    std::lock_guard lock(mutex_);
    if (slot->state.load() == kEvicted && evicting_ > 0) {
        --evicting_;
        gone_.notify_all();
    }
    slots_.back()->index = slot->index;
    slots_[slot->index] = slots_.back();
    slots_.pop_back();
}

bool ConnectionRegistry::evict_longest(int state) {
    return evict_first(state, [](const ConnectionSlot& s, std::int64_t now) {
        return now - s.since.load(std::memory_order_relaxed);
    });
}

bool ConnectionRegistry::evict_slowest_body() {
    return evict_first(kBody, [](const ConnectionSlot& s, std::int64_t now) {
        std::uint64_t lag = s.pace.lag(now);
        return lag == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(lag);
    });
}

// Closes the connection in `state` that `rank` puts first (the highest
// rank; a negative rank is never closed).
template <class Rank>
bool ConnectionRegistry::evict_first(int state, Rank rank) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::int64_t now = now_ms();
        ConnectionSlot* first = nullptr;
        std::int64_t first_rank = -1;
        for (ConnectionSlot* s : slots_) {
            if (s->state.load(std::memory_order_relaxed) != state) continue;
            std::int64_t r = rank(*s, now);
            if (r > first_rank) {
                first = s;
                first_rank = r;
            }
        }
        if (!first) return false;
        int expected = state;
        if (first->state.compare_exchange_strong(expected, kEvicted)) {
            ++evicting_;
            // Wakes the connection's thread out of its read; it ends and
            // closes the socket.
            ::shutdown(first->fd, SHUT_RDWR);
            return true;
        }
        // It moved on meanwhile: look again.
    }
    return false;
}

}  // namespace gadri::connector
