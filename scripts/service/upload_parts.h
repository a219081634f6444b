// How a file is cut for the object store's multipart upload. A file of
// kMultipartThreshold bytes or more goes up in parts of kPartBytes (the last
// one shorter), up to kPartsInFlight of them at once, each on a connection of
// its own; a smaller file goes up in one PUT.
//
// The sizes are a trade: a part is the unit that is retried after a dropped
// connection, so a small part wastes little when one fails, while each part
// costs a request and its signature. 8 MiB keeps a 1 GiB file (the largest
// request accepted) at 128 parts, far below the store's limit of 10 000, and
// above its smallest part of 1 MiB. Four streams fill a long link that one
// TCP stream cannot, and keep the upload's memory to four send buffers.
#pragma once

#include <cstdint>

namespace gadri::service {

inline constexpr std::uint64_t kPartBytes = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kMultipartThreshold = std::uint64_t{16} << 20;
inline constexpr unsigned kPartsInFlight = 4;

inline bool uses_parts(std::uint64_t size) { return size >= kMultipartThreshold; }

// The number of parts of a file of `size` bytes: at least one.
inline std::uint64_t part_count(std::uint64_t size) {
    return size == 0 ? 1 : (size + kPartBytes - 1) / kPartBytes;
}

// Where part `index` (from 0) of a file of `size` bytes lies.
struct PartRange {
    std::uint64_t offset;
    std::uint64_t length;
};
inline PartRange part_range(std::uint64_t index, std::uint64_t size) {
    const std::uint64_t offset = index * kPartBytes;
    const std::uint64_t left = size > offset ? size - offset : 0;
    return {offset, left < kPartBytes ? left : kPartBytes};
}

}  // namespace gadri::service
