// Requests a server meant for this machine alone must refuse: a server on
// 127.0.0.1 is still reachable from a web page in the user's browser (a
// cross-site request carries an Origin header; a DNS-rebound name arrives as
// a foreign Host).
#pragma once

#include <string_view>

#include "httpserve/response.h"

namespace vornami::httpserve {

// "localhost", or an address in 127.0.0.0/8 or ::1 (IPv4-mapped too), with
// or without a port ("127.0.0.1:11435", "[::1]:80").
bool IsLoopbackHost(std::string_view host);
// An IP address (no port) on the loopback interface.
bool IsLoopbackAddress(std::string_view ip);

// Refuses with 403 a request that carries an Origin header, names a Host
// that is not a loopback name or address, or comes from a peer that is not
// on this machine; true when it did. A request without Host passes (no
// browser sends one).
bool RefuseForeign(const httplib::Request& req, ResponseWriter& w);

// Go's http.Error: a plain-text body of `text` and a line feed, with the
// status.
void PlainError(ResponseWriter& w, std::string_view text, int status);

}  // namespace vornami::httpserve
