// The address guard of page fetches: model-chosen URLs must not reach the
// user's machine, network or cloud metadata. Every address is checked when
// the request is made, after each redirect, and again for every address the
// transport actually dials (a name may resolve differently the second time).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "websearch/internal/shared.h"

namespace vornami::websearch::internal {
namespace {

// Decides whether a page fetch may go to a given host or address by testing it against a fixed
// list of CIDR ranges. Text becomes bytes plus a family flag in ParseIP, Embedded unpacks an IPv4
// address carried inside an IPv6 one, and Blocked compares both forms with the list. checkHostname
// accepts a name or literal with an optional port and resolves names first, while checkDialAddress
// takes a bare address and does no lookup. The entry points read allow_loopback from
// CurrentHooks() at call time, which is the one exception to the list.
struct IP {
  // Network byte order, so InRange can compare prefixes starting at b[0]. An IPv4 address leaves
  // the last twelve bytes zero.
  std::array<uint8_t, 16> b{};
  bool v4 = false;  // b[0..3] hold the address
};

// The prefix length counts within the family of base: /8 on an IPv4 base covers b[0] alone.
struct Range {
  IP base;
  int bits = 0;
};

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  // inet_pton rejects a zone suffix, so fe80::1%eth0 is cut to fe80::1 first.
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);  // zone
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.b.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

// Meant for constants in the code: a malformed one ends the process rather than leaving a gap in
// the list. Text without a slash leaves bits unset and fails the same check.
Range MustRange(std::string_view cidr) {
  size_t slash = cidr.find('/');
  auto ip = ParseIP(cidr.substr(0, slash));
  auto bits = slash == std::string_view::npos ? std::nullopt : base::ParseInt(cidr.substr(slash + 1));
  if (!ip || !bits || *bits < 0 || *bits > (ip->v4 ? 32 : 128)) {
    fmt::print(stderr, "websearch: bad CIDR {}: invalid CIDR address: {}\n", cidr, cidr);
    std::abort();
  }
  return {*ip, static_cast<int>(*bits)};
}

bool InRange(const IP& ip, const Range& r) {
  if (ip.v4 != r.base.v4) return false;
  int bits = r.bits;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.b[i] & mask) != (r.base.b[i] & mask)) return false;
  }
  return true;
}

const std::vector<Range>& BlockedRanges() {
  // Built on the first call and never freed, so the returned reference stays valid even during
  // process exit.
  static const auto* ranges = new std::vector<Range>([] {
    std::vector<Range> v;
    for (std::string_view c :
         {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "0.0.0.0/8",
          "100.64.0.0/10", "192.0.0.0/24", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",
          "::1/128", "fc00::/7", "fe80::/10",
          // Beyond the usual list: the unspecified address (reaches this
          // host), multicast of both families.
          "::/128", "224.0.0.0/4", "ff00::/8"}) {
      v.push_back(MustRange(c));
    }
    return v;
  }());
  return *ranges;
}

// IPv6 forms that carry an IPv4 address are judged by that address:
// IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d) and NAT64
// (64:ff9b::a.b.c.d), so 127.0.0.1 cannot hide inside any of them.
IP Embedded(const IP& ip) {
  if (ip.v4) return ip;
  static const Range mapped = MustRange("::ffff:0:0/96");
  static const Range compat = MustRange("::/96");
  static const Range nat64 = MustRange("64:ff9b::/96");
  if (InRange(ip, mapped) || InRange(ip, nat64) || InRange(ip, compat)) {
    IP v4;
    v4.v4 = true;
    // The last four bytes hold the IPv4 address in all three forms: 64:ff9b::a00:1 becomes
    // 10.0.0.1.
    std::memcpy(v4.b.data(), ip.b.data() + 12, 4);
    return v4;
  }
  return ip;
}

bool IsLoopbackV4(const IP& ip) { return ip.v4 && ip.b[0] == 127; }

bool Blocked(const IP& raw, bool allow_loopback) {
  const IP ip = Embedded(raw);
  if (allow_loopback && IsLoopbackV4(ip)) return false;
  for (const auto& r : BlockedRanges()) {
    // The raw form is tested too, since an address unpacked to IPv4 can no longer match the IPv6
    // entries.
    if (InRange(ip, r) || InRange(raw, r)) return true;
  }
  return false;
}

// Mapped and NAT64 forms are shown as the IPv4 address they stand for.
std::string Show(const IP& raw) {
  static const Range compat = MustRange("::/96");
  // Addresses under ::/96 keep their own form, so ::1 is reported as ::1 and not as 0.0.0.1.
  const IP ip = InRange(raw, compat) ? raw : Embedded(raw);
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.b.data(), buf, sizeof buf);
  return buf;
}

base::Result<std::vector<std::string>> SystemResolve(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string name(host);
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)), base::ErrorCode::kUnavailable);
  std::vector<std::string> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = p->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (inet_ntop(p->ai_family, src, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

// The host without its port (and without brackets around an IPv6 address).
std::string_view StripPort(std::string_view host) {
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    // "[::1]:443" has its closing bracket at index 4, so three characters from index 1 give "::1".
    if (close != std::string_view::npos) return host.substr(1, close - 1);
    return host;
  }
  size_t colon = host.rfind(':');
  // Only a single colon marks a port: "example.com:8080" is cut, while a bare "::1" has two and is
  // returned whole.
  if (colon != std::string_view::npos && host.find(':') == colon) return host.substr(0, colon);
  return host;
}

}  // namespace

// nullopt means the text is not an IP address; callers must keep that apart from false, which
// means not blocked.
std::optional<bool> IsBlockedIP(std::string_view ip) {
  auto parsed = ParseIP(ip);
  if (!parsed) return std::nullopt;
  return Blocked(*parsed, CurrentHooks().allow_loopback);
}

base::Status checkHostname(std::string_view host_port) {
  const Hooks hooks = CurrentHooks();
  std::string_view host = StripPort(host_port);
  if (auto ip = ParseIP(host)) {
    if (Blocked(*ip, hooks.allow_loopback)) {
      return base::Fail(fmt::format("blocked: IP {} is in a private/reserved range", Show(*ip)),
                        base::ErrorCode::kPermissionDenied);
    }
    return {};
  }
  auto addrs = hooks.resolve ? hooks.resolve(host) : SystemResolve(host);
  if (!addrs) {
    return base::Fail(base::Error::WithCause(
        fmt::format("DNS resolution failed for {}: {}", base::Quote(host), addrs.error().message()), addrs.error(),
        base::ErrorCode::kUnavailable));
  }
  // An empty answer has to fail here, or the loop below would check nothing and the host would be
  // accepted.
  if (addrs->empty()) {
    return base::Fail(fmt::format("DNS resolution returned no addresses for {}", base::Quote(host)),
                      base::ErrorCode::kUnavailable);
  }
  // One blocked address refuses the whole host, even beside public ones, because a connection
  // could use any of them.
  for (const auto& a : *addrs) {
    auto ip = ParseIP(a);
    if (!ip) return base::Fail(fmt::format("DNS returned unparseable address {}", base::Quote(a)));
    if (Blocked(*ip, hooks.allow_loopback)) {
      return base::Fail(
          fmt::format("blocked: {} resolves to private/reserved IP {}", base::Quote(host), Show(*ip)),
          base::ErrorCode::kPermissionDenied);
    }
  }
  return {};
}

base::Status checkDialAddress(std::string_view address) {
  auto ip = ParseIP(address);
  if (!ip) {
    return base::Fail(fmt::format("dial: bad address {}: not an IP address", base::Quote(address)));
  }
  if (Blocked(*ip, CurrentHooks().allow_loopback)) {
    return base::Fail(fmt::format("blocked: connection to private/reserved IP {} refused", Show(*ip)),
                      base::ErrorCode::kPermissionDenied);
  }
  return {};
}

}  // namespace vornami::websearch::internal
