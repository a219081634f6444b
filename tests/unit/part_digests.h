// The digests of a file's upload parts worked out the plain way, each part's
// bytes hashed on their own, for tests of code that takes them on the fly.
#pragma once

#include <string>
#include <vector>

#include "service/digest.h"
#include "service/upload_parts.h"

namespace gadri::testing {

inline std::vector<std::string> part_digests_of(const std::string& bytes) {
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < service::part_count(bytes.size()); ++i) {
        const auto r = service::part_range(i, bytes.size());
        out.push_back(service::md5_raw(std::string_view(bytes).substr(r.offset, r.length)));
    }
    return out;
}

}  // namespace gadri::testing
