#include "service/retry_policy.h"

#include <gtest/gtest.h>

namespace gadri::service {
namespace {

using Kind = TransportError::Kind;

TEST(RetryPolicy, OnlyFailuresThatSayNothingAboutTheRequestAreTriedAgain) {
    struct Row {
        TryOutcome outcome;
        bool retried;
    };
    const Row rows[] = {
        {{0, Kind::connection}, true},   // refused, reset, closed without a reply
        {{0, Kind::stalled}, true},      // no data within the wait's time-out
        {{0, Kind::call_limit}, false},  // slower than the floor rate: another try is longer still
        {{0, Kind::other}, false},       // TLS verification, a reply too large, a stop
        {{408, std::nullopt}, true},
        {{429, std::nullopt}, true},
        {{500, std::nullopt}, true},
        {{502, std::nullopt}, true},
        {{503, std::nullopt}, true},
        {{599, std::nullopt}, true},
        {{400, std::nullopt}, false},  // BadDigest and the like
        {{403, std::nullopt}, false},  // a signature or grant the store refuses
        {{404, std::nullopt}, false},
        {{409, std::nullopt}, false},
        {{411, std::nullopt}, false},
        {{499, std::nullopt}, false},
        {{301, std::nullopt}, false},
        {{600, std::nullopt}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "status " << r.outcome.status << ", transport "
                                          << (r.outcome.transport ? int(*r.outcome.transport) : -1));
        EXPECT_EQ(worth_retrying(r.outcome), r.retried);
    }
}

TEST(RetryPolicy, WaitsGrowTwofoldFromTheBaseToTheCapWithHalfOfEachDrawn) {
    using std::chrono::milliseconds;
    struct Row {
        int failed;
        milliseconds least, most;
    };
    const Row rows[] = {{1, milliseconds(100), milliseconds(200)},
                        {2, milliseconds(200), milliseconds(400)},
                        {3, milliseconds(400), milliseconds(800)},
                        {4, milliseconds(800), milliseconds(1600)},
                        {6, milliseconds(2500), milliseconds(5000)},
                        {60, milliseconds(2500), milliseconds(5000)}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.failed);
        EXPECT_EQ(retry_delay(r.failed, 0.0), r.least);
        EXPECT_EQ(retry_delay(r.failed, 0.999999), r.most - milliseconds(1));
        EXPECT_EQ(retry_delay(r.failed, 0.5), (r.least + r.most) / 2);
    }
}

}  // namespace
}  // namespace gadri::service
