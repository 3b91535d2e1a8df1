/*
 * Answers a search from the cache or from a chain of providers, and holds the process-wide state
 * the package shares. Search looks in the cache, runSearchChain tries the providers in order, and
 * the first one with a result left after sanitizeResults supplies the formatted text, which is
 * then cached. The chain counts outcomes per provider and Stats reads them. Caches, settings and
 * counters are created on first use and never freed, so they outlast the destruction of other
 * statics at exit; access to each goes through a mutex.
 */
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "base/text.h"
#include "base/url.h"
#include "config/config.h"
#include "logx/logx.h"
#include "websearch/internal/shared.h"
#include "websearch/websearch.h"

namespace vornami::websearch {

using base::Error;
using base::ErrorCode;

namespace internal {

std::optional<std::string> TtlCache::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // An entry is still served at the exact moment it expires and is removed by the first read after
  // that.
  if (now_() > it->second.expires) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.val;
}

void TtlCache::set(const std::string& key, std::string value) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  // With a cap of 256 and ten expired entries, 246 remain and the new one makes 247. If none had
  // expired, all go and the new entry stands alone. One reading of the clock serves both the purge
  // and the new expiry.
  if (entries_.size() >= max_) {
    std::erase_if(entries_, [&](const auto& kv) { return now > kv.second.expires; });
    if (entries_.size() >= max_) entries_.clear();
  }
  entries_[key] = Entry{std::move(value), now + ttl_};
}

size_t TtlCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void TtlCache::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

TtlCache& SearchCache() {
  static auto* cache = new TtlCache(std::chrono::minutes(15), 256);
  return *cache;
}

TtlCache& FetchCache() {
  static auto* cache = new TtlCache(std::chrono::minutes(15), 128);
  return *cache;
}

namespace {
// One mutex guards both endpoints and hooks. The two Ref functions do not lock, so they may be
// called only while it is held.
std::mutex& SettingsMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
Endpoints& EndpointsRef() {
  static auto* e = new Endpoints(DefaultEndpoints());
  return *e;
}
Hooks& HooksRef() {
  static auto* h = new Hooks;
  return *h;
}
}  // namespace

Endpoints DefaultEndpoints() {
  return {
      .tinyfish = "https://api.search.tinyfish.ai",
      .brave = "https://api.search.brave.com/res/v1/web/search",
      .ddg_html = "https://html.duckduckgo.com/html/",
      .ddg_lite = "https://lite.duckduckgo.com/lite/",
      .reader = "https://r.jina.ai/",
  };
}

// Returns a copy made under the lock, so the caller has a consistent set that a later SetEndpoints
// does not touch.
Endpoints CurrentEndpoints() {
  std::lock_guard lock(SettingsMu());
  return EndpointsRef();
}

void SetEndpoints(const Endpoints& e) {
  std::lock_guard lock(SettingsMu());
  EndpointsRef() = e;
}

Hooks CurrentHooks() {
  std::lock_guard lock(SettingsMu());
  return HooksRef();
}

void SetHooks(const Hooks& h) {
  std::lock_guard lock(SettingsMu());
  HooksRef() = h;
}

// IsBotBlocked recognises this error by its exact message and code, so the two must change
// together.
Error BotBlocked() { return Error("provider blocked by bot detection", ErrorCode::kPermissionDenied); }

int64_t UniqueNanos() {
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t prev = last.load();
  int64_t next = 0;
  // If another thread was first, the failed exchange loads its value into prev and next is worked
  // out again. With last at 100 and the clock at 100 the id is 101; if the clock then falls back
  // to 90, the next is 102.
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

// --- the chain

std::vector<std::string> buildProviders(const SearchOpts& opts) {
  // A configured list replaces the default order entirely. The default puts the backends that need
  // a key or address first, when they are set, and ends with the two that need neither.
  std::vector<std::string> names = opts.Providers;
  if (names.empty()) {
    if (!opts.TinyFishAPIKey.empty()) names.push_back("tinyfish");
    if (!opts.SearXNGURL.empty()) names.push_back("searxng");
    if (!opts.BraveAPIKey.empty()) names.push_back("brave");
    names.push_back("ddg_html");
    names.push_back("ddg_lite");
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : names) {
    std::string name = base::ToLower(base::TrimSpace(raw));
    if (!seen.insert(name).second) continue;
    // Stays empty for an unknown name or a provider whose key or address is not set, and such a
    // name is dropped without an error.
    std::string backend;
    if (name == "tinyfish") {
      if (!opts.TinyFishAPIKey.empty()) backend = "tinyfish";
    } else if (name == "searxng") {
      if (!opts.SearXNGURL.empty()) backend = "searxng";
    } else if (name == "brave") {
      if (!opts.BraveAPIKey.empty()) backend = "brave";
    } else if (name == "ddg" || name == "ddg_html" || name == "duckduckgo") {
      backend = "ddg_html";
    } else if (name == "ddglite" || name == "ddg_lite") {
      backend = "ddg_lite";
    }
    if (!backend.empty()) out.push_back(backend);
  }
  // Keeps the chain from being empty: a list of only "brave" without its key gives both DuckDuckGo
  // backends.
  if (out.empty()) out = {"ddg_html", "ddg_lite"};
  return out;
}

namespace {

struct Counters {
  std::mutex mu;
  std::map<std::string, int64_t> used, blocked, errors;
};
Counters& Count() {
  static auto* c = new Counters;
  return *c;
}
// The member pointer picks one of the three maps, which keeps the locking in one place. A name
// seen for the first time starts at zero.
void Bump(std::map<std::string, int64_t> Counters::*which, const std::string& name) {
  auto& c = Count();
  std::lock_guard lock(c.mu);
  ++(c.*which)[name];
}

std::string LowerHost(std::string_view url, bool* ok) {
  auto u = base::ParseURL(url);
  *ok = u.has_value();
  return u ? base::ToLower(u->hostname) : std::string();
}

// Requires a dot in front of the domain: "a.b.c" is under "b.c", since position 5 - 3 - 1 = 1
// holds a dot, but "xb.c" is not. The size test keeps that position from going below zero. Both
// arguments must already be in lower case.
bool HostUnder(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

bool matchesDomainFilter(std::string_view url, const SearchOpts& opts) {
  bool ok = false;
  std::string host = LowerHost(url, &ok);
  if (!ok) return true;
  // Blocked domains are tried first, so a host on both lists is refused. An empty allow list means
  // no restriction.
  for (const auto& b : opts.BlockedDomains) {
    if (HostUnder(host, base::ToLower(b))) return false;
  }
  if (opts.AllowedDomains.empty()) return true;
  for (const auto& a : opts.AllowedDomains) {
    if (HostUnder(host, base::ToLower(a))) return true;
  }
  return false;
}

// The parent domain of both DuckDuckGo endpoints.
constexpr std::string_view kDDGDomain = "duckduckgo.com";

// Recognises two kinds of ad link: a redirect script on a DuckDuckGo host, and a click-tracking
// marker in the query on whatever host.
bool isAdURL(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u) return false;
  if (base::ToLower(u->hostname).find(kDDGDomain) != std::string::npos &&
      u->path.find("y.js") != std::string::npos) {
    return true;
  }
  for (std::string_view marker : {"ad_domain", "ad_provider", "click_metadata"}) {
    if (u->raw_query.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Scheme, query and fragment take no part, so the http and https forms of a page share a key. The
// host is lower-cased but the path is not, and one trailing slash is removed.
std::string dedupeKey(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u) return std::string(url);
  std::string path = u->path;
  if (path.ends_with('/')) path.pop_back();
  return base::ToLower(u->hostname) + path;
}

std::vector<SearchResult> sanitizeResults(const std::vector<SearchResult>& results, const SearchOpts& opts) {
  std::vector<SearchResult> out;
  std::set<std::string> seen;
  for (const auto& r : results) {
    if (out.size() >= 5) break;
    if (r.Title.empty() || r.URL.empty()) continue;
    if (isAdURL(r.URL) || !matchesDomainFilter(r.URL, opts)) continue;
    // Runs after the other checks because insert records the key: an ad or refused result must not
    // claim it and hide a good one that follows.
    if (!seen.insert(dedupeKey(r.URL)).second) continue;
    out.push_back(r);
  }
  return out;
}

// ExtractResultURLs reads the addresses back out of the url tags, so their spelling must match
// there. Numbering starts at 1, and an empty snippet gets no element.
std::string formatResults(const std::vector<SearchResult>& results) {
  std::string out = "<search_results>\n";
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    out += fmt::format("<result index=\"{}\">\n<title>{}</title>\n<url>{}</url>\n", i + 1, r.Title, r.URL);
    if (!r.Snippet.empty()) out += fmt::format("<snippet>{}</snippet>\n", r.Snippet);
    out += "</result>\n";
  }
  out += "</search_results>\n\nSources:\n";
  for (const auto& r : results) out += fmt::format("- [{}]({})\n", r.Title, r.URL);
  return out;
}

namespace {

base::Result<std::string> runSearchChain(const base::Context& ctx, std::string_view query, const SearchOpts& opts) {
  const std::vector<std::string> chain = buildProviders(opts);
  int blocked = 0;
  bool answered_empty = false;
  std::optional<Error> last;
  for (const auto& name : chain) {
    auto results = RunProvider(ctx, name, query, opts);
    if (!results) {
      // Blocks are counted apart from other errors because the hint about configuration below
      // applies only when every provider was blocked.
      if (IsBotBlocked(results.error())) {
        Bump(&Counters::blocked, name);
        logx::Printf("[websearch] provider {} blocked, trying next", name);
        ++blocked;
      } else {
        Bump(&Counters::errors, name);
        logx::Printf("[websearch] provider {} error: {}", name, results.error().message());
      }
      last = results.error();
      continue;
    }
    auto kept = sanitizeResults(*results, opts);
    // An empty answer is no failure: it bumps no counter and leaves last alone, and the next
    // provider gets its turn.
    if (kept.empty()) {
      answered_empty = true;
      continue;
    }
    Bump(&Counters::used, name);
    logx::Printf("[websearch] provider {} served {} result(s) for {}", name, kept.size(), base::Quote(query));
    return formatResults(kept);
  }
  // The order of these checks decides the outcome. Blocked, empty and failed in one chain gives
  // the text that nothing was found, as a success; blocked and then failed gives the last error.
  if (blocked > 0 && blocked == static_cast<int>(chain.size())) {
    return base::Fail(
        "search blocked by bot detection on all providers — configure searxng_url or "
        "web_search_brave_api_key in config",
        ErrorCode::kPermissionDenied);
  }
  if (answered_empty) return "No search results found for: " + std::string(query);
  if (last) return std::unexpected(*last);
  return base::Fail("no search providers");
}

}  // namespace
}  // namespace internal

SearchOpts Config::MakeSearchOpts(std::vector<std::string> allowed, std::vector<std::string> blocked) const {
  return {
      .AllowedDomains = std::move(allowed),
      .BlockedDomains = std::move(blocked),
      .SearXNGURL = SearXNGURL,
      .Providers = Providers,
      .BraveAPIKey = BraveAPIKey,
      .TinyFishAPIKey = TinyFishAPIKey,
  };
}

Config WebSearchConfig(const config::Config& c) {
  return {
      .Enabled = c.WebSearchEnabled,
      .SearXNGURL = c.SearXNGURL,
      .Providers = c.WebSearchProviders,
      .BraveAPIKey = c.WebSearchBraveAPIKey,
      .TinyFishAPIKey = c.WebSearchTinyFishAPIKey,
      .ReaderFallback = c.WebFetchReaderFallback,
  };
}

// Follows the causes, so a wall is still found inside a wrapping error. The chain's own error for
// all providers has another message and does not match.
bool IsBotBlocked(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message() == "provider blocked by bot detection" && e->code() == ErrorCode::kPermissionDenied) {
      return true;
    }
  }
  return false;
}

base::Result<std::string> Search(const base::Context& ctx, std::string_view query, const SearchOpts& opts) {
  if (query.empty()) return base::Fail("empty search query", ErrorCode::kInvalidArgument);
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      out += v[i];
    }
    return out;
  };
  // Trimming and lower-casing affect only the key; the providers get the query as written. The
  // lists are part of the key because they change which results are kept.
  const std::string key = fmt::format("{}|a={}|b={}|p={}", base::ToLower(base::TrimSpace(query)),
                                      join(opts.AllowedDomains), join(opts.BlockedDomains), join(opts.Providers));
  if (auto hit = internal::SearchCache().get(key)) return *hit;
  // The 15 seconds cover the whole chain with all its retries and waits, so they can end a request
  // before the client's own 30-second limit does.
  auto text = internal::runSearchChain(ctx.WithTimeout(std::chrono::seconds(15)), query, opts);
  // Errors leave before the cache is written, so the next call tries again. The text that nothing
  // was found counts as a success and is cached.
  if (!text) return text;
  internal::SearchCache().set(key, *text);
  return text;
}

std::vector<ProviderStat> Stats() {
  auto& c = internal::Count();
  std::lock_guard lock(c.mu);
  // Collecting the names from all three maps first gives a provider that only ever failed a row
  // too, with zeros elsewhere. The set puts the rows in name order.
  std::set<std::string> names;
  for (auto* m : {&c.used, &c.blocked, &c.errors}) {
    for (const auto& [k, v] : *m) names.insert(k);
  }
  std::vector<ProviderStat> out;
  for (const auto& n : names) {
    auto get = [&](const std::map<std::string, int64_t>& m) {
      auto it = m.find(n);
      return it == m.end() ? int64_t{0} : it->second;
    };
    out.push_back({.Name = n, .Used = get(c.used), .Blocked = get(c.blocked), .Errors = get(c.errors)});
  }
  return out;
}

// The 5 and 6 below are the lengths of the opening and closing tags. Blank addresses are skipped,
// and an opening tag without a closing one ends the scan, so text cut off in the middle of an
// address still gives those before it.
std::vector<std::string> ExtractResultURLs(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t open = text.find("<url>", pos);
    if (open == std::string_view::npos) break;
    size_t start = open + 5;
    size_t close = text.find("</url>", start);
    if (close == std::string_view::npos) break;
    std::string url = base::TrimSpace(text.substr(start, close - start));
    if (!url.empty()) out.push_back(std::move(url));
    pos = close + 6;
  }
  return out;
}

}  // namespace vornami::websearch
