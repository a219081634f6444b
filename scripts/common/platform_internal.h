// What the system-specific sources of the platform layer share: the rules of
// request folders as text, and the shape of a refusal. Not for other callers.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace gadri::platform::internal {

// A lock file's content exactly as the program writes it for process `pid`.
std::string lock_content(unsigned long pid);

// Whether `text` is a lock file's content as the program writes it.
bool is_lock_content(std::string_view text);

// kRequestFolderSuffixLength letters and digits from that many random bytes,
// none favoured.
std::string name_suffix_from_bytes(const unsigned char* bytes);

// "refusing to remove '<path>': <why>".
std::runtime_error refusal(const std::filesystem::path& path, const std::string& why);

}  // namespace gadri::platform::internal
