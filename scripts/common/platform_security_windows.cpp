// UTF-16 conversion, error texts and owner-only security descriptors on
// Windows, for the other Windows sources of the platform layer.
#include <aclapi.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/platform_internal.h"
#include "common/platform_windows_internal.h"

namespace gadri::platform::internal {
namespace fs = std::filesystem;

// Converts with two calls: the first, with no buffer, returns the length in UTF-16 units, and the
// second fills a string of that length. Empty input returns early because a length of 0 is also
// what a failed first call gives, and that case yields an empty string.
std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                        nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Works like wide in reverse: the first call measures the UTF-8 byte count and the second writes
// into a string of exactly that size.
std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

namespace {
// Maps the Windows errors callers are likely to meet onto errno values. A 0 result means no match,
// and sys_error then falls back to the Windows code and its system text.
int posix_errno(DWORD err) {
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    default:
        return 0;
    }
}

// FormatMessageW allocates the text itself, so it is released with LocalFree. When the system has
// no message, the text is "error <code>". Trailing newlines, spaces and periods are trimmed so the
// text can sit inside a longer message; for example, "Access is denied.\r\n" becomes "Access is
// denied".
std::string windows_error_text(DWORD err) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring w = n && text ? std::wstring(text, n) : L"error " + std::to_wstring(err);
    if (text) ::LocalFree(text);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' ||
                          w.back() == L'.'))
        w.pop_back();
    return narrow(w);
}
}  // namespace

// Builds "[Errno e] <strerror>: '<path>' (what)" when posix_errno knows the code, otherwise
// "[WinError code] <system text>: '<path>' (what)". The parenthesised part is left out when `what`
// is empty.
std::runtime_error sys_error(const std::string& what, const fs::path& path, DWORD err) {
    const int e = posix_errno(err);
    const std::string head = e ? "[Errno " + std::to_string(e) + "] " + std::strerror(e)
                               : "[WinError " + std::to_string(err) + "] " + windows_error_text(err);
    return std::runtime_error(head + ": '" + narrow(path.native()) + "'" +
                              (what.empty() ? "" : " (" + what + ")"));
}

// The SID is looked up once per process and its bytes are copied into a static buffer, so the
// returned pointer stays valid for the life of the process. Callers must not write through it. If
// the lookup fails, the buffer stays empty for good, and every call throws.
PSID current_user_sid() {
    static const std::vector<unsigned char> sid = [] {
        std::vector<unsigned char> out;
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buf(size);
        if (size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
            PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
            out.resize(::GetLengthSid(user));
            ::CopySid(static_cast<DWORD>(out.size()), out.data(), user);
        }
        ::CloseHandle(token);
        return out;
    }();
    if (sid.empty()) throw std::runtime_error("the current user's SID is unknown");
    return const_cast<unsigned char*>(sid.data());
}

// Builds a descriptor whose owner is the current user and whose DACL holds a single allow ACE
// granting that user full access. SE_DACL_PROTECTED keeps the parent folder's inheritable ACEs
// out. With `inheritable`, entries created inside a folder made with it get the same user-only
// ACE.
OwnerOnlySecurity::OwnerOnlySecurity(bool inheritable) {
    PSID user = current_user_sid();
    // ACCESS_ALLOWED_ACE already counts the first DWORD of the SID in SidStart, so that DWORD is
    // subtracted and the full SID length is added.
    const DWORD ace_size = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(user);
    acl_.resize(sizeof(ACL) + ace_size + 8);
    PACL acl = dacl();
    // Owned by the user even in an elevated process, whose token would make
    // the Administrators group the owner of what it creates.
    if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAceEx(acl, ACL_REVISION,
                                 inheritable ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0,
                                 FILE_ALL_ACCESS, user) ||
        !::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&sd_, user, FALSE) ||
        !::SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        throw std::runtime_error("owner-only security descriptor: [WinError " +
                                 std::to_string(::GetLastError()) + "]");
    // The attributes point at sd_ inside this object, so they are usable only while this object
    // lives at this address. Handles created with them are not inherited by child processes.
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = &sd_;
    sa_.bInheritHandle = FALSE;
}

// Marks the entry for deletion; it disappears only once every handle to it is closed. This needs a
// handle opened with DELETE access. It returns false on failure, for example for a folder that is
// not empty.
bool delete_by_handle(HANDLE h) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition,
                                        sizeof disposition) != 0;
}

// Returns true only when the owner is the current user, a DACL exists, and every allow ACE names
// that user or LocalSystem. Deny ACEs are skipped, and any other ACE type, or any failed query,
// gives false. A DACL with no ACEs passes, since it grants nobody access.
bool handle_is_owner_only(HANDLE h) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    // Frees the descriptor even when current_user_sid throws below.
    std::unique_ptr<void, decltype(&::LocalFree)> hold(sd, &::LocalFree);
    PSID user = current_user_sid();
    // A null DACL grants everyone everything.
    if (!owner || !::EqualSid(owner, user) || !dacl) return false;
    ACL_SIZE_INFORMATION info{};
    if (!::GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return false;
    for (DWORD i = 0; i < info.AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) return false;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;  // takes away, grants nothing
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
        // The system account may read everything anyway; Wine, which keeps
        // no descriptor of its own, shows it on every file.
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        if (!::EqualSid(sid, user) && !::IsWellKnownSid(sid, WinLocalSystemSid)) return false;
    }
    return true;
}

}  // namespace gadri::platform::internal
