// launcher_screenshot OUT.png: shows the launcher window as a user sees it
// after pasting a cookie and pressing the button, and saves a picture of it.
// Meant for the documentation, run under a virtual X server with a throw-away
// HOME and a settings file (docs/make-launcher-screenshot.sh does both).
#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "launcher_window.h"
#include "common/settings.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: launcher_screenshot OUT.png\n");
        return 2;
    }
    if (!gadri::load_settings_at_start()) return 2;
    QApplication qt(argc, argv);
    gadri::app::App window(gadri::app::LauncherOptions::from_process());
    window.show();
    int rc = 1;
    QTimer::singleShot(800, &window, [&] {
        window.start();
        QTimer::singleShot(400, &window, [&] {
            // What the display shows, where there is one; the widget's own
            // rendering otherwise.
            QPixmap shot = window.screen()->grabWindow(window.winId());
            if (shot.isNull()) shot = window.grab();
            rc = shot.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
            qt.quit();
        });
    });
    qt.exec();
    std::fflush(nullptr);
    std::_Exit(rc);
}
