// The settings reader on any text given as the settings file. Reading ends
// in settings or in one SettingsError, whose message is one line (no control
// character) naming the file; reading the same text twice gives the same result. Settings read are
// within their rules (an https origin without a trailing "/", a TCP port,
// eight digits of singer id, names usable in file names, an absolute package
// folder), and writing them out as TOML and reading that again gives the
// same settings.
#include <toml++/toml.h>

#include <cstdint>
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

template <class T>
toml::array array_of(const std::vector<T>& items) {
    toml::array out;
    for (const T& item : items) out.push_back(item);
    return out;
}

std::string as_toml(const Settings& s) {
    toml::table root{{"base_url", s.base_url},
                     {"stamper", s.stamper},
                     {"allowed_web_origins", array_of(s.allowed_web_origins)},
                     {"object_store_domain", s.object_store_domain},
                     {"ca_bundle", s.ca_bundle},
                     {"listen_port", s.listen_port},
                     {"subject_no", s.subject_no},
                     {"default_brand", s.default_brand},
                     {"brand_id", s.brand_id},
                     {"planner_name", s.planner_name},
                     {"create_template_ids", array_of(s.create_template_ids)}};
    if (s.storage_account_id) root.insert("storage_account_id", *s.storage_account_id);
    if (const auto& r = s.release)
        root.insert("release", toml::table{{"artist", r->artist},
                                           {"singer_id", r->singer_id},
                                           {"title", r->title},
                                           {"package", r->package}});
    std::ostringstream out;
    out << root;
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
