// The settings reader on any text given as the settings file. Reading ends
// in settings or in one SettingsError, whose message is one line (no control
// character) naming the file; reading the same text twice gives the same result. Settings read are
// within their rules (an https origin without a trailing "/", a TCP port,
// eight digits of singer id, names usable in file names, an absolute package
// folder), and writing them out as TOML and reading that again gives the
// same settings.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <variant>

#include "check.h"
#include "common/settings.h"

using namespace gadri;

namespace {

const std::filesystem::path kFile = "fuzz-settings.toml";

std::variant<Settings, std::string> read(std::string_view text) {
    try {
        return settings_from_text(text, kFile);
    } catch (const SettingsError& e) {
        return std::string(e.what());
    }
}

// TOML written by hand, every text as a basic string with escapes. (The
// TOML library's own writer puts a text with line breaks into a multi-line
// literal string, where a leading line break is dropped on reading.)
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string item(const std::string& text) { return quoted(text); }
std::string item(std::int64_t number) { return std::to_string(number); }

template <class T>
std::string array_of(const std::vector<T>& items) {
    std::string out = "[";
    for (const T& value : items) out += (out.size() > 1 ? ", " : "") + item(value);
    return out + "]";
}

std::string as_toml(const Settings& s) {
    std::ostringstream out;
    out << "base_url = " << quoted(s.base_url) << "\n"
        << "stamper = " << quoted(s.stamper) << "\n"
        << "allowed_web_origins = " << array_of(s.allowed_web_origins) << "\n"
        << "allowed_extension_ids = " << array_of(s.allowed_extension_ids) << "\n"
        << "object_store_domain = " << quoted(s.object_store_domain) << "\n"
        << "ca_bundle = " << quoted(s.ca_bundle) << "\n"
        << "listen_port = " << s.listen_port << "\n"
        << "subject_no = " << quoted(s.subject_no) << "\n"
        << "default_brand = " << quoted(s.default_brand) << "\n"
        << "brand_id = " << s.brand_id << "\n"
        << "planner_name = " << quoted(s.planner_name) << "\n"
        << "create_template_ids = " << array_of(s.create_template_ids) << "\n";
    if (s.storage_account_id) out << "storage_account_id = " << *s.storage_account_id << "\n";
    if (const auto& r = s.release)
        out << "[release]\n"
            << "artist = " << quoted(r->artist) << "\n"
            << "singer_id = " << quoted(r->singer_id) << "\n"
            << "title = " << quoted(r->title) << "\n"
            << "package = " << quoted(r->package) << "\n";
    return out.str();
}

bool usable_name_part(const std::string& v) {
    return !v.empty() && v.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

void check_settings(const Settings& s) {
    const std::string& url = s.base_url;
    FUZZ_CHECK(url.empty() || (url.rfind("https://", 0) == 0 && url.back() != '/'));
    FUZZ_CHECK(s.listen_port >= 0 && s.listen_port <= 65535);
    if (!s.release) return;
    const std::string& id = s.release->singer_id;
    FUZZ_CHECK(id.size() == 8 && id.find_first_not_of("0123456789") == std::string::npos);
    FUZZ_CHECK(usable_name_part(s.release->artist) && usable_name_part(s.release->title));
    FUZZ_CHECK(s.release->package.empty() ||
               std::filesystem::path(s.release->package).is_absolute());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = read(text);
    FUZZ_CHECK(first == read(text));
    if (const auto* message = std::get_if<std::string>(&first)) {
        FUZZ_CHECK(message->rfind("settings file " + kFile.string() + ": ", 0) == 0);
        for (unsigned char c : *message) FUZZ_CHECK(c >= 0x20 && c != 0x7F);  // one line
        return 0;
    }
    const Settings& s = std::get<Settings>(first);
    check_settings(s);
    auto again = read(as_toml(s));
    FUZZ_CHECK(std::holds_alternative<Settings>(again) && std::get<Settings>(again) == s);
    return 0;
}
