// Everything that touches the operating system's notion of users and files:
// the home directory, owner-only files, request folders and their removal,
// the descriptor limit. A port to another system changes this file's
// implementation only (platform_*_posix.cpp, platform_*_windows.cpp).
//
// Text in the program is UTF-8, paths included. On Windows the system calls
// take UTF-16: every path goes through path_from_utf8 and utf8_of, never
// through std::filesystem::path's own narrow conversions (under MinGW's
// libstdc++ a path built from a std::string takes each byte as a character).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gadri::platform {

// A path from UTF-8 text, and a path's UTF-8 text (both the identity on POSIX;
// on Windows through UTF-16, with U+FFFD for what does not convert).
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path& path);

// The program's command-line arguments as UTF-8, its own name first (on
// Windows from the wide command line: argv there is in the ANSI code page).
std::vector<std::string> utf8_args(int argc, char** argv);

// Makes a Windows console show the program's UTF-8 output as text (its code
// page is the OEM one otherwise); nothing elsewhere.
void use_utf8_console();

// Whether standard error is a terminal (a console on Windows).
bool stderr_is_terminal();

// This process's id.
unsigned long process_id();

// The user's home folder: $HOME (else the password database) on POSIX,
// %USERPROFILE% (else the profile known folder) on Windows.
std::filesystem::path home_dir();

// The user's configuration folder: $XDG_CONFIG_HOME when that is an absolute
// path, else ~/.config. On Windows %APPDATA% when that is an absolute path,
// else the roaming application-data known folder.
std::filesystem::path config_home();

// The user's desktop folder as the desktop names it: XDG_DESKTOP_DIR in
// user-dirs.dirs of config_home() (~/桌面 on a Chinese desktop); ~/Desktop
// when the file or the line is missing or unusable. On Windows the desktop
// known folder, wherever it is redirected; ~\Desktop when there is none.
std::filesystem::path desktop_dir();

// The running program's own file, or nothing when the system does not say.
std::optional<std::filesystem::path> executable_path();

// The value of an environment variable, or nothing when it is unset; names
// and values are UTF-8.
std::optional<std::string> env(const char* name);
void set_env(const char* name, const std::string& value);
void unset_env(const char* name);

// Reads a whole file as bytes; throws std::runtime_error with the system's
// error text when it cannot.
std::string read_file(const std::filesystem::path& path);

// Reads a file from start to end through one reused buffer, handing each
// piece to `consume`, so that memory stays flat whatever the file's size.
// Returns the number of bytes read; throws like read_file.
std::uint64_t read_file_in_pieces(const std::filesystem::path& path,
                                  const std::function<void(std::string_view)>& consume);

// Opens a file as std::fopen does with `mode` ("rb", "wb"; "wbx" makes a new
// file and fails when the name exists), through the wide path on Windows.
// Null on failure, with errno set.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Whether `name` (UTF-8) can be used as one file name inside a folder, with
// no way to name another folder, device or stream: not empty, "." or "..",
// without "/" or NUL; on Windows also without "\ : * ? \" < > |" or control
// characters, not ending in a dot or space (which Windows drops), and not a
// device name such as "CON" or "nul.txt".
bool is_plain_file_name(std::string_view name);

// The current local time formatted with strftime (e.g. "%Y-%m-%d").
std::string local_time_text(const char* format);

// Replaces the file's content atomically: a new owner-only (0600) file is
// written beside it and renamed over the old one, then the mode is set again
// (a failure of that last step is ignored). Missing parent directories are
// created. Throws std::runtime_error on failure, leaving the old file intact.
// With `mode_required`, a failure to set the mode is a failure too (the file
// has then been written). On Windows "owner-only" is a protected DACL that
// grants the current user alone, owned by that user, given at creation; the
// rename is MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH),
// and "the mode is set again" is that DACL applied again.
void write_file_owner_only(const std::filesystem::path& path, std::string_view content,
                           bool mode_required = false);

// The folder for temporary files: $TMPDIR when it names an existing absolute
// folder other than "/", else /tmp. TMP, TEMP and TEMPDIR are not read.
// On Windows, by the same rule, %TMP% and then %TEMP% as Windows reads them
// (each only when it names an existing fully qualified folder other than a
// drive's root), else the user's own %LOCALAPPDATA%\Temp; never
// the Windows folder, where GetTempPathW would end.
std::filesystem::path temp_base();

// Request folders: the one kind of folder this program ever removes.
//
// A request folder is made by RequestFolder::make directly in temp_base(). Its
// name is kRequestFolderPrefix followed by kRequestFolderSuffixLength random
// lower-case letters and digits, nothing else; it belongs to the user and is
// owner-only (mode 0700; on Windows owned by the user, with a protected DACL
// granting the user alone); and it holds the regular file "lock", whose
// content is the line kRequestLockMarker and a line "pid {process id}" of its
// maker. The maker keeps that file locked for as long as it uses the folder;
// the system drops the lock when the maker ends, however it ends. (On Windows
// the lock is the maker's open handle, which shares no delete access, and a
// LockFileEx range beyond the content.)
//
// A folder is removed only when all of this is seen on the folder itself,
// reached from temp_base() by descriptor without following a link, and its
// lock is held by the remover (the maker's own lock, or one the remover has
// just taken because nobody else held it). The removal walks by descriptor,
// never follows a link, and never enters another file system or mount: what
// lies there stays, and with it the folders above it. On Windows it walks by
// handle (relative opens with FILE_OPEN_REPARSE_POINT): a junction, symbolic
// link or other reparse point inside is removed as the link itself, its
// target untouched, and nothing on another volume is entered.
inline constexpr std::string_view kRequestFolderPrefix = "gadri-nadiro-";
inline constexpr std::size_t kRequestFolderSuffixLength = 16;
inline constexpr std::string_view kRequestLockName = "lock";
inline constexpr std::string_view kRequestLockMarker = "gadri-nadiro-connector request folder";

// Whether `name` has the shape of a request folder's name.
bool is_request_folder_name(std::string_view name);

class RequestFolder {
  public:
    // Makes a new request folder and takes its lock. Throws std::runtime_error.
    static RequestFolder make();

    RequestFolder() = default;
    RequestFolder(RequestFolder&& other) noexcept;
    RequestFolder& operator=(RequestFolder&& other) noexcept;
    RequestFolder(const RequestFolder&) = delete;
    RequestFolder& operator=(const RequestFolder&) = delete;
    ~RequestFolder() { remove(); }

    // Empty once removed.
    const std::filesystem::path& path() const { return path_; }

    // Removes the folder with everything in it, then drops the lock. A folder
    // that no longer passes the checks above is left as it is; failures are
    // ignored.
    void remove() noexcept;

  private:
    std::filesystem::path path_;  // as made: temp_base() at the time, resolved
#ifdef _WIN32
    void* lock_ = nullptr;  // the lock file's HANDLE
#else
    int lock_fd_ = -1;
#endif
};

// Removes the request folder at `path`, which must be a direct child of
// temp_base() once its parent is resolved, when no live process holds its
// lock. Throws std::runtime_error naming the path, and removes nothing, when
// the path is anything else or the lock is held.
void remove_request_folder(const std::filesystem::path& path);

// Removes every request folder in temp_base() that no live process holds:
// what a process that ended mid-work left behind. Everything else is left
// alone, whatever its name or age. Failures are ignored.
void remove_abandoned_request_folders() noexcept;

namespace detail {
#ifdef _WIN32
using DirHandle = void*;  // a HANDLE opened with FILE_LIST_DIRECTORY
#else
using DirHandle = int;
#endif
// Removes what lies inside the open directory `dir`, by descriptor: links
// are removed as links, and nothing on another file system or mount is
// entered or removed. For callers that have already proved the directory is
// theirs (the request folders above, the tests' own scratch folders).
void remove_contents(DirHandle dir) noexcept;
}  // namespace detail

// File mode bits (for tests and checks), or nothing when unavailable (always
// on Windows, which has no modes: see is_owner_only).
std::optional<unsigned> file_mode(const std::filesystem::path& path);

// Whether the file or folder itself (a link is not followed) belongs to the
// current user and nobody else may use it: on POSIX no permission bit for
// group or others; on Windows owned by the user, with a DACL whose every
// granting entry names the user (or the system account, which may read
// everything anyway).
bool is_owner_only(const std::filesystem::path& path);

// Raises this process's soft limit on open descriptors to its hard limit (a
// server holds one descriptor per connection, and the usual soft limit of
// 1024 is far below what the system allows). Returns the soft limit in force
// afterwards, or nothing when the system does not say. Windows has no such
// limit on sockets or handles worth raising: nothing there.
std::optional<std::uint64_t> raise_open_file_limit();

}  // namespace gadri::platform
