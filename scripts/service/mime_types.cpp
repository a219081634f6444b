/*
 * Maps a file name to a MIME type by its last extension, looked up in lower case in a fixed table
 * that is built once, on first use. name_extension cuts out the extension, and mime_type_of
 * lower-cases it with ascii_lower before searching the table. An empty extension or a miss yields
 * no type at all rather than a generic one, so the caller decides what to send.
 */
#include "service/mime_types.h"

#include <string_view>
#include <unordered_map>

#include "common/unicode.h"

namespace gadri::service {
namespace {

// The usual entries of the common mime.types tables for what users keep as
// music materials, covers, lyrics, contracts and their packages.
const std::unordered_map<std::string_view, std::string_view>& table() {
    // The function-local static is initialized once, on the first call, and the language
    // guarantees that even if first calls run at the same time. Keys and values are views of
    // string literals, which live for the whole program, so the map owns no text. Every key is
    // lower case, so lookups must be lower-cased first.
    static const std::unordered_map<std::string_view, std::string_view> kTypes{
        // audio
        {"wav", "audio/x-wav"},
        {"mp3", "audio/mpeg"},
        {"mp2", "audio/mpeg"},
        {"flac", "audio/flac"},
        {"aac", "audio/aac"},
        {"m4a", "audio/mp4"},
        {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"},
        {"opus", "audio/opus"},
        {"aif", "audio/x-aiff"},
        {"aiff", "audio/x-aiff"},
        {"aifc", "audio/x-aiff"},
        {"wma", "audio/x-ms-wma"},
        {"mid", "audio/midi"},
        {"midi", "audio/midi"},
        {"au", "audio/basic"},
        {"snd", "audio/basic"},
        // images
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"jpe", "image/jpeg"},
        {"gif", "image/gif"},
        {"bmp", "image/bmp"},
        {"webp", "image/webp"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"heic", "image/heic"},
        {"avif", "image/avif"},
        // text
        {"txt", "text/plain"},
        {"text", "text/plain"},
        {"log", "text/plain"},
        {"csv", "text/csv"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"css", "text/css"},
        {"xml", "text/xml"},
        {"md", "text/markdown"},
        {"rtf", "application/rtf"},
        // documents
        {"pdf", "application/pdf"},
        {"json", "application/json"},
        {"doc", "application/msword"},
        {"dot", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
        // archives and other binaries
        {"zip", "application/zip"},
        {"tar", "application/x-tar"},
        {"7z", "application/x-7z-compressed"},
        {"rar", "application/vnd.rar"},
        {"bin", "application/octet-stream"},
        // video
        {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},
        {"mov", "video/quicktime"},
        {"avi", "video/x-msvideo"},
        {"mpg", "video/mpeg"},
        {"mpeg", "video/mpeg"},
        {"webm", "video/webm"},
        {"mkv", "video/x-matroska"},
    };
    return kTypes;
}

}  // namespace

std::string name_extension(std::string_view name) {
    // rfind takes the last dot, so "song.final.wav" gives "wav" and "a.tar.gz" gives "gz", which
    // the table lacks.
    size_t dot = name.rfind('.');
    // Because only the last dot counts, "a.b." yields "" rather than "b", and ".wav" yields ""
    // because its only dot sits at position 0.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return std::string(name.substr(dot + 1));
}

std::optional<std::string> mime_type_of(std::string_view name) {
    // Lower-casing first lets "Song.WAV" match the "wav" key.
    std::string ext = ascii_lower(name_extension(name));
    if (ext.empty()) return std::nullopt;
    // ext stays alive across the lookup, which compares it as the map's string_view key type. The
    // value is then copied into a new std::string, so the caller does not depend on the table.
    auto it = table().find(ext);
    if (it == table().end()) return std::nullopt;
    return std::string(it->second);
}

}  // namespace gadri::service
