// launcher_screenshot OUT.png [--two-drafts]: shows the launcher window as a
// user sees it after pasting a cookie and pressing the button, and saves a
// picture of it; with --two-drafts, while two drafts are in flight (their
// reports made up here, as two runs would make them).
// Meant for the documentation, run under a virtual X server with a throw-away
// HOME and a settings file (docs/make-launcher-screenshot.sh does both).
#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>

#include "launcher_window.h"
#include "common/settings.h"

int main(int argc, char** argv) {
    const bool two_drafts = argc == 3 && std::strcmp(argv[2], "--two-drafts") == 0;
    if (argc != 2 && !two_drafts) {
        std::fprintf(stderr, "usage: launcher_screenshot OUT.png [--two-drafts]\n");
        return 2;
    }
    if (!gadri::load_settings_at_start()) return 2;
    QApplication qt(argc, argv);
    gadri::app::App window(gadri::app::LauncherOptions::from_process());
    window.show();
    int rc = 1;
    std::unique_ptr<gadri::draft::DraftObserver> runs[2];
    QTimer::singleShot(800, &window, [&] {
        window.start();
        if (two_drafts) {
            using gadri::draft::DraftProgress;
            using gadri::draft::DraftStage;
            constexpr std::uint64_t MiB = 1 << 20;
            DraftProgress audio{DraftStage::uploading, "audio", 2, 3, "晨光（Live）.wav",
                                61 * MiB, 148 * MiB};
            DraftProgress cover{DraftStage::uploading, "cover", 0, 0, "封面.png", 39 * MiB,
                                40 * MiB};
            runs[0] = window.drafts->observer();
            runs[0]->started("夜路");
            runs[0]->progressed(audio);
            runs[1] = window.drafts->observer();
            runs[1]->started("海边的晨光");
            runs[1]->progressed(cover);
        }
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
