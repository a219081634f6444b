/*
 * Turns each run's observer calls into RunReports tagged with a run number, and folds those
 * reports into a map of rows kept in run-number order. relay_observer hands each new observer the
 * next number from a process-wide atomic counter, so numbers follow the order the observers were
 * made, even across threads. DraftRows::apply adds a row on a run's first start, rewrites its
 * stage, bar and figures on progress, and erases it on finish.
 */
#include "draft_rows.h"

#include <algorithm>
#include <atomic>
#include <charconv>

namespace gadri::app {

namespace {

// Each Relay is bound to one run number and posts every call it receives as a report carrying that
// number.
class Relay : public draft::DraftObserver {
  public:
    Relay(std::function<void(RunReport)> post, std::uint64_t run)
        : post_(std::move(post)), run_(run) {}

    void started(const std::string& title) override {
        post_({RunReport::Kind::started, run_, title, {}});
    }
    void progressed(const draft::DraftProgress& progress) override {
        post_({RunReport::Kind::progressed, run_, {}, progress});
    }
    void finished() override { post_({RunReport::Kind::finished, run_, {}, {}}); }

  private:
    std::function<void(RunReport)> post_;
    std::uint64_t run_;
};

}  // namespace

std::unique_ptr<draft::DraftObserver> relay_observer(std::function<void(RunReport)> post) {
    // Starts at 1, so no observer is ever given run 0, RunReport's default.
    static std::atomic<std::uint64_t> next{1};
    return std::make_unique<Relay>(std::move(post), next++);
}

bool DraftRows::apply(const RunReport& report) {
    switch (report.kind) {
        case RunReport::Kind::started: {
            auto [it, added] = rows_.try_emplace(report.run);
            if (added) {
                it->second.title = report.title;
                it->second.figures = byte_figures(0, 0);
            }
            return added;
        }
        case RunReport::Kind::progressed: {
            auto it = rows_.find(report.run);
            if (it == rows_.end()) return false;
            const draft::DraftProgress& p = report.progress;
            DraftRow& row = it->second;
            row.stage = draft::stage_text(p);
            // For example, 3 MiB sent of 12 MiB gives 0.25 × 1000 = 250; a zero total leaves the
            // bar at 0 instead of dividing by zero.
            int value = p.bytes_total == 0 ? 0
                                           : static_cast<int>(static_cast<double>(p.bytes_sent) /
                                                              p.bytes_total * kBarRange);
            // Caps the bar at full when more bytes are reported sent than the total.
            row.value = std::min(value, kBarRange);
            row.figures = byte_figures(p.bytes_sent, p.bytes_total);
            // Progress never adds or removes a row, so it never reports a change.
            return false;
        }
        case RunReport::Kind::finished:
            return rows_.erase(report.run) > 0;
    }
    return false;
}

std::string byte_figures(std::uint64_t sent, std::uint64_t total) {
    // to_chars, unlike printf, keeps the decimal point whatever the locale.
    auto mib = [](std::uint64_t n) {
        char text[32];
        // Mebibytes to one decimal: 1572864 bytes gives "1.5".
        auto end = std::to_chars(text, text + sizeof text, double(n) / (1 << 20),
                                 std::chars_format::fixed, 1)
                       .ptr;
        return std::string(text, end);
    };
    return mib(sent) + " / " + mib(total) + " MiB";
}

}  // namespace gadri::app
