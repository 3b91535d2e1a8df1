/*
 * Decides from a request's headers and peer address whether to answer it with 403. RefuseForeign
 * stops at the first check that fails, logs that reason and sends the client only "forbidden". A
 * Host is cut down to its bare name first, because inet_pton takes neither ports nor brackets.
 */
#include "httpserve/local_only.h"

#include <arpa/inet.h>

#include <string>

#include <httplib.h>

#include "base/text.h"
#include "logx/logx.h"

namespace vornami::httpserve {

bool IsLoopbackAddress(std::string_view ip) {
  std::string s(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    size_t end = name.find(']');
    if (end == std::string_view::npos) return false;
    std::string_view rest = name.substr(end + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    // For "[::1]:80" `end` is 4, so three characters from index 1 leave "::1".
    name = name.substr(1, end - 1);
  } else if (size_t colon = name.find(':');
             colon != std::string_view::npos && name.find(':', colon + 1) == std::string_view::npos) {
    name = name.substr(0, colon);  // host:port; more colons make a bare IPv6 address
  }
  return base::EqualFold(name, "localhost") || IsLoopbackAddress(name);
}

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n");
}

bool RefuseForeign(const httplib::Request& req, ResponseWriter& w) {
  const char* why = nullptr;
  if (req.has_header("Origin")) {
    why = "request from a web page";
  } else if (req.has_header("Host") && !IsLoopbackHost(req.get_header_value("Host"))) {
    why = "foreign Host";
  } else if (!req.remote_addr.empty() && !IsLoopbackAddress(req.remote_addr)) {
    why = "peer not on this machine";
  }
  if (why == nullptr) return false;
  logx::Printf("[http] refused {} {}: {}", req.method, req.path, why);
  PlainError(w, "forbidden", 403);
  return true;
}

}  // namespace vornami::httpserve
