// How long each kind of service call waits for the other side, in seconds,
// named once here so that every caller's wait can be read in one place.
// Writes and uploads carry whole documents or files and get the longer wait;
// the health check answers a person looking at the launcher and gets the
// shortest.
#pragma once

namespace gadri::service::timeouts {

// A read of the service: the landing page, the draft list, a draft, an
// artist search, an upload token, a file registration.
inline constexpr int kRead = 30;
// A write of a draft document (create, update, the albums interface).
inline constexpr int kWrite = 60;
// The upload of one file to the object store: a large body may keep it busy
// before it answers.
inline constexpr int kObjectUpload = 60;
// The health check's list request.
inline constexpr int kHealthCheck = 15;

}  // namespace gadri::service::timeouts
