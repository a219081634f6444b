// The drafts in flight, under the launcher's status line: one row per run
// with its first song's name, its stage in words and a bar of the bytes
// uploaded. A run's row goes when the run ends.
//
// Runs report on their own threads (draft::DraftObserver); observer()
// makes an adapter that carries each report over to the window's thread.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "draft/progress.h"

namespace gadri::app {

class DraftProgressList : public QWidget {
    Q_OBJECT

  public:
    explicit DraftProgressList(QWidget* parent = nullptr);

    // A new observer for one run, callable from any thread. Its reports reach
    // this list through the event loop; the list must outlive the run.
    std::unique_ptr<draft::DraftObserver> observer();

    // What a row shows, for tests and tools.
    struct RowView {
        QString name;
        QString stage;
        int value = 0;    // the bar, in thousandths of the bytes
        QString figures;  // the bar's text
    };
    std::vector<RowView> rows() const;

    // The reports, on the window's thread.
    void run_started(std::uint64_t run, const QString& first_song);
    void run_progressed(std::uint64_t run, const draft::DraftProgress& progress);
    void run_finished(std::uint64_t run);

  private:
    struct Row {
        QWidget* widget;
        QLabel* name;
        QLabel* stage;
        QProgressBar* bar;
    };
    std::map<std::uint64_t, Row> rows_;  // runs are numbered in start order
    QVBoxLayout* column_;
};

// "12.3 / 45.6 MiB": the bar's text.
QString byte_figures(std::uint64_t sent, std::uint64_t total);

}  // namespace gadri::app
