#include "connector/spool_hasher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "part_digests.h"
#include "service/digest.h"

namespace gadri::connector {
namespace {

service::FileDigest reference(const std::string& bytes) {
    service::Md5Stream md5;
    md5.update(bytes.data(), bytes.size());
    return md5.finish();
}

// Two files interleaved across many blocks, as the reader hands them over:
// each block's ranges alternate between the files, some only a byte or two
// long (those travel as copies). With a thread, more blocks go through than
// there are buffers, so buffers must come back and be reused in order.
TEST(SpoolHasher, DigestsMatchAWholeFileReferenceWithAndWithoutAThread) {
    constexpr std::size_t kBlock = 4096;
    std::mt19937 rng(7);
    std::string files[2];
    for (bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threaded" : "on the caller's thread");
        files[0].clear();
        files[1].clear();
        SpoolHasher hasher(kBlock, threaded);
        for (int block = 0; block < 40; ++block) {
            char* buffer = hasher.acquire();
            for (std::size_t i = 0; i < kBlock; ++i) buffer[i] = static_cast<char>(rng());
            std::size_t at = 0;
            for (std::size_t cut : {std::size_t{1}, std::size_t{2}, kBlock / 3, kBlock / 2 - 3}) {
                std::uint64_t slot = (at / 7) % 2;
                hasher.update(slot, buffer + at, cut);
                files[slot].append(buffer + at, cut);
                at += cut;
            }
            hasher.update(1, buffer + at, kBlock - at);
            files[1].append(buffer + at, kBlock - at);
            if (block == 39) {
                hasher.finish(0);
                hasher.finish(1);
            }
            hasher.hand_over(buffer);
        }
        auto digests = hasher.digests();
        ASSERT_EQ(digests.size(), 2u);
        for (std::uint64_t slot : {0u, 1u}) {
            EXPECT_EQ(digests[slot].size, files[slot].size());
            EXPECT_EQ(digests[slot].md5_hex(), reference(files[slot]).md5_hex());
        }
    }
}

// A file of several upload parts, handed over in blocks that do not line up
// with the part boundaries: with a thread the whole MD5 and the parts' are
// taken by two hashers and joined; without, by one.
TEST(SpoolHasher, PartDigestsMatchEachPartHashedAloneWithAndWithoutAThread) {
    constexpr std::size_t kBlock = (1 << 20) + 3;
    const std::size_t size = 2 * service::kPartBytes + 4321;
    std::mt19937 rng(11);
    std::string file(size, '\0');
    for (auto& c : file) c = static_cast<char>(rng());
    for (bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threaded" : "on the caller's thread");
        SpoolHasher hasher(kBlock, threaded);
        for (std::size_t at = 0; at < size; at += kBlock) {
            char* buffer = hasher.acquire();
            const std::size_t n = std::min(kBlock, size - at);
            std::memcpy(buffer, file.data() + at, n);
            hasher.update(0, buffer, n);
            if (at + n == size) hasher.finish(0);
            hasher.hand_over(buffer);
        }
        auto digests = hasher.digests();
        ASSERT_EQ(digests.size(), 1u);
        EXPECT_EQ(digests[0].md5, service::md5_raw(file));
        EXPECT_EQ(digests[0].part_md5, testing::part_digests_of(file));
    }
}

TEST(SpoolHasher, FilesFinishedInDifferentBlocksAndEmptyOnesAreDigested) {
    SpoolHasher hasher(64, true);
    char* first = hasher.acquire();
    std::memcpy(first, "abc", 3);
    hasher.update(5, first, 3);
    hasher.finish(5);
    hasher.finish(6);  // a file with no bytes at all
    hasher.hand_over(first);
    char* second = hasher.acquire();
    std::memcpy(second, "defgh", 5);
    hasher.update(7, second, 5);
    hasher.finish(7);
    hasher.hand_over(second);
    auto digests = hasher.digests();
    ASSERT_EQ(digests.size(), 3u);
    EXPECT_EQ(digests[5].md5_hex(), reference("abc").md5_hex());
    EXPECT_EQ(digests[6].md5_hex(), reference("").md5_hex());
    EXPECT_EQ(digests[6].size, 0u);
    EXPECT_EQ(digests[7].md5_hex(), reference("defgh").md5_hex());
}

TEST(SpoolHasher, NothingHandedOverGivesNoDigestsAndEndsCleanly) {
    SpoolHasher threaded(64, true);
    EXPECT_TRUE(threaded.digests().empty());
    SpoolHasher alone(64, false);
    EXPECT_TRUE(alone.digests().empty());
}

}  // namespace
}  // namespace gadri::connector
