/*
 * Fetches a web page and returns it as Markdown or plain text. A request first looks in the cache,
 * then turns the address into candidates, and gives each candidate up to three attempts until one
 * succeeds. Hosts are checked before a request and again at each redirect, while the shared client
 * checks the IP address it is about to dial. A very short page may be replaced by the reader
 * proxy's text when the caller asks for it. Results not flagged as app shells are cached under the
 * caller's exact string.
 */
#include <fmt/format.h>

#include <mutex>

#include "base/text.h"
#include "base/url.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"
#include "optimize/convert/convert.h"
#include "websearch/internal/shared.h"
#include "websearch/websearch.h"

namespace vornami::websearch {
namespace {

using base::Error;
using base::ErrorCode;
using internal::CurrentHooks;

// 2 << 20 is 2,097,152 bytes, handed to the client as the limit for each single response.
constexpr size_t kMaxPageBytes = 2 << 20;
constexpr int kMaxRequests = 5;  // the first request and four redirects

const std::string kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36";

// The one client of page fetches. Redirects are followed by hand (each hop
// is checked before it is requested) and every dialled address passes the
// guard.
httpclient::Client& FetchClient() {
  // Built once on first use and never deleted, so the client remains valid for code that still
  // runs during static destruction.
  static auto* client = [] {
    httpclient::Options o;
    o.connect_timeout = std::chrono::seconds(10);
    o.tls_handshake_timeout = std::chrono::seconds(10);
    o.response_header_timeout = std::chrono::seconds(20);
    o.total_timeout = std::chrono::seconds(30);
    o.expect_continue_timeout = std::chrono::seconds(1);
    // With zero, a 3xx answer comes back to GuardedGet, which can then check the target before it
    // asks for it.
    o.max_redirects = 0;
    // The transport does its own name lookup, which may differ from the one behind checkHostname.
    // This check sees the address really being dialled.
    o.connect_check = [](std::string_view ip) { return internal::checkDialAddress(ip); };
    return new httpclient::Client(o);
  }();
  return *client;
}

// Counts newlines plus one, so empty text has 1 line and "a\n" has 2.
int64_t LineCount(std::string_view text) { return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `location` resolved against `from`, as a browser would.
std::optional<std::string> ResolveLocation(const std::string& from, const std::string& location) {
  // The order of the forms matters: "//host/x" also starts with "/" and must be matched before the
  // root-relative case. When `from` doesn't parse there is no result, and GuardedGet then returns
  // the redirect response as it is.
  auto parts = httpclient::ParseURL(from);
  if (!parts) return std::nullopt;
  if (location.find("://") != std::string::npos) return location;
  if (location.starts_with("//")) return parts->scheme + ":" + location;
  std::string host = parts->host;
  std::string origin = fmt::format("{}://{}", parts->scheme, host);
  bool default_port = (parts->scheme == "https" && parts->port == "443") || (parts->scheme == "http" && parts->port == "80");
  if (!default_port) origin += ":" + parts->port;
  if (location.starts_with("/")) return origin + location;
  // A relative path: beside the current one.
  auto cur = base::ParseURL(from);
  std::string dir = cur ? cur->path : "/";
  // Keeps everything up to the last slash: "/docs/a.html" gives "/docs/", so "b.html" becomes
  // "/docs/b.html". With no slash, rfind's npos plus 1 wraps to 0, dir becomes empty and falls
  // back to "/".
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return origin + dir + location;
}

struct Attempt {
  base::Result<FetchResult> result;
  // Tells fetchURLWithRetry whether another attempt may help; it has no meaning when the result
  // holds a page.
  bool retryable = false;
};

Attempt Fail(std::string msg, bool retryable, ErrorCode code = ErrorCode::kUnknown) {
  return {base::Fail(std::move(msg), code), retryable};
}
Attempt Wrapped(std::string_view ctx, const Error& cause, bool retryable) {
  return {base::Fail(Error::Wrap(ctx, cause)), retryable};
}

// GET with the guard on every hop; returns the final response.
base::Result<httpclient::Response> GuardedGet(const base::Context& ctx, std::string url,
                                              const httpclient::Headers& headers) {
  for (int requests = 0;; ++requests) {
    auto resp = FetchClient().Do(ctx, {.url = url, .headers = headers}, kMaxPageBytes);
    if (!resp) return resp;
    if (!IsRedirect(resp->status)) return resp;
    auto loc = httpclient::HeaderValue(resp->headers, "Location");
    // A redirect without a target is returned like a normal response, so callers report its 3xx
    // status as a failure.
    if (!loc || loc->empty()) return resp;
    auto next = ResolveLocation(url, *loc);
    if (!next) return resp;
    const std::string label = fmt::format("Get {}", base::Quote(*next));
    // `requests` starts at 0, so a redirect from the fifth request (4 + 1 >= 5) is refused. Four
    // redirects are followed, and the error names the target that was not requested.
    if (requests + 1 >= kMaxRequests) {
      return base::Fail(fmt::format("{}: stopped after {} redirects", label, kMaxRequests));
    }
    auto target = base::ParseURL(*next);
    if (!target || (target->scheme != "http" && target->scheme != "https")) {
      return base::Fail(fmt::format("{}: redirect to an unsupported URL", label));
    }
    // Must come before `url` is replaced, as the next pass requests that address at once.
    if (auto st = internal::checkHostname(target->host); !st) {
      return base::Fail(Error::WithCause(fmt::format("{}: redirect blocked: {}", label, st.error().message()),
                                         st.error(), ErrorCode::kPermissionDenied));
    }
    url = *next;
  }
}

// Address problems found before the request are final. Transport and read errors, 429 and 5xx may
// be retried, and 403 only on the first attempt, since the second one sends more headers.
Attempt fetchURLOnce(const base::Context& ctx, const std::string& url, int attempt) {
  auto u = base::ParseURL(url);
  if (!u) return Wrapped("invalid URL", u.error(), false);
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(fmt::format("unsupported scheme {}: only http and https are allowed", base::Quote(u->scheme)), false);
  }
  if (auto st = internal::checkHostname(u->host); !st) return Wrapped("URL blocked", st.error(), false);
  // One 30-second limit covers all hops of this attempt; the caller's own context still applies.
  auto actx = ctx.WithTimeout(std::chrono::seconds(30));
  httpclient::Headers headers = {
      {"User-Agent", kUserAgent},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
  };
  if (attempt >= 1) {
    headers.insert(headers.end(), {{"Sec-Fetch-Dest", "document"},
                                   {"Sec-Fetch-Mode", "navigate"},
                                   {"Sec-Fetch-Site", "none"},
                                   {"Upgrade-Insecure-Requests", "1"}});
  }
  auto resp = GuardedGet(actx, url, headers);
  // Errors from GuardedGet's redirect checks arrive here too, so a blocked redirect is retried
  // like a transport failure.
  if (!resp) {
    // A body cut mid-way is a read failure; everything before it a transport one.
    if (resp.error().code() == ErrorCode::kIO) return Wrapped("read response", resp.error(), true);
    return Wrapped("fetch failed", resp.error(), true);
  }
  const int status = resp->status;
  if (status == 429 || status >= 500 || (status == 403 && attempt == 0)) {
    return Fail(fmt::format("fetch returned HTTP {}", status), true);
  }
  if (status != 200) return Fail(fmt::format("fetch returned HTTP {}", status), false);
  const std::string content_type = httpclient::HeaderValue(resp->headers, "Content-Type").value_or("");
  // Decoding comes first because the HTML decision and the shell check both work on the decoded
  // text.
  std::string text = internal::decodeBody(resp->body, content_type);
  FetchResult r{.URL = url};
  if (internal::isHTMLContent(content_type, text)) {
    r.IsSPAShell = internal::detectSPAShell(text);
    r.Markdown = convert::ConvertHTMLToMarkdown(text);
  } else {
    r.Markdown = std::move(text);
  }
  r.LineCount = LineCount(r.Markdown);
  return {std::move(r), false};
}

base::Result<FetchResult> fetchURLWithRetry(const base::Context& ctx, const std::string& url) {
  // A local copy, which keeps the `waits` reference below valid for the whole loop.
  const internal::Hooks hooks = CurrentHooks();
  const auto& waits = hooks.fetch_waits;
  std::optional<Error> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // waits[0] precedes the second attempt and waits[1] the third. A sleep cut short by the
    // context ends the loop with the context's error.
    if (attempt > 0 && !ctx.SleepFor(waits[attempt - 1])) return std::unexpected(ctx.Err());
    Attempt a = fetchURLOnce(ctx, url, attempt);
    if (a.result) return a.result;
    if (!a.retryable) return a.result;
    last = a.result.error();
  }
  // `last` is set by now, because each pass either returns or stores its error.
  return std::unexpected(*last);
}

}  // namespace

base::Result<std::vector<std::string>> internal::fetchCandidates(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u) return base::Fail(Error::Wrap("invalid URL", u.error()));
  if (u->scheme.empty()) return std::vector<std::string>{"https://" + std::string(url)};
  if (u->scheme == "https") return std::vector<std::string>{std::string(url)};
  if (u->scheme == "http") {
    std::string_view rest = url.substr(url.find(':') + 1);
    if (rest.starts_with("//")) rest.remove_prefix(2);
    return std::vector<std::string>{"https://" + std::string(rest), std::string(url)};
  }
  return base::Fail(fmt::format("unsupported scheme {}: only http and https are allowed", base::Quote(u->scheme)));
}

namespace {

base::Result<FetchResult> fetchReader(const base::Context& ctx, const std::string& url) {
  auto rctx = ctx.WithTimeout(std::chrono::seconds(30));
  // The page address is appended to the reader's address as it stands. There is one attempt here,
  // and its failure leaves the caller with the page it already had.
  const std::string target = internal::CurrentEndpoints().reader + url;
  auto resp = GuardedGet(rctx, target, {{"User-Agent", kUserAgent}, {"Accept", "text/plain,text/markdown,*/*"}});
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return base::Fail(fmt::format("reader proxy returned HTTP {}", resp->status));
  FetchResult r{.URL = url, .Markdown = std::move(resp->body)};
  r.LineCount = LineCount(r.Markdown);
  return r;
}

}  // namespace

base::Result<FetchResult> Fetch(const base::Context& ctx, std::string_view url) { return FetchWithOpts(ctx, url, {}); }

base::Result<FetchResult> FetchWithOpts(const base::Context& ctx, std::string_view url, const FetchOpts& opts) {
  if (url.empty()) return base::Fail("empty URL", ErrorCode::kInvalidArgument);
  const std::string key(url);
  if (auto hit = internal::FetchCache().get(key)) {
    // A hit reports the caller's string as the URL, while a fresh fetch reports the candidate that
    // answered.
    FetchResult r{.URL = key, .Markdown = *hit};
    r.LineCount = LineCount(r.Markdown);
    return r;
  }
  auto candidates = internal::fetchCandidates(url);
  if (!candidates) return std::unexpected(candidates.error());
  // A placeholder that the loop overwrites, since a successful candidate list has at least one
  // entry. When all fail, the last candidate's error is returned.
  base::Result<FetchResult> result = base::Fail("no candidates");
  for (const auto& c : *candidates) {
    result = fetchURLWithRetry(ctx, c);
    if (result) break;
  }
  if (!result) return result;
  // Counts bytes after trimming, so a page of mere whitespace also qualifies.
  if (opts.ReaderFallback && base::TrimSpaceView(result->Markdown).size() < 200) {
    static std::once_flag logged;
    // The notice appears once per process, ahead of the first request to the reader.
    std::call_once(logged, [] {
      auto host = httpclient::ParseURL(internal::CurrentEndpoints().reader);
      logx::Printf(
          "[websearch] reader fallback enabled — fetched URLs that render empty are sent to the {} third-party "
          "reader proxy. Disable with web_fetch_reader_fallback=false in config.toml.",
          host ? host->host : std::string());
    });
    auto reader = fetchReader(ctx, result->URL);
    // The reader's text wins only when strictly longer; a reader error is dropped and the thin
    // page stands.
    if (reader && reader->Markdown.size() > result->Markdown.size()) {
      logx::Printf("[websearch] fetch: reader fallback used for {}", result->URL);
      result = std::move(reader);
    }
  }
  // Runs after the possible swap, so the cache holds whichever text the caller receives.
  if (!result->IsSPAShell) internal::FetchCache().set(key, result->Markdown);
  return result;
}

}  // namespace vornami::websearch
