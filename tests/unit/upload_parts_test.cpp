/*
 * Checks how a file is cut into parts of kPartBytes and how part digests are taken. The size cases
 * find the part count, where each part starts and which sizes use parts at all. The digest cases
 * stream random bytes through Md5Stream in slices that cross part boundaries, then compare the
 * results with each part hashed alone and with digest_file on disk. The last case covers has_parts
 * and join_digests on halves that disagree.
 */
#include "service/upload_parts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "part_digests.h"
#include "service/digest.h"
#include "support/scratch_dir.h"

namespace gadri::service {
namespace {

// The 1 << 30 row fixes the scale: 128 full parts of P fill it exactly.
constexpr std::uint64_t P = kPartBytes;

TEST(UploadParts, FilesAreCutIntoFullPartsAndOneShorterLast) {
    struct Row {
        std::uint64_t size;
        bool parts;
        std::uint64_t count;
        std::uint64_t last_length;
    };
    // Parts start only at 2P, so 2P - 1 does not use them. An empty file still counts as one part
    // of length 0. For example, 2P + 1 gives 3 parts, and the last one starts at 2P and holds 1
    // byte.
    for (const Row& r : {Row{0, false, 1, 0}, Row{1, false, 1, 1}, Row{2 * P - 1, false, 2, P - 1},
                         Row{2 * P, true, 2, P}, Row{2 * P + 1, true, 3, 1},
                         Row{std::uint64_t{1} << 30, true, 128, P}}) {
        SCOPED_TRACE(r.size);
        EXPECT_EQ(uses_parts(r.size), r.parts);
        EXPECT_EQ(part_count(r.size), r.count);
        // The last range must start at (count - 1) * P and end exactly at size, so no byte is lost
        // or counted twice.
        const PartRange last = part_range(r.count - 1, r.size);
        EXPECT_EQ(last.offset, (r.count - 1) * P);
        EXPECT_EQ(last.offset + last.length, r.size);
    }
}

// The seed is fixed, so a failing size repeats with the same bytes. Each mt19937 output is cut
// down to a char.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The part digests taken while the bytes stream past, in any slicing, are
// those of each part hashed alone; the whole file's MD5 is unchanged by
// them, and the two halves taken apart join into the same digest.
TEST(UploadParts, PartDigestsTakenOnTheFlyMatchEachPartHashedAlone) {
    // The sizes cover empty, just under one part, exactly one part, just over one part, and an odd
    // tail after two parts.
    const std::size_t sizes[] = {0, 5, P - 1, P, P + 1, 2 * P + 12345};
    // The slices are smaller than a part, out of step with part boundaries, or larger than a part,
    // so a single update may cross a boundary.
    const std::size_t slicings[] = {1 << 20, 4093, P + 7};
    for (std::size_t size : sizes) {
        const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
        const auto expected = testing::part_digests_of(bytes);
        for (std::size_t slice : slicings) {
            SCOPED_TRACE(::testing::Message() << "size " << size << ", slices of " << slice);
            // The default stream takes both digests. The whole and parts streams each take one
            // half, so they can be checked against the default one once joined.
            Md5Stream both, whole(Md5Scope::whole), parts(Md5Scope::parts);
            for (std::size_t at = 0; at < size; at += slice) {
                const std::size_t n = std::min(slice, size - at);
                for (Md5Stream* s : {&both, &whole, &parts}) s->update(bytes.data() + at, n);
            }
            const FileDigest d = both.finish();
            EXPECT_EQ(d.size, size);
            EXPECT_EQ(d.md5, md5_raw(bytes));
            EXPECT_EQ(d.part_md5, expected);
            EXPECT_TRUE(d.has_parts());
            // join_digests takes the size and file MD5 from the whole half and the part list from
            // the parts half.
            const FileDigest joined = join_digests(whole.finish(), parts.finish());
            EXPECT_EQ(joined.md5, d.md5);
            EXPECT_EQ(joined.part_md5, expected);
        }
    }
}

TEST(UploadParts, AFileOnDiskIsDigestedWholeAndByPartInOneRead) {
    testing::ScratchDir dir("upload-parts");
    const std::string bytes = random_bytes(2 * P + 99, 3);
    const auto path = dir.path() / "take.wav";
    std::ofstream(path, std::ios::binary) << bytes;
    const FileDigest d = digest_file(path);
    EXPECT_EQ(d.size, bytes.size());
    EXPECT_EQ(d.md5, md5_raw(bytes));
    EXPECT_EQ(d.part_md5, testing::part_digests_of(bytes));
}

// has_parts requires as many part digests as part_count(size) gives, which is 3 for 3P.
TEST(UploadParts, ADigestWithoutItsPartsOrWithTooFewSaysSo) {
    FileDigest d{3 * P, std::string(16, 'x'), {}};
    EXPECT_FALSE(d.has_parts());
    d.part_md5.assign(2, std::string(16, 'y'));
    EXPECT_FALSE(d.has_parts());
    d.part_md5.push_back(std::string(16, 'z'));
    EXPECT_TRUE(d.has_parts());
    // Halves whose sizes disagree (1 against 2) cannot be joined.
    EXPECT_THROW(join_digests(FileDigest{1, "a", {}}, FileDigest{2, "", {"b"}}), std::runtime_error);
}

}  // namespace
}  // namespace gadri::service
