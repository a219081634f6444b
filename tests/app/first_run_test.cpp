// The launcher's first run on the offscreen platform: a settings file that is
// missing, incomplete or bad is explained in the window itself, and the window
// stays usable. Every case starts with the process-wide settings unread, as
// the program does when its file failed to read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>

#include "launcher_window.h"
#include "common/platform.h"
#include "common/settings.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using gadri::app::App;
using gadri::app::LauncherOptions;

namespace {

// Asks the kernel for a loopback port by binding port 0 and reading back the one it assigned. The
// socket is then closed so the launcher can bind that port itself.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        qFatal("cannot bind a loopback port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

QString u(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

// Each test runs with its own settings and cookie paths under a scratch root. The process settings
// are forgotten first, so every App reads the file anew.
class FirstRunTest : public QObject {
    Q_OBJECT

    std::unique_ptr<gadri::testing::ScratchDir> scratch_;
    fs::path root_;
    fs::path settings_;
    fs::path cookie_;

    // Each App gets a new free port, so one test's server never collides with another's.
    LauncherOptions options() {
        LauncherOptions o;
        o.cookie_file = cookie_;
        o.port = free_port();
        return o;
    }

    // Binary mode writes the bytes exactly, so a data row's text reaches the parser unchanged.
    void write_settings(const QByteArray& text) {
        std::ofstream(settings_, std::ios::binary) << text.toStdString();
    }

    // Only a box that is shown counts; a hidden one left among the children reads as no notice.
    static QMessageBox* notice(App& app) {
        auto* box = app.findChild<QMessageBox*>();
        return box && box->isVisible() ? box : nullptr;
    }

    // The notice appears once the event loop runs, and leaves the window
    // usable: it holds no modality, and the box and button take input.
    static void read_notice(App& app, QString& text) {
        QTRY_VERIFY_WITH_TIMEOUT(notice(app), 5000);
        QCOMPARE(notice(app)->windowModality(), Qt::NonModal);
        QVERIFY(app.box->isEnabled() && !app.box->isReadOnly());
        QVERIFY(app.findChild<QPushButton*>()->isEnabled());
        text = notice(app)->text();
    }

    static void press(App& app, const QString& text) {
        app.box->setPlainText(text);
        QTest::mouseClick(app.findChild<QPushButton*>(), Qt::LeftButton);
    }

    // The example path that every notice must name, found the same way the program finds it.
    QString example() const { return u(gadri::example_settings_path().string()); }

  private slots:
    void initTestCase() {
        scratch_ = std::make_unique<gadri::testing::ScratchDir>("first-run");
        root_ = scratch_->path();
        // HOME points into the scratch root, so nothing the launcher writes under the home folder
        // reaches the real one.
        gadri::platform::set_env("HOME", root_.string());
        // Built in the source tree, the example is the source tree's own.
        QVERIFY(fs::is_regular_file(gadri::example_settings_path()));
    }

    void cleanupTestCase() { scratch_.reset(); }

    void init() {
        // The counter gives each test function, and each of its data rows, a numbered folder of
        // its own, so no files carry over between them.
        static int n = 0;
        const fs::path dir = root_ / std::to_string(++n);
        fs::create_directory(dir);
        settings_ = dir / "settings.toml";
        cookie_ = dir / "cookie";
        // The settings path is set, but writing the file is left to each test. Forgetting the
        // process settings makes the App read that file anew.
        gadri::platform::set_env("GADRI_NADIRO_SETTINGS", settings_.string());
        gadri::forget_process_settings();
    }

    void a_bad_file_is_named_with_its_key_and_a_press_after_the_fix_starts_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("where");  // the key, or the line of a syntax error
        QTest::addColumn<QString>("wrong");
        QTest::newRow("wrong type") << QByteArray("listen_port = \"8765\"\n") << "'listen_port'"
                                    << "expected an integer";
        QTest::newRow("unknown key")
            << QByteArray("base_uri = \"https://n.example\"\n") << "'base_uri'"
            << "unknown key";
        QTest::newRow("half a release")
            << QByteArray("[release]\nartist = \"a\"\ntitle = \"b\"\n") << "'release.singer_id'"
            << "missing";
        QTest::newRow("syntax") << QByteArray("stamper = \"x\"\nbase_url = [\n") << "line 2"
                                << "settings file";
    }
    void a_bad_file_is_named_with_its_key_and_a_press_after_the_fix_starts() {
        QFETCH(QByteArray, file);
        QFETCH(QString, where);
        QFETCH(QString, wrong);
        write_settings(file);
        App app(options());
        QString text;
        read_notice(app, text);
        // A failed check inside read_notice returns only from that helper, so the test has to stop
        // here itself.
        if (QTest::currentTestFailed()) return;
        QVERIFY2(text.contains(u(settings_.string())), qPrintable(text));
        QVERIFY2(text.contains(where) && text.contains(wrong), qPrintable(text));
        QVERIFY2(text.contains(example()), qPrintable(text));

        // The cookie is saved; the connector cannot start on a bad file.
        press(app, "sid=1");
        QCOMPARE(gadri::platform::read_file(cookie_), std::string("sid=1"));
        QVERIFY(!app.server());
        QCOMPARE(app.status->text(), QString::fromUtf8("未启动"));
        // The notice stays up after the failed press and still names the bad key.
        QVERIFY(notice(app) && notice(app)->text().contains(where));

        // Once the file is right, the next press starts it: no restart.
        write_settings("stamper = \"x\"\n");
        press(app, "sid=2");
        QVERIFY(app.server());
        QCOMPARE(app.status->text(), QString::fromUtf8("已启动：可返回 Gadri 保存草稿"));
    }

    void a_file_without_the_service_keys_names_each_missing_one_data() {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("missing");
        QTest::addColumn<QStringList>("present");
        const QStringList all{"base_url", "storage_account_id", "object_store_domain"};
        // No file and an empty file both name all three keys; they differ only in the no-file
        // sentence checked below.
        QTest::newRow("no file") << false << QByteArray() << all << QStringList();
        QTest::newRow("empty file") << true << QByteArray() << all << QStringList();
        QTest::newRow("only base_url")
            << true << QByteArray("base_url = \"https://n.example\"\n")
            << QStringList{"storage_account_id", "object_store_domain"} << QStringList{"base_url"};
    }
    void a_file_without_the_service_keys_names_each_missing_one() {
        QFETCH(bool, exists);
        QFETCH(QByteArray, file);
        QFETCH(QStringList, missing);
        QFETCH(QStringList, present);
        if (exists) write_settings(file);
        App app(options());
        QString text;
        read_notice(app, text);
        if (QTest::currentTestFailed()) return;
        QVERIFY2(text.contains(u(settings_.string())), qPrintable(text));
        QCOMPARE(text.contains(QString::fromUtf8("还没有设置文件")), !exists);
        for (const QString& key : missing)
            QVERIFY2(text.contains(key + QString::fromUtf8("：未设置")), qPrintable(key));
        // A key that is set must not appear anywhere in the notice.
        for (const QString& key : present) QVERIFY2(!text.contains(key), qPrintable(key));
        QVERIFY2(text.contains(example()), qPrintable(text));

        // The defaults serve: the window starts the connector as usual.
        press(app, "sid=1");
        QVERIFY(app.server());
        QCOMPARE(gadri::platform::read_file(cookie_), std::string("sid=1"));
    }

    void a_complete_file_shows_no_notice() {
        write_settings(
            "base_url = \"https://n.example\"\nstorage_account_id = 1\n"
            "object_store_domain = \"o.example\"\n");
        App app(options());
        // The notice shows only once the event loop runs, so waiting gives one the chance to
        // appear if it were going to.
        QTest::qWait(200);
        QVERIFY(!notice(app));
    }
};

int main(int argc, char** argv) {
    // Runs offscreen unless the caller chose a platform, so the tests need no display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    FirstRunTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "first_run_test.moc"
