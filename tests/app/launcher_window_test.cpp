// The launcher window on the offscreen platform: what the box starts with,
// and what each press of the button writes, sets and starts. Every test gets
// a home folder of its own; servers bind free loopback ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <filesystem>
#include <fstream>
#include <memory>

#include "launcher_window.h"
#include "common/platform.h"
#include "common/settings.h"
#include "connector/connector.h"
#include "support/request_folders.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using gadri::app::App;
using gadri::app::LauncherOptions;

namespace {

constexpr const char* kCookieName = ".gadri-nadiro-cookie";

std::string read(const fs::path& p) {
    return gadri::platform::read_file(p);
}

void write(const fs::path& p, const std::string& bytes, fs::perms mode = fs::perms(0600)) {
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, mode);
}

std::string env_cookie_file() {
    return gadri::platform::env("NADIRO_COOKIE_FILE").value_or("<unset>");
}

// A loopback socket bound to a port that was free a moment ago; listening
// when asked, so that the port is taken.
struct PortHolder {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;

    explicit PortHolder(bool listening) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            (listening && ::listen(fd, 1) != 0))
            qFatal("cannot bind a loopback port");
        port = ntohs(addr.sin_port);
    }
    ~PortHolder() { release(); }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::uint16_t free_port() {
    return PortHolder(false).port;
}

// One GET / on a new connection; returns the raw reply.
std::string get_root(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
        (void)::send(fd, req.data(), req.size(), 0);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

}  // namespace

class LauncherWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<gadri::testing::ScratchDir> scratch_;
    fs::path root_;
    fs::path home_;
    fs::path cookie_;      // COOKIE of the test's home
    fs::path other_file_;  // what NADIRO_COOKIE_FILE names when the program starts
    std::uint16_t settings_port_ = 0;

    LauncherOptions options(std::uint16_t port) {
        LauncherOptions o;
        o.cookie_file = cookie_;
        o.port = port;
        return o;
    }

    static void press(App& app, const QString& text) {
        app.box->setPlainText(text);
        QTest::mouseClick(app.findChild<QPushButton*>(), Qt::LeftButton);
    }

    static QMessageBox* notice(App& app) {
        auto* box = app.findChild<QMessageBox*>();
        return box && box->isVisible() ? box : nullptr;
    }

  private slots:
    void initTestCase() {
        scratch_ = std::make_unique<gadri::testing::ScratchDir>("launcher");
        root_ = scratch_->path();
        settings_port_ = free_port();
        std::ofstream(root_ / "settings.toml") << "listen_port = " << settings_port_ << "\n";
        gadri::platform::set_env("GADRI_NADIRO_SETTINGS", (root_ / "settings.toml").string());
        QCOMPARE(gadri::load_process_settings().listen_port, settings_port_);
        other_file_ = root_ / "elsewhere-cookie";
        write(other_file_, "sid=elsewhere");
    }

    void cleanupTestCase() { scratch_.reset(); }

    void init() {
        static int n = 0;
        home_ = root_ / ("home" + std::to_string(++n));
        fs::create_directory(home_);
        gadri::platform::set_env("HOME", home_.string());
        cookie_ = home_ / kCookieName;
        gadri::platform::set_env("NADIRO_COOKIE_FILE", other_file_.string());
    }

    void box_starts_with_the_cookie_file_as_it_is_data() {
        QTest::addColumn<QByteArray>("file");  // empty: no file
        QTest::addColumn<QString>("box");
        QTest::newRow("no file") << QByteArray() << QString();
        QTest::newRow("untrimmed")
            << QByteArray(" sid=1;\nuid=2 \n\n") << QString(" sid=1;\nuid=2 \n\n");
        QTest::newRow("bad bytes replaced")
            << QByteArray("sid=\xff\xfe") << QString::fromUtf8("sid=\uFFFD\uFFFD");
        const QByteArray at_limit = "sid=1" + QByteArray(64 * 1024 - 5, 'x');
        QTest::newRow("at the size limit") << at_limit << QString::fromLatin1(at_limit);
        QTest::newRow("past the size limit: not a cookie") << at_limit + "x" << QString();
    }
    void box_starts_with_the_cookie_file_as_it_is() {
        QFETCH(QByteArray, file);
        QFETCH(QString, box);
        if (!file.isEmpty()) write(cookie_, file.toStdString());
        // The launcher reads its own file even when NADIRO_COOKIE_FILE names another.
        App app(LauncherOptions::from_process());
        QCOMPARE(app.box->toPlainText(), box);
        QCOMPARE(app.status->text(), QString::fromUtf8("未启动"));
        QCOMPARE(app.windowTitle(), QString::fromUtf8("Gadri Nadiro 连接器"));
        QCOMPARE(app.size(), QSize(520, 330));
    }

    // Laid out in its 520 x 330 window, the box shows 60 characters of its
    // font on a line and 10 lines without scrolling, as a cookie wraps: with
    // the system's monospace font and with every other monospace family that
    // is installed, since each rounds its lines differently.
    void box_holds_sixty_by_ten_characters_data() {
        QTest::addColumn<QString>("family");  // empty: the system's monospace font
        QTest::newRow("system monospace") << QString();
        // Real faces only: an alias such as "Monospace" names one of them.
        for (const QString& family : QFontDatabase::families())
            if (QFontDatabase::isFixedPitch(family) && !QFontDatabase::isPrivateFamily(family) &&
                QFontInfo(QFont(family)).family() == family)
                QTest::newRow(qPrintable(family)) << family;
    }
    void box_holds_sixty_by_ten_characters() {
        QFETCH(QString, family);
        App app(options(free_port()));
        if (!family.isEmpty()) {
            app.box->setFont(QFont(family, app.box->font().pointSize()));
            QCOMPARE(QFontInfo(app.box->font()).family(), family);
        }
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        QCOMPARE(app.size(), QSize(520, 330));
        QCOMPARE(app.box->size(), app.box->sizeHint());
        auto lines_for = [&](int characters) {
            app.box->setPlainText(QString(characters, QLatin1Char('a')));
            QCoreApplication::processEvents();
            return app.box->document()->firstBlock().layout()->lineCount();
        };
        QCOMPARE(lines_for(60), 1);
        QCOMPARE(lines_for(61), 2);
        QCOMPARE(lines_for(600), 10);
        QCOMPARE(app.box->verticalScrollBar()->maximum(), 0);  // all ten lines in view
        QCOMPARE(lines_for(1200), 20);                         // a longer cookie keeps 60 to a line
    }

    void empty_text_only_asks_for_a_cookie() {
        write(cookie_, "sid=kept", fs::perms(0644));
        App app(options(free_port()));
        press(app, QString::fromUtf8(" \n\t\u3000\n"));
        QCOMPARE(app.status->text(), QString::fromUtf8("请粘贴 Nadiro Cookie"));
        QCOMPARE(read(cookie_), std::string("sid=kept"));
        QCOMPARE(gadri::platform::file_mode(cookie_).value(), 0644u);
        QCOMPARE(env_cookie_file(), other_file_.string());
        QVERIFY(!app.server());
    }

    // The whole first-start story with the program's own settings: an old
    // world-readable file is replaced owner-only with the trimmed text, the
    // variable points at it, and the connector answers on the settings' port.
    // A second press replaces the file again but starts nothing new.
    void presses_write_trimmed_owner_only_and_start_one_server() {
        write(cookie_, "sid=old", fs::perms(0644));
        App app(LauncherOptions::from_process());
        QCOMPARE(app.box->toPlainText(), QString("sid=old"));

        press(app, QString::fromUtf8("\n \u3000sid=1;\nuid=2 \t\n"));
        QCOMPARE(app.status->text(), QString::fromUtf8("已启动：可返回 Gadri 保存草稿"));
        QCOMPARE(read(cookie_), std::string("sid=1;\nuid=2"));  // a line break inside is kept
        QCOMPARE(gadri::platform::file_mode(cookie_).value(), 0600u);
        QCOMPARE(env_cookie_file(), fs::absolute(cookie_).string());
        const gadri::connector::Server* first = app.server();
        QVERIFY(first);
        QVERIFY(get_root(settings_port_).find(gadri::connector::kMode) != std::string::npos);

        // A cookie pushed meanwhile does not reach the box; the next press
        // writes the box's text over it.
        write(cookie_, "sid=pushed");
        QCOMPARE(app.box->toPlainText(), QString::fromUtf8("\n \u3000sid=1;\nuid=2 \t\n"));
        press(app, "sid=2");
        QCOMPARE(read(cookie_), std::string("sid=2"));
        QCOMPARE(app.status->text(), QString::fromUtf8("已启动：可返回 Gadri 保存草稿"));
        QCOMPARE(app.server(), first);
        QVERIFY(!notice(app));  // no second bind was tried, so none failed

        press(app, "  ");  // the server keeps running
        QCOMPARE(app.status->text(), QString::fromUtf8("请粘贴 Nadiro Cookie"));
        QVERIFY(get_root(settings_port_).find(gadri::connector::kMode) != std::string::npos);
    }

    void a_taken_port_keeps_the_status_and_a_later_press_starts() {
        PortHolder taken(true);
        App app(options(taken.port));
        press(app, "");
        press(app, "sid=1");
        QCOMPARE(app.status->text(), QString::fromUtf8("请粘贴 Nadiro Cookie"));
        QVERIFY(!app.server());
        QCOMPARE(read(cookie_), std::string("sid=1"));  // written before the server step
        QCOMPARE(env_cookie_file(), fs::absolute(cookie_).string());
        QVERIFY(notice(app));
        QVERIFY2(notice(app)->text().contains(QString::fromUtf8("已被占用")),
                 qPrintable(notice(app)->text()));
        QVERIFY(!notice(app)->text().contains("sid=1"));

        taken.release();
        press(app, "sid=1");
        QCOMPARE(app.status->text(), QString::fromUtf8("已启动：可返回 Gadri 保存草稿"));
        QVERIFY(app.server());
        QVERIFY(get_root(taken.port).find(gadri::connector::kMode) != std::string::npos);
    }

    // The first start clears the request folder that a killed connector
    // left (its lock file no longer held) and keeps one that is in use.
    void the_first_start_removes_what_a_killed_connector_left() {
        const fs::path tmp = home_ / "tmp";
        fs::create_directory(tmp);
        const auto previous_tmpdir = gadri::platform::env("TMPDIR");
        gadri::platform::set_env("TMPDIR", tmp.string());
        const fs::path killed = gadri::testing::plant_abandoned_request_folder(tmp);
        auto in_use = gadri::platform::RequestFolder::make();

        App app(options(free_port()));
        QVERIFY(fs::exists(killed));  // nothing happens before a start
        press(app, "sid=1");
        if (previous_tmpdir)
            gadri::platform::set_env("TMPDIR", *previous_tmpdir);
        else
            ::unsetenv("TMPDIR");
        QVERIFY(app.server());
        QVERIFY(!fs::exists(killed));
        QVERIFY(fs::exists(in_use.path() / "lock"));
    }

    void an_unwritable_cookie_file_stops_before_anything_else() {
        fs::create_directory(cookie_);  // cannot be replaced by a file, even by root
        App app(options(free_port()));
        QCOMPARE(app.box->toPlainText(), QString());
        press(app, "sid=1");
        QCOMPARE(app.status->text(), QString::fromUtf8("未启动"));
        QCOMPARE(env_cookie_file(), other_file_.string());
        QVERIFY(!app.server());
        QVERIFY(notice(app));
        QVERIFY(!notice(app)->text().contains("sid=1"));
        QVERIFY(app.isEnabled());  // the window stays usable
    }
};

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    LauncherWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "launcher_window_test.moc"
