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
                 int item = 0, int items = 0) {
    DraftProgress p;
    p.stage = stage;
    p.role = role;
    p.item = item;
    p.items = items;
    p.bytes_sent = sent;
    p.bytes_total = total;
    return p;
}

// Runs `script` on a thread of its own, as a draft run would, and waits for it.
template <class F>
void on_run_thread(F script) {
    std::thread(script).join();
}

QStringList names(const DraftProgressList& list) {
    QStringList out;
    for (const auto& row : list.rows()) out << row.name;
    return out;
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
        QTest::addColumn<QString>("words");
        QTest::newRow("connecting") << int(DraftStage::connecting) << ""
                                    << "正在连接 Nadiro";
        QTest::newRow("audio") << int(DraftStage::uploading) << "audio"
                               << "正在上传音频 2/3";
        QTest::newRow("cover") << int(DraftStage::uploading) << "cover"
                               << "正在上传封面";
        QTest::newRow("lyrics") << int(DraftStage::uploading) << "lyrics"
                                << "正在上传歌词文件";
        QTest::newRow("contract") << int(DraftStage::uploading) << "contract"
                                  << "正在上传合同";
        QTest::newRow("creating") << int(DraftStage::creating) << ""
                                  << "正在创建草稿";
        QTest::newRow("details") << int(DraftStage::writing_details) << ""
                                 << "正在写入详细信息";
        QTest::newRow("reading back") << int(DraftStage::reading_back) << ""
                                      << "正在回读核对";
        QTest::newRow("pending list") << int(DraftStage::checking_list) << ""
                                      << "正在检查待提交列表";
    }
    void stages_read_as_words() {
        QFETCH(int, stage);
        QFETCH(QString, role);
        QFETCH(QString, words);
        App app(options());
        auto run = app.drafts->observer();
        on_run_thread([&] {
            run->started("夜路");
            run->progressed(at(DraftStage(stage), 0, MiB, role.toUtf8().constData(), 2, 3));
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
        QTRY_COMPARE(names(*app.drafts), QStringList({"夜路（Live）", "晨光"}));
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
        QTRY_COMPARE(names(*app.drafts), QStringList({"晨光"}));
        on_run_thread([&] { second->finished(); });
        QTRY_VERIFY(app.drafts->rows().empty());
        QVERIFY(app.drafts->isHidden());
    }

    // Many runs fit in the window as it is: its size stays, the list stays
    // inside it, under the status line, and the button stays where it was.
    void many_runs_stay_within_the_window() {
        App app(options());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        auto* button = app.findChild<QPushButton*>();
        const QRect button_before = button->geometry();
        const QRect box_before = app.box->geometry();

        std::vector<std::unique_ptr<gadri::draft::DraftObserver>> runs;
        for (int i = 0; i < 12; ++i) runs.push_back(app.drafts->observer());
        on_run_thread([&] {
            for (size_t i = 0; i < runs.size(); ++i) {
                runs[i]->started("很长的歌名" + std::to_string(i) + std::string(40, 'x'));
                runs[i]->progressed(at(DraftStage::uploading, i * MiB, 12 * MiB, "audio", 1, 1));
            }
        });
        QTRY_COMPARE(app.drafts->rows().size(), size_t(12));
        QCoreApplication::processEvents();
        QCOMPARE(app.size(), QSize(520, 330));
        QVERIFY(app.rect().contains(app.drafts->geometry()));
        QVERIFY(app.drafts->geometry().top() >= app.status->geometry().bottom());
        QVERIFY(app.drafts->height() > 0);
        QCOMPARE(button->geometry(), button_before);
        QCOMPARE(app.box->geometry(), box_before);
        QCOMPARE(app.windowTitle(), QString::fromUtf8("Gadri Nadiro 连接器"));
        for (auto& run : runs) run->finished();
        QTRY_VERIFY(app.drafts->isHidden());
    }
};

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    DraftProgressTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "draft_progress_test.moc"
