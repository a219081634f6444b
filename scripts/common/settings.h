// The program's settings: one TOML file, read once at start.
//
// The file is named by GADRI_NADIRO_SETTINGS, else
// $XDG_CONFIG_HOME/gadri-nadiro-connector/settings.toml (~/.config when
// XDG_CONFIG_HOME is unset). Without a file the built-in defaults apply. An
// unknown key, a wrong type or an unreadable file is a SettingsError whose
// message is one line naming the file and the key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace gadri {

// The one instrumental release that the command-line draft tool creates
// ([release] in the settings file). Artist, singer id and title have no
// defaults: a table that lacks one is a bad file.
struct ReleaseProfile {
    std::string artist;     // stage name; also part of file names
    std::string singer_id;  // the artist's id at the service: eight digits
    std::string title;      // release and track title; part of file names
    // Folder of the release's materials, an absolute path; empty means the
    // default folder "{artist}-{title}" on the user's desktop
    // (platform::desktop_dir()).
    std::string package;

    std::filesystem::path package_dir() const;
    bool operator==(const ReleaseProfile&) const = default;
};

struct Settings {
    std::string base_url;  // empty: service calls fail with a clear message
    std::string stamper;
    std::vector<std::string> allowed_web_origins{"https://gadri.example",
                                                 "https://www.gadri.example"};
    std::optional<std::int64_t> storage_account_id;
    std::string object_store_domain;
    std::string ca_bundle;  // empty: the system's trust store
    int listen_port = 8765;
    // Ids of the browser extensions that may push a cookie (the text after
    // "chrome-extension://" or "edge-extension://" in their origin). Empty:
    // every push is refused.
    std::vector<std::string> allowed_extension_ids;
    std::string subject_no = "QZMKTR";
    std::string default_brand = "Tessaro";
    std::int64_t brand_id = 3624710;
    std::string planner_name = "Quelmo";
    std::vector<std::int64_t> create_template_ids{236703, 236696, 236693, 236687, 236650, 236175};
    // [release]: nothing when the file has no such table, and then the
    // instrumental draft tool refuses to run.
    std::optional<ReleaseProfile> release;

    // "legal-online-{id}" and "legal-{id}"; throw when no account id is set.
    std::string contract_bucket() const;
    std::string material_bucket() const;
    bool is_allowed_web_origin(std::string_view origin) const;
    bool is_allowed_extension_id(std::string_view id) const;
    bool operator==(const Settings&) const = default;
};

class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the settings file is looked for.
std::filesystem::path settings_path();

// Reads the settings file at `path`; a missing file gives the defaults.
Settings load_settings(const std::filesystem::path& path);
// The settings that `text` gives as the content of the settings file `path`
// (which names the file in failures only): the same rules and failures as
// load_settings().
Settings settings_from_text(std::string_view text, const std::filesystem::path& path);

// The process-wide settings. load_process_settings() reads them once at start
// (throwing SettingsError); settings() returns them, reading them on first use
// if nobody did.
const Settings& load_process_settings();
const Settings& settings();
// load_process_settings() for a program's start: on a SettingsError, prints
// its one line on standard error and returns nullptr.
const Settings* load_settings_at_start();
// For tests: replaces the process-wide settings.
void set_process_settings(Settings s);
// For tests: forgets the process-wide settings, so that the next
// load_process_settings() or settings() reads the file again.
void forget_process_settings();

// The example settings file that documents every key: the installed copy
// beside the running program (../share/doc/gadri-nadiro-connector/), else
// the source tree's, else where the package installs it.
std::filesystem::path example_settings_path();

}  // namespace gadri
