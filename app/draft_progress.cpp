#include "draft_progress.h"

#include <QHBoxLayout>
#include <QMetaObject>
#include <QPointer>
#include <QScrollArea>
#include <atomic>

namespace gadri::app {

namespace {

constexpr int kBarRange = 1000;

// Carries one run's reports to the list's thread. The reports are queued
// in order, so the list sees them in the order the run made them.
class Relay : public draft::DraftObserver {
  public:
    Relay(DraftProgressList* list, std::uint64_t run) : list_(list), run_(run) {}

    void started(const std::string& first_song) override {
        post([run = run_, name = QString::fromStdString(first_song)](DraftProgressList* l) {
            l->run_started(run, name);
        });
    }
    void progressed(const draft::DraftProgress& progress) override {
        post([run = run_, progress](DraftProgressList* l) { l->run_progressed(run, progress); });
    }
    void finished() override {
        post([run = run_](DraftProgressList* l) { l->run_finished(run); });
    }

  private:
    template <class F>
    void post(F f) {
        QMetaObject::invokeMethod(
            list_, [list = list_, f = std::move(f)] { f(list); }, Qt::QueuedConnection);
    }

    DraftProgressList* list_;
    std::uint64_t run_;
};

}  // namespace

QString byte_figures(std::uint64_t sent, std::uint64_t total) {
    auto mib = [](std::uint64_t n) { return QString::number(double(n) / (1 << 20), 'f', 1); };
    return QStringLiteral("%1 / %2 MiB").arg(mib(sent), mib(total));
}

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
    static std::atomic<std::uint64_t> next{1};
    return std::make_unique<Relay>(this, next++);
}

void DraftProgressList::run_started(std::uint64_t run, const QString& first_song) {
    if (rows_.count(run)) return;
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
    bar->setValue(0);
    bar->setFormat(byte_figures(0, 0));
    bar->setMaximumHeight(name->sizeHint().height());
    line->addWidget(name, 3);
    line->addWidget(stage, 0);
    line->addWidget(bar, 2);
    Row row{widget, name, stage, bar};
    // The full name as a tooltip; the row shows what fits.
    name->setText(first_song);
    name->setToolTip(first_song);
    // Rows stay in start order: insert before the first later run.
    auto later = rows_.upper_bound(run);
    int at = later == rows_.end() ? column_->count() - 1 : column_->indexOf(later->second.widget);
    column_->insertWidget(at, widget);
    rows_.emplace(run, row);
    show();
}

void DraftProgressList::run_progressed(std::uint64_t run, const draft::DraftProgress& p) {
    auto it = rows_.find(run);
    if (it == rows_.end()) return;
    Row& row = it->second;
    row.stage->setText(QString::fromStdString(draft::stage_text(p)));
    int value =
        p.bytes_total == 0
            ? 0
            : static_cast<int>(static_cast<double>(p.bytes_sent) / p.bytes_total * kBarRange);
    row.bar->setValue(std::min(value, kBarRange));
    row.bar->setFormat(byte_figures(p.bytes_sent, p.bytes_total));
}

void DraftProgressList::run_finished(std::uint64_t run) {
    auto it = rows_.find(run);
    if (it == rows_.end()) return;
    column_->removeWidget(it->second.widget);
    delete it->second.widget;
    rows_.erase(it);
    if (rows_.empty()) hide();
}

std::vector<DraftProgressList::RowView> DraftProgressList::rows() const {
    std::vector<RowView> out;
    for (const auto& [run, row] : rows_)
        out.push_back({row.name->text(), row.stage->text(), row.bar->value(), row.bar->format()});
    return out;
}

}  // namespace gadri::app
