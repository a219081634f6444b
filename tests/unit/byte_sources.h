// Request bodies from memory for tests of body readers: handed out in reads
// of a chosen size, optionally cut short or failing, so that a reader can be
// driven through every read edge.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "connector/http_server.h"

namespace gadri::connector::testing {

class ChunkedSource : public ByteSource {
  public:
    // Reads return at most `block` bytes; the first read at most `first`
    // bytes when it is not 0. After `fail_at` bytes a read throws.
    explicit ChunkedSource(std::string data, size_t block = 1 << 20, size_t first = 0,
                           size_t fail_at = std::string::npos)
        : data_(std::move(data)), block_(block), first_(first), fail_at_(fail_at) {}

    size_t read_some(char* buf, size_t max) override {
        if (pos_ >= fail_at_) throw std::runtime_error("connection reset");
        size_t limit = reads_ == 0 && first_ ? first_ : block_;
        size_t n = std::min({max, limit, data_.size() - pos_, fail_at_ - pos_});
        std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        ++reads_;
        largest_ = std::max(largest_, max);
        return n;
    }

    size_t consumed() const { return pos_; }
    size_t largest_request() const { return largest_; }

  private:
    std::string data_;
    size_t block_;
    size_t first_;
    size_t fail_at_;
    size_t pos_ = 0;
    size_t reads_ = 0;
    size_t largest_ = 0;
};

// A raw request as captured from a client: request line, header lines, a
// blank line, the body. Nothing when there is no blank line.
struct Capture {
    Request request;
    std::string body;
};

inline std::optional<Capture> split_capture(std::string_view raw) {
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    Capture c;
    c.body = std::string(raw.substr(end + 4));
    std::string_view head = raw.substr(0, end);
    size_t eol = head.find("\r\n");
    head =
        eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);  // request line
    while (!head.empty()) {
        eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        c.request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return c;
}

}  // namespace gadri::connector::testing
