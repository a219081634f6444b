#include "connector/draft_jobs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gadri::connector {
namespace {

using namespace std::chrono_literals;

// A table on a clock that moves only when the test moves it, with small
// bounds so that every bound is reached in a few steps.
class JobTableTest : public ::testing::Test {
  protected:
    static constexpr auto kLifetime = 1h;

    JobTable::Clock::time_point now_ = JobTable::Clock::time_point{} + 24h;
    JobTable table_{{.finished_lifetime = kLifetime, .max_finished = 3, .max_running = 2},
                    [this] { return now_; }};

    void finish(const std::string& id, const std::string& status = "success") {
        Json j = Json::object();
        j["status"] = status;
        table_.finish(id, j);
    }
    // The ids among `ids` that a poll finds now.
    std::vector<std::string> found(const std::vector<std::string>& ids) {
        std::vector<std::string> out;
        for (const auto& id : ids)
            if (table_.find(id)) out.push_back(id);
        return out;
    }
};

TEST_F(JobTableTest, AFinishedEntryExpiresItsLifetimeAfterItsOutcomeWasStored) {
    table_.start("a");
    now_ += 5 * kLifetime;  // a job may run long: its processing entry stays
    ASSERT_NE(table_.find("a"), nullptr);
    EXPECT_EQ(table_.find("a")->at("status"), "processing");

    finish("a");
    now_ += kLifetime - 1ms;
    ASSERT_NE(table_.find("a"), nullptr);
    EXPECT_EQ(table_.find("a")->at("status"), "success");
    now_ += 1ms;
    EXPECT_EQ(table_.find("a"), nullptr);
    EXPECT_EQ(table_.size(), 0u);  // dropped, not merely hidden
}

TEST_F(JobTableTest, KeepsTheNewestFinishedEntriesAndEveryRunningOne) {
    for (const char* id : {"p1", "p2", "p3", "p4"}) table_.start(id);
    for (const char* id : {"a", "b", "c"}) {
        finish(id);
        now_ += 1s;
    }
    finish("b", "error");  // a new outcome makes an entry young again
    finish("d");
    finish("e");
    EXPECT_EQ(found({"a", "b", "c", "d", "e", "p1", "p2", "p3", "p4"}),
              (std::vector<std::string>{"b", "d", "e", "p1", "p2", "p3", "p4"}));
    // Started again, a finished id runs and is no longer among the finished.
    table_.start("b");
    finish("f");
    finish("g");
    EXPECT_EQ(found({"b", "d", "e", "f", "g"}), (std::vector<std::string>{"b", "e", "f", "g"}));
    EXPECT_EQ(table_.find("b")->at("status"), "processing");
    EXPECT_EQ(table_.size(), 8u);
}

TEST_F(JobTableTest, RunsAtMostItsBoundOfJobsAndGivesASlotBackWhenOneEnds) {
    auto first = table_.reserve();
    std::optional<JobTable::Slot> second = table_.reserve();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(table_.reserve());
    EXPECT_EQ(table_.size(), 0u);  // a refusal stores nothing
    second.reset();
    auto third = table_.reserve();
    EXPECT_TRUE(third);
    EXPECT_FALSE(table_.reserve());
    // A slot that moved on is given back once, by its new holder.
    { JobTable::Slot moved = std::move(*first); }
    first.reset();
    auto fourth = table_.reserve();
    EXPECT_TRUE(fourth);
    EXPECT_FALSE(table_.reserve());
}

TEST(RequestIdLength, CountsCharactersNotBytes) {
    EXPECT_FALSE(request_id_too_long(std::string(kMaxRequestIdChars, 'a')));
    EXPECT_TRUE(request_id_too_long(std::string(kMaxRequestIdChars + 1, 'a')));
    std::string wide;
    for (size_t i = 0; i < kMaxRequestIdChars; ++i) wide += "\xE4\xB8\xAD";  // 中
    EXPECT_FALSE(request_id_too_long(wide));
    EXPECT_TRUE(request_id_too_long(wide + "a"));
}

}  // namespace
}  // namespace gadri::connector
