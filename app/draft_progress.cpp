#include "draft_progress.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QMetaObject>
#include <QPointer>
#include <QScrollArea>

namespace gadri::app {

namespace {

QString text(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// A one-line label that shows what fits of its text, ending in "…". It
// asks for no width of its own and for one line of its font whatever its
// text, so that a row's height is known before its first report.
class ElidedLabel : public QLabel {
  public:
    ElidedLabel() {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override {
        const QMargins m = contentsMargins();
        return {0, fontMetrics().height() + m.top() + m.bottom()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area = contentsRect();
        painter.setPen(palette().color(foregroundRole()));
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

// Shows `text` in a label and as its tooltip, where it may not fit.
void show_text(QLabel* label, const QString& text) {
    if (text == label->text()) return;
    label->setText(text);
    label->setToolTip(text);
}

// The bar's width; the stage text takes the rest of the line.
constexpr int kBarWidth = 170;

}  // namespace

DraftProgressList::DraftProgressList(QWidget* parent) : QWidget(parent) {
    // The rows scroll inside the list; the list asks for the height of the
    // rows it shows in full.
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(18, 6, 18, 8);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inner = new QWidget;
    column_ = new QVBoxLayout(inner);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(6);
    column_->addStretch(1);
    scroll->setWidget(inner);
    outer_->addWidget(scroll);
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
        updateGeometry();
        emit rows_changed();
        return;
    }
    auto shown = model_.rows().find(report.run);
    if (shown == model_.rows().end()) return;
    if (!rows_.count(report.run)) add_row(report.run, shown->second);
    Row& row = rows_.at(report.run);
    show_text(row.stage, text(shown->second.stage));
    row.bar->setValue(shown->second.value);
    row.bar->setFormat(text(shown->second.figures));
}

void DraftProgressList::add_row(std::uint64_t run, const DraftRow& shown) {
    // The title on a line of its own, in bold; under it the stage and the bar.
    auto* widget = new QWidget;
    widget->setObjectName(QStringLiteral("draft row"));
    auto* lines = new QVBoxLayout(widget);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(1);
    auto* title = new ElidedLabel;
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    show_text(title, text(shown.title));
    auto* stage = new ElidedLabel;
    auto* bar = new QProgressBar;
    bar->setRange(0, kBarRange);
    bar->setFixedWidth(kBarWidth);
    bar->setFixedHeight(stage->sizeHint().height());
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(stage, 1);
    line->addWidget(bar, 0);
    lines->addWidget(title);
    lines->addLayout(line);
    // Rows stay in start order: insert before the first later run.
    auto later = rows_.upper_bound(run);
    int at = later == rows_.end() ? column_->count() - 1 : column_->indexOf(later->second.widget);
    column_->insertWidget(at, widget);
    rows_.emplace(run, Row{widget, title, stage, bar});
    show();
    updateGeometry();
    emit rows_changed();
}

QSize DraftProgressList::sizeHint() const {
    const QMargins margins = outer_->contentsMargins();
    int height = margins.top() + margins.bottom();
    int shown = 0;
    for (const auto& [run, row] : rows_) {
        if (shown == kRowsInFull) break;
        height += (shown++ ? column_->spacing() : 0) + row.widget->sizeHint().height();
    }
    return {QWidget::sizeHint().width(), height};
}

std::vector<DraftProgressList::RowView> DraftProgressList::rows() const {
    std::vector<RowView> out;
    for (const auto& [run, row] : rows_)
        out.push_back({row.title->text(), row.stage->text(), row.bar->value(), row.bar->format()});
    return out;
}

}  // namespace gadri::app
