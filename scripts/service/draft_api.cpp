/*
 * Wraps the service's draft endpoints: each function fixes the path, query or JSON body and
 * time-out, sends it through the ServiceSession, and passes the reply with its failure label to
 * nadiro_json. The list query serves both list_drafts and the health check.
 */
#include "service/draft_api.h"

#include "service/timeouts.h"

namespace gadri::service {

namespace {

// One detail request serves both draft reads, so read_draft and read_new_draft differ only in the
// label a failure carries.
HttpReply get_draft(ServiceSession& session, const std::string& id) {
    return session.get(endpoints::kDraftDetail, {{"id", id}, {"scene", "all"}}, timeouts::kRead);
}

}  // namespace

QueryParams draft_list_query(int limit, const std::optional<std::string>& keyword) {
    QueryParams query{{"scene", "manage"}, {"load", "album"}, {"tab", "apply"},
                      {"state", "1"},      {"page", "1"},     {"limit", std::to_string(limit)}};
    // With a keyword, an exact search is appended after the fixed parameters, e.g. keyword "x"
    // adds keyword=x&match_type=exact.
    if (keyword) {
        query.emplace_back("keyword", *keyword);
        query.emplace_back("match_type", "exact");
    }
    return query;
}

Json list_drafts(ServiceSession& session, int limit, const std::optional<std::string>& keyword) {
    return nadiro_json(
        session.get(endpoints::kDraftList, draft_list_query(limit, keyword), timeouts::kRead),
        kDraftListLabel);
}

// One row is enough here, and the reply is returned raw, not through nadiro_json, so the caller
// can read its status first.
HttpReply list_drafts_for_health(ServiceSession& session) {
    return session.get(endpoints::kDraftList, draft_list_query(1, std::nullopt),
                       timeouts::kHealthCheck);
}

Json read_draft(ServiceSession& session, const std::string& id) {
    return nadiro_json(get_draft(session, id), kDraftDetailLabel);
}

Json read_new_draft(ServiceSession& session, const std::string& id) {
    return nadiro_json(get_draft(session, id), kNewDraftLabel);
}

Json create_draft(ServiceSession& session, const Json& document) {
    return nadiro_json(session.post(endpoints::kDraftCreate, json_text(document), timeouts::kWrite),
                       kCreateDraftLabel);
}

Json update_draft(ServiceSession& session, const Json& document) {
    return nadiro_json(session.post(endpoints::kDraftUpdate, json_text(document), timeouts::kWrite),
                       kUpdateDraftLabel);
}

// The label carries the searched name.
Json search_singers(ServiceSession& session, const std::string& name) {
    return nadiro_json(
        session.get(endpoints::kSingerQuery, {{"singerName", name}, {"page", "1"}, {"size", "20"}},
                    timeouts::kRead),
        "艺人查询（" + name + "）");
}

}  // namespace gadri::service
