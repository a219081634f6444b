// nadiro_connector_server: the connector started by itself, without the
// launcher window. Prints its start line and serves on the main thread until
// the process is stopped.
#include <cstdio>
#include <iostream>

#include "common/platform.h"
#include "common/settings.h"
#include "connector/connector.h"
#include "connector/messages.h"
#include "connector/request_dir.h"
#include "service/session.h"

int main() {
    gadri::platform::use_utf8_console();
    const gadri::Settings* s = gadri::load_settings_at_start();
    if (!s) return 2;
    gadri::service::fix_cookie_file_default();
    std::cout << gadri::connector::messages::start_line(s->listen_port) << std::endl;
    try {
        auto server = gadri::connector::make_server(s->allowed_web_origins);
        server->bind("127.0.0.1", static_cast<std::uint16_t>(s->listen_port));
        // Only a start that owns the port clears what an earlier connector
        // left: a second start that fails to bind touches nothing.
        gadri::connector::remove_abandoned_request_dirs();
        server->serve_forever();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", gadri::connector::messages::server_stopped(e.what()).c_str());
        return 1;
    }
    return 0;
}
