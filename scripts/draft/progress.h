// Progress of one draft run, for whoever shows it (the launcher's window).
// The pipeline reports through a DraftObserver of its own run, by way of
// RunProgress, which thins out the upload byte counts; nothing here
// knows of any window toolkit, and nothing of it reaches the service or the
// local API's replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "service/progress_throttle.h"

namespace gadri::draft {

enum class DraftStage {
    connecting,       // session and artist checks
    uploading,        // a material's upload and registration
    creating,         // template, create and the first read-back
    writing_details,  // the update write
    reading_back,     // the read-back validation
    checking_list,    // the pending-list search
};

struct DraftProgress {
    DraftStage stage = DraftStage::connecting;
    std::string role;  // uploading: "audio", "cover", "lyrics" or "contract"
    int item = 0;      // uploading audio: which file, from 1
    int items = 0;     // uploading audio: how many files
    std::string file;  // uploading: the file's name as the form gave it
    // Bytes of all of the run's uploads together: sent so far, and in all.
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_total = 0;

    bool operator==(const DraftProgress&) const = default;
};

// The stage in words, as the window shows it: "正在上传音频 2/3：夜路.wav",
// "正在创建草稿" and so on. An upload names its file when it is known.
std::string stage_text(const DraftProgress& progress);

// Told about one run, on the run's own thread. Calls must return quickly and
// must not throw: the run waits for them.
class DraftObserver {
  public:
    virtual ~DraftObserver() = default;
    // Once, first: the release's title.
    virtual void started(const std::string& title) = 0;
    // At each new stage, and while a file is uploaded, at most every
    // service::kProgressInterval.
    virtual void progressed(const DraftProgress& progress) = 0;
    // Once, last, whatever the outcome.
    virtual void finished() = 0;
};

// What one run tells its observer, if it has one: the stage, and the bytes
// of its uploads, thinned out while a file goes up.
class RunProgress {
  public:
    // `bytes_total`: the bytes of all of the run's uploads together.
    RunProgress(DraftObserver* observer, std::uint64_t bytes_total);

    // `file`: the name of the file that an upload stage sends.
    void stage(DraftStage stage, std::string role = {}, int item = 0, int items = 0,
               std::string file = {});
    // The file's upload is under way: `sent` of its bytes are out.
    void file_bytes(std::uint64_t sent);
    // The file is stored: its bytes count as sent whatever was heard.
    void file_done(std::uint64_t size);

    bool watched() const { return observer_ != nullptr; }

  private:
    void tell();

    DraftObserver* observer_;
    DraftProgress now_;
    std::uint64_t done_ = 0;
    service::ProgressThrottle throttle_{service::kProgressInterval};
};

// Ends the observer's view of a run however the run ends.
struct FinishedOnExit {
    DraftObserver* observer;
    ~FinishedOnExit() {
        if (observer) observer->finished();
    }
};

}  // namespace gadri::draft
