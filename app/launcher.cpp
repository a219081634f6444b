#include "launcher.h"

#include <asio/error.hpp>
#include <system_error>
#include <thread>

#include "common/platform.h"
#include "common/settings.h"
#include "common/unicode.h"
#include "connector/access_policy.h"
#include "connector/connector.h"
#include "service/session.h"

namespace gadri::app {

namespace fs = std::filesystem;

LauncherOptions LauncherOptions::from_process() {
    LauncherOptions o;
    o.cookie_file = platform::home_dir() / ".gadri-nadiro-cookie";
    o.port = static_cast<std::uint16_t>(settings().listen_port);
    return o;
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
    if (cookie.empty()) return {kStatusNoCookie, {}};

    // The launcher saves whatever was pasted: checking the cookie's form is
    // the service's business.
    try {
        // The login must never sit in a file others can read: a mode that
        // cannot be set stops the start.
        platform::write_file_owner_only(options_.cookie_file, cookie, /*mode_required=*/true);
    } catch (const std::exception& e) {
        return {std::nullopt, std::string("无法保存 Cookie：") + e.what()};
    }

    // Server threads read the variable at every service session, so it is
    // only written when it changes.
    std::error_code ec;
    fs::path absolute = fs::absolute(options_.cookie_file, ec);
    std::string path = (ec ? options_.cookie_file : absolute).string();
    if (platform::env("NADIRO_COOKIE_FILE") != path) platform::set_env("NADIRO_COOKIE_FILE", path);

    if (!server_) {
        try {
            start_server();
        } catch (const std::system_error& e) {
            std::string where = options_.address + ":" + std::to_string(options_.port);
            // The server's sockets report errors in Asio's own category.
            if (e.code() == asio::error::address_in_use || e.code() == std::errc::address_in_use)
                return {std::nullopt,
                        "无法启动连接器：" + where + " 已被占用，可能已有一个连接器在运行"};
            return {std::nullopt, "无法启动连接器（" + where + "）：" + e.what()};
        }
    }
    return {kStatusStarted, {}};
}

void Launcher::start_server() {
    auto server = std::make_shared<connector::Server>(
        connector::handle_request,
        std::make_shared<connector::CrossOriginHeaders>(settings().allowed_web_origins));
    server->bind(options_.address, options_.port);
    connector::remove_abandoned_request_dirs();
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
