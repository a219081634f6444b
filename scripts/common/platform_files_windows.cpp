// Files on Windows: reading, owner-only writing (a protected DACL for the
// user alone), local time. There are no modes and no descriptor limit.
#include "common/platform_windows_internal.h"

#include <aclapi.h>

#include <fcntl.h>
#include <io.h>

#include <cctype>
#include <ctime>
#include <random>
#include <vector>

#include "common/platform.h"

namespace gadri::platform {
namespace fs = std::filesystem;
using internal::delete_by_handle;
using internal::Handle;
using internal::OwnerOnlySecurity;
using internal::sys_error;

namespace {
std::wstring random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr wchar_t kAlphabet[] = L"abcdefghijklmnopqrstuvwxyz0123456789_";
    std::wstring s;
    for (int i = 0; i < 10; ++i) s += kAlphabet[rng() % (sizeof kAlphabet / sizeof *kAlphabet - 1)];
    return s;
}
}  // namespace

std::uint64_t read_file_in_pieces(const fs::path& path,
                                  const std::function<void(std::string_view)>& consume) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) throw sys_error("", path, ::GetLastError());
    std::vector<char> buf(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
            throw sys_error("", path, ::GetLastError());
        if (n == 0) break;
        total += n;
        consume(std::string_view(buf.data(), n));
    }
    return total;
}

void write_file_owner_only(const fs::path& path, std::string_view content, bool mode_required) {
    fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw std::runtime_error(ec.message() + ": '" + utf8_of(parent) + "'");
    }
    fs::path tmp = path;
    tmp += L".tmp-" + random_suffix();
    OwnerOnlySecurity security(false);
    Handle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE | DELETE, 0, security.attributes(),
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) throw sys_error("", tmp, ::GetLastError());
    auto fail = [&](DWORD err, const fs::path& named) {
        delete_by_handle(file.get());
        file.reset();
        return sys_error("", named, err);
    };
    size_t done = 0;
    while (done < content.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(file.get(), content.data() + done, chunk, &n, nullptr))
            throw fail(::GetLastError(), tmp);
        done += n;
    }
    if (!::FlushFileBuffers(file.get())) throw fail(::GetLastError(), tmp);
    file.reset();
    if (!::MoveFileExW(tmp.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = ::GetLastError();
        ::DeleteFileW(tmp.c_str());
        throw sys_error("", path, err);
    }
    // The file keeps the descriptor it was made with (a rename moves it
    // along). As the POSIX build sets the mode again, it is checked on the
    // file itself (not a link's target) and set again only if it no longer
    // holds: setting a DACL that is already there can only widen it under
    // Wine, which rewrites the Unix mode from it.
    Handle moved(::CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD err = moved ? ERROR_SUCCESS : ::GetLastError();
    if (moved && !internal::handle_is_owner_only(moved.get())) {
        err = ::SetSecurityInfo(moved.get(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, security.dacl(), nullptr);
        if (err == ERROR_SUCCESS && !internal::handle_is_owner_only(moved.get()))
            err = ERROR_ACCESS_DENIED;
    }
    if (err != ERROR_SUCCESS && mode_required) throw sys_error("DACL", path, err);
}

std::FILE* open_file(const fs::path& path, const char* mode) {
    std::string m(mode);
    const auto x = m.find('x');
    if (x == std::string::npos) return ::_wfopen(path.c_str(), internal::wide(m).c_str());
    // The C runtime's fopen knows no "x": the file is made here, new or not
    // at all, and handed to the runtime.
    m.erase(x, 1);
    const bool update = m.find('+') != std::string::npos;
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE | (update ? GENERIC_READ : 0),
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = ::GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EACCES;
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h),
                                     _O_BINARY | (update ? _O_RDWR : _O_WRONLY));
    if (fd < 0) {
        ::CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = ::_fdopen(fd, m.c_str());
    if (!f) ::_close(fd);
    return f;
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ')
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    // Device names stand for the device in every folder, whatever follows
    // the first dot.
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (stem == device) return false;
    if (stem.size() >= 4 && (stem.starts_with("COM") || stem.starts_with("LPT"))) {
        const std::string_view digit = std::string_view(stem).substr(3);
        if ((digit.size() == 1 && std::isdigit(static_cast<unsigned char>(digit[0]))) ||
            digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3")  // ¹ ² ³
            return false;
    }
    return true;
}

std::optional<unsigned> file_mode(const fs::path&) { return std::nullopt; }

bool is_owner_only(const fs::path& path) {
    Handle h(::CreateFileW(path.c_str(), READ_CONTROL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr));
    return h && internal::handle_is_owner_only(h.get());
}

// Sockets and handles have no per-process limit worth raising on Windows
// (the CRT's descriptor table is not what the server uses).
std::optional<std::uint64_t> raise_open_file_limit() { return std::nullopt; }

}  // namespace gadri::platform
