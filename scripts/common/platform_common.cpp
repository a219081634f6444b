// The parts of the platform layer that are the same on every system.
#include "common/platform.h"
#include "common/platform_internal.h"

#include <ctime>

namespace gadri::platform {

// Collects every piece that read_file_in_pieces hands over into one string, so an empty file gives
// an empty string and its exceptions pass through unchanged.
std::string read_file(const std::filesystem::path& path) {
    std::string out;
    read_file_in_pieces(path, [&](std::string_view piece) { out.append(piece); });
    return out;
}

// For example, "gadri-nadiro-" followed by exactly 16 characters from a to z and 0 to 9 passes; an
// upper-case letter, an underscore, or 15 or 17 characters fail.
bool is_request_folder_name(std::string_view name) {
    if (!name.starts_with(kRequestFolderPrefix)) return false;
    std::string_view suffix = name.substr(kRequestFolderPrefix.size());
    return suffix.size() == kRequestFolderSuffixLength &&
           suffix.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") ==
               std::string_view::npos;
}

std::string local_time_text(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    ::localtime_s(&local, &now);
#else
    ::localtime_r(&now, &local);
#endif
    char buf[128];
    // strftime returns 0 when the text does not fit in 128 bytes, and the result is then an empty
    // string.
    size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

namespace internal {

std::string lock_content(unsigned long pid) {
    return std::string(kRequestLockMarker) + "\npid " + std::to_string(pid) + "\n";
}

// Accepts only the shape that lock_content writes, such as the marker then "\npid 4242\n": 1 to 10
// decimal digits, which is enough for any 32-bit id.
bool is_lock_content(std::string_view text) {
    const std::string first = std::string(kRequestLockMarker) + "\npid ";
    if (!text.starts_with(first) || !text.ends_with('\n')) return false;
    std::string_view pid = text.substr(first.size(), text.size() - first.size() - 1);
    return !pid.empty() && pid.size() <= 10 &&
           pid.find_first_not_of("0123456789") == std::string_view::npos;
}

// Reads exactly kRequestFolderSuffixLength bytes from `bytes`, so the caller must supply at least
// that many.
std::string name_suffix_from_bytes(const unsigned char* bytes) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    // 252 is the largest multiple of 36 below 256: no letter is favoured.
    for (std::size_t i = 0; i < kRequestFolderSuffixLength; ++i)
        s += kAlphabet[(bytes[i] % 252) % 36];
    return s;
}

// Only builds the error; the caller throws it.
std::runtime_error refusal(const std::filesystem::path& path, const std::string& why) {
    return std::runtime_error("refusing to remove '" + utf8_of(path) + "': " + why);
}

}  // namespace internal
}  // namespace gadri::platform
