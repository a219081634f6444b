#include "draft/progress.h"

#include <utility>

namespace gadri::draft {

namespace {

std::string upload_text(const DraftProgress& p) {
    if (p.role == "audio")
        return "正在上传音频 " + std::to_string(p.item) + "/" + std::to_string(p.items);
    if (p.role == "cover") return "正在上传封面";
    if (p.role == "lyrics") return "正在上传歌词文件";
    if (p.role == "contract") return "正在上传合同";
    return "正在上传 " + p.role;
}

}  // namespace

std::string stage_text(const DraftProgress& p) {
    switch (p.stage) {
        case DraftStage::connecting:
            return "正在连接 Nadiro";
        case DraftStage::uploading:
            return p.file.empty() ? upload_text(p) : upload_text(p) + "：" + p.file;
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

RunProgress::RunProgress(DraftObserver* observer, std::uint64_t bytes_total) : observer_(observer) {
    now_.bytes_total = bytes_total;
}

void RunProgress::stage(DraftStage stage, std::string role, int item, int items,
                        std::string file) {
    now_.stage = stage;
    now_.role = std::move(role);
    now_.item = item;
    now_.items = items;
    now_.file = std::move(file);
    tell();
}

void RunProgress::file_bytes(std::uint64_t sent) {
    std::uint64_t total = done_ + sent;
    if (!throttle_.due(total, now_.bytes_total)) return;
    now_.bytes_sent = total;
    tell();
}

void RunProgress::file_done(std::uint64_t size) {
    done_ += size;
    now_.bytes_sent = done_;
}

void RunProgress::tell() {
    if (observer_) observer_->progressed(now_);
}

}  // namespace gadri::draft
