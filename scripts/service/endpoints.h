// The Nadiro service's operations that the program calls: their paths under
// the service's base URL, each named once here. Parameters, time-outs and
// failure labels belong to the functions that call them (draft_api.h for
// the draft operations).
#pragma once

namespace gadri::service::endpoints {

// GET: the landing page, which holds the CSRF token of a session.
inline constexpr char kLandingPage[] = "/legal/index";
// GET: the drafts of a tab and state, a page at a time.
inline constexpr char kDraftList[] = "/legal/new-issue/list";
// GET: one draft as stored.
inline constexpr char kDraftDetail[] = "/legal/new-issue/detail";
// GET: the artists of a name.
inline constexpr char kSingerQuery[] = "/legal/new-issue/singer-query";
// POST: a new pending draft.
inline constexpr char kDraftCreate[] = "/legal/new-issue/create";
// POST: replaces a stored draft.
inline constexpr char kDraftUpdate[] = "/legal/new-issue/update";
// GET: temporary keys for an upload to the object store.
inline constexpr char kUploadToken[] = "/file/getCosToken";
// POST: registers an uploaded object as a file of the account.
inline constexpr char kSaveFile[] = "/legal/upload/saveFile";
// POST: the albums interface that the instrumental draft tool writes through.
inline constexpr char kAlbumsApi[] = "/legal/albumsApi";

}  // namespace gadri::service::endpoints
