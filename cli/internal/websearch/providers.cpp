/*
 * Sends a query to one search backend and turns the answer into titles, addresses and snippets.
 * RunProvider picks the backend by name, the backend builds a request, and fetchHTTP sends it with
 * retries; JSON answers then go through JSONResults and HTML pages through ParsePage and a
 * selector-based parser. A bot wall gives an error of its own, which the chain tells apart from
 * other failures, and an empty list is a success. Endpoints and waits are read at call time, so a
 * changed setting applies to the next request.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/url.h"
#include "httpclient/httpclient.h"
#include "websearch/internal/shared.h"
#include "websearch/internal/select.h"

namespace vornami::websearch::internal {
namespace {

using base::Error;
using base::ErrorCode;

// The body limit handed to the client for each try: 1,048,576 bytes.
constexpr size_t kMaxBackendBody = 1 << 20;
// Limits the two HTML parsers. sanitizeResults later keeps at most five, so twenty leaves spares
// for the ads, duplicates and filtered domains it drops.
constexpr size_t kMaxPageResults = 20;

// User-Agent must stay the first entry, because searxngSearch sends only element 0; the DuckDuckGo
// requests send the whole list.
const httpclient::Headers& BrowserHeaders() {
  static const httpclient::Headers h = {
      {"User-Agent",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
  };
  return h;
}

// One backend request with up to three tries: 429, 5xx, transport and read
// failures are tried again after 300 ms and 600 ms; 202 is a bot wall.
base::Result<std::string> fetchHTTP(const base::Context& ctx, const httpclient::Request& req) {
  // One copy for the whole call, so a SetHooks during the retries does not change the waits
  // halfway.
  const Hooks hooks = CurrentHooks();
  auto client = httpclient::ShortRequestWithTimeout(std::chrono::seconds(30));
  std::optional<Error> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The second try waits search_waits[0] and the third search_waits[1], so the loop bound of
    // three is tied to the two-element array. When the context ends during a wait, its error is
    // returned instead of that of the last try.
    if (attempt > 0 && !ctx.SleepFor(hooks.search_waits[attempt - 1])) return std::unexpected(ctx.Err());
    auto resp = client->Do(ctx, req, kMaxBackendBody);
    if (!resp) {
      last = resp.error();
      continue;
    }
    // Must come before the check for 200, which would turn the wall into an ordinary HTTP error
    // and hide it from IsBotBlocked.
    if (resp->status == 202) return std::unexpected(BotBlocked());
    if (resp->status == 429 || resp->status >= 500) {
      last = Error(fmt::format("HTTP {}", resp->status));
      continue;
    }
    // The statuses left here, such as 403 or 404, fail at once without another try.
    if (resp->status != 200) return base::Fail(fmt::format("HTTP {}", resp->status));
    return std::move(resp->body);
  }
  // Reached only through the two continue branches, both of which set last, so it holds a value.
  return std::unexpected(*last);
}

// A missing field or one of another type reads as empty, so one odd field does not fail the whole
// answer. Results without a title or address are dropped later.
std::string StringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A list of result objects; "snippet" names the field that holds the text.
base::Result<std::vector<SearchResult>> JSONResults(std::string_view body, std::string_view what,
                                                    const std::vector<std::string>& path, const char* snippet) {
  // The false argument turns exceptions off; bad syntax gives a discarded value, tested below.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  auto fail = [&](std::string_view why) {
    return base::Fail(Error::WithCause(fmt::format("parse {} JSON: {}", what, why), Error(std::string(why))));
  };
  if (doc.is_discarded()) return fail("invalid JSON");
  if (!doc.is_object()) return fail("answer is not an object");
  // Walks down from the root, for Brave first to "web" and then to "results". A missing key or a
  // null on the way means no results, while a value of the wrong type is an error. The pointer
  // refers into doc, which must outlive the walk.
  const nlohmann::json* at = &doc;
  for (const auto& key : path) {
    if (at->is_null()) return std::vector<SearchResult>{};
    if (!at->is_object()) return fail(fmt::format("{} is not an object", key));
    auto it = at->find(key);
    if (it == at->end()) return std::vector<SearchResult>{};
    at = &*it;
  }
  if (at->is_null()) return std::vector<SearchResult>{};
  if (!at->is_array()) return fail("results is not a list");
  std::vector<SearchResult> out;
  for (const auto& item : *at) {
    // One entry that is no object fails the whole list, unlike a bad field inside an entry.
    if (!item.is_object()) return fail("result is not an object");
    out.push_back({StringField(item, "title"), StringField(item, "url"), StringField(item, snippet)});
  }
  return out;
}

base::Result<std::vector<SearchResult>> tinyfishSearch(const base::Context& ctx, std::string_view query,
                                                       const SearchOpts& opts) {
  httpclient::Request req{
      .url = CurrentEndpoints().tinyfish + "?" + base::EncodeQuery({{"query", std::string(query)}}),
      .headers = {{"Accept", "application/json"}, {"X-API-Key", opts.TinyFishAPIKey}},
  };
  auto body = fetchHTTP(ctx, req);
  if (!body) return std::unexpected(body.error());
  return JSONResults(*body, "tinyfish", {"results"}, "snippet");
}

// Asks for ten results, more than the five sanitizeResults can keep, so a few may be dropped
// without shortening the list.
base::Result<std::vector<SearchResult>> braveSearch(const base::Context& ctx, std::string_view query,
                                                    const SearchOpts& opts) {
  httpclient::Request req{
      .url = CurrentEndpoints().brave + "?" + base::EncodeQuery({{"q", std::string(query)}, {"count", "10"}}),
      .headers = {{"Accept", "application/json"}, {"X-Subscription-Token", opts.BraveAPIKey}},
  };
  auto body = fetchHTTP(ctx, req);
  if (!body) return std::unexpected(body.error());
  return JSONResults(*body, "brave", {"web", "results"}, "description");
}

// The configured URL with its path set to "/search" and "q" and "format"
// replacing keys of the same name.
base::Result<std::string> SearXNGRequestURL(std::string_view configured, std::string_view query) {
  auto u = base::ParseURL(configured);
  if (!u) return base::Fail(Error::Wrap("invalid searxng_url", u.error()));
  std::string prefix;
  if (u->has_authority) {
    prefix = fmt::format("{}://{}", u->scheme, u->host);
  } else if (!u->scheme.empty()) {
    prefix = u->scheme + ":";
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  // Old "q" and "format" pairs are left out before the new ones are added, as both would otherwise
  // be sent. A configured query of "lang=en&q=old" keeps lang and loses the old q.
  for (auto& [k, v] : base::ParseQuery(u->raw_query)) {
    if (k != "q" && k != "format") pairs.emplace_back(std::move(k), std::move(v));
  }
  pairs.emplace_back("format", "json");
  pairs.emplace_back("q", std::string(query));
  return fmt::format("{}/search?{}", prefix, base::EncodeQuery(pairs));
}

base::Result<std::vector<SearchResult>> searxngSearch(const base::Context& ctx, std::string_view query,
                                                      const SearchOpts& opts) {
  auto url = SearXNGRequestURL(opts.SearXNGURL, query);
  if (!url) return std::unexpected(url.error());
  httpclient::Request req{.url = *url, .headers = {BrowserHeaders()[0]}};
  auto body = fetchHTTP(ctx, req);
  if (!body) return std::unexpected(body.error());
  return parseSearXNGResults(*body, opts);
}

// The flag selects only the parser, not the address, so the caller must pass the endpoint that
// matches it.
base::Result<std::vector<SearchResult>> ddgSearch(const base::Context& ctx, const std::string& endpoint,
                                                  std::string_view query, bool lite) {
  httpclient::Request req{
      .method = "POST",
      .url = endpoint,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = "q=" + base::QueryEscape(query),
  };
  for (const auto& h : BrowserHeaders()) req.headers.push_back(h);
  auto body = fetchHTTP(ctx, req);
  if (!body) return std::unexpected(body.error());
  return lite ? parseDDGLite(*body) : parseDDGHTML(*body);
}

base::Result<std::unique_ptr<Document>> ParsePage(std::string_view page) {
  auto doc = Document::Parse(page);
  if (!doc) return base::Fail(Error::Wrap("parse search results", doc.error()));
  // Checked before any results are read: a captcha page holds none, so it would parse as an empty
  // list and pass for a search that found nothing.
  if (!(*doc)->Select("form[action*='captcha'], input[name='captcha']").empty()) {
    return std::unexpected(BotBlocked());
  }
  return doc;
}

// Joins the texts with nothing between them and trims only the ends; no elements give an empty
// string.
std::string Trimmed(const std::vector<Element>& els) {
  std::string text;
  for (const auto& e : els) text += e.Text();
  return base::TrimSpace(text);
}

}  // namespace

// Takes the target of a redirect link from its "uddg" parameter. A link that does not parse, or
// has no such value, comes back as it was, apart from the scheme added below.
std::string unwrapDDG(std::string_view link) {
  std::string out(link);
  // A link that begins with "//" has no scheme, so one is added to make it absolute.
  if (out.starts_with("//")) out = "https:" + out;
  auto u = base::ParseURL(out);
  if (u) {
    auto vals = base::QueryValues(u->raw_query, "uddg");
    if (!vals.empty() && !vals.front().empty()) return vals.front();
  }
  return out;
}

base::Result<std::vector<SearchResult>> parseDDGHTML(std::string_view page) {
  auto doc = ParsePage(page);
  if (!doc) return std::unexpected(doc.error());
  std::vector<SearchResult> out;
  for (const auto& result : (*doc)->Select(".result")) {
    auto links = result.Select(".result__title .result__a");
    std::string title = Trimmed(links);
    // The title joins all matching links, but the address is that of the first. An entry that
    // lacks either is skipped and does not count towards the limit.
    std::string href = links.empty() ? "" : links.front().Attr("href").value_or("");
    std::string snippet = Trimmed(result.Select(".result__snippet"));
    if (title.empty() || href.empty()) continue;
    out.push_back({title, unwrapDDG(href), snippet});
    if (out.size() >= kMaxPageResults) break;
  }
  return out;
}

base::Result<std::vector<SearchResult>> parseDDGLite(std::string_view page) {
  auto doc = ParsePage(page);
  if (!doc) return std::unexpected(doc.error());
  std::vector<std::string> snippets;
  // Links and snippets are separate elements here and are paired by position. Empty snippets are
  // therefore kept, and k also counts the links that are skipped: if link 0 has no title, link 1
  // still gets snippet 1. A link beyond the last snippet gets an empty one.
  for (const auto& s : (*doc)->Select("td.result-snippet, .result-snippet")) {
    snippets.push_back(base::TrimSpace(s.Text()));
  }
  std::vector<SearchResult> out;
  auto links = (*doc)->Select("a.result-link");
  for (size_t k = 0; k < links.size(); ++k) {
    std::string title = base::TrimSpace(links[k].Text());
    std::string href = links[k].Attr("href").value_or("");
    if (title.empty() || href.empty()) continue;
    out.push_back({title, unwrapDDG(href), k < snippets.size() ? snippets[k] : ""});
    if (out.size() >= kMaxPageResults) break;
  }
  return out;
}

base::Result<std::vector<SearchResult>> parseSearXNGResults(std::string_view body, const SearchOpts& opts) {
  auto all = JSONResults(body, "searxng", {"results"}, "content");
  if (!all) return all;
  std::vector<SearchResult> out;
  for (auto& r : *all) {
    // Filtering comes before the limit of five, so results from refused domains do not use up
    // places.
    if (r.Title.empty() || r.URL.empty() || !matchesDomainFilter(r.URL, opts)) continue;
    out.push_back(std::move(r));
    if (out.size() >= 5) break;
  }
  return out;
}

base::Result<std::vector<SearchResult>> RunProvider(const base::Context& ctx, std::string_view name,
                                                    std::string_view query, const SearchOpts& opts) {
  if (name == "tinyfish") return tinyfishSearch(ctx, query, opts);
  if (name == "searxng") return searxngSearch(ctx, query, opts);
  if (name == "brave") return braveSearch(ctx, query, opts);
  if (name == "ddg_lite") return ddgSearch(ctx, CurrentEndpoints().ddg_lite, query, true);
  // Any other name lands here too; buildProviders hands out only the five known ones.
  return ddgSearch(ctx, CurrentEndpoints().ddg_html, query, false);
}

}  // namespace vornami::websearch::internal
