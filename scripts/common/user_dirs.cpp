/*
 * Scans the text of a user-dirs.dirs file line by line for the desktop folder. A line counts only
 * as the key, "=", and a double-quoted value that starts with "$HOME" or "/", with spaces or tabs
 * allowed before each of these. A later usable line replaces an earlier one's result.
 */
#include "common/user_dirs.h"

#include "common/platform.h"

#include <string>

namespace gadri::platform {
namespace fs = std::filesystem;

std::optional<fs::path> desktop_dir_from_user_dirs(std::string_view content, const fs::path& home) {
    // Lines read XDG_DESKTOP_DIR="$HOME/yyy" or XDG_DESKTOP_DIR="/yyy", yyy
    // shell-escaped; the last usable line wins, as when the shell reads it.
    std::optional<fs::path> found;
    while (!content.empty()) {
        size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        // A last line without a newline leaves the content empty, which ends the loop after that
        // line.
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);

        auto skip_blanks = [&line] {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
        };
        skip_blanks();
        constexpr std::string_view kKey = "XDG_DESKTOP_DIR";
        if (!line.starts_with(kKey)) continue;
        line.remove_prefix(kKey.size());
        skip_blanks();
        if (!line.starts_with('=')) continue;
        line.remove_prefix(1);
        skip_blanks();
        if (!line.starts_with('"')) continue;
        line.remove_prefix(1);

        // "$HOMEX" also sets this, but then the value starts with "X", so the line is ignored.
        bool relative = line.starts_with("$HOME");
        if (relative)
            line.remove_prefix(5);
        else if (!line.starts_with('/'))
            continue;
        std::string value;
        bool closed = false;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"') {
                closed = true;
                break;
            }
            // A backslash keeps the next byte as it is, so \" does not close the value. A
            // backslash as the very last byte is kept.
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        // A value without its closing quote is not used. Text after the closing quote is ignored.
        if (!closed) continue;
        if (!relative) {
            found = path_from_utf8(value);
        } else if (value.empty() || value.front() == '/') {
            // "$HOME" alone, or "$HOME/" and a path under it.
            size_t start = value.find_first_not_of('/');
            // "$HOME//Desktop" gives value "//Desktop", start 2, and home/"Desktop". "$HOME/"
            // gives value "/", start npos, and home itself.
            found = start == std::string::npos ? home : home / path_from_utf8(value.substr(start));
        }
    }
    return found;
}

}  // namespace gadri::platform
