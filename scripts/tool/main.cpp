// nadiro_create_instrumental_draft: creates the release profile's instrumental
// release as a draft, from its material folder or from file ids given as the
// one argument. Any failure ends the run with a message on standard error and
// a non-zero status; what was uploaded before it stays at the service.
#include <iostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/platform.h"
#include "common/settings.h"
#include "service/session.h"
#include "tool/cli.h"
#include "tool/instrumental_draft.h"
#include "tool/messages.h"

namespace {

// A failure as the user reads it: a service failure names the operation and
// the reply's status, anything else is its own message.
std::string describe(const std::exception& e) {
    if (const auto* ce = dynamic_cast<const gadri::ConnectorError*>(&e))
        return gadri::failure_text(gadri::describe_failure(e, ce->interface(), ce->http_status()));
    return e.what();
}

}  // namespace

int main(int argc, char** argv) {
    gadri::platform::use_utf8_console();
    const gadri::Settings* s = gadri::load_settings_at_start();
    if (!s) return 2;
    gadri::service::fix_cookie_file_default();
    // UTF-8 whatever the system hands over (on Windows argv is in the ANSI
    // code page, which cannot hold every file name).
    std::vector<std::string> args = gadri::platform::utf8_args(argc, argv);
    if (!args.empty()) args.erase(args.begin());
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << gadri::tool::usage(*s);
        return 0;
    }
    try {
        (void)gadri::tool::release_profile(*s);
    } catch (const gadri::SettingsError& e) {
        std::cerr << gadri::tool::messages::program_failed(e.what()) << std::endl;
        return 2;
    }
    try {
        // The session comes first: a run without a working login stops here,
        // whatever the command line holds.
        gadri::service::ServiceSession session = gadri::service::api_session();
        // Upload progress goes to a terminal only: a redirected error stream
        // gets failures alone.
        gadri::tool::run(session, args, std::cout,
                         gadri::platform::stderr_is_terminal() ? &std::cerr : nullptr);
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << gadri::tool::messages::program_failed(describe(e)) << std::endl;
        return 1;
    }
    return 0;
}
