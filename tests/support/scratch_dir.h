// A test's own scratch folder: made fresh in the temporary-files folder, and
// removed only if the folder found under its name is still the very one that
// was made (same device and inode, or volume and file id on Windows, reached
// without following a link). Its removal walks by descriptor (handle) and
// never leaves the folder's own mount (volume).
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/platform.h"

namespace gadri::testing {

// Owns one folder that it makes itself; copying is deleted so that only one object can remove it,
// and remove() runs at most once because it clears path_ when done.
class ScratchDir {
  public:
    explicit ScratchDir(std::string_view label) {
#ifdef _WIN32
        std::mt19937_64 rng{std::random_device{}()};
        // On Windows, tries up to nine random names. A name taken already (ERROR_ALREADY_EXISTS)
        // means another try; any other error, or a ninth clash at attempt 8, throws.
        for (int attempt = 0;; ++attempt) {
            const std::string name = "gadri-test-" + std::string(label) + "-" +
                                     std::to_string(rng() % 1000000000u);
            path_ = platform::temp_base() / platform::path_from_utf8(name);
            if (::CreateDirectoryW(path_.c_str(), nullptr)) break;
            if (::GetLastError() != ERROR_ALREADY_EXISTS || attempt == 8)
                throw std::runtime_error("CreateDirectoryW " + platform::utf8_of(path_) +
                                         ": error " + std::to_string(::GetLastError()));
        }
        // Opened without following a reparse point, so the recorded identity is that of the folder
        // just made, and remove() compares against it.
        HANDLE h = open(path_, FILE_READ_ATTRIBUTES);
        if (h == INVALID_HANDLE_VALUE || !identity(h, &id_))
            throw std::runtime_error("cannot open " + platform::utf8_of(path_));
        ::CloseHandle(h);
#else
        std::string templ =
            (platform::temp_base() / ("gadri-test-" + std::string(label) + "-XXXXXX")).string();
        // mkdtemp replaces the XXXXXX with unique characters and creates the folder with mode
        // 0700.
        if (!::mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
        path_ = templ;
        struct stat st {};
        // lstat does not follow a link, so dev_ and ino_ belong to the folder itself.
        if (::lstat(path_.c_str(), &st) != 0) throw std::runtime_error("lstat " + templ);
        dev_ = st.st_dev;
        ino_ = st.st_ino;
#endif
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() { remove(); }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

    void remove() noexcept {
        // An empty path means remove() already ran, so the destructor after an explicit remove()
        // does nothing.
        if (path_.empty()) return;
#ifdef _WIN32
        HANDLE h = open(path_, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES);
        Identity now;
        // The folder is walked and deleted only when the volume serial and the file index both
        // match and the handle is no reparse point; otherwise it is left in place.
        if (h != INVALID_HANDLE_VALUE && identity(h, &now) && now.volume == id_.volume &&
            now.index == id_.index && !now.reparse) {
            platform::detail::remove_contents(h);
            // The delete disposition takes effect when the handle is closed below.
            FILE_DISPOSITION_INFO gone{};
            gone.DeleteFile = TRUE;
            ::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
        }
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
#else
        // O_NOFOLLOW makes open fail if a link now stands at path_, so a swapped-in link is never
        // walked.
        int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
            // Someone's chmod in a test must not keep the walk out.
            ::fchmod(fd, 0700);
            platform::detail::remove_contents(fd);
            ::rmdir(path_.c_str());
        }
        if (fd >= 0) ::close(fd);
#endif
        // Cleared whether or not the identity matched, so a folder that failed the check is not
        // tried again.
        path_.clear();
    }

  private:
    std::filesystem::path path_;
#ifdef _WIN32
    struct Identity {
        DWORD volume = 0;
        std::uint64_t index = 0;
        bool reparse = false;
    };
    static HANDLE open(const std::filesystem::path& p, DWORD access) {
        return ::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }
    static bool identity(HANDLE h, Identity* out) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(h, &info)) return false;
        out->volume = info.dwVolumeSerialNumber;
        // The two 32-bit halves join into one 64-bit index; for example, high 1 and low 2 give
        // 0x100000002.
        out->index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
        out->reparse = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
        return true;
    }
    Identity id_;
#else
    dev_t dev_ = 0;
    ino_t ino_ = 0;
#endif
};

}  // namespace gadri::testing
