#include "launcher.h"

#include <system_error>
#include <thread>

#include "common/platform.h"
#include "common/settings.h"
#include "common/unicode.h"
#include "connector/connector.h"
#include "connector/request_dir.h"
#include "messages.h"
#include "service/session.h"

namespace gadri::app {

namespace fs = std::filesystem;

LauncherOptions LauncherOptions::from_process() {
    LauncherOptions o;
    o.cookie_file = platform::home_dir() / ".gadri-nadiro-cookie";
    return o;
}

namespace {

// The lines that tell how to put a settings file right.
std::string bad_settings_text(const SettingsError& e) {
    return messages::settings_file_wrong(e.what(), example_settings_path().string());
}

}  // namespace

std::string settings_notice() {
    const Settings* s = nullptr;
    try {
        s = &load_process_settings();
    } catch (const SettingsError& e) {
        return bad_settings_text(e);
    }
    // Without these the window works and the connector starts, but no call
    // reaches the service.
    std::string missing;
    auto need = [&missing](bool set, const char* key, const char* meaning) {
        if (!set) missing += messages::key_not_set(key, meaning);
    };
    need(!s->base_url.empty(), "base_url", messages::kBaseUrlMeaning);
    need(s->storage_account_id.has_value(), "storage_account_id",
         messages::kStorageAccountIdMeaning);
    need(!s->object_store_domain.empty(), "object_store_domain",
         messages::kObjectStoreDomainMeaning);
    if (missing.empty()) return {};

    const fs::path file = settings_path();
    std::error_code ec;
    return messages::settings_keys_missing(file.string(), fs::exists(file, ec), missing,
                                           example_settings_path().string());
}

Launcher::Launcher(LauncherOptions options) : options_(std::move(options)) {}

std::string Launcher::initial_text() const {
    std::error_code ec;
    if (!fs::exists(options_.cookie_file, ec)) return {};
    try {
        return utf8_with_replacement(service::read_cookie_file(options_.cookie_file));
    } catch (const std::exception&) {
        // An unreadable file, or one too large to be a cookie, leaves the box
        // empty; a press replaces it.
        return {};
    }
}

StartOutcome Launcher::start(std::string_view box_text) {
    std::string cookie = trim(box_text);
    if (cookie.empty()) return {messages::kStatusNoCookie, {}};

    // The launcher saves whatever was pasted: checking the cookie's form is
    // the service's business.
    try {
        // The login must never sit in a file others can read: a mode that
        // cannot be set stops the start.
        platform::write_file_owner_only(options_.cookie_file, cookie, /*mode_required=*/true);
    } catch (const std::exception& e) {
        return {std::nullopt, messages::cookie_not_saved(e.what())};
    }

    // Server threads read the variable at every service session, so it is
    // only written when it changes.
    std::error_code ec;
    fs::path absolute = fs::absolute(options_.cookie_file, ec);
    std::string path = (ec ? options_.cookie_file : absolute).string();
    if (platform::env("NADIRO_COOKIE_FILE") != path) platform::set_env("NADIRO_COOKIE_FILE", path);

    if (!server_) {
        // Settings that failed to read when the program started are read
        // again, so that a corrected file needs no restart.
        const Settings* s = nullptr;
        try {
            s = &load_process_settings();
        } catch (const SettingsError& e) {
            return {std::nullopt, bad_settings_text(e)};
        }
        const auto port = options_.port.value_or(static_cast<std::uint16_t>(s->listen_port));
        try {
            start_server(port);
        } catch (const std::system_error& e) {
            std::string where = options_.address + ":" + std::to_string(port);
            if (e.code() == std::errc::address_in_use)
                return {std::nullopt, messages::port_taken(where)};
            return {std::nullopt, messages::connector_not_started(where, e.what())};
        }
    }
    return {messages::kStatusStarted, {}};
}

void Launcher::start_server(std::uint16_t port) {
    // The settings were read just before: the reply headers follow them.
    auto server = connector::make_server(settings().allowed_web_origins);
    server->bind(options_.address, port);
    connector::remove_abandoned_request_dirs();
    connector::set_draft_observer_factory(observers_);
    // The serve loop never returns while the process lives; its thread owns a
    // share of the server, so the server outlives whoever started it.
    std::thread([server] {
        try {
            server->serve_forever();
        } catch (...) {
        }
    }).detach();
    server_ = std::move(server);
}

}  // namespace gadri::app
