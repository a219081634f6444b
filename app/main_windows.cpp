// gadri_nadiro_connector_app on Windows: the launcher window, the program's
// entry, built as a window program without a console. The connector's server
// runs on background threads of this process once the user has pressed the
// button; closing the window ends the process.
#include <cstdio>
#include <cstdlib>

#include "app_windows.h"
#include "common/settings.h"
#include "service/session.h"

int main() {
    // A bad settings file does not stop the launcher: the window shows it
    // and reads the file again at the next press.
    (void)gadri::load_settings_at_start();
    gadri::service::fix_cookie_file_default();

    gadri::app::App window(gadri::app::LauncherOptions::from_process());
    if (!window.create(SW_SHOWDEFAULT)) return 1;
    int rc = window.run();

    // Open connections and running draft jobs are cut off here, without
    // replies: nothing may wait for their threads, so no destructor runs.
    std::fflush(nullptr);
    std::_Exit(rc);
}
