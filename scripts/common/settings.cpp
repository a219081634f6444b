#include "common/settings.h"

#include <toml++/toml.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/messages.h"
#include "common/platform.h"

namespace gadri {
namespace fs = std::filesystem;

namespace {

// Text from the file as it goes into a failure's message: a key (quoted keys
// may hold anything) or the TOML reader's description of a syntax error,
// which quotes the character it stopped at as it stands. Line breaks and
// other control characters are written as escapes, so that the message stays
// one line.
std::string one_line(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if ((c >= 0 && c < 0x20) || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

[[noreturn]] void fail(const fs::path& file, const std::string& key, const std::string& what) {
    throw SettingsError(
        common::messages::settings_key_wrong(platform::utf8_of(file), one_line(key), what));
}

// What keeps `text` from being a bare origin, scheme://host[:port] with one
// of `schemes`, or "" when it is one. Paths, queries, fragments, user
// information and a trailing "/" are all refused: an origin is compared as a
// whole, and a service path is appended to it.
std::string origin_problem(std::string_view text, std::initializer_list<std::string_view> schemes) {
    size_t sep = text.find("://");
    std::string_view scheme =
        sep == std::string_view::npos ? std::string_view{} : text.substr(0, sep);
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end())
        return common::messages::must_be_origin(schemes);
    std::string_view authority = text.substr(sep + 3);
    if (authority.empty() || authority.back() == ':')
        return common::messages::kOriginWithoutAuthority;
    for (char c : authority) {
        if (c == '/' || c == '?' || c == '#') return common::messages::kOriginWithPath;
        if (c == '@' || c == '\\' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return common::messages::kOriginWithUserInfo;
    }
    return {};
}

std::string get_string(const toml::node& node, const fs::path& file, const std::string& key) {
    if (auto v = node.value_exact<std::string>()) return *v;
    fail(file, key, common::messages::kExpectedString);
}

std::int64_t get_int(const toml::node& node, const fs::path& file, const std::string& key) {
    if (auto v = node.value_exact<std::int64_t>()) return *v;
    fail(file, key, common::messages::kExpectedInteger);
}

// Artist and title name the release's material files and folders, so they
// must be usable as part of one file name.
std::string get_name_part(const toml::node& node, const fs::path& file, const std::string& key) {
    std::string v = get_string(node, file, key);
    if (v.empty()) fail(file, key, common::messages::kMustNotBeEmpty);
    if (v.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        fail(file, key, common::messages::kNotPartOfFileName);
    return v;
}

void read_release(const toml::table& table, const fs::path& file, ReleaseProfile& r) {
    for (const auto& [k, node] : table) {
        std::string key(k.str());
        std::string full = "release." + key;
        if (key == "artist") {
            r.artist = get_name_part(node, file, full);
        } else if (key == "singer_id") {
            r.singer_id = get_string(node, file, full);
            bool digits = r.singer_id.size() == 8 &&
                          r.singer_id.find_first_not_of("0123456789") == std::string::npos;
            if (!digits) fail(file, full, common::messages::kExpectedSingerId);
        } else if (key == "title") {
            r.title = get_name_part(node, file, full);
        } else if (key == "package") {
            r.package = get_string(node, file, full);
            if (!r.package.empty() && !platform::path_from_utf8(r.package).is_absolute())
                fail(file, full, common::messages::kMustBeAbsolutePath);
        } else {
            fail(file, full, common::messages::kUnknownKey);
        }
    }
    // The release has no built-in artist: a table naming half of it is a
    // mistake better shown now than in a draft at the service.
    for (const auto& [key, value] :
         {std::pair<const char*, const std::string*>{"artist", &r.artist},
          {"singer_id", &r.singer_id},
          {"title", &r.title}})
        if (value->empty())
            fail(file, std::string("release.") + key, common::messages::kReleaseIncomplete);
}

// The settings in force. Readers (every reply of the HTTP front reads them)
// take the pointer without a lock; the lock only orders the rare writers.
// Replaced settings stay alive, because earlier readers may still hold
// references to them.
std::mutex g_mutex;
std::vector<std::unique_ptr<Settings>> g_all;
std::atomic<const Settings*> g_current{nullptr};

const Settings& install_locked(Settings s) {
    g_all.push_back(std::make_unique<Settings>(std::move(s)));
    g_current.store(g_all.back().get(), std::memory_order_release);
    return *g_all.back();
}

}  // namespace

fs::path ReleaseProfile::package_dir() const {
    if (!package.empty()) return platform::path_from_utf8(package);
    return platform::desktop_dir() / platform::path_from_utf8(artist + "-" + title);
}

std::string Settings::contract_bucket() const {
    if (!storage_account_id) throw std::runtime_error(common::messages::kStorageAccountNotSet);
    return "legal-online-" + std::to_string(*storage_account_id);
}

std::string Settings::material_bucket() const {
    if (!storage_account_id) throw std::runtime_error(common::messages::kStorageAccountNotSet);
    return "legal-" + std::to_string(*storage_account_id);
}

bool Settings::is_allowed_web_origin(std::string_view origin) const {
    for (const auto& o : allowed_web_origins)
        if (o == origin) return true;
    return false;
}

bool Settings::is_allowed_extension_id(std::string_view id) const {
    for (const auto& allowed : allowed_extension_ids)
        if (allowed == id) return true;
    return false;
}

fs::path settings_path() {
    if (auto p = platform::env("GADRI_NADIRO_SETTINGS"); p && !p->empty())
        return platform::path_from_utf8(*p);
    return platform::config_home() / "gadri-nadiro-connector" / "settings.toml";
}

namespace {

// The settings of one TOML document, which `parse` reads; `file` names it in
// failures.
template <class Parse>
Settings read_settings(Parse parse, const fs::path& file) {
    Settings s;
    toml::table root;
    try {
        root = parse();
    } catch (const toml::parse_error& e) {
        throw SettingsError(common::messages::settings_syntax_wrong(
            platform::utf8_of(file), e.source().begin.line, one_line(e.description())));
    }
    for (const auto& [k, node] : root) {
        std::string key(k.str());
        if (key == "base_url") {
            s.base_url = get_string(node, file, key);
            while (!s.base_url.empty() && s.base_url.back() == '/') s.base_url.pop_back();
            if (!s.base_url.empty())
                if (auto problem = origin_problem(s.base_url, {"https"}); !problem.empty())
                    fail(file, key, problem);
        } else if (key == "stamper") {
            s.stamper = get_string(node, file, key);
        } else if (key == "allowed_web_origins") {
            const auto* arr = node.as_array();
            if (!arr) fail(file, key, common::messages::kExpectedStringList);
            s.allowed_web_origins.clear();
            for (const auto& item : *arr) {
                std::string origin = get_string(item, file, key);
                if (auto problem = origin_problem(origin, {"https", "http"}); !problem.empty())
                    fail(file, key,
                         common::messages::listed_origin_wrong(one_line(origin), problem));
                s.allowed_web_origins.push_back(std::move(origin));
            }
        } else if (key == "allowed_extension_ids") {
            const auto* arr = node.as_array();
            if (!arr) fail(file, key, common::messages::kExpectedStringList);
            for (const auto& item : *arr) {
                std::string id = get_string(item, file, key);
                if (id.empty()) fail(file, key, common::messages::kEmptyExtensionId);
                s.allowed_extension_ids.push_back(std::move(id));
            }
        } else if (key == "storage_account_id") {
            s.storage_account_id = get_int(node, file, key);
        } else if (key == "object_store_domain") {
            s.object_store_domain = get_string(node, file, key);
        } else if (key == "ca_bundle") {
            s.ca_bundle = get_string(node, file, key);
        } else if (key == "listen_port") {
            auto port = get_int(node, file, key);
            if (port < 0 || port > 65535) fail(file, key, common::messages::kNotTcpPort);
            s.listen_port = static_cast<int>(port);
        } else if (key == "subject_no") {
            s.subject_no = get_string(node, file, key);
        } else if (key == "default_brand") {
            s.default_brand = get_string(node, file, key);
        } else if (key == "brand_id") {
            s.brand_id = get_int(node, file, key);
        } else if (key == "planner_name") {
            s.planner_name = get_string(node, file, key);
        } else if (key == "create_template_ids") {
            const auto* arr = node.as_array();
            if (!arr) fail(file, key, common::messages::kExpectedIntegerList);
            s.create_template_ids.clear();
            for (const auto& item : *arr) s.create_template_ids.push_back(get_int(item, file, key));
        } else if (key == "release") {
            const auto* table = node.as_table();
            if (!table) fail(file, key, common::messages::kExpectedTable);
            read_release(*table, file, s.release.emplace());
        } else {
            fail(file, key, common::messages::kUnknownKey);
        }
    }
    return s;
}

}  // namespace

Settings load_settings(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        if (ec) fail(file, common::messages::kWholeFile, ec.message());
        return Settings{};
    }
    // toml++ takes the path as UTF-8 (and widens it on Windows).
    return read_settings([&] { return toml::parse_file(platform::utf8_of(file)); }, file);
}

Settings settings_from_text(std::string_view text, const fs::path& file) {
    return read_settings([&] { return toml::parse(text, platform::utf8_of(file)); }, file);
}

const Settings& load_process_settings() {
    std::lock_guard lock(g_mutex);
    if (const Settings* s = g_current.load(std::memory_order_acquire)) return *s;
    return install_locked(load_settings(settings_path()));
}

const Settings* load_settings_at_start() {
    try {
        return &load_process_settings();
    } catch (const SettingsError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return nullptr;
    }
}

const Settings& settings() {
    if (const Settings* s = g_current.load(std::memory_order_acquire)) return *s;
    return load_process_settings();
}

void set_process_settings(Settings s) {
    std::lock_guard lock(g_mutex);
    install_locked(std::move(s));
}

void forget_process_settings() {
    std::lock_guard lock(g_mutex);
    g_current.store(nullptr, std::memory_order_release);
}

fs::path example_settings_path() {
    constexpr const char* kName = "settings.example.toml";
    const fs::path installed = fs::path("share/doc/gadri-nadiro-connector") / kName;
    if (auto self = platform::executable_path()) {
        const fs::path bin = self->parent_path();
        // Installed: {prefix}/bin beside {prefix}/share, or on Windows the
        // program's own folder; built: build/bin in the source tree.
        for (const fs::path& candidate : {bin.parent_path() / installed, bin / kName,
                                          bin.parent_path().parent_path() / kName}) {
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) return candidate.lexically_normal();
        }
    }
    return fs::path("/usr") / installed;
}

}  // namespace gadri
