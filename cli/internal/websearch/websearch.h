// Web search and web fetch for the models: a chain of search backends, a
// guarded page fetch that turns pages into Markdown, and the notes that keep
// a model from fetching the same page again and again.
//
//   search.cpp     Search, the backend chain, sanitising, the result text, Stats
//   providers.cpp  the five backends and their HTTP exchange
//   select.cpp     gumbo and the small CSS-selector matcher the backends use
//   fetch.cpp      Fetch/FetchWithOpts, candidates, retries, redirects, reader
//   guard.cpp      the address guard (request, redirect and connect time)
//   page.cpp       decodeBody, isHTMLContent, detectSPAShell, classifyPayload
//   notes.cpp      NormalizeFetchURL, FetchGuard, the repeat and blocked notes
//   tools.cpp      tool definitions, call extraction, fetch results, exchanges
//   intercept.cpp  InterceptWebToolResults
//
// Endpoints are build-time defaults; tests point them at loopback fakes
// through websearch/testing.h, which only test binaries link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vornami::config {
struct Config;
}

namespace vornami::websearch {

struct SearchOpts {
  std::vector<std::string> AllowedDomains{};
  std::vector<std::string> BlockedDomains{};
  std::string SearXNGURL{};
  std::vector<std::string> Providers{};
  std::string BraveAPIKey{};
  std::string TinyFishAPIKey{};
};

struct FetchOpts {
  bool ReaderFallback = false;
};

// Web-search settings; the proxy, the node connection and the gateway each
// hold a copy.
struct Config {
  bool Enabled = true;  // callers test it; Search and Fetch do not
  std::string SearXNGURL{};
  std::vector<std::string> Providers{};
  std::string BraveAPIKey{};
  std::string TinyFishAPIKey{};
  bool ReaderFallback = false;

  SearchOpts MakeSearchOpts(std::vector<std::string> allowed, std::vector<std::string> blocked) const;
  FetchOpts MakeFetchOpts() const { return {.ReaderFallback = ReaderFallback}; }
};

// The six web keys of the configuration file, copied one to one.
Config WebSearchConfig(const config::Config& c);

struct SearchResult {
  std::string Title{};
  std::string URL{};
  std::string Snippet{};
};

struct ProviderStat {
  std::string Name{};
  int64_t Used = 0;
  int64_t Blocked = 0;
  int64_t Errors = 0;
};

// The result text of at most five results, or "No search results found
// for: <query>"; an error when the query is empty or the chain failed.
base::Result<std::string> Search(const base::Context& ctx, std::string_view query, const SearchOpts& opts);

// One entry per backend name ever counted, sorted by name.
std::vector<ProviderStat> Stats();

// The URLs between "<url>" and "</url>" of a result text, in order.
std::vector<std::string> ExtractResultURLs(std::string_view text);

// True for the error of a backend (or a chain) stopped by a bot wall.
bool IsBotBlocked(const base::Error& err);

struct FetchResult {
  std::string URL{};
  std::string Markdown{};
  int64_t LineCount = 0;
  bool IsSPAShell = false;
};

base::Result<FetchResult> Fetch(const base::Context& ctx, std::string_view url);
base::Result<FetchResult> FetchWithOpts(const base::Context& ctx, std::string_view url, const FetchOpts& opts);

// Surrounding white space trimmed, cut at the first "#", trailing "/" removed.
std::string NormalizeFetchURL(std::string_view url);

// The URLs of one request's run that gave no usable content, by normalised
// URL. Not safe for concurrent use.
class FetchGuard {
 public:
  std::optional<std::string> Seen(std::string_view url) const;
  void Record(std::string_view url, std::string_view reason);

 private:
  std::vector<std::pair<std::string, std::string>> dead_;
};

// Seen and Record for a guard that may be absent.
std::optional<std::string> Seen(const FetchGuard* g, std::string_view url);
void Record(FetchGuard* g, std::string_view url, std::string_view reason);

// True when the text holds one of this system's own notes or result headers.
bool IsVornamiAnnotation(std::string_view text);
std::string BuildRepeatFetchResult(std::string_view url, std::string_view ref, int64_t bytes);
std::string BuildRefetchBlockedResult(std::string_view url, std::string_view reason);

struct PayloadVerdict {
  bool usable = false;
  std::string reason{};  // empty when usable
};
PayloadVerdict classifyPayload(std::string_view text);

}  // namespace vornami::websearch
