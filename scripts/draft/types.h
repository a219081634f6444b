// The shapes of one draft request as the connector hands it to the pipeline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "service/digest.h"

namespace gadri::draft {

// The twelve text fields of one draft request, by name (songName, albumName,
// artist, subtitle, brand, lyricist, composer, issueRemark, lyricsMode,
// selectedArtists, audioCount, languages).
using ReleaseFields = std::map<std::string, std::string>;

// The value of a field, or "" when the map lacks it.
inline std::string field(const ReleaseFields& fields, const std::string& name) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

// One uploaded file. Its bytes were spooled to disk while the request was
// read, in the request's private temporary space, under a name of our own
// (never the user's file name), and hashed on the way, so that the upload
// has its Content-MD5 without reading the file back.
struct FormFile {
    std::string name;             // the file's name as sent, last component only
    std::filesystem::path spool;  // where its exact bytes are
    std::uint64_t size = 0;
    std::string md5;  // the 16 raw bytes of the MD5 of those bytes
    std::vector<std::string> part_md5;  // and of each upload part's (FileDigest)

    service::FileDigest digest() const { return {size, md5, part_md5}; }
};

// Form field name -> the files sent under it, in body order.
using FormFiles = std::map<std::string, std::vector<FormFile>>;

// The service's integer file id per material role ("audio", "cover",
// "lyrics", "contract").
using FileIds = std::map<std::string, std::int64_t>;

// One uploaded audio track: the service's file id and the file's name. The
// audio list of a request holds one per audio file, in upload order.
struct AudioFile {
    std::int64_t file_id = 0;
    std::string file_name;
};
using AudioList = std::vector<AudioFile>;

}  // namespace gadri::draft
