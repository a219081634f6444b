// The service's draft operations as the program calls them: list the drafts
// awaiting submission, read one draft, create and update a draft, and search
// the artists of a name. Each function owns its path, its fixed query
// parameters, its time-out and the label that a failure carries, so a caller
// names the operation and its variable parts and nothing else.
#pragma once

#include <optional>
#include <string>

#include "common/json_text.h"
#include "service/endpoints.h"
#include "service/session.h"

namespace gadri::service {

// The end of the rights term that every draft document carries, for the
// recording, the lyrics and the composition alike.
inline constexpr char kCopyrightEndDate[] = "2027-12-31";

// The labels that failures of the draft operations carry. Inline, so that
// they are ready before any constant of a file that includes this one.
inline const std::string kDraftListLabel = std::string("Nadiro ") + endpoints::kDraftList;
inline const std::string kDraftDetailLabel = std::string("Nadiro ") + endpoints::kDraftDetail;
inline const std::string kHealthListLabel = "GET /health → " + kDraftListLabel;
inline constexpr char kNewDraftLabel[] = "读取新草稿";
inline constexpr char kCreateDraftLabel[] = "创建专辑";
inline constexpr char kUpdateDraftLabel[] = "保存授权信息";

// The query of the draft list: the account's drafts awaiting submission,
// first page, `limit` rows, and with a keyword an exact search for it.
QueryParams draft_list_query(int limit, const std::optional<std::string>& keyword);

// The draft list as JSON (read time-out, kDraftListLabel).
Json list_drafts(ServiceSession& session, int limit,
                 const std::optional<std::string>& keyword = std::nullopt);

// The health check's raw list request: one row, the health time-out. The
// caller reads the status before the body.
HttpReply list_drafts_for_health(ServiceSession& session);

// One draft as stored (read time-out, kDraftDetailLabel).
Json read_draft(ServiceSession& session, const std::string& id);
// The same read right after the create, whose failure names that step
// (kNewDraftLabel).
Json read_new_draft(ServiceSession& session, const std::string& id);

// A new pending draft from `document` (write time-out, kCreateDraftLabel).
Json create_draft(ServiceSession& session, const Json& document);
// Replaces a stored draft with `document` (write time-out, kUpdateDraftLabel).
Json update_draft(ServiceSession& session, const Json& document);

// The first page of up to 20 artists of `name` (read time-out); a failure
// names the search and the name: "艺人查询（name）".
Json search_singers(ServiceSession& session, const std::string& name);

}  // namespace gadri::service
