// The drafts in flight, under the launcher's status line: one row per run,
// the release's title on its first line, its stage in words (naming the file
// being sent) and a bar of the bytes uploaded on its second. A run's row goes
// when the run ends. The list asks for the height of up to kRowsInFull rows,
// so that the window can grow to show them in full; further rows scroll.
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
        QString title;
        QString stage;
        int value = 0;    // the bar, in thousandths of the bytes
        QString figures;  // the bar's text
    };
    std::vector<RowView> rows() const;

    // One report, on the window's thread.
    void take(const RunReport& report);

    // The height of the first kRowsInFull rows (all of them when fewer).
    QSize sizeHint() const override;

  signals:
    // A row came or went: the height the list asks for changed.
    void rows_changed();

  private:
    struct Row {
        QWidget* widget;
        QLabel* title;
        QLabel* stage;
        QProgressBar* bar;
    };
    void add_row(std::uint64_t run, const DraftRow& shown);

    DraftRows model_;
    std::map<std::uint64_t, Row> rows_;  // the widgets of model_'s rows
    QVBoxLayout* column_;
    QVBoxLayout* outer_;
};

}  // namespace gadri::app
