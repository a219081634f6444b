// The drafts in flight, under the launcher's status line: one row per run
// with its first song's name, its stage in words and a bar of the bytes
// uploaded. A run's row goes when the run ends.
//
// Runs report on their own threads (draft::DraftObserver); observer()
// makes an adapter that carries each report over to the window's thread.
// What the rows say comes from DraftRows, which the Windows view shares.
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
#include "draft_rows.h"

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

    // One report, on the window's thread.
    void take(const RunReport& report);

  private:
    struct Row {
        QWidget* widget;
        QLabel* name;
        QLabel* stage;
        QProgressBar* bar;
    };
    void add_row(std::uint64_t run, const DraftRow& shown);

    DraftRows model_;
    std::map<std::uint64_t, Row> rows_;  // the widgets of model_'s rows
    QVBoxLayout* column_;
};

}  // namespace gadri::app
