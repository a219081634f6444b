// A draft run's progress as the window shows it.
#include "draft/progress.h"

#include <gtest/gtest.h>

namespace gadri::draft {
namespace {

TEST(StageText, SaysTheStageAndNamesTheFileBeingSent) {
    struct Row {
        DraftProgress progress;
        const char* text;
    };
    auto upload = [](const char* role, int item, int items, const char* file) {
        DraftProgress p;
        p.stage = DraftStage::uploading;
        p.role = role;
        p.item = item;
        p.items = items;
        p.file = file;
        return p;
    };
    auto at = [](DraftStage stage) {
        DraftProgress p;
        p.stage = stage;
        return p;
    };
    const Row rows[] = {
        {at(DraftStage::connecting), "正在连接 Nadiro"},
        {upload("audio", 2, 3, "夜路（Live）.wav"), "正在上传音频 2/3：夜路（Live）.wav"},
        {upload("audio", 1, 1, ""), "正在上传音频 1/1"},
        {upload("cover", 0, 0, "封面.png"), "正在上传封面：封面.png"},
        {upload("lyrics", 0, 0, "歌词.txt"), "正在上传歌词文件：歌词.txt"},
        {upload("contract", 0, 0, ""), "正在上传合同"},
        {at(DraftStage::creating), "正在创建草稿"},
        {at(DraftStage::writing_details), "正在写入详细信息"},
        {at(DraftStage::reading_back), "正在回读核对"},
        {at(DraftStage::checking_list), "正在检查待提交列表"},
    };
    for (const Row& r : rows) EXPECT_EQ(stage_text(r.progress), r.text);
}

}  // namespace
}  // namespace gadri::draft
