// Everything that touches the operating system's notion of users and files:
// the home directory, owner-only files, private temporary directories, the
// descriptor limit. A port
// to another system changes this file's implementation only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gadri::platform {

std::filesystem::path home_dir();

// The user's configuration folder: $XDG_CONFIG_HOME when that is an absolute
// path, else ~/.config.
std::filesystem::path config_home();

// The user's desktop folder as the desktop names it: XDG_DESKTOP_DIR in
// user-dirs.dirs of config_home() (~/桌面 on a Chinese desktop); ~/Desktop
// when the file or the line is missing or unusable.
std::filesystem::path desktop_dir();

// The desktop folder that a user-dirs.dirs file of this content names, with
// `home` for $HOME; nothing when no usable XDG_DESKTOP_DIR line is there.
std::optional<std::filesystem::path> desktop_dir_from_user_dirs(std::string_view content,
                                                                const std::filesystem::path& home);

// The running program's own file, or nothing when the system does not say.
std::optional<std::filesystem::path> executable_path();

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> env(const char* name);
void set_env(const char* name, const std::string& value);

// Reads a whole file as bytes; throws std::runtime_error with the system's
// error text when it cannot.
std::string read_file(const std::filesystem::path& path);

// Reads a file from start to end through one reused buffer, handing each
// piece to `consume`, so that memory stays flat whatever the file's size.
// Returns the number of bytes read; throws like read_file.
std::uint64_t read_file_in_pieces(const std::filesystem::path& path,
                                  const std::function<void(std::string_view)>& consume);

// The current local time formatted with strftime (e.g. "%Y-%m-%d").
std::string local_time_text(const char* format);

// Replaces the file's content atomically: a new owner-only (0600) file is
// written beside it and renamed over the old one, then the mode is set again
// (a failure of that last step is ignored). Missing parent directories are
// created. Throws std::runtime_error on failure, leaving the old file intact.
// With `mode_required`, a failure to set the mode is a failure too (the file
// has then been written).
void write_file_owner_only(const std::filesystem::path& path, std::string_view content,
                           bool mode_required = false);

// Makes a new directory, accessible to the owner alone, with a unique name
// that begins with `prefix`, in the system's location for temporary files.
std::filesystem::path make_private_temp_dir(const std::string& prefix);

// Removes a directory tree; failures are ignored. Only a path at least two
// levels below the root (a folder inside the temporary location, say) is
// touched: a name that came out wrong never takes "/" or "/etc".
void remove_tree(const std::filesystem::path& path) noexcept;

// An exclusive advisory lock (flock) on an open file, held while this object
// lives. The system drops a process's locks when it ends, however it ends, so
// a lock file tells a live owner from a dead one.
class FileLock {
  public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

    bool held() const { return fd_ >= 0; }
    // Closes the file, which drops the lock.
    void release() noexcept;

  private:
    friend FileLock create_locked_file(const std::filesystem::path& path);
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Creates the file `path`, owner-only, and locks it. The file is made under a
// passing name, locked and only then renamed to `path`, so that nobody ever
// finds it under its name unlocked while its maker lives. Throws
// std::runtime_error.
FileLock create_locked_file(const std::filesystem::path& path);

// Removes what a process that ended mid-work left in the temporary-files
// location: this user's directories directly in it whose name begins with
// `prefix` and whose file `lock_name` no process holds locked. A directory
// without that file may be one that another process has only just made, so
// it is removed only when it has not changed for `grace`. Symbolic links,
// anything but a directory, other users' entries and directories whose lock
// file cannot be tried are left alone. Failures are ignored.
void remove_abandoned_temp_dirs(const std::string& prefix, const std::string& lock_name,
                                std::chrono::seconds grace) noexcept;

// File mode bits (for tests and checks), or nothing when unavailable.
std::optional<unsigned> file_mode(const std::filesystem::path& path);

// Raises this process's soft limit on open descriptors to its hard limit (a
// server holds one descriptor per connection, and the usual soft limit of
// 1024 is far below what the system allows). Returns the soft limit in force
// afterwards, or nothing when the system does not say.
std::optional<std::uint64_t> raise_open_file_limit();

}  // namespace gadri::platform
