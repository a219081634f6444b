// The user's folders, the environment and the command line on POSIX systems.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/platform.h"
#include "common/user_dirs.h"

namespace gadri::platform {
namespace fs = std::filesystem;

// HOME wins when set and non-empty; otherwise the home folder in the password database entry for
// the real user id is used, and "/" is the last resort, so callers always get a path.
fs::path home_dir() {
    if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path("/");
}

fs::path config_home() {
    // A relative or unset XDG_CONFIG_HOME is ignored in favour of ~/.config, so the result never
    // depends on the current directory.
    if (auto x = env("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute()) return fs::path(*x);
    return home_dir() / ".config";
}

fs::path desktop_dir() {
    fs::path home = home_dir();
    try {
        // read_file may throw for a missing or unreadable file, which lands in the catch below;
        // when the parser finds no usable entry, control also falls through to home/Desktop.
        std::string content = read_file(config_home() / "user-dirs.dirs");
        if (auto dir = desktop_dir_from_user_dirs(content, home)) return *dir;
    } catch (const std::exception&) {
        // No file, or one that cannot be read: the usual name.
    }
    return home / "Desktop";
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    // Where /proc/self/exe is absent or unreadable, the error code turns the failure into nullopt
    // instead of an exception.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void unset_env(const char* name) { ::unsetenv(name); }

// The bytes of each argument are copied as they stand, with no conversion.
std::vector<std::string> utf8_args(int argc, char** argv) { return {argv, argv + argc}; }

void use_utf8_console() {}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

}  // namespace gadri::platform
