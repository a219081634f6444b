/*
 * Uploads one local file into the service's object store and registers it, returning the service's
 * file id. The date is read once and fixes the upload directory. That directory goes into the
 * token request, the object key and the record alike. The token reply's temporary credentials sign
 * store_file's PUT. The registration then reports the key, location, size and MD5, and its reply
 * yields the id. Every step uses the same session, and any failure ends the call with a
 * runtime_error before the later steps run.
 */
#include "service/upload.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "common/json_values.h"
#include "common/platform.h"
#include "common/settings.h"
#include "common/unicode.h"
#include "service/digest.h"
#include "service/endpoints.h"
#include "service/messages.h"
#include "service/mime_types.h"
#include "service/object_store.h"
#include "service/object_upload.h"
#include "service/timeouts.h"

namespace gadri::service {
namespace {

// The region passed into every object address built here, whichever bucket is chosen.
constexpr const char* kRegion = "ap-shanghai";

// The reply's `message` for a failure text; kUnknownError when it has none.
std::string message_or_unknown(const Json& reply) {
    // A reply that is not an object, or whose message is absent or null, gives kUnknownError; any
    // other message is read through reply_message.
    if (reply.is_object()) {
        auto it = reply.find("message");
        if (it != reply.end() && !it->is_null()) return reply_message(reply);
    }
    return messages::kUnknownError;
}

// An empty body and a body that fails to parse end in the same runtime_error carrying
// `not_json_text`, and the parser's own error text is dropped.
Json parse_reply(const HttpReply& reply, const std::string& not_json_text) {
    try {
        if (!reply.body.empty()) return parse_json(reply.body);
    } catch (const std::exception&) {
    }
    throw std::runtime_error(not_json_text);
}

// The three credentials of a token reply. Failures name the missing key,
// never a value.
TemporaryCredentials credentials_of(const Json& reply) {
    const Json* data = member(reply, "data");
    if (!data) throw std::runtime_error(messages::token_reply_lacks("data"));
    const Json* creds = member(*data, "credentials");
    if (!creds) throw std::runtime_error(messages::token_reply_lacks("data.credentials"));
    // Each credential must exist and be text; the failure names its full path, for example
    // data.credentials.sessionToken.
    auto text = [&](const char* key) {
        const Json* v = member(*creds, key);
        std::string path = std::string("data.credentials.") + key;
        if (!v) throw std::runtime_error(messages::token_reply_lacks(path));
        if (!v->is_string()) throw std::runtime_error(messages::token_value_not_text(path));
        return v->get<std::string>();
    };
    return {text("tmpSecretId"), text("tmpSecretKey"), text("sessionToken")};
}

}  // namespace

// The roles are function statics, so the returned reference stays valid for the whole run; names
// match exactly, so "Audio" is unknown and throws.
const MaterialRole& material_role(std::string_view role) {
    static const MaterialRole kAudio{11, "other", 1};
    static const MaterialRole kCover{4, "other", 0};
    static const MaterialRole kLyrics{3, "other", 1};
    static const MaterialRole kContract{0, "contract", 0};
    if (role == "audio") return kAudio;
    if (role == "cover") return kCover;
    if (role == "lyrics") return kLyrics;
    if (role == "contract") return kContract;
    throw std::out_of_range(messages::unknown_material_role(std::string(role)));
}

std::string upload_dir(const std::string& date) {
    return "albums/material/" + date + "/x";
}

// Worked example: the name "a.b.wav" hashes the text "abwav" and keeps its extension, giving dir +
// "/" + md5_hex("abwav") + ".wav".
std::string object_key(const std::string& dir, std::string_view name) {
    std::string undotted;
    for (char c : name)
        if (c != '.') undotted += c;
    return dir + "/" + md5_hex(undotted) + "." + name_extension(name);
}

std::string registration_body(const Registration& r) {
    Json record;
    record["type"] = r.type;
    record["name"] = r.name;
    record["kind"] = r.kind;
    record["dir"] = r.dir;
    record["url"] = r.url;
    record["location"] = r.location;
    record["mime"] = r.mime;
    record["size"] = r.size;
    record["md5"] = r.md5;
    // ascii_only escapes every non-ASCII character in the name and the other fields, so the body
    // is pure ASCII whatever the file is called.
    return json_text(record, {.ascii_only = true});
}

std::int64_t registered_file_id(const Json& reply) {
    const Json* data = member(reply, "data");
    const Json* id = data ? member(*data, "file_id") : nullptr;
    if (!id) throw std::runtime_error(messages::kRegistrationLacksFileId);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // Unsigned values above the int64 maximum fall through to the throw, as does any value that
    // matches none of the branches.
    if (id->is_number_unsigned()) {
        if (id->get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax))
            return static_cast<std::int64_t>(id->get<std::uint64_t>());
    } else if (id->is_number_integer()) {
        return id->get<std::int64_t>();
    } else if (id->is_number_float()) {
        double d = id->get<double>();
        // Accepts 7.0 as 7 and rejects 7.5, infinities and NaN; the upper bound is exclusive
        // because 2^63 itself does not fit an int64 while -2^63 does.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -0x1p63 && d < 0x1p63)
            return static_cast<std::int64_t>(d);
    } else if (id->is_string()) {
        // Text such as "42" is parsed as a decimal integer and accepted only inside the int64
        // range.
        auto t = parse_integer_text(id->get<std::string>());
        if (t && t->compare(kMax) <= 0 && t->compare(kMin) >= 0) return t->clamped();
    }
    throw std::runtime_error(messages::file_id_not_integer(json_text(*id)));
}

namespace {

// One upload: token, PUT, registration. `known`: the file's digest when the
// caller has it; else it is worked out from the file in one pass.
std::int64_t upload(ServiceSession& session, const std::filesystem::path& source,
                    const FileDigest* known, int kind, const std::string& file_type,
                    int save_type) {
    // The date is taken once: the token, the key and the record must agree
    // even when the call runs across midnight.
    const std::string dir = upload_dir(platform::local_time_text("%Y-%m-%d"));
    // Contract files go to the contract bucket and ask for their token with a type value of their
    // own; every other file type uses the material bucket.
    const bool contract = file_type == "contract";
    const Settings& cfg = settings();
    const std::string bucket = contract ? cfg.contract_bucket() : cfg.material_bucket();
    // Checked before any request, so a missing domain fails without contacting the service.
    if (cfg.object_store_domain.empty())
        throw std::runtime_error(messages::kObjectStoreDomainNotSet);
    const std::string name = platform::utf8_of(source.filename());
    // A name that is not strict UTF-8 stops the call; the message shows it with replacement
    // characters so that it can be printed.
    if (!is_strict_utf8(name))
        throw std::runtime_error(messages::file_name_not_utf8(utf8_with_replacement(name)));
    if (known) {
        // A stat, not a read: the PUT sends exactly `known->size` bytes.
        std::error_code ec;
        const auto on_disk = std::filesystem::file_size(source, ec);
        if (ec || on_disk != known->size)
            throw std::runtime_error(messages::upload_file_changed(name));
    }

    HttpReply token_reply =
        session.get(endpoints::kUploadToken,
                    {{"dir", dir}, {"type", contract ? "abc" : "material"}}, timeouts::kRead);
    // The status, the JSON body, the success flag and then the credentials are checked in this
    // order, each with its own message.
    raise_for_status(token_reply);
    Json token = parse_reply(token_reply, messages::token_reply_not_json(token_reply.status));
    if (!upload_success(token))
        throw std::runtime_error(messages::token_refused(message_or_unknown(token)));
    const TemporaryCredentials credentials = credentials_of(token);

    // The MD5s are needed before the upload, for Content-MD5 on each request;
    // the whole file's goes into the record. Digests worked out here take one
    // streaming pass over the file before the upload reads it.
    const ObjectAddress address{bucket, kRegion, cfg.object_store_domain, object_key(dir, name)};
    const FileDigest digest = known ? *known : digest_file(source);
    // When the name's type is unknown, the PUT falls back to application/octet-stream, while the
    // record falls back to "file".
    const auto mime = mime_type_of(name);
    store_file(session.upload_lanes(), address, credentials, source, digest,
               mime.value_or("application/octet-stream"), name, session.http().upload_progress());

    Registration record{save_type,
                        name,
                        kind,
                        dir,
                        address.key,
                        address.location(),
                        mime.value_or("file"),
                        digest.size,
                        digest.md5_hex()};
    // The registration is sent only after store_file returns, so a failure from here on comes
    // after the file's bytes were sent.
    HttpReply saved =
        session.post(endpoints::kSaveFile, registration_body(record), timeouts::kRead);
    raise_for_status(saved);
    Json result = parse_reply(saved, messages::registration_reply_not_json(saved.status));
    if (!upload_success(result))
        throw std::runtime_error(messages::registration_refused(name, message_or_unknown(result)));
    return registered_file_id(result);
}

}  // namespace

std::int64_t upload_and_register(ServiceSession& session, const std::filesystem::path& source,
                                 int kind, const std::string& file_type, int save_type) {
    // No digest is known, so upload() works it out from the file before the PUT.
    return upload(session, source, nullptr, kind, file_type, save_type);
}

std::int64_t upload_and_register(ServiceSession& session, const std::filesystem::path& source,
                                 const FileDigest& digest, int kind, const std::string& file_type,
                                 int save_type) {
    // The caller's digest is used as given once its size matches the file on disk.
    return upload(session, source, &digest, kind, file_type, save_type);
}

}  // namespace gadri::service
