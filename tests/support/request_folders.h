// Request folders made by hand, as a connector that was killed mid-request
// leaves them (the program's lock file, which nobody holds any more), and
// look-alikes that are not the program's.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>
#else
#include <sys/stat.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/platform.h"

namespace gadri::testing {

// The name of the variable that temp_base() reads first.
#ifdef _WIN32
inline constexpr const char* kTempVariable = "TMP";
#else
inline constexpr const char* kTempVariable = "TMPDIR";
#endif

// A lock file's content as the program writes it.
inline std::string request_lock_content(unsigned long pid = 4242) {
    return std::string(platform::kRequestLockMarker) + "\npid " + std::to_string(pid) + "\n";
}

#ifdef _WIN32
// The current user's SID as SDDL text.
inline std::wstring user_sid_text() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    std::vector<unsigned char> buf(256);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &size);
    ::CloseHandle(token);
    wchar_t* user = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &user);
    std::wstring text = user ? user : L"";
    ::LocalFree(user);
    return text;
}
#endif

// Opens `path` (a file or folder) to everyone as well as its owner: mode
// 0755; on Windows a DACL that also grants Everyone.
inline void open_to_others(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + user_sid_text() + L")(A;OICI;FA;;;WD)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                nullptr) ||
        !::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
        ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, dacl, nullptr) != ERROR_SUCCESS)
        throw std::runtime_error("cannot set the DACL of " + platform::utf8_of(path));
    ::LocalFree(sd);
#else
    ::chmod(path.c_str(), 0755);
#endif
}

// Makes the folder `dir` (its parent exists) the user's alone from the
// start: mode 0700; on Windows a protected DACL for the user alone, given at
// creation (Wine widens a DACL set afterwards).
inline void make_owner_only_folder(const std::filesystem::path& dir) {
#ifdef _WIN32
    const std::wstring sddl = L"O:" + user_sid_text() + L"D:P(A;OICI;FA;;;" + user_sid_text() + L")";
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &sa.lpSecurityDescriptor, nullptr) ||
        !::CreateDirectoryW(dir.c_str(), &sa))
        throw std::runtime_error("cannot make " + platform::utf8_of(dir));
    ::LocalFree(sa.lpSecurityDescriptor);
#else
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
#endif
}

// Makes `base`/`name` (owner-only) with a lock file of `lock_content` and a
// spooled file in it; returns its path.
inline std::filesystem::path plant_folder(const std::filesystem::path& base, const std::string& name,
                                          const std::string& lock_content) {
    const std::filesystem::path dir = base / name;
    std::filesystem::create_directories(base);
    make_owner_only_folder(dir);
    std::filesystem::create_directory(dir / "spool");
    std::ofstream(dir / "spool" / "part-0", std::ios::binary) << "RIFF....WAVE";
    std::ofstream(dir / "lock", std::ios::binary) << lock_content;
    return dir;
}

// What a killed connector leaves: a well-formed name and lock file.
inline std::filesystem::path plant_abandoned_request_folder(const std::filesystem::path& base,
                                                            char fill = 'k') {
    return plant_folder(base,
                        std::string(platform::kRequestFolderPrefix) +
                            std::string(platform::kRequestFolderSuffixLength, fill),
                        request_lock_content());
}

// A symbolic link to a folder where the system lets this user make one (not
// under Wine 8, whose links are stubs, nor on Windows without the right to).
inline bool make_dir_symlink(const std::filesystem::path& target,
                             const std::filesystem::path& link) {
    std::error_code ec;
    std::filesystem::create_directory_symlink(target, link, ec);
    return !ec && std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec));
}

#ifdef _WIN32
// A junction (a mount-point reparse point) at the new folder `link` that
// leads to `target`; false where the system makes none (Wine 8).
inline bool make_junction(const std::filesystem::path& target, const std::filesystem::path& link) {
    if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
    HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::wstring print = std::filesystem::absolute(target).native();
    const std::wstring substitute = L"\\??\\" + print;
    // REPARSE_DATA_BUFFER with a MountPointReparseBuffer: tag, data length,
    // reserved, then four offsets and lengths, then both names with NULs.
    const size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<unsigned char> data(8 + 8 + names);
    auto put16 = [&](size_t at, size_t v) {
        const WORD w = static_cast<WORD>(v);
        std::memcpy(data.data() + at, &w, 2);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(data.data(), &tag, 4);
    put16(4, data.size() - 8);
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(data.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(data.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD got = 0;
    const bool ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(),
                                      static_cast<DWORD>(data.size()), nullptr, 0, &got, nullptr);
    ::CloseHandle(h);
    if (!ok) ::RemoveDirectoryW(link.c_str());  // the empty folder just made
    return ok;
}
#endif

}  // namespace gadri::testing
