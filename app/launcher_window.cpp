#include "launcher_window.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <initializer_list>

#include "messages.h"

namespace gadri::app {

namespace {

// The first of `names` that is installed, or nothing.
QString first_installed(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (QFontDatabase::hasFamily(QString::fromLatin1(name))) return QString::fromLatin1(name);
    return {};
}

// Puts a simplified-Chinese face behind `latin` (by default the face the font
// resolves to), so that Chinese text is drawn with Chinese glyph forms rather
// than with whatever face the system's fallback picks, often a Japanese one.
// Names in a family list must be real faces: aliases such as "monospace" are
// skipped there.
QFont with_chinese(QFont font, QString latin = {}) {
    if (latin.isEmpty()) latin = QFontInfo(font).family();
    QStringList families;
    if (!latin.isEmpty()) families << latin;
    if (QString cjk = first_installed({"Noto Sans CJK SC", "Source Han Sans SC", "Microsoft YaHei",
                                       "PingFang SC", "WenQuanYi Micro Hei"});
        !cjk.isEmpty())
        families << cjk;
    if (!families.isEmpty()) font.setFamilies(families);
    return font;
}

// The window's size while no drafts are in flight.
constexpr int kWidth = 520;
constexpr int kHeight = 330;

// Arial where present, else a face with Arial's metrics.
QFont heading_font() {
    QFont font = with_chinese(QFont(), first_installed({"Arial", "Liberation Sans", "Arimo"}));
    font.setPointSize(14);
    font.setBold(true);
    return font;
}

// A plain text box whose natural size is a number of characters by lines of
// its font. It may be drawn smaller when the window is.
class TextBox : public QPlainTextEdit {
  public:
    TextBox(int columns, int lines) : columns_(columns), lines_(lines) {}

    // Measured from the font the box actually got: the width from its
    // fractional advance (rounded figures are short by up to half a pixel per
    // character, which over 60 characters lost the last two of a line), the
    // height from a line as the box lays it out, which rounds each line up to
    // whole pixels and so can be taller than the font's line spacing (a pixel
    // a line with Noto Mono). The cursor takes a pixel at the end of a line,
    // and the view shows a last line only with a pixel to spare below it.
    QSize sizeHint() const override {
        const QFontMetricsF fm(font());
        int chrome = 2 * (frameWidth() + static_cast<int>(std::ceil(document()->documentMargin())));
        return {static_cast<int>(std::ceil(columns_ * fm.horizontalAdvance(QLatin1Char('0')))) +
                    cursorWidth() + chrome,
                static_cast<int>(std::ceil(lines_ * laid_out_line_height())) + chrome + 2};
    }

  private:
    qreal laid_out_line_height() const {
        QTextLayout probe(QStringLiteral("0"), font());
        probe.beginLayout();
        const QTextLine line = probe.createLine();
        probe.endLayout();
        return line.height();
    }

    int columns_;
    int lines_;
};

}  // namespace

App::App(LauncherOptions options, QWidget* parent)
    : QWidget(parent),
      box(new TextBox(60, 10)),
      status(new QLabel),
      drafts(new DraftProgressList),
      launcher_(std::move(options)) {
    setWindowTitle(QString::fromUtf8(messages::kWindowTitle));
    resize(kWidth, kHeight);
    setFont(with_chinese(font()));

    auto* heading = new QLabel(QString::fromUtf8(messages::kHeading));
    heading->setFont(heading_font());

    box->setFont(with_chinese(QFontDatabase::systemFont(QFontDatabase::FixedFont)));
    box->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    box->setWordWrapMode(QTextOption::WrapAnywhere);  // a cookie has no words to keep whole
    // A scroll bar would take two characters off every line of a long cookie;
    // the wheel and the keys still scroll.
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setPlainText(QString::fromStdString(launcher_.initial_text()));

    auto* button = new QPushButton(QString::fromUtf8(messages::kButton));
    connect(button, &QPushButton::clicked, this, &App::start);

    status->setText(QString::fromUtf8(messages::kStatusNotStarted));

    // One centred column; the spacing is the gap above and below each item.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addSpacing(14);
    column->addWidget(heading, 0, Qt::AlignHCenter);
    column->addSpacing(14);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(18, 0, 18, 0);
    row->addWidget(box, 0, Qt::AlignHCenter);
    column->addLayout(row);
    column->addSpacing(14);
    column->addWidget(button, 0, Qt::AlignHCenter);
    column->addSpacing(14);
    column->addWidget(status, 0, Qt::AlignHCenter);
    // The list, when shown, takes the room left below the status line; else
    // the stretch does.
    column->addWidget(drafts, 1);
    column->addStretch(0);
    connect(drafts, &DraftProgressList::rows_changed, this, &App::fit_to_drafts);
    launcher_.watch_drafts([list = drafts] { return list->observer(); });

    // A missing or bad settings file is explained once the window is up.
    if (std::string notice = settings_notice(); !notice.empty())
        QTimer::singleShot(0, this, [this, text = QString::fromStdString(notice)] {
            show_failure(text, Qt::NonModal);
        });
}

void App::start() {
    // The box keeps line breaks as block and line separators; the cookie
    // file gets plain line feeds. No other character is changed.
    QString text = box->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'))
        .replace(QChar::LineSeparator, QLatin1Char('\n'));

    StartOutcome outcome = launcher_.start(text.toStdString());
    if (outcome.status) status->setText(QString::fromStdString(*outcome.status));
    if (!outcome.failure.empty()) show_failure(QString::fromStdString(outcome.failure));
}

void App::show_failure(const QString& text, Qt::WindowModality modality) {
    // One notice at a time, which does not block the window's event loop.
    if (!notice_) {
        notice_ = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(messages::kWindowTitle),
                                  QString(), QMessageBox::Ok, this);
        notice_->setAttribute(Qt::WA_DeleteOnClose);
        notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);  // paths to copy
    }
    notice_->setText(text);
    if (notice_->windowModality() != modality) {
        notice_->hide();  // a shown window keeps the modality it was shown with
        notice_->setWindowModality(modality);
    }
    notice_->show();
}

void App::fit_to_drafts() {
    if (drafts->isHidden()) {
        if (resting_height_) resize(width(), *resting_height_);
        resting_height_.reset();
        return;
    }
    if (!resting_height_) resting_height_ = height();
    // The column's preferred height, with the list asking for its rows.
    layout()->invalidate();
    resize(width(), std::max(*resting_height_, layout()->sizeHint().height()));
}

void App::closeEvent(QCloseEvent* event) {
    event->accept();
    emit closed();
}

}  // namespace gadri::app
