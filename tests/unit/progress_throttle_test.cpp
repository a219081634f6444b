// The thinning of upload byte counts.
#include <gtest/gtest.h>

#include "service/progress_throttle.h"

namespace gadri::service {
namespace {

TEST(ProgressThrottle, PassesTheFirstTheLastAndOneCountPerInterval) {
    using ms = std::chrono::milliseconds;
    ProgressThrottle throttle(ms(100));
    const auto t0 = ProgressThrottle::Clock::time_point{} + std::chrono::hours(1);
    struct Step {
        int at_ms;
        std::uint64_t sent;
        bool due;
    } steps[] = {
        {0, 0, true},                         // the first count
        {10, 10, false},                      // too soon
        {99, 20, false},                      // still too soon
        {100, 30, true},                      // an interval after the last one shown
        {150, 40, false},  {160, 100, true},  // the whole size, however soon
        {500, 100, false},                    // never the same count twice
    };
    for (const auto& s : steps)
        EXPECT_EQ(throttle.due(s.sent, 100, t0 + ms(s.at_ms)), s.due)
            << s.at_ms << " ms, " << s.sent;
}

}  // namespace
}  // namespace gadri::service
