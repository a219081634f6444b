#include "draft/progress.h"

namespace gadri::draft {

std::string stage_text(const DraftProgress& p) {
    switch (p.stage) {
        case DraftStage::connecting:
            return "正在连接 Nadiro";
        case DraftStage::uploading:
            if (p.role == "audio")
                return "正在上传音频 " + std::to_string(p.item) + "/" + std::to_string(p.items);
            if (p.role == "cover") return "正在上传封面";
            if (p.role == "lyrics") return "正在上传歌词文件";
            if (p.role == "contract") return "正在上传合同";
            return "正在上传 " + p.role;
        case DraftStage::creating:
            return "正在创建草稿";
        case DraftStage::writing_details:
            return "正在写入详细信息";
        case DraftStage::reading_back:
            return "正在回读核对";
        case DraftStage::checking_list:
            return "正在检查待提交列表";
    }
    return {};
}

}  // namespace gadri::draft
