// Thins out the byte counts of an upload, which libcurl reports many times a
// second, to what a person can read: a count is passed on when it is the
// whole size, or when `every` has passed since the last one passed on.
#pragma once

#include <chrono>
#include <cstdint>

namespace gadri::service {

// The least time between two byte counts of one upload that are shown, in the
// launcher's progress list and on the tool's progress line alike.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

class ProgressThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressThrottle(std::chrono::milliseconds every) : every_(every) {}

    // Whether `sent` of `total` bytes is to be shown now. A count already
    // passed on is never passed on again.
    bool due(std::uint64_t sent, std::uint64_t total, Clock::time_point now = Clock::now()) {
        if (shown_ && sent == last_sent_) return false;
        if (shown_ && sent < total && now - last_ < every_) return false;
        shown_ = true;
        last_ = now;
        last_sent_ = sent;
        return true;
    }

  private:
    std::chrono::milliseconds every_;
    bool shown_ = false;
    Clock::time_point last_{};
    std::uint64_t last_sent_ = 0;
};

}  // namespace gadri::service
