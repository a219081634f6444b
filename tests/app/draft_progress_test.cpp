// The drafts-in-flight list of the launcher window, fed by a scripted
// progress source on a thread of its own, as draft runs feed it.
#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

#include "launcher_window.h"

using gadri::app::App;
using gadri::app::DraftProgressList;
using gadri::draft::DraftProgress;
using gadri::draft::DraftStage;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

DraftProgress at(DraftStage stage, std::uint64_t sent, std::uint64_t total, const char* role = "",
                 int item = 0, int items = 0, const char* file = "") {
    DraftProgress p;
    p.stage = stage;
    p.role = role;
    p.item = item;
    p.items = items;
    p.file = file;
    p.bytes_sent = sent;
    p.bytes_total = total;
    return p;
}

// Runs `script` on a thread of its own, as a draft run would, and waits for it.
template <class F>
void on_run_thread(F script) {
    std::thread(script).join();
}

QStringList titles(const DraftProgressList& list) {
    QStringList out;
    for (const auto& row : list.rows()) out << row.title;
    return out;
}

// For each row in start order: whether all of it is in view.
QList<bool> in_full(const DraftProgressList& list) {
    QList<bool> out;
    for (const QWidget* row : list.findChildren<QWidget*>(QStringLiteral("draft row")))
        out << (row->visibleRegion() == QRegion(row->rect()));
    return out;
}

// Whether the list's layout has caught up with its rows. A row just added is
// placed by posted events: until then it keeps a new widget's default size,
// or the scroll area squeezes every row into view. Laid out, each row has its
// own height, which no policy of its parts lets grow or shrink.
bool laid_out(const DraftProgressList& list) {
    for (const QWidget* row : list.findChildren<QWidget*>(QStringLiteral("draft row")))
        if (row->height() != row->sizeHint().height()) return false;
    return true;
}

}  // namespace

class DraftProgressTest : public QObject {
    Q_OBJECT

    QTemporaryDir home_;

    gadri::app::LauncherOptions options() {
        gadri::app::LauncherOptions o;
        o.cookie_file = home_.filePath("cookie").toStdString();
        return o;
    }

  private slots:
    void stages_read_as_words_data() {
        QTest::addColumn<int>("stage");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("words");
        QTest::newRow("connecting") << int(DraftStage::connecting) << "" << ""
                                    << "正在连接 Nadiro";
        QTest::newRow("audio") << int(DraftStage::uploading) << "audio" << "夜路（Live）.wav"
                               << "正在上传音频 2/3：夜路（Live）.wav";
        QTest::newRow("cover") << int(DraftStage::uploading) << "cover" << "封面.png"
                               << "正在上传封面：封面.png";
        QTest::newRow("lyrics") << int(DraftStage::uploading) << "lyrics" << "歌词.txt"
                                << "正在上传歌词文件：歌词.txt";
        QTest::newRow("contract") << int(DraftStage::uploading) << "contract" << "合同.pdf"
                                  << "正在上传合同：合同.pdf";
        QTest::newRow("upload, file unknown") << int(DraftStage::uploading) << "audio" << ""
                                              << "正在上传音频 2/3";
        QTest::newRow("creating") << int(DraftStage::creating) << "" << ""
                                  << "正在创建草稿";
        QTest::newRow("details") << int(DraftStage::writing_details) << "" << ""
                                 << "正在写入详细信息";
        QTest::newRow("reading back") << int(DraftStage::reading_back) << "" << ""
                                      << "正在回读核对";
        QTest::newRow("pending list") << int(DraftStage::checking_list) << "" << ""
                                      << "正在检查待提交列表";
    }
    void stages_read_as_words() {
        QFETCH(int, stage);
        QFETCH(QString, role);
        QFETCH(QString, file);
        QFETCH(QString, words);
        App app(options());
        auto run = app.drafts->observer();
        on_run_thread([&] {
            run->started("夜路");
            run->progressed(at(DraftStage(stage), 0, MiB, role.toUtf8().constData(), 2, 3,
                               file.toUtf8().constData()));
        });
        QTRY_COMPARE(app.drafts->rows().size(), size_t(1));
        QCOMPARE(app.drafts->rows()[0].stage, words);
    }

    // Two runs at once: a row each in start order, the bar following the
    // bytes, and each row gone when its run ends.
    void rows_follow_their_runs() {
        App app(options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        QVERIFY(app.drafts->isHidden());

        auto first = app.drafts->observer();
        auto second = app.drafts->observer();
        on_run_thread([&] {
            first->started("夜路（Live）");
            first->progressed(at(DraftStage::uploading, 0, 3 * MiB, "audio", 1, 2));
            second->started("晨光");
            first->progressed(at(DraftStage::uploading, 3 * MiB / 2, 3 * MiB, "audio", 1, 2));
        });
        // Reports reach the list through the window's event loop, never
        // straight from the run's thread.
        QVERIFY(app.drafts->rows().empty());
        QTRY_COMPARE(titles(*app.drafts), QStringList({"夜路（Live）", "晨光"}));
        QVERIFY(app.drafts->isVisible());
        auto row = app.drafts->rows()[0];
        QCOMPARE(row.stage, QString("正在上传音频 1/2"));
        QCOMPARE(row.value, 500);
        QCOMPARE(row.figures, QString("1.5 / 3.0 MiB"));
        QCOMPARE(app.drafts->rows()[1].stage, QString());  // no report yet
        QCOMPARE(app.drafts->rows()[1].value, 0);

        on_run_thread([&] {
            first->progressed(at(DraftStage::creating, 3 * MiB, 3 * MiB));
            second->progressed(at(DraftStage::uploading, MiB, 4 * MiB, "cover"));
        });
        QTRY_COMPARE(app.drafts->rows()[0].stage, QString("正在创建草稿"));
        QCOMPARE(app.drafts->rows()[0].value, 1000);
        QCOMPARE(app.drafts->rows()[0].figures, QString("3.0 / 3.0 MiB"));
        QCOMPARE(app.drafts->rows()[1].stage, QString("正在上传封面"));
        QCOMPARE(app.drafts->rows()[1].value, 250);

        on_run_thread([&] { first->finished(); });
        QTRY_COMPARE(titles(*app.drafts), QStringList({"晨光"}));
        on_run_thread([&] { second->finished(); });
        QTRY_VERIFY(app.drafts->rows().empty());
        QVERIFY(app.drafts->isHidden());
    }

    // While runs are in flight the window grows downward until their rows,
    // up to four, are in view in full, and shrinks back as they end. What
    // was above the list stays where it was; further rows scroll.
    void the_window_grows_to_show_four_rows_in_full() {
        App app(options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        auto* button = app.findChild<QPushButton*>();
        const QRect button_before = button->geometry();
        const QRect box_before = app.box->geometry();

        std::vector<std::unique_ptr<gadri::draft::DraftObserver>> runs;
        auto start = [&](size_t count) {
            const size_t from = runs.size();
            for (size_t i = from; i < count; ++i) runs.push_back(app.drafts->observer());
            on_run_thread([&] {
                for (size_t i = from; i < count; ++i) {
                    runs[i]->started("很长的专辑名" + std::to_string(i) + std::string(60, 'x'));
                    runs[i]->progressed(at(DraftStage::uploading, i * MiB, 12 * MiB, "audio", 1, 1,
                                           "一个很长的音频文件名（现场版）.wav"));
                }
            });
            QTRY_COMPARE(app.drafts->rows().size(), count);
            QTRY_VERIFY(laid_out(*app.drafts));
        };
        auto stays_in_place = [&] {
            QCOMPARE(app.width(), 520);
            QVERIFY(app.rect().contains(app.drafts->geometry()));
            QVERIFY(app.drafts->geometry().top() >= app.status->geometry().bottom());
            QCOMPARE(button->geometry(), button_before);
            QCOMPARE(app.box->geometry(), box_before);
        };

        start(2);
        QCOMPARE(in_full(*app.drafts), QList<bool>({true, true}));
        QVERIFY(app.height() > 330);
        stays_in_place();
        const int two_rows = app.height();

        start(4);
        QCOMPARE(in_full(*app.drafts), QList<bool>({true, true, true, true}));
        QVERIFY(app.height() > two_rows);
        stays_in_place();
        const int four_rows = app.height();

        start(12);
        QCOMPARE(app.height(), four_rows);
        QCOMPARE(in_full(*app.drafts).mid(0, 4), QList<bool>({true, true, true, true}));
        QVERIFY(!in_full(*app.drafts).last());
        stays_in_place();
        QCOMPARE(app.windowTitle(), QString::fromUtf8("Gadri Nadiro 连接器"));

        // Back to two: the window shrinks to two rows; then to its own size.
        on_run_thread([&] {
            for (size_t i = 2; i < runs.size(); ++i) runs[i]->finished();
        });
        QTRY_COMPARE(app.drafts->rows().size(), size_t(2));
        QCOMPARE(app.height(), two_rows);
        QCOMPARE(in_full(*app.drafts), QList<bool>({true, true}));
        on_run_thread([&] {
            runs[0]->finished();
            runs[1]->finished();
        });
        QTRY_VERIFY(app.drafts->isHidden());
        QCOMPARE(app.size(), QSize(520, 330));
        QCOMPARE(button->geometry(), button_before);
        QCOMPARE(app.box->geometry(), box_before);
    }
};

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    DraftProgressTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "draft_progress_test.moc"
