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
    if (slots_.size() - evicting_ >= bound_ && !evict_idle_locked() && !evict_longest(kHead) &&
        !evict_longest(kQueued) && !evict_slowest_body() && !evict_longest(kFresh))
        return false;
    slot->index = slots_.size();
    slots_.push_back(slot);
    return true;
}

bool ConnectionRegistry::evict_idle() {
    std::lock_guard lock(mutex_);
    return evict_idle_locked();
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

namespace {

// How long a connection has been in its state.
std::int64_t age(const ConnectionSlot& s, std::int64_t now) {
    return std::max<std::int64_t>(0, now - s.since.load(std::memory_order_relaxed));
}

}  // namespace

bool ConnectionRegistry::evict_idle_locked() {
    return evict_first(
        [](const ConnectionSlot& s, int state, std::int64_t now) -> std::int64_t {
            if (state == kIdle || (state == kFresh && age(s, now) >= kFreshGraceMs))
                return age(s, now);
            return -1;
        },
        /*spare_arriving=*/true);
}

bool ConnectionRegistry::evict_longest(int wanted) {
    return evict_first(
        [wanted](const ConnectionSlot& s, int state, std::int64_t now) -> std::int64_t {
            return state == wanted ? age(s, now) : -1;
        },
        /*spare_arriving=*/wanted == kFresh);
}

bool ConnectionRegistry::evict_slowest_body() {
    return evict_first(
        [](const ConnectionSlot& s, int state, std::int64_t now) -> std::int64_t {
            std::uint64_t lag = state == kBody ? s.pace.lag(now) : 0;
            return lag == 0 ? -1 : static_cast<std::int64_t>(lag);
        },
        /*spare_arriving=*/false);
}

// Closes the connection that `rank` puts first (the highest rank; a
// negative rank is never closed). With `spare_arriving`, a connection on
// which bytes wait is passed over: its request is under way.
template <class Rank>
bool ConnectionRegistry::evict_first(Rank rank, bool spare_arriving) {
    constexpr size_t kMaxSpared = 8;
    ConnectionSlot* spared[kMaxSpared];
    size_t spared_count = 0;
    for (int attempt = 0; attempt < 4 + static_cast<int>(kMaxSpared); ++attempt) {
        const std::int64_t now = now_ms();
        ConnectionSlot* first = nullptr;
        int first_state = kEvicted;
        std::int64_t first_rank = -1;
        for (ConnectionSlot* s : slots_) {
            if (std::find(spared, spared + spared_count, s) != spared + spared_count) continue;
            int state = s->state.load(std::memory_order_relaxed);
            std::int64_t r = rank(*s, state, now);
            if (r > first_rank) {
                first = s;
                first_state = state;
                first_rank = r;
            }
        }
        if (!first) return false;
        // Bytes waiting on the socket: a request is arriving that the
        // connection's thread has not read yet.
        if (spare_arriving && sockets::bytes_waiting(first->fd)) {
            if (spared_count == kMaxSpared) return false;
            spared[spared_count++] = first;
            continue;
        }
        if (first->state.compare_exchange_strong(first_state, kEvicted)) {
            ++evicting_;
            // Wakes the connection's thread out of its read; it ends and
            // closes the socket.
            sockets::shutdown_both(first->fd);
            return true;
        }
        // It moved on meanwhile: look again.
    }
    return false;
}

}  // namespace gadri::connector
