// What the drafts-in-flight list shows, apart from any window toolkit: one
// row per run with the release's title, its stage in words (naming the file
// being sent) and its bar in thousandths of the bytes uploaded, in the order
// the runs started. Both views of the launcher draw these rows; neither
// computes them itself.
//
// Runs report on their own threads. relay_observer() turns one run's calls
// into RunReports and hands each to a function that carries it to the
// window's thread, where DraftRows takes it in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "draft/progress.h"

namespace gadri::app {

// One call of a run's observer, with the run's number.
struct RunReport {
    enum class Kind { started, progressed, finished };
    Kind kind = Kind::started;
    std::uint64_t run = 0;          // runs are numbered in the order their observers were made
    std::string title;              // started: the release's title
    draft::DraftProgress progress;  // progressed
};

// An observer for a new run that passes each report to `post`, on the run's
// thread. `post` must return quickly and keep the reports in order.
std::unique_ptr<draft::DraftObserver> relay_observer(std::function<void(RunReport)> post);

// The bar's full value.
inline constexpr int kBarRange = 1000;

// How many rows the window shows in full, growing to make room for them;
// further rows scroll.
inline constexpr int kRowsInFull = 4;

struct DraftRow {
    std::string title;    // the release's title
    std::string stage;    // empty until the first progress report
    int value = 0;        // the bar, in thousandths of the bytes
    std::string figures;  // the bar's text
};

class DraftRows {
  public:
    // Takes in one report. True when a row came or went; a report for a run
    // without a row, or a second start, changes nothing.
    bool apply(const RunReport& report);

    // By run number, which is start order.
    const std::map<std::uint64_t, DraftRow>& rows() const { return rows_; }
    bool empty() const { return rows_.empty(); }

  private:
    std::map<std::uint64_t, DraftRow> rows_;
};

// "12.3 / 45.6 MiB": the bar's text.
std::string byte_figures(std::uint64_t sent, std::uint64_t total);

}  // namespace gadri::app
