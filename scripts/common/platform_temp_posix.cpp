// The temporary-files folder and request folders on POSIX systems: made
// with mode 0700, locked with flock, removed by descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/platform.h"
#include "common/platform_internal.h"

namespace gadri::platform {
namespace fs = std::filesystem;
using internal::refusal;

namespace {
std::runtime_error sys_error(const std::string& what, const fs::path& path, int err) {
    return std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                              path.string() + "'" + (what.empty() ? "" : " (" + what + ")"));
}
}  // namespace

fs::path temp_base() {
    if (auto dir = env("TMPDIR")) {
        const fs::path p(*dir);
        std::error_code ec;
        if (p.is_absolute() && p.relative_path() != fs::path() && fs::is_directory(p, ec))
            return p;
    }
    return fs::path("/tmp");
}

namespace {

// A folder that has been looked at without following links: its descriptor
// and what it is.
struct OpenDir {
    int fd = -1;
    struct stat st {};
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
    if (::fstatat(parent_fd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode))
        return false;
    out->fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (out->fd < 0 || ::fstat(out->fd, &out->st) != 0) return false;
    if (out->st.st_dev != entry.st_dev || out->st.st_ino != entry.st_ino) return false;
    mount_of(out->fd, "", AT_EMPTY_PATH, &out->mount_id, &out->mount_root);
    return true;
}

constexpr int kMaxDepth = 64;

void remove_contents_below(int dir_fd, const struct stat& dir, std::uint64_t mount_id,
                           int depth) noexcept {
    if (depth > kMaxDepth) return;
    int list_fd = ::dup(dir_fd);
    if (list_fd < 0) return;
    DIR* listing = ::fdopendir(list_fd);
    if (!listing) {
        ::close(list_fd);
        return;
    }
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
        remove_contents_below(sub.fd, sub.st, mount_id, depth + 1);
        ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    }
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
    if ((dir.st.st_mode & 07777) != 0700) throw refusal(path, "its mode is not 0700");
    std::uint64_t base_mount = 0;
    bool base_root = false;
    mount_of(top.fd, "", AT_EMPTY_PATH, &base_mount, &base_root);
    if (dir.st.st_dev != top.st.st_dev || dir.mount_root ||
        (base_mount != 0 && dir.mount_id != 0 && dir.mount_id != base_mount))
        throw refusal(path, "a mount point");

    const std::string lock_name(kRequestLockName);
    int lock_fd = ::openat(dir.fd, lock_name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (lock_fd < 0) throw refusal(path, "it holds no lock file of this program's");
    struct stat lock {};
    char content[256];
    ssize_t n = -1;
    if (::fstat(lock_fd, &lock) == 0 && S_ISREG(lock.st_mode) && lock.st_uid == ::geteuid() &&
        lock.st_size < static_cast<off_t>(sizeof content))
        n = ::pread(lock_fd, content, sizeof content, 0);
    if (n < 0 || !internal::is_lock_content(std::string_view(content, static_cast<size_t>(n)))) {
        ::close(lock_fd);
        throw refusal(path, "its lock file is not one of this program's");
    }
    bool ours = false;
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
    remove_contents_below(dir.fd, dir.st, dir.mount_id, 0);
    ::unlinkat(top.fd, name.c_str(), AT_REMOVEDIR);
    ::close(lock_fd);
}

std::string random_name_suffix() {
    unsigned char bytes[kRequestFolderSuffixLength];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        }
        got += static_cast<size_t>(n);
    }
    return internal::name_suffix_from_bytes(bytes);
}

}  // namespace

RequestFolder RequestFolder::make() {
    std::error_code ec;
    const fs::path base = fs::canonical(temp_base(), ec);
    if (ec) throw sys_error("temporary-files folder", temp_base(), ec.value());
    int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0) throw sys_error("", base, errno);
    std::string name;
    for (int attempt = 0;; ++attempt) {
        name = std::string(kRequestFolderPrefix) + random_name_suffix();
        if (::mkdirat(base_fd, name.c_str(), 0700) == 0) break;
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
    const std::string content = internal::lock_content(static_cast<unsigned long>(::getpid()));
    int err = EIO;
    if (opened && ::fchmod(dir.fd, 0700) == 0) {
        // Written and locked under a passing name, then renamed: nobody ever
        // finds the lock file under its name unlocked or half written while
        // its maker lives.
        int fd = ::openat(dir.fd, passing.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            ::renameat(dir.fd, passing.c_str(), dir.fd, lock_name.c_str()) == 0) {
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
    folder.path_.clear();
    throw sys_error("request folder", base / name, err);
}

RequestFolder::RequestFolder(RequestFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

RequestFolder& RequestFolder::operator=(RequestFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        lock_fd_ = std::exchange(other.lock_fd_, -1);
    }
    return *this;
}

void RequestFolder::remove() noexcept {
    if (!path_.empty() && lock_fd_ >= 0) {
        try {
            remove_proven(path_.parent_path(), path_, lock_fd_);
        } catch (...) {
            // Not provably ours any more: it stays.
        }
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
    path_.clear();
}

void remove_request_folder(const fs::path& path) {
    std::error_code ec;
    const fs::path base = fs::canonical(temp_base(), ec);
    if (ec) throw refusal(path, "the temporary-files folder cannot be resolved");
    remove_proven(base, path, -1);
}

void remove_abandoned_request_folders() noexcept {
    try {
        std::error_code ec;
        const fs::path base = fs::canonical(temp_base(), ec);
        if (ec) return;
        std::vector<std::string> names;
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (is_request_folder_name(name)) names.push_back(std::move(name));
        }
        for (const std::string& name : names) {
            try {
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
void remove_contents(int dir_fd) noexcept {
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::uint64_t mount_id = 0;
    bool root = false;
    mount_of(dir_fd, "", AT_EMPTY_PATH, &mount_id, &root);
    remove_contents_below(dir_fd, st, mount_id, 0);
}
}  // namespace detail

}  // namespace gadri::platform
