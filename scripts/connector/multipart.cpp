#include "connector/multipart.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "common/charset.h"
#include "common/errors.h"
#include "common/mime_header.h"
#include "common/platform.h"
#include "common/unicode.h"
#include "connector/messages.h"
#include "connector/spool_hasher.h"
#include "service/digest.h"

namespace gadri::connector {

namespace fs = std::filesystem;

namespace {

// The first place of `needle` in `hay`, or null: glibc's memmem where there
// is one (its two-way search is the fastest here); elsewhere a memchr for the
// first byte and a compare, which is as quick on a boundary, whose first byte
// is rare in the data.
const char* find_bytes(const char* hay, std::size_t n, const char* needle, std::size_t m) {
#if defined(__GLIBC__)
    return static_cast<const char*>(memmem(hay, n, needle, m));
#else
    if (m == 0) return hay;
    const char* end = hay + n;
    for (const char* p = hay; static_cast<std::size_t>(end - p) >= m;) {
        p = static_cast<const char*>(std::memchr(p, needle[0], static_cast<std::size_t>(end - p) - m + 1));
        if (!p) return nullptr;
        if (std::memcmp(p, needle, m) == 0) return p;
        ++p;
    }
    return nullptr;
#endif
}


constexpr const char* kInterface = "POST /drafts";
// What one stored field or file costs beyond its text, for the text budget.
constexpr size_t kEntryOverhead = 256;

[[noreturn]] void refuse(const std::string& message, int status = 400) {
    throw ConnectorError(kInterface, message, status);
}

// ------------------------------------------------------------- form builder

// Receives the body cut at the delimiters: the bytes of the current piece,
// in order and in any slicing, and the delimiters between pieces. The piece
// before the first delimiter is ignored; each piece between two delimiters
// is a part; the piece after the last one must begin with "--" after ASCII
// white space. A part is worked out while its bytes arrive but only kept
// once the next delimiter shows that it was not the last piece.
class FormBuilder {
  public:
    FormBuilder(Spool& spool, SpoolHasher& hasher) : spool_(spool), hasher_(hasher) {}

    void feed(const char* p, size_t n) {
        if (n == 0 || delimiters_ == 0) return;
        probe_closing(p, n);
        while (n > 0) {
            size_t used = 0;
            switch (stage_) {
                case Stage::leading_breaks:
                    while (used < n && (p[used] == '\r' || p[used] == '\n')) ++used;
                    if (used < n) stage_ = Stage::header;
                    break;
                case Stage::header:
                    used = feed_header(p, n);
                    break;
                case Stage::header_overflow:
                    used = feed_overflow(p, n);
                    break;
                case Stage::text:
                    used = feed_text(p, n);
                    break;
                case Stage::file:
                    used = feed_file(p, n);
                    break;
                case Stage::skip:
                    used = n;
                    break;
            }
            p += used;
            n -= used;
        }
    }

    void delimiter() {
        if (delimiters_ > 0) commit();
        ++delimiters_;
        reset_piece();
    }

    ParsedForm finish() {
        bool complete = delimiters_ >= 2 && closing_ == Closing::yes;
        drop_piece();
        if (!complete) refuse(messages::kBoundaryIncomplete);
        if (failure_) throw std::runtime_error(*failure_);
        auto digests = hasher_.digests();
        for (const auto& [name, index, slot] : kept_files_) {
            draft::FormFile& file = form_.files.at(name).at(index);
            const service::FileDigest& digest = digests.at(slot);
            if (digest.size != file.size) throw std::runtime_error(messages::kDigestSizeMismatch);
            file.md5 = digest.md5;
            file.part_md5 = digest.part_md5;
        }
        spool_.release();
        return std::move(form_);
    }

  private:
    enum class Stage { leading_breaks, header, header_overflow, text, file, skip };
    enum class Closing { white, dash, yes, no };

    // Whether the piece, less its leading ASCII white space, begins with "--".
    void probe_closing(const char* p, size_t n) {
        for (size_t i = 0; i < n && (closing_ == Closing::white || closing_ == Closing::dash);
             ++i) {
            char c = p[i];
            if (closing_ == Closing::dash) {
                closing_ = c == '-' ? Closing::yes : Closing::no;
            } else if (c == '-') {
                closing_ = Closing::dash;
            } else if (!(c == ' ' || (c >= '\t' && c <= '\r'))) {
                closing_ = Closing::no;
            }
        }
    }

    size_t feed_header(const char* p, size_t n) {
        size_t old = header_.size();
        size_t take = std::min(n, kMaxPartHeaderBytes - old);
        header_.append(p, take);
        size_t from = old >= 3 ? old - 3 : 0;
        size_t end = header_.find("\r\n\r\n", from);
        if (end != std::string::npos) {
            size_t used = end + 4 - old;
            header_.resize(end);
            start_content();
            return used;
        }
        if (header_.size() >= kMaxPartHeaderBytes) {
            // Keep looking for the blank line only to tell a long header
            // block (a failure) from a piece without one (skipped).
            tail_.assign(header_.end() - 3, header_.end());
            header_.clear();
            stage_ = Stage::header_overflow;
        }
        return take;
    }

    size_t feed_overflow(const char* p, size_t n) {
        std::string edge = tail_;
        edge.append(p, std::min<size_t>(n, 3));
        if (edge.find("\r\n\r\n") != std::string::npos || find_bytes(p, n, "\r\n\r\n", 4)) {
            fail_piece(messages::kPartHeadTooLong);
            return n;
        }
        if (n >= 3) {
            tail_.assign(p + n - 3, 3);
        } else {
            tail_ = edge.substr(edge.size() - std::min<size_t>(edge.size(), 3));
        }
        return n;
    }

    // The header block is complete: decide what the part is.
    void start_content() {
        PartHeaders headers(header_);
        header_.clear();
        stage_ = Stage::skip;
        if (failure_) return;  // the form fails anyway: keep nothing more
        const std::string* disposition = headers.get("content-disposition");
        if (!disposition) return;
        std::string_view type = std::string_view(*disposition).substr(0, disposition->find(';'));
        if (ascii_lower(trim(type)) != "form-data") return;
        auto name = mime_parameter(*disposition, "name");
        if (!name || name->empty()) return;
        field_name_ = std::move(*name);
        const std::string* content_type = headers.get("content-type");
        auto file_name = mime_parameter(*disposition, "filename");
        if (!file_name && content_type) file_name = mime_parameter(*content_type, "name");
        std::string trimmed = file_name ? trim(*file_name) : std::string();
        if (!trimmed.empty()) {
            file_name_ = file_name_last_component(trimmed);
            try {
                file_.reset(spool_.create(&spool_path_));
            } catch (const std::exception& e) {
                fail_piece(e.what());
                return;
            }
            slot_ = next_slot_++;
            stage_ = Stage::file;
            return;
        }
        charset_.reset();
        if (content_type) {
            auto cs = mime_parameter(*content_type, "charset");
            bool ascii = cs && std::all_of(cs->begin(), cs->end(), [](char c) {
                             return static_cast<unsigned char>(c) < 0x80;
                         });
            if (ascii && !cs->empty()) charset_ = ascii_lower(*cs);
        }
        stage_ = Stage::text;
    }

    size_t feed_text(const char* p, size_t n) {
        if (text_.size() + n > kMaxFormTextBytes - std::min(kMaxFormTextBytes, text_used_)) {
            fail_piece(messages::kFieldsTooMany);
            return n;
        }
        text_.append(p, n);
        return n;
    }

    // File bytes go to disk at once, except the last two, which may be the
    // line break before the next delimiter.
    size_t feed_file(const char* p, size_t n) {
        if (n >= 2) {
            write(held_, held_len_);
            write(p, n - 2);
            std::memcpy(held_, p + n - 2, 2);
            held_len_ = 2;
        } else if (held_len_ < 2) {
            held_[held_len_++] = p[0];
        } else {
            write(held_, 1);
            held_[0] = held_[1];
            held_[1] = p[0];
        }
        return n;
    }

    void write(const char* p, size_t n) {
        if (n == 0 || stage_ != Stage::file) return;
        if (std::fwrite(p, 1, n, file_.get()) != n) {
            std::string why = std::strerror(errno);
            discard_file();
            fail_piece(messages::upload_not_spooled(why));
            return;
        }
        hasher_.update(slot_, p, n);
        file_size_ += n;
    }

    void fail_piece(std::string message) {
        if (!piece_failure_) piece_failure_ = std::move(message);
        discard_file();
        text_.clear();
        stage_ = Stage::skip;
    }

    void discard_file() {
        if (!file_) return;
        file_.reset();
        spool_.remove(spool_path_);
    }

    // Content less one final CR LF, or else one final LF.
    static size_t strip_break(const char* p, size_t n) {
        if (n >= 2 && p[n - 2] == '\r' && p[n - 1] == '\n') return n - 2;
        if (n >= 1 && p[n - 1] == '\n') return n - 1;
        return n;
    }

    // The piece proved to be a part: keep what it gave.
    void commit() {
        if (stage_ == Stage::file) write(held_, strip_break(held_, held_len_));
        if (piece_failure_) {
            fail_form(std::move(*piece_failure_));
            discard_file();
            return;
        }
        if (stage_ == Stage::text) {
            text_.resize(strip_break(text_.data(), text_.size()));
            std::string decoded;
            if (!charset_ || *charset_ == "utf-8" || *charset_ == "utf8") {
                decoded = utf8_with_replacement(text_);
            } else if (auto d = decode_charset(text_, *charset_)) {
                decoded = std::move(*d);
            } else {
                fail_form(messages::charset_unknown(*charset_));
                return;
            }
            std::string value = trim(decoded);
            if (!charge(field_name_.size() + value.size())) return;
            form_.fields[field_name_] = std::move(value);
        } else if (stage_ == Stage::file) {
            file_.reset();
            if (!charge(field_name_.size() + file_name_.size() + spool_path_.native().size())) {
                spool_.remove(spool_path_);
                return;
            }
            auto& list = form_.files[field_name_];
            list.push_back({file_name_, spool_path_, file_size_, {}, {}});
            hasher_.finish(slot_);
            kept_files_.emplace_back(field_name_, list.size() - 1, slot_);
        }
    }

    bool charge(size_t bytes) {
        text_used_ += bytes + kEntryOverhead;
        if (text_used_ <= kMaxFormTextBytes) return true;
        fail_form(messages::kFieldsTooMany);
        return false;
    }

    void fail_form(std::string message) {
        if (!failure_) failure_ = std::move(message);
    }

    void drop_piece() {
        discard_file();
        text_.clear();
    }

    void reset_piece() {
        drop_piece();
        stage_ = Stage::leading_breaks;
        closing_ = Closing::white;
        header_.clear();
        tail_.clear();
        field_name_.clear();
        file_name_.clear();
        charset_.reset();
        piece_failure_.reset();
        held_len_ = 0;
        file_size_ = 0;
    }

    Spool& spool_;
    SpoolHasher& hasher_;
    ParsedForm form_;
    // Each kept file (field name, index in its list) and its hash slot.
    std::vector<std::tuple<std::string, size_t, std::uint64_t>> kept_files_;
    std::uint64_t next_slot_ = 0;
    std::uint64_t delimiters_ = 0;
    std::optional<std::string> failure_;  // the first failure of a kept part
    size_t text_used_ = 0;

    // The current piece.
    Stage stage_ = Stage::leading_breaks;
    Closing closing_ = Closing::white;
    std::string header_;
    std::string tail_;
    std::string field_name_;
    std::string file_name_;
    std::optional<std::string> charset_;
    std::optional<std::string> piece_failure_;
    std::string text_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    fs::path spool_path_;
    std::uint64_t slot_ = 0;
    std::uint64_t file_size_ = 0;
    char held_[2] = {};
    size_t held_len_ = 0;
};

}  // namespace

// ------------------------------------------------------------------- turns

FormTurns::Turn FormTurns::take(ByteSource& body, std::chrono::milliseconds patience) {
    using Clock = std::chrono::steady_clock;
    // How often a waiting form looks whether its connection is still there.
    constexpr auto kLookAgain = std::chrono::milliseconds(200);
    std::unique_lock lock(mutex_);
    if (free_ > 0) {
        --free_;
        return Turn(this);
    }
    lock.unlock();
    bool queued = body.waiting(true);
    lock.lock();
    const auto deadline = Clock::now() + patience;
    while (free_ == 0 && queued) {
        auto now = Clock::now();
        if (now >= deadline) {
            lock.unlock();
            body.waiting(false);
            refuse(messages::kTooManyForms, 503);
        }
        freed_.wait_until(lock, std::min(deadline, now + kLookAgain));
        if (free_ == 0) {
            lock.unlock();
            queued = !body.dropped();
            lock.lock();
        }
    }
    if (queued) --free_;
    lock.unlock();
    if (queued && body.waiting(false)) return Turn(this);
    if (queued) give_back();
    throw std::runtime_error(messages::kFormNotRead);
}

void FormTurns::give_back() {
    {
        std::lock_guard lock(mutex_);
        ++free_;
    }
    freed_.notify_one();
}

FormTurns& form_turns() {
    static FormTurns turns(kMaxFormsAtOnce);
    return turns;
}

// ------------------------------------------------------------------- reader

ParsedForm parse_multipart(const Request& request, ByteSource& body, const fs::path& spool_dir) {
    DirectorySpool store(spool_dir);
    try {
        return parse_multipart(request, body, store);
    } catch (...) {
        store.remove_directory_if_made();
        throw;
    }
}

ParsedForm parse_multipart(const Request& request, ByteSource& body, SpoolStore& store) {
    // Everything that can be refused without the body comes first.
    std::string content_type = request.header("Content-Type").value_or("");
    if (ascii_lower(content_type).rfind("multipart/form-data", 0) != 0)
        refuse(messages::kNotMultipart, 415);
    auto length = parse_integer_text(request.header("Content-Length").value_or(""));
    if (!length) refuse(messages::kContentLengthInvalid);
    if (length->compare(1) < 0) refuse(messages::kBodyEmpty);
    if (length->compare(static_cast<std::int64_t>(MAX_UPLOAD_BYTES)) > 0)
        refuse(messages::kUploadTooLarge, 413);
    auto boundary = multipart_boundary(content_type);
    if (!boundary) refuse(messages::kBoundaryMissing);
    for (char c : *boundary)
        if (static_cast<unsigned char>(c) >= 0x80)
            throw std::runtime_error(messages::kBoundaryNotAscii);

    // Everything that holds memory for the body comes after the turn.
    FormTurns::Turn turn = form_turns().take(body, kFormTurnPatience);
    const std::string delimiter = "--" + *boundary;
    const size_t m = delimiter.size();
    // Each buffer: the tail of the previous block that might begin a
    // delimiter, then the next block (no larger than the body needs).
    auto remaining = static_cast<std::uint64_t>(length->clamped());
    const size_t block =
        static_cast<size_t>(std::min<std::uint64_t>(remaining, kMultipartReadBlock));
    SpoolHasher hasher(block + m, /*threaded=*/remaining > block);
    Spool spool(store);
    FormBuilder form(spool, hasher);
    char* buf = hasher.acquire();
    size_t have = 0;
    while (true) {
        size_t want = static_cast<size_t>(std::min<std::uint64_t>(remaining, block));
        size_t got = want ? body.read_some(buf + have, want) : 0;
        remaining -= got;
        bool end = got == 0 || remaining == 0;
        have += got;

        size_t pos = 0;
        while (pos < have) {
            const void* hit = find_bytes(buf + pos, have - pos, delimiter.data(), m);
            if (!hit) break;
            size_t at = static_cast<size_t>(static_cast<const char*>(hit) - buf);
            form.feed(buf + pos, at - pos);
            form.delimiter();
            pos = at + m;
        }
        size_t keep = end ? 0 : std::min(have - pos, m - 1);
        form.feed(buf + pos, have - pos - keep);
        hasher.hand_over(buf);
        if (end) break;
        // Only the reader writes into buffers, so the tail is still there
        // even when the hasher is done with the block and `next` is it.
        char* next = hasher.acquire();
        std::memmove(next, buf + have - keep, keep);
        buf = next;
        have = keep;
    }
    return form.finish();
}

}  // namespace gadri::connector
