// Reason phrases of HTTP statuses, for the status lines the connector writes
// and the messages the service client composes from a reply's status.
#pragma once

namespace gadri {

// The standard reason phrase of an HTTP status ("" when it has none).
const char* reason_phrase(int status);

}  // namespace gadri
