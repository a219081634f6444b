#include "draft_progress.h"

#include <QHBoxLayout>
#include <QMetaObject>
#include <QPointer>
#include <QScrollArea>

namespace gadri::app {

namespace {

QString text(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

}  // namespace

DraftProgressList::DraftProgressList(QWidget* parent) : QWidget(parent) {
    // The rows scroll inside whatever room the window leaves them, so that
    // any number of runs leaves the window's size as it is.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(18, 4, 18, 0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inner = new QWidget;
    column_ = new QVBoxLayout(inner);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(2);
    column_->addStretch(1);
    scroll->setWidget(inner);
    outer->addWidget(scroll);
    // It asks for no height of its own: it takes what the window has left.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    hide();  // nothing in flight
}

std::unique_ptr<draft::DraftObserver> DraftProgressList::observer() {
    // Queued in order, so the list sees a run's reports in the order the run
    // made them.
    return relay_observer([list = this](RunReport report) {
        QMetaObject::invokeMethod(
            list, [list, report = std::move(report)] { list->take(report); }, Qt::QueuedConnection);
    });
}

void DraftProgressList::take(const RunReport& report) {
    if (model_.apply(report) && report.kind == RunReport::Kind::finished) {
        auto it = rows_.find(report.run);
        column_->removeWidget(it->second.widget);
        delete it->second.widget;
        rows_.erase(it);
        if (rows_.empty()) hide();
        return;
    }
    auto shown = model_.rows().find(report.run);
    if (shown == model_.rows().end()) return;
    if (!rows_.count(report.run)) add_row(report.run, shown->second);
    Row& row = rows_.at(report.run);
    row.stage->setText(text(shown->second.stage));
    row.bar->setValue(shown->second.value);
    row.bar->setFormat(text(shown->second.figures));
}

void DraftProgressList::add_row(std::uint64_t run, const DraftRow& shown) {
    auto* widget = new QWidget;
    auto* line = new QHBoxLayout(widget);
    line->setContentsMargins(0, 0, 0, 0);
    auto* name = new QLabel;
    name->setTextFormat(Qt::PlainText);
    name->setMinimumWidth(0);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* stage = new QLabel;
    auto* bar = new QProgressBar;
    bar->setRange(0, kBarRange);
    bar->setMaximumHeight(name->sizeHint().height());
    line->addWidget(name, 3);
    line->addWidget(stage, 0);
    line->addWidget(bar, 2);
    // The full name as a tooltip; the row shows what fits.
    name->setText(text(shown.name));
    name->setToolTip(text(shown.name));
    // Rows stay in start order: insert before the first later run.
    auto later = rows_.upper_bound(run);
    int at = later == rows_.end() ? column_->count() - 1 : column_->indexOf(later->second.widget);
    column_->insertWidget(at, widget);
    rows_.emplace(run, Row{widget, name, stage, bar});
    show();
}

std::vector<DraftProgressList::RowView> DraftProgressList::rows() const {
    std::vector<RowView> out;
    for (const auto& [run, row] : rows_)
        out.push_back({row.name->text(), row.stage->text(), row.bar->value(), row.bar->format()});
    return out;
}

}  // namespace gadri::app
