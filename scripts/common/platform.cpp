#include "common/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace gadri::platform {
namespace fs = std::filesystem;

namespace {
std::runtime_error sys_error(const std::string& what, const fs::path& path, int err) {
    return std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                              path.string() + "'" + (what.empty() ? "" : " (" + what + ")"));
}

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::string s;
    for (int i = 0; i < 10; ++i) s += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    return s;
}

// The system's location for temporary files ($TMPDIR, else /tmp).
fs::path temp_base() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : base;
}

// Whether the directory opened as `dir_fd` was left by a process that has
// ended: its lock file is there and nobody holds it, or there is none and the
// directory has not changed for `grace`. A successful try keeps the lock in
// `*lock_fd`, to be closed once the directory is gone, so that two starting
// processes never clear the same directory at once.
bool abandoned(int dir_fd, const struct stat& dir, const std::string& lock_name,
               std::chrono::seconds grace, int* lock_fd) {
    int fd = ::openat(dir_fd, lock_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return false;
        return std::time(nullptr) - dir.st_mtime > grace.count();
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    *lock_fd = fd;
    return true;
}
}  // namespace

fs::path home_dir() {
    if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path("/");
}

fs::path config_home() {
    if (auto x = env("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute()) return fs::path(*x);
    return home_dir() / ".config";
}

std::optional<fs::path> desktop_dir_from_user_dirs(std::string_view content, const fs::path& home) {
    // Lines read XDG_DESKTOP_DIR="$HOME/yyy" or XDG_DESKTOP_DIR="/yyy", yyy
    // shell-escaped; the last usable line wins, as when the shell reads it.
    std::optional<fs::path> found;
    while (!content.empty()) {
        size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);

        auto skip_blanks = [&line] {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
        };
        skip_blanks();
        constexpr std::string_view kKey = "XDG_DESKTOP_DIR";
        if (!line.starts_with(kKey)) continue;
        line.remove_prefix(kKey.size());
        skip_blanks();
        if (!line.starts_with('=')) continue;
        line.remove_prefix(1);
        skip_blanks();
        if (!line.starts_with('"')) continue;
        line.remove_prefix(1);

        bool relative = line.starts_with("$HOME");
        if (relative)
            line.remove_prefix(5);
        else if (!line.starts_with('/'))
            continue;
        std::string value;
        bool closed = false;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"') {
                closed = true;
                break;
            }
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        if (!closed) continue;
        if (!relative) {
            found = fs::path(value);
        } else if (value.empty() || value.front() == '/') {
            // "$HOME" alone, or "$HOME/" and a path under it.
            size_t start = value.find_first_not_of('/');
            found = start == std::string::npos ? home : home / value.substr(start);
        }
    }
    return found;
}

fs::path desktop_dir() {
    fs::path home = home_dir();
    try {
        std::string content = read_file(config_home() / "user-dirs.dirs");
        if (auto dir = desktop_dir_from_user_dirs(content, home)) return *dir;
    } catch (const std::exception&) {
        // No file, or one that cannot be read: the usual name.
    }
    return home / "Desktop";
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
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

std::string read_file(const fs::path& path) {
    std::string out;
    read_file_in_pieces(path, [&](std::string_view piece) { out.append(piece); });
    return out;
}

std::uint64_t read_file_in_pieces(const fs::path& path,
                                  const std::function<void(std::string_view)>& consume) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw sys_error("", path, errno);
    std::vector<char> buf(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw sys_error("", path, err);
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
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

std::string local_time_text(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[128];
    size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

void write_file_owner_only(const fs::path& path, std::string_view content, bool mode_required) {
    fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw sys_error("", parent, ec.value());
    }
    fs::path tmp = path;
    tmp += ".tmp-" + random_suffix();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw sys_error("", tmp, errno);
    size_t done = 0;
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
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw sys_error("", tmp, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw sys_error("", path, err);
    }
    // A file system without modes may refuse; callers say whether that matters.
    if (::chmod(path.c_str(), 0600) != 0 && mode_required) throw sys_error("chmod", path, errno);
}

fs::path make_private_temp_dir(const std::string& prefix) {
    std::string templ = (temp_base() / (prefix + "XXXXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw sys_error("mkdtemp", templ, errno);
    return fs::path(templ);  // mkdtemp makes it 0700
}

void remove_tree(const fs::path& path) noexcept {
    std::error_code ec;
    fs::path normal = fs::absolute(path, ec).lexically_normal();
    if (ec) return;
    if (!normal.has_filename()) normal = normal.parent_path();  // "/tmp/x/" is "/tmp/x"
    if (std::distance(normal.begin(), normal.end()) < 3) return;  // "/", "/etc"
    fs::remove_all(normal, ec);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void FileLock::release() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

FileLock create_locked_file(const fs::path& path) {
    fs::path passing = path;
    passing += ".new";
    int fd = ::open(passing.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw sys_error("", passing, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(passing.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(passing.c_str());
        throw sys_error("flock", path, err);
    }
    return FileLock(fd);
}

void remove_abandoned_temp_dirs(const std::string& prefix, const std::string& lock_name,
                                std::chrono::seconds grace) noexcept {
    const fs::path base = temp_base();
    DIR* listing = ::opendir(base.c_str());
    if (!listing) return;
    const int base_fd = ::dirfd(listing);
    const uid_t me = ::geteuid();
    std::vector<std::string> names;
    try {
        while (const dirent* entry = ::readdir(listing)) {
            std::string_view name(entry->d_name);
            if (name.size() > prefix.size() && name.starts_with(prefix)) names.emplace_back(name);
        }
        for (const std::string& name : names) {
            // Only this user's own directories, never through a link: the
            // entry is looked at without following it, then opened the same
            // way and checked to be the same directory.
            struct stat entry {};
            if (::fstatat(base_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISDIR(entry.st_mode) || entry.st_uid != me) continue;
            int dir_fd =
                ::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (dir_fd < 0) continue;
            struct stat dir {};
            bool same = ::fstat(dir_fd, &dir) == 0 && dir.st_dev == entry.st_dev &&
                        dir.st_ino == entry.st_ino && dir.st_uid == me;
            int lock_fd = -1;
            if (same && abandoned(dir_fd, dir, lock_name, grace, &lock_fd))
                remove_tree(base / name);
            if (lock_fd >= 0) ::close(lock_fd);
            ::close(dir_fd);
        }
    } catch (...) {
        // Out of memory while listing: what was not looked at stays for the
        // next start.
    }
    ::closedir(listing);
}

std::optional<unsigned> file_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<unsigned>(st.st_mode & 07777);
}

std::optional<std::uint64_t> raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
    if (lim.rlim_cur != lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    if (lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace gadri::platform
