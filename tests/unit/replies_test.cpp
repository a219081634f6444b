#include "connector/routes.h"

#include <gtest/gtest.h>

#include <utility>

namespace gadri::connector {
namespace {

// A failure's status becomes the reply's status only where a reply with
// that status can carry the error body.
TEST(FailureReplyStatus, AnswersBodilessStatusesWithBadGateway) {
    const std::pair<int, int> cases[] = {
        {100, 502}, {101, 502}, {199, 502}, {204, 502}, {205, 502},
        {304, 502}, {0, 502},   {600, 502}, {200, 200}, {206, 206},
        {302, 302}, {400, 400}, {413, 413}, {503, 503}, {599, 599},
    };
    for (const auto& [status, reply] : cases)
        EXPECT_EQ(failure_reply_status(status), reply) << status;
}

}  // namespace
}  // namespace gadri::connector
