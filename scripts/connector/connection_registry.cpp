#include "connector/connection_registry.h"

namespace gadri::connector {

namespace {

// Connections being closed to make room still hold a thread each until they
// notice; the acceptor waits for most of them to end before it adds more.
constexpr size_t kMaxEvicting = 64;

}  // namespace

bool ConnectionRegistry::admit(ConnectionSlot* slot) {
    std::unique_lock lock(mutex_);
    gone_.wait_for(lock, std::chrono::milliseconds(200), [&] { return evicting_ < kMaxEvicting; });
    if (slots_.size() - evicting_ >= bound_ && !evict_locked(kIdle) && !evict_locked(kHead))
        return false;
    slot->index = slots_.size();
    slots_.push_back(slot);
    return true;
}

bool ConnectionRegistry::evict_idle() {
    std::lock_guard lock(mutex_);
    return evict_locked(kIdle);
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

bool ConnectionRegistry::evict_locked(int state) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        ConnectionSlot* oldest = nullptr;
        std::int64_t oldest_since = 0;
        for (ConnectionSlot* s : slots_) {
            if (s->state.load(std::memory_order_relaxed) != state) continue;
            std::int64_t since = s->since.load(std::memory_order_relaxed);
            if (!oldest || since < oldest_since) {
                oldest = s;
                oldest_since = since;
            }
        }
        if (!oldest) return false;
        int expected = state;
        if (oldest->state.compare_exchange_strong(expected, kEvicted)) {
            ++evicting_;
            // Wakes the connection's thread out of its read; it ends and
            // closes the socket.
            ::shutdown(oldest->fd, SHUT_RDWR);
            return true;
        }
        // It moved on meanwhile: look again.
    }
    return false;
}

}  // namespace gadri::connector
