// Failures that must reach the page with the name of the failed operation
// and an HTTP status. Every other failure is a plain std::runtime_error (or
// another std::exception) carrying only its message; the route that catches
// it supplies an interface name and a status.
#pragma once

#include <stdexcept>
#include <string>

namespace gadri {

class ConnectorError : public std::runtime_error {
public:
    ConnectorError(std::string interface, const std::string& message, int http_status = 400)
        : std::runtime_error(message), interface_(std::move(interface)), http_status_(http_status) {}

    const std::string& interface() const { return interface_; }
    int http_status() const { return http_status_; }

private:
    std::string interface_;
    int http_status_;
};

// Interface, status and message of any failure, with the route's defaults
// where the failure carries none.
struct FailureInfo {
    std::string interface;
    int http_status;
    std::string message;
};
FailureInfo describe_failure(const std::exception& e, const std::string& default_interface,
                             int default_status);

// "{interface} 失败（HTTP {status}）：{message}"
std::string failure_text(const FailureInfo& f);

}  // namespace gadri
