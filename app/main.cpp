// gadri_nadiro_connector_app: the launcher window, the program's entry. The
// connector's server runs on background threads of this process once the
// user has pressed the button; closing the window ends the process.
#include <QApplication>
#include <cstdio>

#include "launcher_window.h"
#include "common/settings.h"
#include "service/session.h"

int main(int argc, char** argv) {
    // A bad settings file does not stop the launcher: its line goes to
    // standard error here, and the window shows it and reads the file again
    // at the next press.
    (void)gadri::load_settings_at_start();
    gadri::service::fix_cookie_file_default();

    QApplication qt(argc, argv);
    gadri::app::App window(gadri::app::LauncherOptions::from_process());
    QObject::connect(&window, &gadri::app::App::closed, &qt, &QCoreApplication::quit);
    window.show();
    int rc = qt.exec();

    // Open connections and running draft jobs are cut off here, without
    // replies: nothing may wait for their threads, so no destructor runs.
    std::fflush(nullptr);
    std::_Exit(rc);
}
