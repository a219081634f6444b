// What the launcher's button does, apart from the window: save the pasted
// cookie owner-only, point the process at that file, and start the
// connector's loopback server once. Kept free of the window toolkit so that
// it can be tested without a display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connector/connector.h"
#include "connector/http_server.h"

namespace gadri::app {

struct LauncherOptions {
    // The launcher's own cookie file (COOKIE). It never follows
    // NADIRO_COOKIE_FILE; it points that variable at itself instead.
    std::filesystem::path cookie_file;
    std::string address = "127.0.0.1";
    // Nothing: the listen port of the settings, taken when the server starts.
    std::optional<std::uint16_t> port;

    // ~/.gadri-nadiro-cookie, as it is when the program starts, and the
    // settings' port.
    static LauncherOptions from_process();
};

// What the window tells the user about the settings file when it opens:
// empty when the file is fine. A bad file is named with the key and what is
// wrong with it; a missing file, or one without the keys that reaching the
// service needs, is named with those keys. Both point at the example file.
std::string settings_notice();

// What a press of the button leads to.
struct StartOutcome {
    std::optional<std::string> status;  // the new status text; nothing keeps the old one
    std::string failure;  // why the start stopped, for the user; empty when it did not
};

class Launcher {
  public:
    explicit Launcher(LauncherOptions options);

    // COOKIE, fixed for the life of the launcher.
    const std::filesystem::path& cookie_file() const { return options_.cookie_file; }

    // The text the box starts with: the whole cookie file as UTF-8 with bad
    // bytes replaced and nothing trimmed; empty when there is no readable file.
    std::string initial_text() const;

    // The button's action on the box's text. On failure nothing after the
    // failed step happens, and a later call tries again.
    StartOutcome start(std::string_view box_text);

    // The running server, or null before the first successful start.
    const connector::Server* server() const { return server_.get(); }

    // Who watches the server's draft runs; handed to the connector when the
    // server starts.
    void watch_drafts(connector::DraftObserverFactory observers) {
        observers_ = std::move(observers);
    }

  private:
    void start_server(std::uint16_t port);

    LauncherOptions options_;
    connector::DraftObserverFactory observers_;
    std::shared_ptr<connector::Server> server_;
};

}  // namespace gadri::app
