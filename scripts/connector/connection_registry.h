// The server's open connections, for the bound on how many may be open at
// once: which connection makes room for a new one, and when.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace gadri::connector {

// Milliseconds of the steady clock: when a connection's state began.
inline std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What a connection is doing, as far as making room goes. Only the
// connection's own thread moves it out of idle or head (and only with a
// compare-and-swap, so that it cannot race the acceptor); only the acceptor
// moves it to evicted.
enum SlotState : int { kIdle, kHead, kBusy, kEvicted };

struct ConnectionSlot {
    int fd = -1;
    std::atomic<int> state{kIdle};
    std::atomic<std::int64_t> since{0};  // when the current state began, ms
    size_t index = 0;                    // place in ConnectionRegistry::slots_, under its lock
};

// The open connections. The acceptor consults it for each new connection; a
// connection's thread leaves it before its socket closes, so that the
// acceptor never shuts down a descriptor that has been reused.
class ConnectionRegistry {
  public:
    explicit ConnectionRegistry(size_t bound) : bound_(bound) {}

    // Adds a new connection, closing another first when the bound is
    // reached: the longest-idle one, else the one that has waited longest on
    // an unfinished head. False when every connection is at work: refuse.
    bool admit(ConnectionSlot* slot);

    // Closes the longest-idle connection, for want of descriptors. False
    // when no connection is idle.
    bool evict_idle();

    void remove(ConnectionSlot* slot);

  private:
    bool evict_locked(int state);

    std::mutex mutex_;
    std::condition_variable gone_;
    std::vector<ConnectionSlot*> slots_;
    size_t evicting_ = 0;
    size_t bound_;
};

}  // namespace gadri::connector
