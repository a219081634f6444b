// The multipart/form-data reader of draft requests.
//
// The body is cut at the boundary delimiters as bytes, so file content (WAV,
// PNG, PDF) is never read as text; only the small header block of each part
// is parsed. The reader streams: it reads blocks of at most 1 MiB into one
// reused buffer, finds delimiters across block edges, keeps the text fields
// in memory and writes each file part's bytes to disk as they arrive. Memory
// stays bounded whatever the size of the body, and only a few forms are read
// at once, so that unfinished forms together hold a bounded amount.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "connector/http_server.h"
#include "connector/spool.h"
#include "draft/types.h"

namespace gadri::connector {

// The largest accepted request body (1 GiB).
inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 1073741824;
// The largest single read from the body.
inline constexpr size_t kMultipartReadBlock = 1048576;
// What the text side of one form may hold in memory: field names, values and
// file names together, each part counted with a fixed overhead on top.
inline constexpr size_t kMaxFormTextBytes = 8u << 20;
// The largest header block of one part.
inline constexpr size_t kMaxPartHeaderBytes = 64u << 10;
// Forms read at once in the whole process. A form being read holds up to
// kMaxFormTextBytes of text (briefly more while a part is decoded), four
// read blocks and a hashing thread; a page posts one release at a time.
inline constexpr size_t kMaxFormsAtOnce = 4;
// How long a form waits for its turn before it is refused with 503.
inline constexpr std::chrono::seconds kFormTurnPatience{30};

// Turns to read a form: a form waits for one before it reads its body, and
// gives it back when it is read.
class FormTurns {
  public:
    explicit FormTurns(size_t turns) : free_(turns) {}
    FormTurns(const FormTurns&) = delete;
    FormTurns& operator=(const FormTurns&) = delete;

    class Turn {
      public:
        explicit Turn(FormTurns* owner) : owner_(owner) {}
        Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (owner_) owner_->give_back();
        }

      private:
        FormTurns* owner_;
    };

    // A turn for the form that `body` brings, at once when one is free, else
    // after waiting up to `patience`; meanwhile `body` is told that its
    // reader waits. Refuses with a ConnectorError of status 503 when no turn
    // came in time, and fails with std::runtime_error when `body` was
    // dropped while it waited.
    Turn take(ByteSource& body, std::chrono::milliseconds patience);

  private:
    void give_back();

    std::mutex mutex_;
    std::condition_variable freed_;
    size_t free_;
};

// The process's turns: kMaxFormsAtOnce of them.
FormTurns& form_turns();

struct ParsedForm {
    // Field name (exact, case kept) -> decoded and trimmed value; a later
    // part with the same name replaces the earlier value.
    std::map<std::string, std::string> fields;
    // Field name -> the files sent under it, in body order. Each file's exact
    // bytes (its own trailing CR LF kept) are in its `spool` file.
    draft::FormFiles files;
};

// Reads a multipart/form-data request body.
//
// Refusals are ConnectorErrors with interface "POST /drafts", tested in this
// order, the first five before any byte of the body is read:
//   415 "请求必须是 multipart/form-data"        Content-Type (lower-cased) lacks the prefix
//   400 "Content-Length 无效"                   absent or not integer text
//   400 "请求体为空"                            below 1
//   413 "上传文件总大小超过 1 GB 限制"           above MAX_UPLOAD_BYTES (any width)
//   400 "multipart/form-data 缺少有效 boundary" no boundary parameter
//   400 "multipart/form-data boundary 不完整"   fewer than two delimiters, or no closing "--"
// Other failures are plain std::runtime_errors: a boundary that is not ASCII
// (before the body is read), a text part in a charset that is not recognised,
// a part header block above kMaxPartHeaderBytes, text beyond
// kMaxFormTextBytes, a spool file that cannot be written, a read error. A
// failure found in a part is reported only once the whole body has been read
// and found complete, so an incomplete body always gives the refusal above.
//
// `spool_dir` is where file parts go: the reader creates it when the first
// file part arrives and writes each file there under a name of its own (a
// counter: "0", "1", ...). Nothing else should be put in that directory: in
// particular, files named after the user's file names belong in another
// directory, so that no name the user sends can meet a spool name. A file
// name that cannot be a name on disk (".." or empty, say) is recorded as it
// is; it is for the later stage that writes the file under that name to fail.
//
// Before it reads the body, the reader takes a turn from form_turns(), waiting
// up to kFormTurnPatience: without one it refuses with
//   503 "连接器正忙：同时读取的表单过多，请稍后再试"
//
// On any failure every spool file of this call is removed, and the directory
// too when this call created it. On success the files belong to the caller,
// who removes them with the request's temporary directory.
ParsedForm parse_multipart(const Request& request, ByteSource& body,
                           const std::filesystem::path& spool_dir);

// parse_multipart() with the file parts in `store` (the directory version
// uses a store of files in `spool_dir`). On failure every file of this call
// has been removed from the store; on success the files handed back stay.
ParsedForm parse_multipart(const Request& request, ByteSource& body, SpoolStore& store);

}  // namespace gadri::connector
