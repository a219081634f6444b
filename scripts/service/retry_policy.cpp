/*
 * Decides whether a failed try at a store request is sent again. It also computes the randomized,
 * growing wait before that next try.
 */
#include "service/retry_policy.h"

#include <algorithm>
#include <cstdint>

namespace gadri::service {

bool worth_retrying(const TryOutcome& outcome) {
    if (outcome.transport) {
        return *outcome.transport == TransportError::Kind::connection ||
               *outcome.transport == TransportError::Kind::stalled;
    }
    const long s = outcome.status;
    return s == 408 || s == 429 || (s >= 500 && s <= 599);
}

std::chrono::milliseconds retry_delay(int failed_tries, double unit) {
    // The clamp at 20 keeps the shift in range; the kRetryCap cap is reached long before it.
    const int doublings = std::clamp(failed_tries - 1, 0, 20);
    const std::chrono::milliseconds grown =
        std::min<std::chrono::milliseconds>(kRetryBase * (std::int64_t{1} << doublings), kRetryCap);
    const double drawn = std::clamp(unit, 0.0, 1.0);
    // After 3 failed tries, doublings is 2 and grown is 800 ms, so a draw of 0.5 gives 400 + 200 =
    // 600 ms. From the sixth failure on, the 5000 ms cap holds.
    return grown / 2 + std::chrono::milliseconds(
                           static_cast<long long>(static_cast<double>((grown / 2).count()) * drawn));
}

}  // namespace gadri::service
