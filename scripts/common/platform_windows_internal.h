// What the Windows sources of the platform layer share: UTF-16 conversion,
// error texts, handles, and the owner-only security descriptor.
#pragma once

#ifndef _WIN32
#error "Windows only"
#endif

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gadri::platform::internal {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A failure of a system call as the POSIX build words it where the error has
// a POSIX name ("[Errno 2] No such file or directory: '<path>'"), else with
// the Windows error number and text ("[WinError 5] ...: '<path>'").
std::runtime_error sys_error(const std::string& what, const std::filesystem::path& path,
                             DWORD err);

// An owned HANDLE (invalid or null: none).
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& o) noexcept : h_(o.release()) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset() {
        if (h_) ::CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_ = nullptr;
};

// The current user's SID (of the process token), copied once.
PSID current_user_sid();

// A security descriptor owned by the current user with a protected DACL that
// grants that user full access alone (inherited by what a folder holds), for
// SECURITY_ATTRIBUTES at creation. Not movable: it points into itself.
class OwnerOnlySecurity {
  public:
    explicit OwnerOnlySecurity(bool inheritable);
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
    SECURITY_ATTRIBUTES* attributes() { return &sa_; }
    PSECURITY_DESCRIPTOR descriptor() { return &sd_; }
    PACL dacl() { return reinterpret_cast<PACL>(acl_.data()); }

  private:
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR sd_{};
    SECURITY_ATTRIBUTES sa_{};
};

// Whether the object open as `h` (with READ_CONTROL) is owned by the current
// user and has a DACL whose every granting entry names that user (or the
// system account). The DACL need not be protected: what it grants now is
// what counts, and Wine reports no protection.
bool handle_is_owner_only(HANDLE h);

// Marks the file or empty folder open as `h` (opened with DELETE access) for
// deletion when the handle closes: it goes by what was opened, never by a
// name that may since lead elsewhere. False when the system refuses.
bool delete_by_handle(HANDLE h);

}  // namespace gadri::platform::internal
