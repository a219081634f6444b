// The fixed query of the draft list, with and without a search keyword.
#include "service/draft_api.h"

#include <gtest/gtest.h>

namespace gadri::service {
namespace {

TEST(DraftList, QueryHoldsTheFixedParametersAndAnExactSearchForAKeyword) {
    struct Case {
        int limit;
        std::optional<std::string> keyword;
        const char* query;
    } cases[] = {
        {1, std::nullopt, "scene=manage&load=album&tab=apply&state=1&page=1&limit=1"},
        {100, std::nullopt, "scene=manage&load=album&tab=apply&state=1&page=1&limit=100"},
        {100, "夜 路",
         "scene=manage&load=album&tab=apply&state=1&page=1&limit=100&keyword=%E5%A4%9C+%E8%B7%AF"
         "&match_type=exact"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(form_encode(draft_list_query(c.limit, c.keyword)), c.query) << c.limit;
}

}  // namespace
}  // namespace gadri::service
