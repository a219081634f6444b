// The user's folders, the environment and the command line on Windows.
#include "common/platform_windows_internal.h"  // <windows.h> before the shell's headers

#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>

#include "common/platform.h"

namespace gadri::platform {
namespace fs = std::filesystem;
using internal::narrow;
using internal::wide;

namespace {

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
    wchar_t* dir = nullptr;
    std::optional<fs::path> out;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &dir)) && dir && *dir)
        out = fs::path(dir);
    ::CoTaskMemFree(dir);
    return out;
}

// A variable's value when it names a fully qualified path ("C:\x", "\\server\x").
std::optional<fs::path> absolute_env(const char* name) {
    if (auto v = env(name); v && !v->empty()) {
        fs::path p = path_from_utf8(*v);
        if (p.is_absolute()) return p;
    }
    return std::nullopt;
}

}  // namespace

fs::path home_dir() {
    if (auto p = absolute_env("USERPROFILE")) return *p;
    if (auto p = known_folder(FOLDERID_Profile)) return *p;
    return fs::path(L"C:\\");
}

fs::path config_home() {
    if (auto p = absolute_env("APPDATA")) return *p;
    if (auto p = known_folder(FOLDERID_RoamingAppData)) return *p;
    return home_dir() / L"AppData" / L"Roaming";
}

fs::path desktop_dir() {
    if (auto p = known_folder(FOLDERID_Desktop)) return *p;
    return home_dir() / L"Desktop";
}

std::optional<fs::path> executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        if (buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

// The CRT's copy of the environment, which _wputenv keeps in step with the
// process's own block (what child processes get).
std::optional<std::string> env(const char* name) {
    const wchar_t* v = ::_wgetenv(wide(name).c_str());
    if (!v) return std::nullopt;
    return narrow(v);
}

void set_env(const char* name, const std::string& value) {
    const std::wstring n = wide(name);
    const std::wstring v = wide(value);
    // "NAME=" would unset NAME in the CRT: an empty value is set in the
    // process block, where it can be empty.
    if (v.empty()) {
        ::_wputenv((n + L"=").c_str());
        ::SetEnvironmentVariableW(n.c_str(), L"");
        return;
    }
    ::_wputenv((n + L"=" + v).c_str());
}

void unset_env(const char* name) {
    const std::wstring n = wide(name);
    ::_wputenv((n + L"=").c_str());
    ::SetEnvironmentVariableW(n.c_str(), nullptr);
}

std::vector<std::string> utf8_args(int argc, char** argv) {
    int n = 0;
    wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!wargv) return {argv, argv + argc};
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(narrow(wargv[i]));
    ::LocalFree(wargv);
    return out;
}

void use_utf8_console() {
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
}

bool stderr_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

unsigned long process_id() { return ::GetCurrentProcessId(); }

fs::path path_from_utf8(std::string_view text) { return fs::path(wide(text)); }

std::string utf8_of(const fs::path& path) { return narrow(path.native()); }

}  // namespace gadri::platform
