// Pieces shared by the files of the package and its tests; not for callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "websearch/websearch.h"

namespace vornami::websearch::internal {

using Clock = std::chrono::system_clock;

// A process-wide cache whose entries live for a fixed time; at the cap it
// drops the expired entries, and when none were, everything.
class TtlCache {
 public:
  TtlCache(std::chrono::seconds ttl, size_t max_entries, std::function<Clock::time_point()> now = Clock::now)
      : ttl_(ttl), max_(max_entries), now_(std::move(now)) {}

  std::optional<std::string> get(const std::string& key);
  void set(const std::string& key, std::string value);
  size_t size() const;
  void Clear();

 private:
  struct Entry {
    std::string val{};
    Clock::time_point expires{};
  };
  mutable std::mutex mu_;
  std::chrono::seconds ttl_;
  size_t max_;
  std::function<Clock::time_point()> now_;
  std::map<std::string, Entry, std::less<>> entries_;
};

TtlCache& SearchCache();
TtlCache& FetchCache();

// Where the remote services live. Build-time defaults; tests move them.
struct Endpoints {
  std::string tinyfish{};  // the search API's root
  std::string brave{};     // ".../res/v1/web/search"
  std::string ddg_html{};  // ".../html/"
  std::string ddg_lite{};  // ".../lite/"
  std::string reader{};    // prefix to which the page URL is appended
};
Endpoints CurrentEndpoints();
void SetEndpoints(const Endpoints& e);
Endpoints DefaultEndpoints();

// Waits between tries and the address seam; only tests change them.
struct Hooks {
  std::chrono::milliseconds search_waits[2] = {std::chrono::milliseconds(300), std::chrono::milliseconds(600)};
  std::chrono::milliseconds fetch_waits[2] = {std::chrono::milliseconds(400), std::chrono::milliseconds(800)};
  // Name resolution of the request-time check; null: the system resolver.
  std::function<base::Result<std::vector<std::string>>(std::string_view host)> resolve{};
  // Lets 127.0.0.0/8 through every check, so fakes on loopback can serve.
  bool allow_loopback = false;
};
Hooks CurrentHooks();
void SetHooks(const Hooks& h);

// --- the address guard
// Request-time check of a host (port optional): a literal blocked address,
// or a name any of whose addresses is blocked, is refused.
base::Status checkHostname(std::string_view host);
// The connect-time check of one dialled address.
base::Status checkDialAddress(std::string_view ip);
// True when the address (any textual IPv4 or IPv6 form) lies in a blocked
// range; nullopt when it is no IP address.
std::optional<bool> IsBlockedIP(std::string_view ip);

// The URLs a fetch tries, in order: https first.
base::Result<std::vector<std::string>> fetchCandidates(std::string_view url);

// --- pages
std::string decodeBody(std::string_view body, std::string_view content_type);
bool isHTMLContent(std::string_view content_type, std::string_view body);
bool detectSPAShell(std::string_view html);
double printableRatio(std::string_view text);
int64_t wordCount(std::string_view text);

// --- search pieces
std::vector<std::string> buildProviders(const SearchOpts& opts);
std::vector<SearchResult> sanitizeResults(const std::vector<SearchResult>& results, const SearchOpts& opts);
std::string formatResults(const std::vector<SearchResult>& results);
bool matchesDomainFilter(std::string_view url, const SearchOpts& opts);
bool isAdURL(std::string_view url);
std::string dedupeKey(std::string_view url);
std::string unwrapDDG(std::string_view link);

// The backends' page parsers. A bot wall gives the bot-blocked error.
base::Result<std::vector<SearchResult>> parseDDGHTML(std::string_view page);
base::Result<std::vector<SearchResult>> parseDDGLite(std::string_view page);
base::Result<std::vector<SearchResult>> parseSearXNGResults(std::string_view body, const SearchOpts& opts);

// One backend by name ("tinyfish", "searxng", "brave", "ddg_html",
// "ddg_lite").
base::Result<std::vector<SearchResult>> RunProvider(const base::Context& ctx, std::string_view name,
                                                    std::string_view query, const SearchOpts& opts);

base::Error BotBlocked();

// Unique within the process: the time in nanoseconds, bumped past the last
// id handed out.
int64_t UniqueNanos();

}  // namespace vornami::websearch::internal
