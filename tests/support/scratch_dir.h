// A test's own scratch folder: made fresh in the temporary-files folder, and
// removed only if the folder found under its name is still the very one that
// was made (same device and inode, reached without following a link). Its
// removal walks by descriptor and never leaves the folder's own mount.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/platform.h"

namespace gadri::testing {

class ScratchDir {
  public:
    explicit ScratchDir(std::string_view label) {
        std::string templ =
            (platform::temp_base() / ("gadri-test-" + std::string(label) + "-XXXXXX")).string();
        if (!::mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
        path_ = templ;
        struct stat st {};
        if (::lstat(path_.c_str(), &st) != 0) throw std::runtime_error("lstat " + templ);
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() { remove(); }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

    void remove() noexcept {
        if (path_.empty()) return;
        int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
            // Someone's chmod in a test must not keep the walk out.
            ::fchmod(fd, 0700);
            platform::detail::remove_contents(fd);
            ::rmdir(path_.c_str());
        }
        if (fd >= 0) ::close(fd);
        path_.clear();
    }

  private:
    std::filesystem::path path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace gadri::testing
