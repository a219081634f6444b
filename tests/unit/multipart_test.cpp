/*
 * Tests parse_multipart, which reads a multipart/form-data body from a byte source. It keeps text
 * fields in memory and spools each file part to a numbered file in a given directory, taking its
 * MD5 on the way. The MultipartTest fixture builds a Request, feeds the body through a
 * ChunkedSource that can split, cut or fail the reads, and turns the result or exception into an
 * Outcome. It also checks that the spool holds exactly the files handed back. Parameter tables
 * cover header refusals, part parsing and captured client requests; other tests vary read edges,
 * cut points, memory bounds and spool cleanup.
 */
#include "connector/multipart.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <random>
#include <set>

#include "byte_sources.h"
#include "case_names.h"
#include "common/errors.h"
#include "common/platform.h"
#include "common/unicode.h"
#include "service/digest.h"
#include "support/scratch_dir.h"

namespace gadri::connector {
namespace {

namespace fs = std::filesystem;
using testing::ChunkedSource;

using Fields = std::map<std::string, std::string>;
// The defaulted == lets whole Files lists be compared, field, name and bytes alike.
struct SentFile {
    std::string field;
    std::string name;
    std::string bytes;
    bool operator==(const SentFile&) const = default;
};
using Files = std::vector<SentFile>;

// Prints the byte count rather than the bytes, so a failing comparison of large files stays
// readable.
std::ostream& operator<<(std::ostream& os, const SentFile& f) {
    return os << f.field << ":" << f.name << "[" << f.bytes.size() << " bytes]";
}

// ok is set only when parse_multipart returns. A ConnectorError sets refused and status. Any other
// exception leaves both unset and fills message only.
struct Outcome {
    bool ok = false;
    bool refused = false;  // a ConnectorError
    int status = 0;
    std::string message;
    Fields fields;
    Files files;
};

// Every body built below delimits its parts with --BOUND, which matches this boundary.
constexpr const char* kCt = "multipart/form-data; boundary=BOUND";
// run compares the length argument with this value. When they match it sends the real body size;
// any other text is sent as written, and nullopt sends no Content-Length.
const std::optional<std::string> kBodyLength = "<body length>";

// Reads the file as binary. A file that cannot be opened gives an empty string.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class MultipartTest : public ::testing::Test {
  protected:
    // The spool directory exists beforehand (making and removing directories
    // is slow on some file systems, and these tests parse many bodies).
    void SetUp() override {
        // Each test gets a fresh scratch directory. The spool directory is made once here, and
        // each run only empties it.
        scratch_ = std::make_unique<gadri::testing::ScratchDir>("multipart");
        tmp_ = scratch_->path();
        fs::create_directory(spool());
    }
    void TearDown() override { scratch_.reset(); }
    std::unique_ptr<gadri::testing::ScratchDir> scratch_;

    // Every run spools into this directory.
    fs::path spool() const { return tmp_ / "spool"; }

    // Parses `body` as sent with these headers, checking on the way that the
    // spool holds exactly the files handed back (nothing after a failure)
    // under names that are the reader's own.
    Outcome run(const std::string& body, const std::string& content_type = kCt,
                std::optional<std::string> length = kBodyLength, ChunkedSource* source = nullptr) {
        // Only method, path and headers are set, since the body comes from the source. A refusal's
        // interface() is checked against this method and path.
        Request req;
        req.method = "POST";
        req.path = "/drafts";
        req.headers.emplace_back("Content-Type", content_type);
        if (length)
            req.headers.emplace_back("Content-Length",
                                     length == kBodyLength ? std::to_string(body.size()) : *length);
        // Emptying the spool first means the check at the end sees only what this call wrote.
        for (const auto& entry : fs::directory_iterator(spool())) fs::remove(entry.path());
        // Without a caller's source, a default one reads the whole body. Callers pass their own
        // source to shape the reads or to inspect consumed() afterwards.
        ChunkedSource fallback(body);
        ChunkedSource& src = source ? *source : fallback;
        Outcome out;
        std::set<fs::path> handed;
        try {
            ParsedForm form = parse_multipart(req, src, spool());
            out.ok = true;
            out.fields = form.fields;
            for (const auto& [field, list] : form.files) {
                for (const auto& f : list) {
                    // Each file is read back from disk and must match the size and MD5 the parser
                    // reported. Its spool path must sit directly in the spool directory under a
                    // name made only of digits, so the sent file name never reaches the disk.
                    std::string bytes = read_bytes(f.spool);
                    EXPECT_EQ(bytes.size(), f.size);
                    // The digest taken while the file was spooled.
                    EXPECT_EQ(service::hex_lower(f.md5), service::md5_hex(bytes)) << f.name;
                    EXPECT_EQ(f.spool.parent_path(), spool());
                    EXPECT_EQ(f.spool.filename().string().find_first_not_of("0123456789"),
                              std::string::npos);
                    handed.insert(f.spool);
                    // Files are gathered per field in the order form.files gives them. Tests that
                    // compare whole lists depend on that order.
                    out.files.push_back({field, f.name, bytes});
                }
            }
        } catch (const ConnectorError& e) {
            out.refused = true;
            out.status = e.http_status();
            out.message = e.what();
            EXPECT_EQ(e.interface(), "POST /drafts");
        } catch (const std::exception& e) {
            // A failure that is not a ConnectorError, such as a read error from the source, leaves
            // refused false.
            out.message = e.what();
        }
        // This runs after every outcome, exceptions included. After a failure the directory must
        // be empty, and after success it must hold exactly the returned files.
        std::set<fs::path> present;
        for (const auto& entry : fs::directory_iterator(spool())) present.insert(entry.path());
        EXPECT_EQ(present, handed) << "spool files left behind or missing";
        return out;
    }

    fs::path tmp_;
};

// The CRLF after the content belongs to the next delimiter, so the parser must strip it and never
// count it as content.
std::string part(const std::string& headers, const std::string& content) {
    return "--BOUND\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}
std::string field(const std::string& name, const std::string& value) {
    // A text part with a quoted name and the value as content.
    return part("Content-Disposition: form-data; name=\"" + name + "\"", value);
}
std::string file(const std::string& name, const std::string& filename, const std::string& bytes) {
    // A file part with quoted name and filename. Its bytes go in unchanged.
    return part("Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
                    "\"\r\nContent-Type: application/octet-stream",
                bytes);
}
// The closing delimiter is the boundary followed by two dashes.
const std::string kClose = "--BOUND--\r\n";

// ------------------------------------------------------------- refusals

struct RefusalCase {
    std::string label;
    std::string content_type;
    std::optional<std::string> length;
    std::string body;
    int status;  // 0: a plain failure
    std::string message;
    // Refusals decided from the headers alone must not read one byte of the body.
    bool reads_body;
};

class MultipartRefusal : public MultipartTest, public ::testing::WithParamInterface<RefusalCase> {};

// Headers are checked in a fixed order, and the first failure wins. Content type comes first
// (415), then a valid integer Content-Length (400), then a non-positive length as empty (400),
// then a length over 1 GiB (413), then the boundary (400), then a non-ASCII boundary as a plain
// failure. Only then is the body read.
TEST_P(MultipartRefusal, RefusesInOrderAndReadsOnlyWhenItMust) {
    const auto& c = GetParam();
    ChunkedSource src(c.body);
    // The test's own source goes in, so consumed() can be read afterwards.
    Outcome out = run(c.body, c.content_type, c.length, &src);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.refused, c.status != 0);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.message, c.message);
    // consumed() > 0 shows whether the parser read from the source at all.
    EXPECT_EQ(src.consumed() > 0, c.reads_body);
}

// The smallest valid body used here: one text field and the closing delimiter.
const std::string kGood = field("a", "1") + kClose;
// Messages are compared exactly, so these texts must match what the parser throws.
const std::string kNotMultipart = "请求必须是 multipart/form-data";
const std::string kBadLength = "Content-Length 无效";
const std::string kEmpty = "请求体为空";
const std::string kTooLarge = "上传文件总大小超过 1 GB 限制";
const std::string kNoBoundary = "multipart/form-data 缺少有效 boundary";
const std::string kIncomplete = "multipart/form-data boundary 不完整";

// The content type must start with multipart/form-data itself, so a leading space fails. A hugely
// negative length counts as empty, not invalid, and thirty digits count as too large. 1073741825
// is one byte over the 1 GiB limit, and 1073741824 passes. A body is incomplete without its
// closing delimiter, also when a delimiter follows it in the epilogue, and incompleteness is
// reported before any failing part.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultipartRefusal,
    ::testing::Values(
        RefusalCase{"NoContentType", "", kBodyLength, kGood, 415, kNotMultipart, false},
        RefusalCase{"TypeBeforeLength", "text/plain", std::nullopt, kGood, 415, kNotMultipart,
                    false},
        RefusalCase{"TypeIsAPrefixTest", " multipart/form-data; boundary=BOUND", kBodyLength, kGood,
                    415, kNotMultipart, false},
        RefusalCase{"LengthBeforeBoundary", "multipart/form-data", std::nullopt, kGood, 400,
                    kBadLength, false},
        RefusalCase{"LengthNotANumber", kCt, "abc", kGood, 400, kBadLength, false},
        RefusalCase{"LengthEmpty", kCt, "", kGood, 400, kBadLength, false},
        RefusalCase{"LengthAFraction", kCt, "12.0", kGood, 400, kBadLength, false},
        RefusalCase{"LengthZero", kCt, "0", kGood, 400, kEmpty, false},
        RefusalCase{"LengthNegative", kCt, "-5", kGood, 400, kEmpty, false},
        RefusalCase{"LengthHugelyNegative", kCt, "-999999999999999999999999999999", kGood, 400,
                    kEmpty, false},
        RefusalCase{"LengthJustAboveLimit", kCt, "1073741825", kGood, 413, kTooLarge, false},
        RefusalCase{"LengthOfThirtyDigits", kCt, "999999999999999999999999999999", kGood, 413,
                    kTooLarge, false},
        RefusalCase{"LengthAboveLimitBeforeBoundary", "multipart/form-data", "1073741825", kGood,
                    413, kTooLarge, false},
        RefusalCase{"NoBoundary", "multipart/form-data", kBodyLength, kGood, 400, kNoBoundary,
                    false},
        RefusalCase{"CommaIsNoParameterSeparator", "multipart/form-data, boundary=BOUND",
                    kBodyLength, kGood, 400, kNoBoundary, false},
        RefusalCase{"BoundaryNotAscii", "multipart/form-data; boundary=B\xC3\xA9", kBodyLength,
                    kGood, 0, "multipart/form-data boundary 含有非 ASCII 字符", false},
        RefusalCase{"OnlyTheClosingDelimiter", kCt, kBodyLength, kClose, 400, kIncomplete, true},
        RefusalCase{"NoDelimiterAtAll", kCt, kBodyLength, "hello", 400, kIncomplete, true},
        RefusalCase{"ClosingDashesMissing", kCt, kBodyLength, field("a", "1") + "--BOUND\r\n", 400,
                    kIncomplete, true},
        RefusalCase{"EpilogueHoldsAnotherDelimiter", kCt, kBodyLength, kGood + "--BOUND\r\nx", 400,
                    kIncomplete, true},
        RefusalCase{"ExactLimitIsAcceptedThenCutShort", kCt, "1073741824", kGood.substr(0, 20), 400,
                    kIncomplete, true},
        RefusalCase{"UnknownCharset", kCt, kBodyLength,
                    part("Content-Disposition: form-data; name=\"a\"\r\nContent-Type: text/plain; "
                         "charset=x-nope",
                         "v") +
                        kClose,
                    0, "无法识别的字符集：x-nope", true},
        // A failing part is reported only for a complete body.
        RefusalCase{"IncompleteWinsOverAPartFailure", kCt, kBodyLength,
                    part("Content-Disposition: form-data; name=\"a\"\r\nContent-Type: text/plain; "
                         "charset=x-nope",
                         "v") +
                        field("b", "2"),
                    400, kIncomplete, true}),
    [](const auto& info) { return info.param.label; });

// Content-Length may carry surrounding spaces or a plus sign.
TEST_F(MultipartTest, ReadsALengthWithWhiteSpaceOrOtherDigits) {
    for (std::string length :
         {" " + std::to_string(kGood.size()) + " ", "+" + std::to_string(kGood.size())}) {
        Outcome out = run(kGood, kCt, length);
        EXPECT_TRUE(out.ok) << length << ": " << out.message;
        EXPECT_EQ(out.fields, (Fields{{"a", "1"}}));
    }
}

// The source holds more bytes than the declared length and offers up to 16 MiB per read. The
// parser must stop exactly at the declared length and never ask for more than kMultipartReadBlock
// at once.
TEST_F(MultipartTest, NeverReadsPastTheDeclaredLengthNorAskesForMoreThanABlock) {
    std::string body = kGood + "--BOUND\r\nafter the declared end";
    ChunkedSource src(body, 1 << 24);
    Outcome out = run(body, kCt, std::to_string(kGood.size()), &src);
    EXPECT_TRUE(out.ok) << out.message;
    // The trailing delimiter past the declared end is never read.
    EXPECT_EQ(src.consumed(), kGood.size());
    EXPECT_LE(src.largest_request(), kMultipartReadBlock);
}

// The source fails partway through a file of 300000 bytes. Its own error passes through as a plain
// failure, not a ConnectorError, and run() confirms the partly written spool file is gone.
TEST_F(MultipartTest, ReadErrorIsAPlainFailureAndLeavesNoSpool) {
    std::string body = file("f", "a.bin", std::string(300000, 'x')) + kClose;
    ChunkedSource src(body, 4096, 0, 200000);
    Outcome out = run(body, kCt, kBodyLength, &src);
    EXPECT_FALSE(out.ok);
    EXPECT_FALSE(out.refused);
    EXPECT_EQ(out.message, "connection reset");
}

// ------------------------------------------------------- parts and headers

struct PartsCase {
    // fields and files are the whole expected result, so any extra or missing entry fails.
    std::string label;
    std::string body;
    Fields fields;
    Files files;
};

// The closing dashes may follow ASCII white space, or even a line break, after the boundary. The
// piece after the last delimiter is never a part, even when it looks like one. A delimiter cuts
// wherever it stands: mid-line, or inside a longer run such as --BOUNDARY.
class MultipartParts : public MultipartTest, public ::testing::WithParamInterface<PartsCase> {};

// The CRLF before a delimiter is dropped, one bare LF before it is dropped too, and a lone CR
// stays. Line breaks of any mix after the first delimiter are skipped. A body whose lines end only
// in bare LF has no parts, and a piece with no blank line after its headers is skipped. Only
// form-data dispositions count, matched without case; parts with no name or an empty name are
// skipped.
TEST_P(MultipartParts, ReadsFieldsAndFiles) {
    Outcome out = run(GetParam().body);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.fields, GetParam().fields);
    EXPECT_EQ(out.files, GetParam().files);
}

// Builds a form-data Content-Disposition header from the given parameter text.
std::string cd(const std::string& params) {
    return "Content-Disposition: form-data; " + params;
}

// A later text value replaces an earlier one. Files keep body order, and one name may hold text
// and files. An empty or all-white-space filename turns the part into text. Text is trimmed of
// Unicode white space, but file bytes never are. A Content-Type name stands in only for an absent
// filename. File names keep their last /-separated component; names that reduce to nothing are
// recorded as empty. Percent escapes in plain values stay, invalid UTF-8 becomes U+FFFD, and
// extended values decode by their own charset. A non-ASCII text charset label falls back to UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultipartParts,
    ::testing::Values(
        PartsCase{"LaterTextReplacesEarlier",
                  field("songName", "a") + field("songName", "b") + kClose,
                  {{"songName", "b"}},
                  {}},
        PartsCase{
            "FilesOfOneNameKeepBodyOrder",
            file("audio", "1.wav", "one") + field("x", "y") + file("audio", "2.wav", "two") +
                file("audio", "3.wav", "three") + kClose,
            {{"x", "y"}},
            {{"audio", "1.wav", "one"}, {"audio", "2.wav", "two"}, {"audio", "3.wav", "three"}}},
        PartsCase{"FileKeepsItsOwnCrLf",
                  file("f", "a.txt", "abc\r\n") + field("t", "v\r\n") + kClose,
                  {{"t", "v"}},
                  {{"f", "a.txt", "abc\r\n"}}},
        PartsCase{"BareLfBeforeDelimiterGoes",
                  "--BOUND\r\n" + cd("name=\"f\"; filename=\"a\"") + "\r\n\r\nx\n\n--BOUND--",
                  {},
                  {{"f", "a", "x\n"}}},
        PartsCase{"LoneCrStays",
                  "--BOUND\r\n" + cd("name=\"f\"; filename=\"a\"") + "\r\n\r\nx\r--BOUND--",
                  {},
                  {{"f", "a", "x\r"}}},
        PartsCase{"DelimiterNeedNotStartALine",
                  "--BOUND\r\n" + cd("name=\"f\"; filename=\"a\"") + "\r\n\r\nab--BOUND--",
                  {},
                  {{"f", "a", "ab"}}},
        PartsCase{"EmptyFileInputIsEmptyText",
                  part(cd("name=\"lyrics\"; filename=\"\""), "") + kClose,
                  {{"lyrics", ""}},
                  {}},
        PartsCase{"BlankFileNameIsText",
                  part(cd("name=\"f\"; filename=\" \u3000\""), " v ") + kClose,
                  {{"f", "v"}},
                  {}},
        PartsCase{
            "EmptyFileWithName", file("f", "empty.bin", "") + kClose, {}, {{"f", "empty.bin", ""}}},
        PartsCase{"FolderPrefixDropped",
                  file("audio", "素材/歌名（伴奏）.wav", "w") + kClose,
                  {},
                  {{"audio", "歌名（伴奏）.wav", "w"}}},
        PartsCase{"NamesThatCannotBeFilesAreRecorded",
                  file("f", "/", "1") + file("f", "a/..", "2") + file("f", "a/./", "3") +
                      part(cd("name=f; filename=..\\x"), "4") + file("f", "./", "5") +
                      file("f", ".", "6") + file("f", std::string("a\0b", 3), "7") + kClose,
                  {},
                  {{"f", "", "1"},
                   {"f", "..", "2"},
                   {"f", "a", "3"},
                   {"f", "..\\x", "4"},
                   {"f", "", "5"},
                   {"f", "", "6"},
                   {"f", std::string("a\0b", 3), "7"}}},
        PartsCase{"TextTrimmedInTheUnicodeSense",
                  field("t", "\u3000 \u00a0值\u2003\u3000") + kClose,
                  {{"t", "值"}},
                  {}},
        PartsCase{"FieldNamesAreExact", field("songname", "x") + kClose, {{"songname", "x"}}, {}},
        PartsCase{"OnlyFormDataDispositions",
                  part("Content-Disposition: attachment; name=\"a\"", "x") +
                      part("Content-Type: text/plain", "y") +
                      part("Content-Disposition:  FORM-DATA ; name=\"b\"", "z") + kClose,
                  {{"b", "z"}},
                  {}},
        PartsCase{"NamelessPartsSkipped",
                  part("Content-Disposition: form-data", "x") + part(cd("name=\"\""), "y") +
                      field("ok", "1") + kClose,
                  {{"ok", "1"}},
                  {}},
        PartsCase{"BareLfBodyHasNoParts",
                  "--BOUND\nContent-Disposition: form-data; name=\"a\"\n\nv\n--BOUND--\n",
                  {},
                  {}},
        PartsCase{
            "PartWithoutBlankLineSkipped",
            "--BOUND\r\nContent-Disposition: form-data; name=\"a\"\r\n" + field("b", "2") + kClose,
            {{"b", "2"}},
            {}},
        PartsCase{"LeadingBreaksOfAnyMix",
                  "--BOUND\n\r\r\n\n" + cd("name=\"a\"") + "\r\n\r\n1\r\n" + kClose,
                  {{"a", "1"}},
                  {}},
        PartsCase{"PreambleAndEpilogueIgnored",
                  "preamble\r\n" + field("a", "1") + "--BOUND--\r\nepilogue --BOUN",
                  {{"a", "1"}},
                  {}},
        PartsCase{"ClosingAfterAsciiWhiteSpace",
                  field("a", "1") + "--BOUND \t\v\f\r\n--",
                  {{"a", "1"}},
                  {}},
        PartsCase{"HeaderNamesWithoutCase",
                  part("content-DISPOSITION: form-data; NAME=\"a\"", "1") + kClose,
                  {{"a", "1"}},
                  {}},
        PartsCase{"FirstHeaderCounts",
                  part("Content-Disposition: form-data; name=\"a\"\r\nContent-Disposition: "
                       "form-data; name=\"b\"",
                       "1") +
                      kClose,
                  {{"a", "1"}},
                  {}},
        PartsCase{"FirstParameterCounts",
                  part(cd("name=\"a\"; NAME=\"b\""), "1") + kClose,
                  {{"a", "1"}},
                  {}},
        PartsCase{"QuotedPairs",
                  part(cd("name=\"a\\\"b\\\\c\\d;e\""), "1") + kClose,
                  {{"a\"b\\cd;e", "1"}},
                  {}},
        PartsCase{"TokenValues",
                  part(cd("name=plain; filename=f.bin"), "1") + kClose,
                  {},
                  {{"plain", "f.bin", "1"}}},
        PartsCase{"FoldedHeader",
                  part("Content-Disposition: form-data;\r\n\tname=\"a\"", "1") + kClose,
                  {{"a", "1"}},
                  {}},
        PartsCase{"PercentEscapesStay",
                  file("f", "夜航 %22现场%22%0D.wav", "x") + kClose,
                  {},
                  {{"f", "夜航 %22现场%22%0D.wav", "x"}}},
        PartsCase{"RawUtf8AndInvalidBytes",
                  file("名", "a\xFF.wav", "x") + kClose,
                  {},
                  {{"名", "a\uFFFD.wav", "x"}}},
        PartsCase{"ExtendedValueDecodedWithItsCharset",
                  part(cd("name=\"a\"; filename*=UTF-8''%E6%AD%8C%20.wav"), "1") +
                      part(cd("name=\"b\"; filename*=iso-8859-1'en'%E9.txt"), "2") +
                      part(cd("name=\"c\"; filename*=gb18030''%B8%E8"), "3") +
                      part(cd("name=\"d\"; filename*=x-unknown''ok%E6%AD%8C"), "4") +
                      part(cd("name=\"e\"; filename*=%41"), "5") + kClose,
                  {},
                  {{"a", "歌 .wav", "1"},
                   {"b", "é.txt", "2"},
                   {"c", "歌", "3"},
                   {"d", "ok歌", "4"},
                   {"e", "A", "5"}}},
        PartsCase{"ContinuationsJoined",
                  part(cd("name=\"a\"; filename*1=\"b.wav\"; filename*0=\"a\""), "1") +
                      part(cd("name=\"b\"; filename*0*=utf-8''%E6%AD; filename*1*=%8C; "
                              "filename*2=\".wav\""),
                           "2") +
                      part(cd("name*0=\"n\"; name*1=\"m\""), "3") + kClose,
                  {{"nm", "3"}},
                  {{"a", "ab.wav", "1"}, {"b", "歌.wav", "2"}}},
        PartsCase{
            "PlainFormBeforeExtendedWins",
            part(cd("name=\"a\"; filename=\"plain.txt\"; filename*=utf-8''ext.txt"), "1") +
                part(cd("name=\"b\"; filename*=utf-8''ext.txt; filename=\"plain.txt\""), "2") +
                kClose,
            {},
            {{"a", "plain.txt", "1"}, {"b", "ext.txt", "2"}}},
        PartsCase{
            "ContentTypeNameStandsIn",
            part(cd("name=\"a\"") + "\r\nContent-Type: application/pdf; name=\"c.pdf\"", "1") +
                part(cd("name=\"b\"; filename=\"\"") +
                         "\r\nContent-Type: application/pdf; name=\"d.pdf\"",
                     "2") +
                kClose,
            {{"b", "2"}},
            {{"a", "c.pdf", "1"}}},
        PartsCase{
            "TextDecodedByItsCharset",
            part(cd("name=\"gb\"") + "\r\nContent-Type: text/plain; charset=GB18030", "\xB8\xE8") +
                part(cd("name=\"l1\"") + "\r\nContent-Type: text/plain; charset=\"ISO-8859-1\"",
                     "\xE9") +
                part(cd("name=\"u\"") + "\r\nContent-Type: text/plain; charset=utf-8", "a\xFF") +
                part(cd("name=\"none\""), "\xE6\xAD\x8C") +
                part(cd("name=\"na\"") + "\r\nContent-Type: text/plain; charset=\"\xE6\xAD\x8C\"",
                     "\xE6\xAD\x8C") +
                kClose,
            {{"gb", "歌"}, {"l1", "é"}, {"u", "a\uFFFD"}, {"none", "歌"}, {"na", "歌"}},
            {}},
        PartsCase{"TextAndFilesUnderOneName",
                  field("x", "t") + file("x", "f", "b") + kClose,
                  {{"x", "t"}},
                  {{"x", "f", "b"}}},
        // "--BOUNDARY" holds the delimiter: the file ends there, and what
        // follows is a piece without a blank line.
        PartsCase{"DelimiterCutsWhereverItStands",
                  file("f", "a", "\r\n\r\n--BOUN\r\n--BOUNDARY") + kClose,
                  {},
                  {{"f", "a", "\r\n\r\n--BOUN"}}},
        // The piece after the last delimiter is never a part, whatever it holds.
        PartsCase{"LastPieceIsNeverAPart",
                  field("a", "1") + "--BOUND\t--\r\n" + cd("name=\"b\"; filename=\"x\"") +
                      "\r\n\r\n" + std::string(5000, 'z'),
                  {{"a", "1"}},
                  {}}),
    [](const auto& info) { return info.param.label; });

// ------------------------------------------------------------ real clients

// A raw request as a client sent it, from tests/fixtures or the fuzz seeds.
testing::Capture load_capture(const std::string& name) {
    // A file that split_capture does not accept throws here, which fails the test before parsing
    // starts.
    auto capture = testing::split_capture(read_bytes(fs::path(GADRI_SOURCE_DIR) / name));
    if (!capture) throw std::runtime_error("not a captured request: " + name);
    return *capture;
}

// Lowercase hex MD5 computed with OpenSSL's EVP_Digest, two digits per byte. buf holds two digits
// and the terminator.
std::string md5_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    std::string hex;
    char buf[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        hex += buf;
    }
    return hex;
}

// The size and MD5 hex take the place of the file's bytes in the expectation.
struct ClientFile {
    std::string field, name;
    size_t size;
    std::string md5;
};

struct ClientCase {
    std::string capture;
    Fields fields;
    std::vector<ClientFile> files;
};

class MultipartRealClients : public MultipartTest,
                             public ::testing::WithParamInterface<ClientCase> {};

// Content-Type and Content-Length come from the capture itself, so the parser sees the client's
// own boundary and length. A capture with no Content-Length sends none.
TEST_P(MultipartRealClients, ReadsWhatTheClientSent) {
    const auto& c = GetParam();
    testing::Capture cap = load_capture(c.capture);
    Outcome out = run(cap.body, cap.request.header("Content-Type").value_or(""),
                      cap.request.header("Content-Length"));
    ASSERT_TRUE(out.ok) << out.message;
    // Each expected field must be present with its value, and the size check rules out extra
    // fields.
    for (const auto& [k, v] : c.fields) EXPECT_EQ(out.fields.at(k), v) << k;
    EXPECT_EQ(out.fields.size(), c.fields.size());
    ASSERT_EQ(out.files.size(), c.files.size());
    // Outcome.files is grouped by field name; compare within each group.
    std::map<std::string, std::vector<ClientFile>> want;
    // The map orders the groups by field name. Within a group, files are expected in the order the
    // client sent them.
    for (const auto& f : c.files) want[f.field].push_back(f);
    // i walks out.files once across all groups. The size assertion above keeps it in range.
    size_t i = 0;
    for (const auto& [field, list] : want) {
        for (const auto& f : list) {
            const auto& got = out.files[i++];
            EXPECT_EQ(got.field, field);
            EXPECT_EQ(got.name, f.name);
            EXPECT_EQ(got.bytes.size(), f.size) << f.name;
            EXPECT_EQ(md5_hex(got.bytes), f.md5) << f.name;
        }
    }
}

// Text fields shared by the first two captures. The second differs only in an empty lyrics value,
// built with with().
const Fields kChromiumFields = {
    {"songName", "星河漫步"},
    {"albumName", "星河漫步"},
    {"artist", "林夕语"},
    {"subtitle", ""},
    {"brand", ""},
    {"lyricist", "林夕语"},
    {"composer", "林夕语"},
    {"issueRemark", "浏览器验收：Chromium 真实表单"},
    {"lyricsMode", "txt-fill"},
    {"selectedArtists",
     R"([{"requested_name":"林夕语","singer_name":"林夕语","singer_id":"880001","singer_pic":"","qq_music_homepage":null,"wangyi_homepage":null,"douyin_homepage":null,"qishui_homepage":null,"kugou_homepage":null,"qq_music_fans":null,"kugou_fans":null,"douyin_fans":null}])"},
    {"audioCount", "3"},
    {"languages", "9"}};

// The map is taken by value, so the shared constant stays unchanged.
Fields with(Fields f, const std::string& k, const std::string& v) {
    f[k] = v;
    return f;
}

// These captures show that percent escapes in sent file names stay literal, as in %22, and that CR
// LF inside a text value is kept, since trimming removes only the ends.
INSTANTIATE_TEST_SUITE_P(
    Chromium, MultipartRealClients,
    ::testing::Values(
        ClientCase{"tests/fixtures/multipart/formdata-job-request.http",
                   kChromiumFields,
                   {{"audio", "星河漫步.wav", 3244, "f085f401cb9270c23f08ad961df3bfc5"},
                    {"audio", "星河漫步（伴奏）.wav", 2444, "d843dab4299d65002b9c21ea5e00f685"},
                    {"audio", "夜航（Live版）.wav", 1644, "815b0e162cb5fb9a5ab4cb1178e261a2"},
                    {"cover", "封面.png", 69, "ee76702403cd15dbc71587365494cbe5"},
                    {"lyrics", "星河漫步-歌词.txt", 139, "d594d78eb7f58f8d4e5eb1be266982b0"},
                    {"contract", "授权合同.pdf", 141, "32309f5bdb832f3aa4ad187229c0b8da"}}},
        ClientCase{"tests/fixtures/multipart/html-form-folder-upload.http",
                   with(kChromiumFields, "lyrics", ""),
                   {{"audio", "星河漫步.wav", 3244, "f085f401cb9270c23f08ad961df3bfc5"},
                    {"audio", "夜航 %22现场%22.wav", 1644, "815b0e162cb5fb9a5ab4cb1178e261a2"},
                    {"audio", "星河漫步（伴奏）.wav", 2444, "d843dab4299d65002b9c21ea5e00f685"},
                    {"cover", "封面.png", 69, "ee76702403cd15dbc71587365494cbe5"},
                    {"contract", "授权合同.pdf", 77, "eb05307bad680ccfd81c9870d49dce64"}}},
        ClientCase{"fuzz/corpus/multipart/chromium-formdata.http",
                   {{"songName", "星河漫步"},
                    {"albumName", "星河漫步"},
                    {"artist", "林夕语，Vox"},
                    {"subtitle", ""},
                    {"brand", "Tessaro"},
                    {"lyricist", "林夕语"},
                    {"composer", "林夕语"},
                    {"issueRemark", "多行\r\n备注"},
                    {"lyricsMode", "txt-fill"},
                    {"selectedArtists", R"([{"requested_name":"林夕语","singer_id":"880001"}])"},
                    {"audioCount", "3"},
                    {"languages", "9,1"}},
                   {{"audio", "星河漫步-Vox-01.wav", 3000, "46de46fd9ed80f80baec092412c89977"},
                    {"audio", "星河漫步（伴奏）.wav", 2000, "5450a0a70926533c1e016ad5474fac33"},
                    {"audio", "夜航 %22现场%22.wav", 1002, "46e53f6520d021466dd397f739d6100f"},
                    {"cover", "封面.png", 500, "984659d587fc0b6a7a96ff1787271137"},
                    {"lyrics", "歌词.txt", 44, "1c7c8a1c68a1aa4961f0c4f2908bea38"},
                    {"contract", "授权合同.pdf", 300, "00cf3062726d77e8cf1536e2aeaff9e5"}}},
        ClientCase{"fuzz/corpus/multipart/chromium-form.http",
                   {{"songName", "星河漫步"},
                    {"artist", "林夕语"},
                    {"lyrics", ""},
                    {"issueRemark", "第一行\r\n第二行"}},
                   {}}),
    NamedBy<&ClientCase::capture>{});

// The two captures send the same file contents, so the same sizes and digests appear under
// different names.
INSTANTIATE_TEST_SUITE_P(
    OtherClients, MultipartRealClients,
    ::testing::Values(
        ClientCase{"fuzz/corpus/multipart/curl.http",
                   {{"songName", "星河漫步"},
                    {"artist", "林夕语"},
                    {"brand", "Tessaro"},
                    {"audioCount", "2"},
                    {"languages", "9"}},
                   {{"audio", "星河漫步.wav", 4000, "b3790794e378f2b24eb029eaece6250a"},
                    {"audio", "伴奏 %22现场%22.wav", 2502, "c080cdc2509bf963d531c626765422a7"},
                    {"lyrics", "lyric.txt", 32, "80db39a6e23cff32a3f0f855f59cd7eb"},
                    {"cover", "cover.png", 600, "f0a226173fee826fab5eba2064771094"}}},
        ClientCase{"fuzz/corpus/multipart/python-requests.http",
                   {{"songName", "星河漫步"},
                    {"artist", "林夕语，Vox"},
                    {"subtitle", ""},
                    {"audioCount", "2"},
                    {"languages", "9,1"}},
                   {{"audio", "星河漫步（伴奏）.wav", 4000, "b3790794e378f2b24eb029eaece6250a"},
                    {"audio", "夜航.wav", 2502, "c080cdc2509bf963d531c626765422a7"},
                    {"cover", "封面.png", 600, "f0a226173fee826fab5eba2064771094"},
                    {"lyrics", "歌词.txt", 32, "80db39a6e23cff32a3f0f855f59cd7eb"}}}),
    NamedBy<&ClientCase::capture>{});

// --------------------------------------------------------------- streaming

// The same body read through every possible split: the delimiter, the blank
// line after a part's headers and a file's final CR LF each fall across a
// read edge somewhere.
TEST_F(MultipartTest, GivesTheSameResultAtEveryReadEdge) {
    // The first field ends in CR LF, and the first file holds a near-delimiter and ends in CR LF.
    // The second file is CR LF alone, and the last field starts with a full-width space. Trimming
    // and delimiter stripping are therefore tested across read edges.
    std::string body = "pre\r\n" + field("songName", "歌\r\n") +
                       file("audio", "a.wav", "RIFF\r\n--BOUN\r\n") +
                       file("audio", "b.wav", "\r\n") + field("x", "\u3000y") + "--BOUND--\r\n";
    // The whole-body run is the reference that every split must reproduce.
    Outcome whole = run(body);
    ASSERT_TRUE(whole.ok) << whole.message;
    EXPECT_EQ(whole.fields, (Fields{{"songName", "歌"}, {"x", "y"}}));
    EXPECT_EQ(whole.files,
              (Files{{"audio", "a.wav", "RIFF\r\n--BOUN\r\n"}, {"audio", "b.wav", "\r\n"}}));
    // Every first-read length from 1 to size-1, followed by reads of 1, 2 or 7 bytes, or of the
    // rest at once.
    for (size_t first = 1; first < body.size(); ++first) {
        for (size_t block : {size_t{1}, size_t{2}, size_t{7}, body.size()}) {
            ChunkedSource src(body, block, first);
            Outcome out = run(body, kCt, kBodyLength, &src);
            ASSERT_TRUE(out.ok) << "first read " << first << ", then " << block << ": "
                                << out.message;
            EXPECT_EQ(out.fields, whole.fields) << first << "/" << block;
            EXPECT_EQ(out.files, whole.files) << first << "/" << block;
        }
    }
}

// A client that stops sending: parsed as far as it goes, refused unless the
// closing delimiter arrived, and nothing spooled is left behind.
TEST_F(MultipartTest, BodyCutShortIsIncompleteUntilTheClosingDashes) {
    std::string body = field("a", "1") + file("f", "x.bin", std::string(300, '\x01')) + kClose;
    // closing is the offset just past the closing dashes. The CRLF after them is not needed.
    size_t closing = body.rfind("--BOUND--") + std::string("--BOUND--").size();
    // Every cut from an empty body to the full one. The source holds only the prefix, while the
    // declared length stays the full size.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
        ChunkedSource src(body.substr(0, cut), 64);
        Outcome out = run(body, kCt, kBodyLength, &src);
        // Once the closing dashes have arrived, the missing tail does no harm and the single file
        // comes back. Any shorter cut, even one inside the last delimiter, is incomplete.
        if (cut >= closing) {
            EXPECT_TRUE(out.ok) << cut << ": " << out.message;
            EXPECT_EQ(out.files.size(), 1u);
        } else {
            EXPECT_TRUE(out.refused) << cut;
            EXPECT_EQ(out.message, kIncomplete) << cut;
        }
    }
}

TEST_F(MultipartTest, StreamsLargeFilesExactly) {
    // The fixed seed makes the random bytes the same on every run.
    std::mt19937 rng(7);
    // Over three blocks long, so the file spans several reads.
    std::string big(3 * kMultipartReadBlock + 12345, '\0');
    for (auto& c : big) c = static_cast<char>(rng());
    // Near-delimiters at the block edges.
    for (size_t at : {kMultipartReadBlock - 3, 2 * kMultipartReadBlock - 1})
        big.replace(at, 8, "\r\n--BOUN");
    // The parser must move on from a file of several blocks to an empty file, and then to one
    // whose content ends in CR LF.
    std::string body = file("audio", "big.wav", big) + file("audio", "empty.wav", "") +
                       file("audio", "tail.wav", big.substr(0, 10) + "\r\n") + kClose;
    // Whole blocks, and odd reads that end a block inside a delimiter or
    // between a file's last bytes and its line break (run() checks each
    // file's digest against its bytes).
    for (size_t chunk : {kMultipartReadBlock, size_t{65537}, size_t{999983}}) {
        // The first read and every later read have the same size. The two odd sizes put read edges
        // at offsets other than block multiples.
        ChunkedSource src(body, chunk, chunk);
        Outcome out = run(body, kCt, kBodyLength, &src);
        ASSERT_TRUE(out.ok) << out.message;
        ASSERT_EQ(out.files.size(), 3u);
        // EXPECT_TRUE rather than EXPECT_EQ keeps megabytes of bytes out of a failure message.
        EXPECT_TRUE(out.files[0].bytes == big);
        EXPECT_EQ(out.files[1].bytes, "");
        EXPECT_EQ(out.files[2].bytes, big.substr(0, 10) + "\r\n");
    }
    // Cut short while the hasher is still behind: refused, nothing kept.
    std::string cut = body.substr(0, body.size() - kClose.size());
    // Without the closing delimiter the run is refused as incomplete, and run() confirms no spool
    // file remains.
    EXPECT_EQ(run(cut).message, "multipart/form-data boundary 不完整");
    // The source fails after two blocks plus seven bytes, in the middle of the big file. Its own
    // error passes through unchanged.
    ChunkedSource reset(body, kMultipartReadBlock, 0, 2 * kMultipartReadBlock + 7);
    EXPECT_EQ(run(body, kCt, kBodyLength, &reset).message, "connection reset");
}

TEST_F(MultipartTest, BoundsWhatItHoldsInMemory) {
    // One text value a byte over kMaxFormTextBytes fails, and so do 40000 small fields, with the
    // same message.
    Outcome text = run(field("t", std::string(kMaxFormTextBytes + 1, 'a')) + kClose);
    EXPECT_EQ(text.message, "表单文本字段过多或过大");
    std::string many;
    for (int i = 0; i < 40000; ++i) many += field("f" + std::to_string(i), "v");
    Outcome fields = run(many + kClose);
    EXPECT_EQ(fields.message, "表单文本字段过多或过大");
    // A header block holding kMaxPartHeaderBytes of parameter text fails with its own message.
    Outcome header = run(
        part(cd("name=\"a\"; x=\"" + std::string(kMaxPartHeaderBytes, 'h') + "\""), "v") + kClose);
    EXPECT_EQ(header.message, "表单分段的头部过长");
    // A long piece without a blank line is no part at all: skipped, as ever.
    Outcome skipped = run("--BOUND\r\n" + std::string(3 * kMaxPartHeaderBytes, 'h') + "\r\n" +
                          field("a", "1") + kClose);
    ASSERT_TRUE(skipped.ok) << skipped.message;
    EXPECT_EQ(skipped.fields, (Fields{{"a", "1"}}));
}

// Two files are already spooled when the third part's unknown charset fails. run() checks that
// both were removed.
TEST_F(MultipartTest, FailureInALaterPartRemovesEarlierSpoolFiles) {
    std::string body =
        file("f", "a.bin", "abc") + file("f", "b.bin", "def") +
        part(cd("name=\"t\"") + "\r\nContent-Type: text/plain; charset=x-nope", "v") + kClose;
    Outcome out = run(body);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, "无法识别的字符集：x-nope");
}

// Calls parse_multipart directly with a directory that does not exist yet. A declared length of
// 1000 exceeds every body here, so each source ends early; the closing delimiter still completes
// the text-only and file bodies. The directory is made only for a file part, removed when parsing
// fails, and kept with spool file 0 on success.
TEST_F(MultipartTest, MakesTheSpoolDirectoryOnlyForFilesAndRemovesItOnFailure) {
    fs::path dir = tmp_ / "lazy";
    Request req;
    req.headers = {{"Content-Type", kCt}, {"Content-Length", "1000"}};
    std::string text_only = field("a", "1") + kClose;
    ChunkedSource text_source(text_only);
    parse_multipart(req, text_source, dir);
    EXPECT_FALSE(fs::exists(dir));
    std::string cut_short = file("f", "a", "bytes") + "--BOUND";
    ChunkedSource cut_source(cut_short);
    EXPECT_THROW(parse_multipart(req, cut_source, dir), ConnectorError);
    EXPECT_FALSE(fs::exists(dir));
    std::string with_file = file("f", "a", "bytes") + kClose;
    ChunkedSource file_source(with_file);
    ParsedForm form = parse_multipart(req, file_source, dir);
    // The first spool file of a parse is named 0.
    EXPECT_EQ(read_bytes(dir / "0"), "bytes");
}

// Sent names that look like spool names, or that climb out of the directory, change only the
// reported name. The reported name of ../../escape is its last component, and nothing is written
// outside the spool.
TEST_F(MultipartTest, SpoolNamesNeverComeFromTheUser) {
    std::string body =
        file("f", "0", "zero") + file("f", "1", "one") + file("f", "../../escape", "up") + kClose;
    Outcome out = run(body);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.files, (Files{{"f", "0", "zero"}, {"f", "1", "one"}, {"f", "escape", "up"}}));
    EXPECT_FALSE(fs::exists(tmp_ / "escape"));
}

}  // namespace
}  // namespace gadri::connector
