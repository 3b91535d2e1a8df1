/*
 * Answers web searches and page fetches from fixed tables and templates, with no network request.
 * A search query or URL is lower-cased and tested against the table rows in order, and the first
 * row with a matching substring supplies the text. When no row matches, a generic template is
 * filled in with the query or URL. The tables are built on first use and only read afterwards, so
 * equal input gives equal output. The structured fetch result is built on the same path as the
 * plain text one, with an empty prompt.
 */
#include "livereplay/canned_web.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace vornami::livereplay {

namespace {

// Holds views, not copies, so the text must outlive the table; the rows below use string literals,
// which last as long as the program.
struct cannedResult {
  std::string_view title, url, snippet;
};

// Writes the results twice, in the same order: in full inside the search_results block, then as a
// Markdown link list after it. genericSearchResults writes the same layout by hand, so a change to
// the markup here has to be made there too. An empty list would still give the block and the
// "Sources:" heading.
std::string formatCannedResults(const std::vector<cannedResult>& results) {
  std::string out = "<search_results>\n";
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    // The index attribute counts from 1, so results[0] is written as index "1".
    out += fmt::format("<result index=\"{}\">\n<title>{}</title>\n<url>{}</url>\n<snippet>{}</snippet>\n</result>\n",
                       i + 1, r.title, r.url, r.snippet);
  }
  out += "</search_results>\n\nSources:\n";
  for (const auto& r : results) out += fmt::format("- [{}]({})\n", r.title, r.url);
  return out;
}

// One topic: a query that contains any of the keywords gets all of the results, in the order
// listed.
struct searchRow {
  // Must be lower case, because webSearchResults lower-cases only the query. An empty keyword
  // would match each query that reaches its row, since find returns 0 for it.
  std::vector<std::string_view> keywords;
  std::vector<cannedResult> results;
};

// Row order decides between topics. "run gemma3 with ollama" holds keywords of both the Ollama and
// the Gemma row and gets the Ollama results, because that row comes first. A new row with a broad
// keyword can therefore hide the rows below it.
const std::vector<searchRow>& searchTable() {
  // A function-local static is built once, on the first call, even when several threads make that
  // call together. The returned reference stays valid until the static is destroyed at program
  // exit.
  static const std::vector<searchRow> rows = {
      {{"go release", "golang release", "go version", "golang version", "go 1.", "latest go"},
       {{"Go 1.25 Release Notes - The Go Programming Language", "https://go.dev/doc/go1.25",
         "Go 1.25 is the latest major release of Go. It brings container-aware GOMAXPROCS, an experimental "
         "garbage collector, the new testing/synctest package and the encoding/json/v2 experiment."},
        {"Release History - The Go Programming Language", "https://go.dev/doc/devel/release",
         "go1.25.0 (released 2025-08-12) is a major release of Go. The latest patch release is go1.25.3, "
         "released 2025-10-13, with security fixes to the crypto and net/http packages."},
        {"Go Release Cycle - Go Wiki", "https://go.dev/wiki/Go-Release-Cycle",
         "Go ships a major release every six months, in February and August. Each major release is supported "
         "until two newer major releases exist; minor patch releases fix security and critical bugs."}}},
      {{"ollama", "llama", "llm inference", "local llm"},
       {{"Ollama", "https://ollama.com/",
         "Get up and running with large language models locally. Run Llama, Gemma, Qwen, Mistral and other "
         "models on macOS, Linux and Windows."},
        {"Ollama API Reference", "https://github.com/ollama/ollama/blob/main/docs/api.md",
         "The Ollama server listens on port 11434 by default. Endpoints: POST /api/generate, POST /api/chat, "
         "POST /api/embed, GET /api/tags, POST /api/show, POST /api/pull, GET /api/ps, GET /api/version."},
        {"Ollama Model Library", "https://ollama.com/library",
         "Browse model families such as llama3.2 (1B, 3B), gemma3 (1B to 27B), qwen3 (0.6B to 235B) and "
         "mistral (7B), each with tags for sizes and quantizations."}}},
      {{"redis", "upstash", "rate limit redis", "redis rate limiting"},
       {{"Rate limiting with Redis", "https://redis.io/docs/latest/develop/use/patterns/rate-limiter/",
         "Common rate-limiting patterns with Redis: fixed window counters with INCR and EXPIRE, sliding "
         "window logs with sorted sets, and token buckets kept in a hash and updated by a Lua script."},
        {"Upstash Redis - Serverless Redis", "https://upstash.com/docs/redis/overall/getstarted",
         "Upstash offers serverless Redis with per-request pricing and an HTTP/REST API, usable from edge "
         "functions where TCP connections are not available."},
        {"redis_rate - Go rate limiter on Redis", "https://github.com/go-redis/redis_rate",
         "A rate limiter for go-redis implementing the GCRA (leaky bucket) algorithm: "
         "limiter.Allow(ctx, \"project:123\", redis_rate.PerSecond(10))."}}},
      {{"websocket", "gorilla websocket", "gorilla/websocket"},
       {{"gorilla/websocket: a WebSocket implementation for Go", "https://github.com/gorilla/websocket",
         "Gorilla WebSocket is a fast, well-tested implementation of the WebSocket protocol defined in RFC "
         "6455, with an Upgrader for servers and a Dialer for clients."},
        {"WebSocket - Web APIs | MDN", "https://developer.mozilla.org/en-US/docs/Web/API/WebSocket",
         "The WebSocket object provides the API for creating and managing a WebSocket connection to a server "
         "and for sending and receiving data on the connection."}}},
      {{"fly.io", "fly deploy", "fly machine"},
       {{"Deploy an app - Fly.io Docs", "https://fly.io/docs/launch/deploy/",
         "Run fly deploy to build your application's image and start it on Fly Machines close to your "
         "users; fly launch creates the fly.toml configuration first."},
        {"Fly.io Resource Pricing", "https://fly.io/docs/about/pricing/",
         "Machines are billed per second while running; a shared-cpu-1x machine with 256 MB of memory costs "
         "about $1.94 per month, with volumes and bandwidth billed separately."}}},
      {{"gemma3", "gemma 3", "gemma3 model", "gemma 3 model", "gemma3 spec", "gemma context"},
       {{"Gemma 3 model overview | Google AI for Developers", "https://ai.google.dev/gemma/docs/core",
         "Gemma 3 comes in 1B, 4B, 12B and 27B sizes. The 1B model has a 32K-token context window; the 4B, "
         "12B and 27B models have a 128K-token context window and accept images."},
        {"gemma3 - Ollama Library", "https://ollama.com/library/gemma3",
         "Run Gemma 3 locally with ollama run gemma3. Tags: gemma3:1b, gemma3:4b, gemma3:12b and gemma3:27b, "
         "with quantized and QAT variants."},
        {"Gemma 3 Technical Report", "https://arxiv.org/abs/2503.19786",
         "The technical report gives exact context lengths: 32,768 tokens for the 1B model and 131,072 tokens "
         "for the larger models, reached with interleaved local and global attention."}}},
      {{"chi router", "go-chi", "chi/v5"},
       {{"go-chi/chi: lightweight, idiomatic router for Go HTTP services", "https://github.com/go-chi/chi",
         "chi is a lightweight, composable router for building Go HTTP services, compatible with net/http. "
         "It offers middleware (Logger, Recoverer, Timeout), URL parameters through chi.URLParam, route "
         "groups, and its current major version is v5 (github.com/go-chi/chi/v5)."}}},
  };
  return rows;
}

// One canned page, chosen when the URL contains any of the fragments. The page is returned for
// each such URL, while the facts are added only when the caller has a prompt.
struct fetchRow {
  // Must be lower case, as webFetchContent compares them with a lower-cased URL. They carry no
  // scheme, so http and https addresses match alike.
  std::vector<std::string_view> fragments;
  // Ends without a newline: keyFactsHeading brings its own blank line, and cannedFetchResult adds
  // one to the newline count for the last line.
  std::string_view page;
  // A ready bullet list that follows straight after the heading. It is the same for each prompt;
  // only the heading quotes what was asked.
  std::string_view facts;
};

// Some URLs in searchTable lead to a row here, so a search followed by a fetch can stay on topic:
// the Ollama API reference lies under "github.com/ollama/ollama" and gets that page. Others, such
// as the Ollama model library, match no fragment and get the generic page. As with the searches,
// the earlier row wins when a URL contains fragments of two.
const std::vector<fetchRow>& fetchTable() {
  static const std::vector<fetchRow> rows = {
      {{"example.com"},
       "# Example Domain\n\n"
       "This domain is for use in illustrative examples in documents and documentation. You may use this domain in literature "
       "without prior coordination or asking for permission.\n\n"
       "The domain is reserved by RFC 2606 and serves as a placeholder. It is maintained by IANA (the Internet "
       "Assigned Numbers Authority).\n\n"
       "[More information...](https://www.iana.org/domains/example)",
       "- Domain: example.com\n"
       "- Purpose: reserved for illustrative examples and documentation (RFC 2606)\n"
       "- Maintained by: IANA\n"
       "- No login or account is required"},
      {{"go.dev/doc/go1.25", "go.dev/doc/devel/release"},
       "# Go 1.25 Release Notes\n\n"
       "## Introduction to Go 1.25\n\n"
       "The latest Go release, version 1.25, arrives six months after Go 1.24. Most of its changes are in the "
       "implementation of the toolchain, runtime, and libraries. As always, the release maintains the Go 1 "
       "promise of compatibility.\n\n"
       "## Changes to the language\n\n"
       "There are no language changes that affect Go programs in Go 1.25.\n\n"
       "## Ports\n\n"
       "Go 1.25 requires macOS 12 Monterey or later. Go 1.25 is the last release that supports the 32-bit "
       "windows/arm port.\n\n"
       "## Tools\n\n"
       "The go command gains go.mod ignore directives and `go doc -http`. The vet command adds the waitgroup "
       "and hostport analyzers.\n\n"
       "## Runtime\n\n"
       "GOMAXPROCS now respects container CPU limits. An experimental garbage collector (GOEXPERIMENT=greenteagc) "
       "reduces collection overhead.\n\n"
       "## Standard library\n\n"
       "The new testing/synctest package tests concurrent code. The experimental encoding/json/v2 package is "
       "available with GOEXPERIMENT=jsonv2.",
       "- Latest version: Go 1.25 (latest patch release go1.25.3)\n"
       "- Key features: container-aware GOMAXPROCS, experimental garbage collector, encoding/json/v2 experiment\n"
       "- Minimum operating systems: macOS 12 Monterey or later\n"
       "- New package: testing/synctest"},
      {{"redis.io/docs", "redis.io/commands"},
       "# Rate limiting patterns with Redis\n\n"
       "## Fixed window counter\n\n"
       "1. INCR a key named after the client and the current window (for example `rate:42:1700000060`).\n"
       "2. On the first increment, EXPIRE the key after the window length.\n"
       "3. Refuse the request when the counter exceeds the limit.\n\n"
       "Pros: one round trip, tiny memory. Cons: bursts of up to twice the limit at window edges.\n\n"
       "## Sliding window log\n\n"
       "1. ZADD the request's timestamp to a sorted set per client.\n"
       "2. ZREMRANGEBYSCORE to drop entries older than the window.\n"
       "3. ZCARD to count the requests left in the window.\n\n"
       "Pros: exact limits. Cons: memory grows with the number of requests.\n\n"
       "## Token bucket\n\n"
       "1. Keep tokens and the last refill time in a hash.\n"
       "2. In a Lua script, refill by the elapsed time and take one token.\n"
       "3. Refuse the request when no token is left.\n\n"
       "Pros: smooth rate with allowed bursts. Cons: needs a script for atomic updates.",
       "- Fixed window counter: INCR plus EXPIRE, simple but bursty at window edges\n"
       "- Sliding window log: sorted set of timestamps, exact but memory-hungry\n"
       "- Token bucket: hash updated by a Lua script, smooth rate with bursts"},
      {{"github.com/ollama/ollama"},
       "# Ollama\n\n"
       "Get up and running with large language models.\n\n"
       "## Quick start\n\n"
       "```\nollama run gemma3\n```\n\n"
       "## REST API\n\n"
       "Ollama serves a REST API on port 11434 by default:\n\n"
       "- `POST /api/generate`: generate a response for a prompt\n"
       "- `POST /api/chat`: chat with a model\n"
       "- `GET /api/tags`: list local models\n"
       "- `POST /api/pull`: download a model\n\n"
       "## Popular models\n\n"
       "| Model | Parameters | Command |\n|---|---|---|\n"
       "| Gemma 3 | 4B | `ollama run gemma3` |\n"
       "| Llama 3.2 | 3B | `ollama run llama3.2` |\n"
       "| Qwen 3 | 8B | `ollama run qwen3` |",
       "- Ollama runs large language models locally and serves them on port 11434\n"
       "- Supported operations: generate, chat, list, pull, show and delete models\n"
       "- Popular models: Gemma 3, Llama 3.2, Qwen 3"},
  };
  return rows;
}

// Raises the first letter and leaves the rest as typed: "go modules" becomes "Go modules", and
// "use of HTTP" becomes "Use of HTTP".
std::string titleForm(std::string_view q) {
  // There is no first character to decode in an empty query.
  if (q.empty()) return {};
  // Width in bytes of the first character, taken from the decoder so that a multi-byte letter
  // reaches ToUpper whole instead of being cut after its first byte.
  size_t width = 1;
  (void)base::DecodeRune(q, 0, &width);
  return base::ToUpper(q.substr(0, width)) + std::string(q.substr(width));
}

// The leading newlines end the page's last line and leave a blank one; the single newline at the
// end lets the caller append its bullet list directly.
std::string keyFactsHeading(std::string_view prompt) {
  return fmt::format("\n\n**Key facts extracted based on prompt {}:**\n", base::Quote(prompt));
}

}  // namespace

// Builds two results from the query alone. For "Go Modules" the titles start with "Go Modules",
// the first URL ends in "go_modules" and the second in "go-modules". An empty query is not
// refused: it still gives two results, whose titles are just the fixed endings.
std::string genericSearchResults(std::string_view query) {
  std::string title = titleForm(query);
  std::string lower = base::ToLower(query);
  std::string underscored = lower, hyphened = lower;
  // Only spaces are replaced, one for one, so two spaces give two underscores; other characters go
  // into the URL as they are.
  std::replace(underscored.begin(), underscored.end(), ' ', '_');
  std::replace(hyphened.begin(), hyphened.end(), ' ', '-');
  std::string t1 = title + " - Overview";
  std::string u1 = "https://en.wikipedia.org/wiki/" + underscored;
  std::string s1 = title +
                   ". This article provides an overview of the topic including background, key concepts, and "
                   "current developments as of March 2026.";
  std::string t2 = title + " - Getting Started Guide";
  std::string u2 = "https://docs.example.org/" + hyphened;
  // The lower-case form is used here because the query stands in the middle of a sentence, while
  // the first snippet opens with it and takes the title form.
  std::string s2 = "A comprehensive guide to " + lower +
                   " covering installation, configuration, and best practices. Last updated February 2026.";
  std::string out = "<search_results>\n";
  out += fmt::format("<result index=\"1\">\n<title>{}</title>\n<url>{}</url>\n<snippet>{}</snippet>\n</result>\n",
                     t1, u1, s1);
  out += fmt::format("<result index=\"2\">\n<title>{}</title>\n<url>{}</url>\n<snippet>{}</snippet>\n</result>\n",
                     t2, u2, s2);
  out += "</search_results>\n\nSources:\n";
  // The labels are fixed names here, unlike formatCannedResults, which labels each link with the
  // result's title.
  out += fmt::format("- [Wikipedia]({})\n- [Documentation]({})\n", u1, u2);
  return out;
}

// Scans the rows top to bottom and returns at the first keyword found anywhere in the query, even
// inside a longer word: "codellama" matches "llama". "Latest Go version?" is lower-cased and hits
// "go version" in the first row. An empty query contains no keyword and goes to the generic
// results.
std::string webSearchResults(std::string_view query) {
  std::string lower = base::ToLower(query);
  for (const auto& row : searchTable()) {
    for (auto kw : row.keywords) {
      if (lower.find(kw) != std::string::npos) return formatCannedResults(row.results);
    }
  }
  // Passes the query as typed, not the lower-cased copy, so that a title keeps its capitals: "HTTP
  // caching" would otherwise become "Http caching".
  return genericSearchResults(query);
}

// Fills a fixed page whose only variable part is the URL in the heading. A prompt adds a section
// that quotes it above three fixed bullets, so two prompts for one URL differ only in that quoted
// line.
std::string genericFetchContent(std::string_view url, std::string_view prompt) {
  std::string out = fmt::format(
      "# Content from {}\n\n"
      "This page contains information relevant to the requested topic. It was fetched successfully and "
      "rendered as a standard text page.\n\n"
      "## Page Summary\n\n"
      "The page is documentation and reference material, organised under headings with explanatory "
      "paragraphs and code examples.\n\n"
      "## Key Sections\n\n"
      "- **Overview**: what the subject is and what it is used for\n"
      "- **Details**: configuration, options and behaviour in depth\n"
      "- **Examples**: worked code samples showing typical use\n"
      "- **References**: links to related documentation and standards\n\n"
      "*Page fetched successfully; content length approximately 4,200 bytes.*",
      url);
  // Without a prompt the heading would quote an empty string, so the whole section is left out, as
  // webFetchContent does for the table pages.
  if (!prompt.empty()) {
    out += keyFactsHeading(prompt);
    out +=
        "- The page contains information relevant to the request\n"
        "- The content is current as of early 2026\n"
        "- See the sections above for details and examples";
  }
  return out;
}

// Returns the first table page with a fragment in the URL, or the generic page. A URL ending in
// "go.dev/doc/devel/release" with the prompt "What is new?" gives the Go page, the heading quoting
// that prompt and the Go facts; with an empty prompt it gives the page alone.
std::string webFetchContent(std::string_view url, std::string_view prompt) {
  // Lower-cased for the comparison only; the generic page below is given the URL as the caller
  // wrote it.
  std::string lower = base::ToLower(url);
  for (const auto& row : fetchTable()) {
    for (auto frag : row.fragments) {
      // The fragment may stand anywhere, in the path or the query string as well as the host, so a
      // longer address under a listed path matches too.
      if (lower.find(frag) == std::string::npos) continue;
      std::string out(row.page);
      if (!prompt.empty()) out += keyFactsHeading(prompt) + std::string(row.facts);
      return out;
    }
  }
  return genericFetchContent(url, prompt);
}

// Wraps the canned page in the structure used for web fetch results. It fills the fields from the
// URL alone, and a URL outside the table still gives a filled result with the generic page, not an
// error.
websearch::FetchResult cannedFetchResult(std::string_view url) {
  websearch::FetchResult r;
  r.URL = std::string(url);
  // The empty prompt keeps the key facts section out, so the Markdown is the page text only.
  r.Markdown = webFetchContent(url, "");
  // The last line has no newline of its own, hence the 1: the example.com page has 6 newlines and
  // counts as 7 lines, the generic page 15 and 16.
  r.LineCount = static_cast<int64_t>(std::count(r.Markdown.begin(), r.Markdown.end(), '\n')) + 1;
  r.IsSPAShell = false;
  return r;
}

}  // namespace vornami::livereplay
