/*
 * Provides the POSIX side of the platform layer: where the home, config and desktop folders are,
 * environment access, reading files in pieces, writing owner-only files by way of a temporary file
 * and a rename, and the temporary-files folder. Most of the code manages request folders.
 * RequestFolder::make creates one under the resolved temporary-files folder with a random name and
 * mode 0700, and puts a locked lock file in it. RequestFolder::remove, remove_request_folder and
 * remove_abandoned_request_folders each delete a folder only through remove_proven. That function
 * checks the name, parent, owner, mode, mount and lock before it deletes contents without
 * following links or crossing mounts.
 */
#include "common/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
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
// Builds a message such as "[Errno 2] No such file or directory: '/x' (what)". The part in
// brackets appears only when `what` is not empty.
std::runtime_error sys_error(const std::string& what, const fs::path& path, int err) {
    return std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                              path.string() + "'" + (what.empty() ? "" : " (" + what + ")"));
}

// Picks ten characters from the 37 letters; sizeof minus one leaves out the terminating NUL. The
// generator belongs to each thread and is seeded once. The name is only used with O_EXCL, so a
// clash fails instead of reusing a file.
std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::string s;
    for (int i = 0; i < 10; ++i) s += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    return s;
}

}  // namespace

fs::path home_dir() {
    // An empty HOME counts as unset, so the lookup falls through to the password entry of the real
    // user id, and then to "/".
    if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path("/");
}

fs::path config_home() {
    // A relative XDG_CONFIG_HOME is ignored, just like an unset one.
    if (auto x = env("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute()) return fs::path(*x);
    return home_dir() / ".config";
}

// Returns nullopt when no line qualifies, and the caller then uses its default. A later bad line
// leaves an earlier good value in place.
std::optional<fs::path> desktop_dir_from_user_dirs(std::string_view content, const fs::path& home) {
    // Lines read XDG_DESKTOP_DIR="$HOME/yyy" or XDG_DESKTOP_DIR="/yyy", yyy
    // shell-escaped; the last usable line wins, as when the shell reads it.
    std::optional<fs::path> found;
    while (!content.empty()) {
        size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        // When the last line has no newline, end is npos: substr keeps the whole remainder and
        // content becomes empty, which ends the loop.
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

        // After "$HOME" there must be nothing or a slash, which is checked below. "$HOMEX" leaves
        // value "X", and that line is ignored.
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
            // A backslash takes the next character literally, so \" stays in the value and does
            // not end it. A backslash as the last character leaves the value unclosed.
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        // An unterminated quote drops the whole line.
        if (!closed) continue;
        if (!relative) {
            found = fs::path(value);
        } else if (value.empty() || value.front() == '/') {
            // "$HOME" alone, or "$HOME/" and a path under it.
            size_t start = value.find_first_not_of('/');
            // Leading slashes are stripped, because joining an absolute path would replace home.
            // "$HOME//Desk" gives home/"Desk", and "$HOME" or "$HOME/" gives home itself.
            found = start == std::string::npos ? home : home / value.substr(start);
        }
    }
    return found;
}

fs::path desktop_dir() {
    fs::path home = home_dir();
    try {
        // read_file throws when the file is absent or unreadable, and that is caught below.
        std::string content = read_file(config_home() / "user-dirs.dirs");
        if (auto dir = desktop_dir_from_user_dirs(content, home)) return *dir;
    } catch (const std::exception&) {
        // No file, or one that cannot be read: the usual name.
    }
    return home / "Desktop";
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    // The kernel's link to the running program. When it cannot be read the caller gets nullopt
    // instead of an error.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// The 1 overwrites an existing value, and the result of setenv is not checked.
void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

std::string read_file(const fs::path& path) {
    std::string out;
    read_file_in_pieces(path, [&](std::string_view piece) { out.append(piece); });
    return out;
}

// Reads in 1 MiB chunks and retries on EINTR. Each view is valid only during its consume call
// because the buffer is reused. The descriptor is closed before a read error or a consumer
// exception leaves. Returns the total number of bytes.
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
    // strftime returns 0 when the text does not fit in 128 bytes, and the result is then empty.
    size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

// Writes the content to a sibling named path.tmp-<suffix>, created exclusively with mode 0600.
// Short writes are looped over, then the file is synced and renamed over path. A reader therefore
// sees either the old whole file or the new one, and the temporary file is unlinked on each
// failure.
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
    // The temporary file is in the same folder as path, so rename replaces path in one step.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw sys_error("", path, err);
    }
    // A file system without modes may refuse; callers say whether that matters.
    if (::chmod(path.c_str(), 0600) != 0 && mode_required) throw sys_error("chmod", path, errno);
}

fs::path temp_base() {
    if (auto dir = env("TMPDIR")) {
        const fs::path p(*dir);
        std::error_code ec;
        // TMPDIR counts only when it is absolute, is not the root (for "/" relative_path is empty)
        // and is an existing folder. Otherwise /tmp is used.
        if (p.is_absolute() && p.relative_path() != fs::path() && fs::is_directory(p, ec))
            return p;
    }
    return fs::path("/tmp");
}

namespace {

// A folder that has been looked at without following links: its descriptor
// and what it is.
struct OpenDir {
    // Closed by the destructor; copying is deleted so the descriptor is closed exactly once.
    int fd = -1;
    struct stat st {};
    // 0 means the system did not report a mount id, and comparisons then skip it.
    std::uint64_t mount_id = 0;
    bool mount_root = false;
    OpenDir() = default;
    OpenDir(const OpenDir&) = delete;
    OpenDir& operator=(const OpenDir&) = delete;
    ~OpenDir() {
        if (fd >= 0) ::close(fd);
    }
};

// The mount an entry lies on, and whether it is the root of a mount, as far
// as the system says (nothing on systems without statx's mount id).
void mount_of(int dir_fd, const char* name, int flags, std::uint64_t* id, bool* root) {
    // Both outputs stay 0/false when statx fails or leaves the field out. AT_NO_AUTOMOUNT keeps
    // the query from triggering an automount.
    struct statx sx {};
    *id = 0;
    *root = false;
    if (::statx(dir_fd, name, flags | AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) != 0) return;
    if (sx.stx_mask & STATX_MNT_ID) *id = sx.stx_mnt_id;
    if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
        *root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Opens the directory `name` in `parent_fd` without following a link; fails
// when the name is a link or anything but a directory.
bool open_dir_at(int parent_fd, const char* name, OpenDir* out) {
    struct stat entry {};
    // The entry is stat'd first and compared with the opened folder at 727. If the name is swapped
    // between the two calls, the open is refused.
    if (::fstatat(parent_fd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode))
        return false;
    // On failure fd may already be set; the OpenDir destructor closes it.
    out->fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (out->fd < 0 || ::fstat(out->fd, &out->st) != 0) return false;
    if (out->st.st_dev != entry.st_dev || out->st.st_ino != entry.st_ino) return false;
    mount_of(out->fd, "", AT_EMPTY_PATH, &out->mount_id, &out->mount_root);
    return true;
}

// Folders deeper than this stay, and removing their ancestors then fails because they are not
// empty.
constexpr int kMaxDepth = 64;

void remove_contents_below(int dir_fd, const struct stat& dir, std::uint64_t mount_id,
                           int depth) noexcept {
    if (depth > kMaxDepth) return;
    // fdopendir owns the descriptor it is given and closedir closes it. A duplicate keeps dir_fd
    // open for the *at calls below.
    int list_fd = ::dup(dir_fd);
    if (list_fd < 0) return;
    DIR* listing = ::fdopendir(list_fd);
    if (!listing) {
        ::close(list_fd);
        return;
    }
    // All names are collected before anything is removed, so readdir never runs alongside unlinks.
    std::vector<std::string> names;
    try {
        while (const dirent* entry = ::readdir(listing)) {
            std::string_view name(entry->d_name);
            if (name != "." && name != "..") names.emplace_back(name);
        }
    } catch (...) {
        // Out of memory: what was listed goes, the rest stays.
    }
    ::closedir(listing);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A link is unlinked itself; its target is never touched.
        if (!S_ISDIR(st.st_mode)) {
            ::unlinkat(dir_fd, name.c_str(), 0);
            continue;
        }
        OpenDir sub;
        if (!open_dir_at(dir_fd, name.c_str(), &sub)) continue;
        // Another file system, or a mount of this one (a bind mount keeps the
        // device number): neither entered nor removed.
        if (sub.st.st_dev != dir.st_dev || sub.mount_root ||
            (mount_id != 0 && sub.mount_id != 0 && sub.mount_id != mount_id))
            continue;
        // Removes the subfolder's contents first, since AT_REMOVEDIR removes only an empty folder.
        // Failures are ignored and leave entries behind.
        remove_contents_below(sub.fd, sub.st, mount_id, depth + 1);
        ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    }
}

std::runtime_error refusal(const fs::path& path, const std::string& why) {
    return std::runtime_error("refusing to remove '" + path.string() + "': " + why);
}

// Accepts exactly the marker, "\npid ", 1 to 10 digits and a final newline. "pid 42\n" passes;
// "pid 42 \n" or "pid \n" fails.
bool is_lock_content(std::string_view text) {
    const std::string first = std::string(kRequestLockMarker) + "\npid ";
    if (!text.starts_with(first) || !text.ends_with('\n')) return false;
    std::string_view pid = text.substr(first.size(), text.size() - first.size() - 1);
    return !pid.empty() && pid.size() <= 10 &&
           pid.find_first_not_of("0123456789") == std::string_view::npos;
}

// Removes the request folder `path` (a child of the resolved folder `base`)
// once it is proven to be one: see platform.h. `held_lock_fd` is the lock
// file its maker holds open, or -1 when the remover must take the lock.
void remove_proven(const fs::path& base, const fs::path& path, int held_lock_fd) {
    // The folder's own name is taken as written ("x/" and "x/." are x); the
    // folder that holds it is resolved, links and all.
    std::error_code ec;
    fs::path spelled = fs::absolute(path, ec).lexically_normal();
    if (ec) throw refusal(path, "cannot be made absolute");
    if (!spelled.has_filename()) spelled = spelled.parent_path();
    const std::string name = spelled.filename().string();
    if (!is_request_folder_name(name)) throw refusal(path, "not a request folder's name");
    // The parent is resolved through links and must equal base exactly. A folder one level deeper,
    // or reached through a link to another folder, is refused.
    const fs::path parent = fs::canonical(spelled.parent_path(), ec);
    if (ec || parent != base)
        throw refusal(path, "not directly in the temporary-files folder " + base.string());

    OpenDir top;
    top.fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top.fd < 0 || ::fstat(top.fd, &top.st) != 0)
        throw refusal(path, "its folder cannot be opened");
    OpenDir dir;
    if (!open_dir_at(top.fd, name.c_str(), &dir))
        throw refusal(path, "not a folder, or reached through a link");
    if (dir.st.st_uid != ::geteuid()) throw refusal(path, "belongs to another user");
    // The mask keeps the special bits, so 01700 or 02700 is refused as well.
    if ((dir.st.st_mode & 07777) != 0700) throw refusal(path, "its mode is not 0700");
    std::uint64_t base_mount = 0;
    bool base_root = false;
    mount_of(top.fd, "", AT_EMPTY_PATH, &base_mount, &base_root);
    if (dir.st.st_dev != top.st.st_dev || dir.mount_root ||
        (base_mount != 0 && dir.mount_id != 0 && dir.mount_id != base_mount))
        throw refusal(path, "a mount point");

    const std::string lock_name(kRequestLockName);
    // O_NONBLOCK keeps a FIFO planted under the lock's name from blocking the open, and O_NOFOLLOW
    // refuses a link.
    int lock_fd = ::openat(dir.fd, lock_name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (lock_fd < 0) throw refusal(path, "it holds no lock file of this program's");
    struct stat lock {};
    char content[256];
    ssize_t n = -1;
    // Requires a regular file owned by this user and under 256 bytes, so one pread reads all of
    // it. If any check fails, n stays -1.
    if (::fstat(lock_fd, &lock) == 0 && S_ISREG(lock.st_mode) && lock.st_uid == ::geteuid() &&
        lock.st_size < static_cast<off_t>(sizeof content))
        n = ::pread(lock_fd, content, sizeof content, 0);
    if (n < 0 || !is_lock_content(std::string_view(content, static_cast<size_t>(n)))) {
        ::close(lock_fd);
        throw refusal(path, "its lock file is not one of this program's");
    }
    bool ours = false;
    // The maker's proof is that its own open descriptor is the same inode as the lock file found
    // in the folder.
    if (held_lock_fd >= 0) {
        struct stat held {};
        ours = ::fstat(held_lock_fd, &held) == 0 && held.st_dev == lock.st_dev &&
               held.st_ino == lock.st_ino;
    } else {
        // Taken here and kept until the folder is gone, so that two starting
        // processes never clear the same folder at once.
        ours = ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
    }
    if (!ours) {
        ::close(lock_fd);
        throw refusal(path, held_lock_fd >= 0 ? "its lock file is not the one its maker holds"
                                              : "a live process holds its lock");
    }
    // lock_fd stays open and locked while the contents, including the lock file, are removed.
    // Closing it afterwards releases the lock.
    remove_contents_below(dir.fd, dir.st, dir.mount_id, 0);
    ::unlinkat(top.fd, name.c_str(), AT_REMOVEDIR);
    ::close(lock_fd);
}

std::string random_name_suffix() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kRequestFolderSuffixLength];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked, so the loop runs until the buffer is full.
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        }
        got += static_cast<size_t>(n);
    }
    std::string s;
    // 252 is the largest multiple of 36 below 256: no letter is favoured.
    for (unsigned char b : bytes) s += kAlphabet[(b % 252) % 36];
    return s;
}

}  // namespace

bool is_request_folder_name(std::string_view name) {
    if (!name.starts_with(kRequestFolderPrefix)) return false;
    std::string_view suffix = name.substr(kRequestFolderPrefix.size());
    // A name with a longer or shorter suffix, or any upper-case letter, is not a request folder.
    return suffix.size() == kRequestFolderSuffixLength &&
           suffix.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") ==
               std::string_view::npos;
}

RequestFolder RequestFolder::make() {
    std::error_code ec;
    // Canonical, so that remove_proven's comparison of the resolved parent with base matches
    // later.
    const fs::path base = fs::canonical(temp_base(), ec);
    if (ec) throw sys_error("temporary-files folder", temp_base(), ec.value());
    int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0) throw sys_error("", base, errno);
    std::string name;
    for (int attempt = 0;; ++attempt) {
        name = std::string(kRequestFolderPrefix) + random_name_suffix();
        if (::mkdirat(base_fd, name.c_str(), 0700) == 0) break;
        // Only a name clash is retried, for at most nine names in all.
        if (errno != EEXIST || attempt == 8) {
            int err = errno;
            ::close(base_fd);
            throw sys_error("mkdir", base / name, err);
        }
    }
    RequestFolder folder;
    folder.path_ = base / name;
    // From here on a failure removes the folder again, through the checks.
    OpenDir dir;
    bool opened = open_dir_at(base_fd, name.c_str(), &dir);
    ::close(base_fd);
    const std::string lock_name(kRequestLockName);
    const std::string passing = lock_name + ".new";
    const std::string content =
        std::string(kRequestLockMarker) + "\npid " + std::to_string(::getpid()) + "\n";
    int err = EIO;
    // mkdirat's mode is reduced by the umask, and fchmod sets exactly the 0700 that remove_proven
    // demands.
    if (opened && ::fchmod(dir.fd, 0700) == 0) {
        // Written and locked under a passing name, then renamed: nobody ever
        // finds the lock file under its name unlocked or half written while
        // its maker lives.
        int fd = ::openat(dir.fd, passing.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The lock is taken before the content is written and the file renamed. The lock file is
        // therefore locked from the moment it exists under its name.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            ::renameat(dir.fd, passing.c_str(), dir.fd, lock_name.c_str()) == 0) {
            // Closing this descriptor releases the lock, which lets
            // remove_abandoned_request_folders clear the folder.
            folder.lock_fd_ = fd;
            return folder;
        }
        err = errno;
        if (fd >= 0) {
            ::unlinkat(dir.fd, passing.c_str(), 0);
            ::close(fd);
        }
    } else if (opened) {
        err = errno;
    }
    // Only the empty folder just made can go this way.
    if (opened) ::rmdir(folder.path_.c_str());
    // With an empty path and lock_fd_ at -1, remove() on this object does nothing.
    folder.path_.clear();
    throw sys_error("request folder", base / name, err);
}

// The source is left with an empty path and -1, so its own remove does nothing.
RequestFolder::RequestFolder(RequestFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

RequestFolder& RequestFolder::operator=(RequestFolder&& other) noexcept {
    if (this != &other) {
        // The folder this object held is removed before it takes the other's.
        remove();
        path_ = std::exchange(other.path_, {});
        lock_fd_ = std::exchange(other.lock_fd_, -1);
    }
    return *this;
}

void RequestFolder::remove() noexcept {
    // Removal needs the held lock descriptor, which remove_proven compares with the lock file it
    // finds.
    if (!path_.empty() && lock_fd_ >= 0) {
        try {
            remove_proven(path_.parent_path(), path_, lock_fd_);
        } catch (...) {
            // Not provably ours any more: it stays.
        }
    }
    // The lock is closed and the path cleared even when removal was refused, so the lock is always
    // released.
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
    path_.clear();
}

void remove_request_folder(const fs::path& path) {
    std::error_code ec;
    const fs::path base = fs::canonical(temp_base(), ec);
    if (ec) throw refusal(path, "the temporary-files folder cannot be resolved");
    // Passing -1 makes remove_proven take the lock itself; it refuses while any process holds it.
    remove_proven(base, path, -1);
}

void remove_abandoned_request_folders() noexcept {
    try {
        std::error_code ec;
        const fs::path base = fs::canonical(temp_base(), ec);
        if (ec) return;
        std::vector<std::string> names;
        // A listing error stops the iteration, and only names seen so far are tried.
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (is_request_folder_name(name)) names.push_back(std::move(name));
        }
        for (const std::string& name : names) {
            try {
                // Each folder is tried on its own, so one refusal does not stop the rest.
                remove_proven(base, base / name, -1);
            } catch (const std::exception&) {
                // Not one of ours, or still in use: left alone.
            }
        }
    } catch (...) {
        // Out of memory while listing: what was not looked at stays.
    }
}

namespace detail {
// Removes everything below dir_fd, but not the folder itself, on the same mount only.
void remove_contents(int dir_fd) noexcept {
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::uint64_t mount_id = 0;
    bool root = false;
    mount_of(dir_fd, "", AT_EMPTY_PATH, &mount_id, &root);
    remove_contents_below(dir_fd, st, mount_id, 0);
}
}  // namespace detail

std::optional<unsigned> file_mode(const fs::path& path) {
    struct stat st {};
    // stat follows links, so the mode is the target's; setuid, setgid and sticky bits are kept.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<unsigned>(st.st_mode & 07777);
}

// Raises the soft limit to the hard limit. Returns the soft limit now in force, which is the old
// one if setrlimit failed, and the largest uint64 for no limit.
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
