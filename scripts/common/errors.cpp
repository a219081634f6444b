/*
 * Turns any caught exception into an interface, HTTP status and message, taking the first two from
 * a ConnectorError when it is one, else from the caller's defaults.
 */
#include "common/errors.h"

#include "common/messages.h"

namespace gadri {

FailureInfo describe_failure(const std::exception& e, const std::string& default_interface,
                             int default_status) {
    // Subclasses of ConnectorError match here too; any other exception contributes only its what()
    // text.
    if (const auto* ce = dynamic_cast<const ConnectorError*>(&e)) {
        return {ce->interface(), ce->http_status(), ce->what()};
    }
    return {default_interface, default_status, e.what()};
}

std::string failure_text(const FailureInfo& f) {
    return common::messages::operation_failed(f.interface, f.http_status, f.message);
}

}  // namespace gadri
