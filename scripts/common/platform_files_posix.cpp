// Files on POSIX systems: reading, owner-only writing, modes, local time and
// the descriptor limit.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/platform.h"

namespace gadri::platform {
namespace fs = std::filesystem;

namespace {
// Gives text such as "[Errno 2] No such file or directory: '/a/b' (chmod)"; the parenthesis
// appears only when `what` is not empty.
std::runtime_error sys_error(const std::string& what, const fs::path& path, int err) {
    return std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                              path.string() + "'" + (what.empty() ? "" : " (" + what + ")"));
}

// Each thread seeds its generator once. The 10 characters come from 37 symbols and only need to
// avoid collisions, since O_EXCL rejects a name that already exists.
std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::string s;
    for (int i = 0; i < 10; ++i) s += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    return s;
}
}  // namespace

fs::path path_from_utf8(std::string_view text) { return fs::path(text); }

std::string utf8_of(const fs::path& path) { return path.string(); }

std::FILE* open_file(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

// The two-character string_view includes the NUL; the literal alone would end at it.
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::uint64_t read_file_in_pieces(const fs::path& path,
                                  const std::function<void(std::string_view)>& consume) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw sys_error("", path, errno);
    // The one 1 MiB buffer is reused for every read, so memory use does not grow with the file's
    // size.
    std::vector<char> buf(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // An interrupted read is retried. errno is saved before close, which may overwrite it.
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw sys_error("", path, err);
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // The descriptor is closed even when consume throws.
        try {
            consume(std::string_view(buf.data(), static_cast<size_t>(n)));
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    ::close(fd);
    return total;
}

void write_file_owner_only(const fs::path& path, std::string_view content, bool mode_required) {
    fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw sys_error("", parent, ec.value());
    }
    // The temporary file sits in the same folder as the target, so the rename stays on one file
    // system and replaces the file in one step.
    fs::path tmp = path;
    tmp += ".tmp-" + random_suffix();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw sys_error("", tmp, errno);
    size_t done = 0;
    // write may write fewer bytes than asked, so the loop continues from `done` until all the
    // content is written.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw sys_error("", tmp, err);
        }
        done += static_cast<size_t>(n);
    }
    // fsync puts the content on disk before the rename makes it visible under the real name.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw sys_error("", tmp, err);
    }
    // When the rename fails, only the temporary file is removed and the old file stays as it was.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw sys_error("", path, err);
    }
    // A file system without modes may refuse; callers say whether that matters.
    if (::chmod(path.c_str(), 0600) != 0 && mode_required) throw sys_error("chmod", path, errno);
}

std::optional<unsigned> file_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // stat follows links, so this reports the target's mode, including its setuid, setgid and
    // sticky bits.
    return static_cast<unsigned>(st.st_mode & 07777);
}

bool is_owner_only(const fs::path& path) {
    struct stat st {};
    // lstat checks the link itself, and 077 covers every group and others bit.
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::optional<std::uint64_t> raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
    // When setrlimit fails, the limit that was in force before is reported.
    if (lim.rlim_cur != lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    // An unlimited soft limit is reported as the largest uint64 value.
    if (lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace gadri::platform
