// The temporary-files folder and request folders on Windows: made owner-only
// (a protected DACL for the user alone) from creation, locked by an open
// handle that shares no delete access and by LockFileEx, and removed by
// handle: every entry is opened relative to its folder's handle without
// following a reparse point, and deleted through that handle.
#include "common/platform_windows_internal.h"

#include <aclapi.h>
#include <bcrypt.h>
#include <shlobj.h>
#include <winternl.h>

#include <utility>
#include <vector>

#include "common/platform.h"
#include "common/platform_internal.h"

namespace gadri::platform {
namespace fs = std::filesystem;
using internal::delete_by_handle;
using internal::Handle;
using internal::narrow;
using internal::refusal;
using internal::sys_error;
using internal::wide;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The byte range a lock holder locks: far beyond the content, which stays
// readable to anyone checking it.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

std::optional<fs::path> usable_temp_dir(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    const fs::path p = path_from_utf8(*value);
    std::error_code ec;
    if (p.is_absolute() && !p.relative_path().empty() && fs::is_directory(p, ec)) return p;
    return std::nullopt;
}

// Opens `name` inside the open folder `dir`, never following a reparse point
// (a junction or link is opened as itself). Sets *err to the Windows error on
// failure.
Handle open_at(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG options,
               ULONG share, DWORD* err) {
    UNICODE_STRING us;
    us.Buffer = const_cast<wchar_t*>(name.data());
    us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    us.MaximumLength = us.Length;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS status =
        ::NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, 0, share, FILE_OPEN,
                       options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
                       0);
    if (status < 0) {
        if (err) *err = ::RtlNtStatusToDosError(status);
        return Handle();
    }
    return Handle(h);
}

bool info_of(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
    return ::GetFileInformationByHandle(h, info) != 0;
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// The names in the open folder `dir`, "." and ".." left out.
std::vector<std::wstring> names_in(HANDLE dir) {
    std::vector<std::wstring> names;
    alignas(8) static thread_local unsigned char buf[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    while (::GetFileInformationByHandleEx(dir, kind, buf, sizeof buf)) {
        kind = FileIdBothDirectoryInfo;
        for (size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf + at);
            std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") names.push_back(std::move(name));
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
    return names;
}

constexpr int kMaxDepth = 64;

// Removes what lies in the open folder `dir` on the volume `volume`, all by
// handle; `keep` names an entry of this folder to leave (or is empty).
void remove_contents_below(HANDLE dir, DWORD volume, int depth, std::wstring_view keep) noexcept {
    if (depth > kMaxDepth) return;
    std::vector<std::wstring> names;
    try {
        names = names_in(dir);
    } catch (...) {
        return;  // out of memory: it all stays
    }
    for (const std::wstring& name : names) {
        if (!keep.empty() && ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()),
                                                    keep.data(), static_cast<int>(keep.size()),
                                                    TRUE) == CSTR_EQUAL)
            continue;
        Handle entry = open_at(dir, name,
                               DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES |
                                   FILE_WRITE_ATTRIBUTES,
                               0, kShareAll, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!entry || !info_of(entry.get(), &info)) continue;
        const bool link = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
        if (!link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            // Another volume (reached only through a mount point, itself a
            // reparse point): neither entered nor removed.
            if (info.dwVolumeSerialNumber != volume) continue;
            remove_contents_below(entry.get(), volume, depth + 1, {});
        }
        if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
            // A read-only file cannot be deleted; its attribute goes first.
            FILE_BASIC_INFO basic{};
            basic.FileAttributes = (info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY) |
                                   FILE_ATTRIBUTE_NORMAL;
            ::SetFileInformationByHandle(entry.get(), FileBasicInfo, &basic, sizeof basic);
        }
        // A link (junction, symbolic link, mount point) goes as the link.
        delete_by_handle(entry.get());
    }
}

bool owner_is_current_user(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                          nullptr, &sd) != ERROR_SUCCESS)
        return false;
    const bool mine = owner && ::EqualSid(owner, internal::current_user_sid());
    ::LocalFree(sd);
    return mine;
}

// Removes the request folder `path` (a child of the resolved folder `base`)
// once it is proven to be one: see platform.h. `held` is the lock file its
// maker holds open (closed here before the folder goes), or null when the
// remover must take the lock.
void remove_proven(const fs::path& base, const fs::path& path, Handle* held) {
    // The folder's own name is taken as written ("x\" and "x\." are x); the
    // folder that holds it is resolved, links and all.
    std::error_code ec;
    fs::path spelled = fs::absolute(path, ec).lexically_normal();
    if (ec) throw refusal(path, "cannot be made absolute");
    if (!spelled.has_filename()) spelled = spelled.parent_path();
    const std::wstring name = spelled.filename().native();
    if (!is_request_folder_name(narrow(name))) throw refusal(path, "not a request folder's name");

    Handle top(::CreateFileW(base.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll,
                             nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION top_info{};
    if (!top || !info_of(top.get(), &top_info))
        throw refusal(path, "its folder cannot be opened");
    // The folder that holds it, reached however its path says, must be the
    // very temporary-files folder.
    Handle parent(::CreateFileW(spelled.parent_path().c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION parent_info{};
    if (!parent || !info_of(parent.get(), &parent_info) || !same_file(parent_info, top_info))
        throw refusal(path, "not directly in the temporary-files folder " + utf8_of(base));
    parent.reset();

    Handle dir = open_at(top.get(), name,
                         DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL,
                         FILE_DIRECTORY_FILE, kShareAll, nullptr);
    BY_HANDLE_FILE_INFORMATION dir_info{};
    if (!dir || !info_of(dir.get(), &dir_info) ||
        (dir_info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(dir_info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        throw refusal(path, "not a folder, or reached through a link");
    if (!owner_is_current_user(dir.get())) throw refusal(path, "belongs to another user");
    if (!internal::handle_is_owner_only(dir.get()))
        throw refusal(path, "its DACL does not grant its owner alone");
    if (dir_info.dwVolumeSerialNumber != top_info.dwVolumeSerialNumber)
        throw refusal(path, "a mount point");

    const std::wstring lock_name = wide(kRequestLockName);
    // A remover without the maker's handle asks for delete access, which the
    // maker's handle does not share while it lives.
    DWORD err = 0;
    Handle lock = open_at(dir.get(), lock_name,
                          GENERIC_READ | READ_CONTROL | (held ? 0 : DELETE),
                          FILE_NON_DIRECTORY_FILE, kShareAll, &err);
    if (!lock && !held && err == ERROR_SHARING_VIOLATION)
        throw refusal(path, "a live process holds its lock");
    if (!lock) throw refusal(path, "it holds no lock file of this program's");
    BY_HANDLE_FILE_INFORMATION lock_info{};
    char content[256];
    DWORD n = 0;
    OVERLAPPED at_start{};
    const bool readable =
        info_of(lock.get(), &lock_info) &&
        !(lock_info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
        lock_info.nFileSizeHigh == 0 && lock_info.nFileSizeLow < sizeof content &&
        owner_is_current_user(lock.get()) &&
        ::ReadFile(lock.get(), content, sizeof content, &n, &at_start);
    if (!readable || !internal::is_lock_content(std::string_view(content, n)))
        throw refusal(path, "its lock file is not one of this program's");
    bool ours = false;
    if (held) {
        BY_HANDLE_FILE_INFORMATION held_info{};
        ours = info_of(held->get(), &held_info) && same_file(held_info, lock_info);
    } else {
        // Taken here and kept until the folder is gone, so that two starting
        // processes never clear the same folder at once.
        OVERLAPPED range{};
        range.OffsetHigh = kLockOffsetHigh;
        ours = ::LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                            0, &range) != 0;
    }
    if (!ours)
        throw refusal(path, held ? "its lock file is not the one its maker holds"
                                 : "a live process holds its lock");
    remove_contents_below(dir.get(), dir_info.dwVolumeSerialNumber, 0, lock_name);
    // The lock file goes last, once every handle to it is closed; then the
    // folder, through the handle that was checked.
    delete_by_handle(held ? held->get() : lock.get());
    lock.reset();
    if (held) held->reset();
    delete_by_handle(dir.get());
}

std::string random_name_suffix() {
    unsigned char bytes[kRequestFolderSuffixLength];
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) throw std::runtime_error("BCryptGenRandom failed");
    return internal::name_suffix_from_bytes(bytes);
}

}  // namespace

fs::path temp_base() {
    for (const char* name : {"TMP", "TEMP"})
        if (auto dir = usable_temp_dir(env(name))) return *dir;
    wchar_t* local = nullptr;
    fs::path base;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local)) &&
        local && *local)
        base = fs::path(local) / L"Temp";
    else
        base = home_dir() / L"AppData" / L"Local" / L"Temp";
    ::CoTaskMemFree(local);
    return base;
}

RequestFolder RequestFolder::make() {
    std::error_code ec;
    const fs::path base = fs::canonical(temp_base(), ec);
    if (ec) throw std::runtime_error(ec.message() + ": '" + utf8_of(temp_base()) +
                                     "' (temporary-files folder)");
    internal::OwnerOnlySecurity folder_security(true);
    std::wstring name;
    for (int attempt = 0;; ++attempt) {
        name = wide(std::string(kRequestFolderPrefix) + random_name_suffix());
        if (::CreateDirectoryW((base / name).c_str(), folder_security.attributes())) break;
        const DWORD err = ::GetLastError();
        if (err != ERROR_ALREADY_EXISTS || attempt == 8) throw sys_error("mkdir", base / name, err);
    }
    RequestFolder folder;
    folder.path_ = base / name;
    // The lock file is made, locked and written under its own name: the
    // handle shares no delete access, so no remover gets past opening it
    // until this process closes it or ends.
    internal::OwnerOnlySecurity file_security(false);
    Handle lock(::CreateFileW((folder.path_ / wide(kRequestLockName)).c_str(),
                              GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                              file_security.attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD err = lock ? ERROR_SUCCESS : ::GetLastError();
    if (lock) {
        const std::string content = internal::lock_content(process_id());
        OVERLAPPED range{};
        range.OffsetHigh = kLockOffsetHigh;
        DWORD n = 0;
        if (::LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                         &range) &&
            ::WriteFile(lock.get(), content.data(), static_cast<DWORD>(content.size()), &n,
                        nullptr) &&
            n == content.size()) {
            folder.lock_ = lock.release();
            return folder;
        }
        err = ::GetLastError();
        delete_by_handle(lock.get());
        lock.reset();
    }
    // Only the empty folder just made can go this way.
    ::RemoveDirectoryW(folder.path_.c_str());
    folder.path_.clear();
    throw sys_error("request folder", base / name, err);
}

RequestFolder::RequestFolder(RequestFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::exchange(other.lock_, nullptr)) {}

RequestFolder& RequestFolder::operator=(RequestFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

void RequestFolder::remove() noexcept {
    Handle held(static_cast<HANDLE>(std::exchange(lock_, nullptr)));
    if (!path_.empty() && held) {
        try {
            remove_proven(path_.parent_path(), path_, &held);
        } catch (...) {
            // Not provably ours any more: it stays.
        }
    }
    path_.clear();
}

void remove_request_folder(const fs::path& path) {
    std::error_code ec;
    const fs::path base = fs::canonical(temp_base(), ec);
    if (ec) throw refusal(path, "the temporary-files folder cannot be resolved");
    remove_proven(base, path, nullptr);
}

void remove_abandoned_request_folders() noexcept {
    try {
        std::error_code ec;
        const fs::path base = fs::canonical(temp_base(), ec);
        if (ec) return;
        std::vector<fs::path> names;
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            fs::path name = it->path().filename();
            if (is_request_folder_name(utf8_of(name))) names.push_back(std::move(name));
        }
        for (const fs::path& name : names) {
            try {
                remove_proven(base, base / name, nullptr);
            } catch (const std::exception&) {
                // Not one of ours, or still in use: left alone.
            }
        }
    } catch (...) {
        // Out of memory while listing: what was not looked at stays.
    }
}

namespace detail {
void remove_contents(DirHandle dir) noexcept {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!info_of(dir, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return;
    remove_contents_below(dir, info.dwVolumeSerialNumber, 0, {});
}
}  // namespace detail

}  // namespace gadri::platform
