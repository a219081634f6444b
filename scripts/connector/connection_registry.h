// The server's open connections, for the bound on how many may be open at
// once: which connection makes room for a new one, and when.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "connector/socket_io.h"

namespace gadri::connector {

// Milliseconds of the steady clock: when a connection's state began.
inline std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The floor under the pace of a request body: from the body's first read
// on, every kBodyWindowMs must bring at least kMinBodyBytesPerWindow bytes
// (64 KiB/s) until the body ends. A page on loopback sends hundreds of MiB a
// second; a body below the floor only holds a thread and a connection.
inline constexpr std::uint64_t kMinBodyBytesPerSecond = 64 * 1024;
inline constexpr std::int64_t kBodyWindowMs = 30'000;
inline constexpr std::uint64_t kMinBodyBytesPerWindow =
    kMinBodyBytesPerSecond * kBodyWindowMs / 1000;
// How long a body may lag behind the floor's pace, counted from the start
// of its window, before it counts as slow when room is needed: the first
// bytes of a real client may take a moment to follow its head.
inline constexpr std::int64_t kBodyLagGraceMs = 1000;

// The pace of one body, in windows of kBodyWindowMs. The connection's own
// thread writes it; the acceptor reads it to find the slowest body.
struct BodyPace {
    std::atomic<std::int64_t> window_start{0};  // ms
    std::atomic<std::uint64_t> window_bytes{0};

    // The body's first read.
    void start(std::int64_t now) {
        window_start.store(now, std::memory_order_relaxed);
        window_bytes.store(0, std::memory_order_relaxed);
    }
    void add(std::uint64_t n) {
        window_bytes.store(window_bytes.load(std::memory_order_relaxed) + n,
                           std::memory_order_relaxed);
    }
    // Closes the window when it has run out at `now`, and opens the next.
    // False when it ran out short of the floor: the body is too slow.
    bool keep_up(std::int64_t now);
    // Milliseconds from `now` until the window runs out short of the floor
    // if no more bytes come; -1 when it has brought enough already.
    std::int64_t ms_to_shortfall(std::int64_t now) const;
    // Bytes by which the body is behind the floor's pace in its current
    // window at `now`, once the grace has passed; 0 when it keeps up.
    std::uint64_t lag(std::int64_t now) const;
};

// What a connection is doing, as far as making room goes. Only the
// connection's own thread moves it out of idle, head, queued or body (and
// only with a compare-and-swap, so that it cannot race the acceptor); only
// the acceptor moves it to evicted.
enum SlotState : int {
    kFresh,   // accepted, and no byte of its first request read yet
    kIdle,    // kept alive between requests
    kHead,    // a request head has begun
    kQueued,  // a handler waits for its turn to read the body (see FormTurns)
    kBody,    // a handler reads the body
    kBusy,    // a handler at work
    kEvicted  // closed to make room
};

// A new connection gets this long to send its request before it counts as
// idle: until then it is closed to make room only when nothing else can be.
inline constexpr std::int64_t kFreshGraceMs = 100;

struct ConnectionSlot {
    sockets::Socket fd{};
    std::atomic<int> state{kFresh};
    std::atomic<std::int64_t> since{0};  // when the current state began, ms
    BodyPace pace;                       // while the state is kBody
    size_t index = 0;                    // place in ConnectionRegistry::slots_, under its lock
};

// The open connections. The acceptor consults it for each new connection; a
// connection's thread leaves it before its socket closes, so that the
// acceptor never shuts down a descriptor that has been reused.
class ConnectionRegistry {
  public:
    explicit ConnectionRegistry(size_t bound) : bound_(bound) {}

    // Adds a new connection, closing another first when the bound is
    // reached: the longest-idle one (a new connection that has sent nothing
    // within kFreshGraceMs counts as idle), else the one that has waited
    // longest on an unfinished head, else the one that has waited longest
    // for its turn to read a body, else the body furthest behind the floor's
    // pace, else the oldest new connection. An idle or new connection on
    // which bytes wait is spared: its request is arriving. False when every
    // connection is at work and keeps up: refuse.
    bool admit(ConnectionSlot* slot);

    // Closes the longest-idle connection, for want of descriptors. False
    // when no connection is idle.
    bool evict_idle();

    void remove(ConnectionSlot* slot);

  private:
    bool evict_idle_locked();
    bool evict_longest(int state);
    bool evict_slowest_body();
    template <class Rank>
    bool evict_first(Rank rank, bool spare_arriving);

    std::mutex mutex_;
    std::condition_variable gone_;
    std::vector<ConnectionSlot*> slots_;
    size_t evicting_ = 0;
    size_t bound_;
};

}  // namespace gadri::connector
