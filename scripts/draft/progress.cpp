/*
 * Turns a run's stage and upload bytes into the DraftProgress it reports, and into the stage's
 * words for the window. `stage` replaces the whole stage part of the snapshot and reports at once,
 * `file_bytes` reports only when the throttle allows, and `file_done` only records. `done_` holds
 * the bytes of the files already stored, and a running upload's bytes are counted on top of it.
 */
#include "draft/progress.h"

#include <utility>

#include "draft/messages.h"

namespace gadri::draft {

namespace {

std::string upload_text(const DraftProgress& p) {
    if (p.role == "audio") return messages::uploading_audio(p.item, p.items);
    if (p.role == "cover") return messages::kUploadingCover;
    if (p.role == "lyrics") return messages::kUploadingLyrics;
    if (p.role == "contract") return messages::kUploadingContract;
    return messages::uploading(p.role);
}

}  // namespace

std::string stage_text(const DraftProgress& p) {
    switch (p.stage) {
        case DraftStage::connecting:
            return messages::kConnecting;
        case DraftStage::uploading:
            // An upload stage with a file name gets the name appended. Without one, for example a
            // role stage reported with an empty file, only the role's words are shown.
            return p.file.empty() ? upload_text(p) : messages::with_file(upload_text(p), p.file);
        case DraftStage::creating:
            return messages::kCreating;
        case DraftStage::writing_details:
            return messages::kWritingDetails;
        case DraftStage::reading_back:
            return messages::kReadingBack;
        case DraftStage::checking_list:
            return messages::kCheckingList;
    }
    // Reached only for a stage value outside the listed cases, and gives an empty text.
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
    // The throttle is asked with the run-wide total, so one throttle paces every file of the run.
    if (!throttle_.due(total, now_.bytes_total)) return;
    now_.bytes_sent = total;
    tell();
}

// Does not report, so the corrected total appears with the next stage or byte report.
void RunProgress::file_done(std::uint64_t size) {
    done_ += size;
    now_.bytes_sent = done_;
}

void RunProgress::tell() {
    if (observer_) observer_->progressed(now_);
}

}  // namespace gadri::draft
