/*
 * Exercises the search package at two levels. The first tests call its internal steps directly:
 * picking backends, filtering URLs, formatting results and caching under a hand-moved clock. The
 * SearchTest cases then run Search end to end against a local HTTP server that answers canned
 * pages or JSON per path, and check both the returned text or error and the requests the server
 * recorded. Those requests show how often a backend was tried and whether a later one was asked at
 * all. Endpoints, hooks and caches are process-wide, so the fixture swaps them in and back around
 * each test.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/http_server.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "websearch/internal/shared.h"
#include "websearch/testing.h"
#include "websearch/websearch.h"

namespace vornami::websearch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::TestServer;

// Values go into the markup unescaped, so a test that wants to see entity decoding passes the
// encoded form itself, such as "Go &amp; you". The snippet link is written even when the snippet
// is empty.
std::string DDGPage(const std::vector<SearchResult>& results) {
  std::string page = "<html><body><div id=links>";
  for (const auto& r : results) {
    page += fmt::format(
        "<div class=\"result results_links\"><h2 class=\"result__title\"><a class=\"result__a\" href=\"{}\">{}</a>"
        "</h2><a class=\"result__snippet\" href=\"#\">{}</a></div>",
        r.URL, r.Title, r.Snippet);
  }
  return page + "</div></body></html>";
}

// Title and snippet sit in two sibling rows here, not in one enclosing element as in DDGPage, so a
// parser has to pair them up by itself.
std::string LitePage(const std::vector<SearchResult>& results) {
  std::string page = "<html><body><table>";
  for (const auto& r : results) {
    page += fmt::format("<tr><td><a rel=\"nofollow\" href=\"{}\" class='result-link'>{}</a></td></tr>", r.URL, r.Title);
    page += fmt::format("<tr><td class='result-snippet'>{}</td></tr>", r.Snippet);
  }
  return page + "</table></body></html>";
}

// Retries show up as extra hits, because each recorded request counts. The path is compared whole
// and without its query string, which the server keeps in a separate field.
size_t Hits(const TestServer& s, std::string_view path) {
  size_t n = 0;
  for (const auto& r : s.requests()) n += r.path == path;
  return n;
}

TEST(ProviderChainTest, OrderFollowsKeysAndExplicitLists) {
  struct Case {
    const char* name;
    SearchOpts opts;
    std::vector<std::string> want;
  };
  // Names are matched after trimming and lowercasing. "BRAVE" is known but drops out for want of a
  // key, which leaves " ddg" as ddg_html. A list of unknown names leaves nothing, so the default
  // pair steps in. In the last case "ddglite" and "DDGLITE " are one backend, kept at its first
  // position, and the order of the list wins over the default order.
  const Case cases[] = {
      {"no settings", {}, {"ddg_html", "ddg_lite"}},
      {"all settings",
       {.SearXNGURL = "http://searx.local", .BraveAPIKey = "b", .TinyFishAPIKey = "t"},
       {"tinyfish", "searxng", "brave", "ddg_html", "ddg_lite"}},
      {"brave without key", {.Providers = {"BRAVE", " ddg"}}, {"ddg_html"}},
      {"unknown names", {.Providers = {"bing", "google"}}, {"ddg_html", "ddg_lite"}},
      {"aliases and repeats",
       {.SearXNGURL = "http://s", .Providers = {"ddglite", "duckduckgo", "DDGLITE ", "searxng"}},
       {"ddg_lite", "ddg_html", "searxng"}},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::buildProviders(c.opts), c.want) << c.name;
}

TEST(SanitizeTest, FiltersAdsDomainsAndDuplicates) {
  struct Case {
    const char* url;
    std::vector<std::string> allowed, blocked;
    bool pass;
  };
  // A domain entry covers the host itself and its subdomains, and the match has to start at a dot:
  // api.example.com falls under example.com, notexample.com and badexample.com do not. Letter case
  // and the port play no part. A non-empty allow list turns away hosts it does not cover.
  const Case cases[] = {
      {"https://docs.example.com/a", {}, {"example.com"}, false},
      {"https://example.com/a", {}, {"EXAMPLE.com"}, false},
      {"https://notexample.com/a", {}, {"example.com"}, true},
      {"https://api.example.com/a", {"example.com"}, {}, true},
      {"https://badexample.com/a", {"example.com"}, {}, false},
      {"https://example.com:8443/a", {"example.com"}, {}, true},
      {"https://other.org/a", {"example.com"}, {}, false},
  };
  for (const auto& c : cases) {
    SearchOpts o{.AllowedDomains = c.allowed, .BlockedDomains = c.blocked};
    EXPECT_EQ(internal::matchesDomainFilter(c.url, o), c.pass) << c.url;
  }
  // The y.js path marks an ad on duckduckgo.com but not on example.com, while the click_metadata
  // parameter marks one on another host too.
  EXPECT_TRUE(internal::isAdURL("https://duckduckgo.com/y.js?ad_provider=x"));
  EXPECT_TRUE(internal::isAdURL("https://shop.example/?click_metadata=1"));
  EXPECT_FALSE(internal::isAdURL("https://example.com/y.js"));

  // B repeats A once scheme, host case, trailing slash, query and fragment are set aside, so the
  // first of the two stays. The entry without a title and the ad go as well. That leaves A, C, D,
  // E, F and G, and the cap of five cuts G. An empty snippet is no reason to drop a result.
  std::vector<SearchResult> in = {
      {"A", "https://example.com/page/", "1"}, {"B", "http://EXAMPLE.com/page?x=1#f", "2"},
      {"", "https://empty-title.com/", "3"},   {"Ad", "https://duckduckgo.com/y.js?u=1", "4"},
      {"C", "https://c.com/", ""},             {"D", "https://d.com/", ""},
      {"E", "https://e.com/", ""},             {"F", "https://f.com/", ""},
      {"G", "https://g.com/", ""},
  };
  auto out = internal::sanitizeResults(in, {});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].Title, "A");
  EXPECT_EQ(out[1].Title, "C");
  EXPECT_EQ(out[4].Title, "F");
}

TEST(ResultTextTest, FormatAndURLExtraction) {
  // The second result has no snippet, so its snippet line has to be left out altogether instead of
  // appearing empty.
  std::string text = internal::formatResults({{"One", "https://one.example/", "first"}, {"Two", "https://two.example/x", ""}});
  EXPECT_EQ(text,
            "<search_results>\n"
            "<result index=\"1\">\n<title>One</title>\n<url>https://one.example/</url>\n<snippet>first</snippet>\n</result>\n"
            "<result index=\"2\">\n<title>Two</title>\n<url>https://two.example/x</url>\n</result>\n"
            "</search_results>\n\nSources:\n- [One](https://one.example/)\n- [Two](https://two.example/x)\n");
  EXPECT_THAT(ExtractResultURLs(text), ElementsAre("https://one.example/", "https://two.example/x"));
  // The extracted text is trimmed, an empty pair is skipped, and a last tag that is not closed
  // yields nothing.
  EXPECT_THAT(ExtractResultURLs("<url> a </url><url></url><url>b</url><url>c"), ElementsAre("a", "b"));
}

TEST(TtlCacheTest, ExpiresAndClearsAtTheCap) {
  auto now = std::chrono::system_clock::now();
  // The clock is a lambda that captures now by reference, so adding to now moves the cache's time
  // without sleeping. The other arguments are a lifetime of 60 seconds and a cap of 3 entries.
  internal::TtlCache cache(std::chrono::seconds(60), 3, [&] { return now; });
  cache.set("a", "1");
  EXPECT_EQ(cache.get("a"), "1");
  now += std::chrono::seconds(61);
  EXPECT_EQ(cache.get("a"), std::nullopt);
  // After the lookup of an expired key, the entry no longer counts towards the size.
  EXPECT_EQ(cache.size(), 0u);

  // This entry is already 1 second past its lifetime when "b" arrives, yet it still takes up a
  // slot. With "b" and "c" the cache holds three, so "d" meets the cap and must push out the
  // expired entry, not a live one.
  cache.set("old", "x");
  now += std::chrono::seconds(61);
  cache.set("b", "2");
  cache.set("c", "3");
  cache.set("d", "4");  // at the cap: the expired entry makes room
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.get("b"), "2");
  cache.set("e", "5");  // at the cap with every entry live: all go
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get("e"), "5");
  EXPECT_EQ(cache.get("b"), std::nullopt);
}

class SearchTest : public ::testing::Test {
 protected:
  TestServer server;
  // Must stay below server: members are built in declaration order and this one needs the server's
  // URL. Destruction runs the other way round, so the old endpoints are back before the server
  // goes away. It also empties the caches at both ends, which keeps one test's results out of the
  // next.
  testing::ScopedFakeWeb web{server.url()};
  SearchOpts ddg{.Providers = {"ddg_html", "ddg_lite"}};
};

TEST_F(SearchTest, DuckDuckGoPagesGiveResults) {
  server.Reply("POST", "/html/", 200,
               DDGPage({{"Go &amp; you", "//duckduckgo.com/l/?uddg=https%3A%2F%2Fgo.dev%2Fdoc%2F&rut=x", "The Go docs"},
                        {"Ad", "https://duckduckgo.com/y.js?ad_domain=shop", "buy"},
                        {"Blog", "https://go.dev/blog", ""}}),
               "text/html");
  auto text = Search(base::Context::Background(), "golang docs", ddg);
  ASSERT_THAT(text, testutil::IsOk());
  EXPECT_EQ(*text,
            "<search_results>\n<result index=\"1\">\n<title>Go & you</title>\n<url>https://go.dev/doc/</url>\n"
            "<snippet>The Go docs</snippet>\n</result>\n<result index=\"2\">\n<title>Blog</title>\n"
            "<url>https://go.dev/blog</url>\n</result>\n</search_results>\n\nSources:\n"
            "- [Go & you](https://go.dev/doc/)\n- [Blog](https://go.dev/blog)\n");
  auto reqs = server.requests();
  // One request in total means the second backend is not asked once the first has given results.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "q=golang+docs");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_THAT(reqs[0].Header("User-Agent"), HasSubstr("Chrome/131.0.0.0"));
  EXPECT_EQ(reqs[0].Header("Accept-Language"), "en-US,en;q=0.9");
}

TEST_F(SearchTest, LitePageAndEightResultsGiveFive) {
  std::vector<SearchResult> eight;
  for (int i = 1; i <= 8; ++i) eight.push_back({fmt::format("R{}", i), fmt::format("https://r{}.example/", i), fmt::format("s{}", i)});
  // A page that loads but holds no results is not an error, yet the chain still moves on to the
  // next backend.
  server.Reply("POST", "/html/", 200, "<html><body>no results here</body></html>", "text/html");
  server.Reply("POST", "/lite/", 200, LitePage(eight), "text/html");
  auto text = Search(base::Context::Background(), "eight", ddg);
  ASSERT_THAT(text, testutil::IsOk());
  EXPECT_THAT(*text, HasSubstr("<result index=\"5\">\n<title>R5</title>\n<url>https://r5.example/</url>\n<snippet>s5</snippet>"));
  // The cap of five holds for the numbered results, and the count of extracted URLs below confirms
  // it for the whole text.
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("index=\"6\"")));
  EXPECT_THAT(*text, HasSubstr("- [R5](https://r5.example/)\n"));
  EXPECT_EQ(ExtractResultURLs(*text).size(), 5u);
}

TEST_F(SearchTest, BotWallsAndFailuresHandOver) {
  struct Case {
    const char* name;
    int html_status;
    std::string html_body;
    int lite_status;
    std::string lite_body;
    std::string want_text;   // success text, or
    std::string want_error;  // the error
    // Requests the first backend should get: 1 means its answer was final, 3 means it was tried
    // again twice.
    size_t html_hits;
  };
  const std::string captcha = "<html><body><form action=\"/anomaly?captcha=1\"></form></body></html>";
  // Status 202 and a captcha page served with 200 both count as a block and are not retried. If
  // each backend is blocked, the error names the settings that would help. One backend that
  // answers with an empty page is enough to turn the outcome into the "No search results" text. A
  // 500 is retried up to three tries, and since that backend failed without being blocked, the
  // error reported is the last backend's own. A 404 is final at once.
  const Case cases[] = {
      {"both 202", 202, "", 202, "", "",
       "search blocked by bot detection on all providers — configure searxng_url or web_search_brave_api_key in config", 1},
      {"captcha and 202", 200, captcha, 202, "", "",
       "search blocked by bot detection on all providers — configure searxng_url or web_search_brave_api_key in config", 1},
      {"202 then nothing", 202, "", 200, "<html><body></body></html>", "No search results found for: q3", "", 1},
      {"500 thrice then 202", 500, "", 202, "", "", "provider blocked by bot detection", 3},
      {"404 then 404", 404, "", 404, "", "", "HTTP 404", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    TestServer s;
    // Nests inside the fixture's scope and is declared after s, so at the end of each round the
    // fixture's endpoints return before s shuts down.
    testing::ScopedFakeWeb w(s.url());
    s.Reply("POST", "/html/", c.html_status, c.html_body, "text/html");
    s.Reply("POST", "/lite/", c.lite_status, c.lite_body, "text/html");
    // The counter gives each case its own query, and the expected text depends on it: the third
    // case searches for q3.
    auto text = Search(base::Context::Background(), fmt::format("q{}", ++n), ddg);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(text.has_value()) << c.name;
      EXPECT_EQ(text.error().message(), c.want_error) << c.name;
    } else {
      ASSERT_THAT(text, testutil::IsOk()) << c.name;
      EXPECT_EQ(*text, c.want_text) << c.name;
    }
    EXPECT_EQ(Hits(s, "/html/"), c.html_hits) << c.name;
  }
  // The nested scopes of the loop have ended, so searches reach the fixture's own server again.
  server.Reply("POST", "/lite/", 202, "", "text/html");
  auto bot = Search(base::Context::Background(), "qbot", {.Providers = {"ddg_lite"}});
  ASSERT_FALSE(bot.has_value());
  // A chain of one blocked backend reads as all blocked; callers look for
  // the words.
  EXPECT_THAT(bot.error().message(), HasSubstr("bot detection"));
}

TEST_F(SearchTest, HostilePagesAreRefusedNotParsed) {
  std::string deep;
  // Builds 100000 open divs inside one another. With a single backend in the chain, its parse
  // error is what Search must return, not a text that claims there were no results.
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  server.Reply("POST", "/html/", 200, deep, "text/html");
  auto text = Search(base::Context::Background(), "deep", {.Providers = {"ddg"}});
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().message(), StartsWith("parse search results: html: "));
}

TEST_F(SearchTest, TransientStatusesAreTriedThreeTimes) {
  testutil::LogCapture logs;
  server.Reply("POST", "/html/", 503, "busy", "text/plain");
  auto text = Search(base::Context::Background(), "busy", {.Providers = {"ddg"}});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "HTTP 503");
  EXPECT_EQ(Hits(server, "/html/"), 3u);
  // The log gets one line per failed backend, not one per try, although three requests went out.
  EXPECT_THAT(logs.LinesWith("[websearch]"), ElementsAre("[websearch] provider ddg_html error: HTTP 503"));
  // Failures are not cached: the next search asks again.
  auto again = Search(base::Context::Background(), "busy", {.Providers = {"ddg"}});
  // Three more tries on top of the first three. A cached failure would leave the count at 3.
  EXPECT_EQ(Hits(server, "/html/"), 6u);
}

TEST_F(SearchTest, RealWaitsBetweenTries) {
  // Replaces the 1 ms waits of the fixture. Three tries have two waits between them, 300 + 600 =
  // 900 ms, which is the lower bound checked below. There is no upper bound, since a loaded
  // machine may take longer.
  web.SetSearchWaits(std::chrono::milliseconds(300), std::chrono::milliseconds(600));
  server.Reply("POST", "/html/", 429, "slow down", "text/plain");
  auto start = std::chrono::steady_clock::now();
  (void)Search(base::Context::Background(), "waits", {.Providers = {"ddg"}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(Hits(server, "/html/"), 3u);
}

TEST_F(SearchTest, JSONBackendsSendTheirKeysAndMapFields) {
  server.Reply("GET", "/tinyfish", 200, R"({"results":[{"title":"TF","url":"https://tf.example/","snippet":"tiny"}]})");
  server.Reply("GET", "/res/v1/web/search", 200,
               R"({"web":{"results":[{"title":"BR","url":"https://br.example/","description":"brave"}]}})");
  // Each backend names the snippet differently: snippet, description, and content here. The first
  // entry has an empty title and must be dropped.
  server.Reply("GET", "/search", 200,
               R"({"results":[{"title":"","url":"https://skip.example/"},{"title":"SX","url":"https://sx.example/","content":"searx"}]})");

  auto tf = Search(base::Context::Background(), "tiny fish", {.Providers = {"tinyfish"}, .TinyFishAPIKey = "tf-key"});
  ASSERT_THAT(tf, testutil::IsOk());
  EXPECT_THAT(*tf, HasSubstr("<title>TF</title>\n<url>https://tf.example/</url>\n<snippet>tiny</snippet>"));

  auto br = Search(base::Context::Background(), "brave q", {.Providers = {"brave"}, .BraveAPIKey = "br-key"});
  ASSERT_THAT(br, testutil::IsOk());
  EXPECT_THAT(*br, HasSubstr("<snippet>brave</snippet>"));

  // The configured URL brings its own path and query. The path gives way to /search, q and format
  // are overwritten, and the unrelated lang parameter survives, which gives
  // format=json&lang=en&q=searx+q with the keys in alphabetical order.
  auto sx = Search(base::Context::Background(), "searx q",
                   {.SearXNGURL = server.url() + "/base/path?lang=en&q=old&format=html", .Providers = {"searxng"}});
  ASSERT_THAT(sx, testutil::IsOk());
  EXPECT_THAT(*sx, HasSubstr("<title>SX</title>"));
  EXPECT_THAT(*sx, ::testing::Not(HasSubstr("skip.example")));

  auto reqs = server.requests();
  // The searches ran one after another, so indexes 0, 1 and 2 are the three backends in the order
  // they were called.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query, "query=tiny+fish");
  EXPECT_EQ(reqs[0].Header("X-API-Key"), "tf-key");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[1].query, "count=10&q=brave+q");
  EXPECT_EQ(reqs[1].Header("X-Subscription-Token"), "br-key");
  EXPECT_EQ(reqs[2].path, "/search");
  EXPECT_EQ(reqs[2].query, "format=json&lang=en&q=searx+q");
  EXPECT_THAT(reqs[2].Header("User-Agent"), HasSubstr("Mozilla/5.0"));

  // Takes the place of the earlier reply for this path. The query below is new, so the cached
  // result of the first search cannot hide the broken JSON.
  server.Reply("GET", "/tinyfish", 200, "{not json");
  auto bad = Search(base::Context::Background(), "bad json", {.Providers = {"tinyfish"}, .TinyFishAPIKey = "k"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr("parse tinyfish JSON: "));
}

TEST_F(SearchTest, CacheKeyIgnoresCaseAndBlanksButNotDomains) {
  server.Reply("POST", "/html/", 200, DDGPage({{"A", "https://a.example/", "s"}}), "text/html");
  ASSERT_THAT(Search(base::Context::Background(), "Cached Query", ddg), testutil::IsOk());
  ASSERT_THAT(Search(base::Context::Background(), "  cached query ", ddg), testutil::IsOk());
  // The second search differs in case and outer blanks alone, so it is answered from the cache.
  EXPECT_EQ(Hits(server, "/html/"), 1u);
  // The domain lists belong to the cache key: the same query with an allow list has to go out
  // again, or it would get results that were filtered differently.
  SearchOpts narrowed = ddg;
  narrowed.AllowedDomains = {"a.example"};
  ASSERT_THAT(Search(base::Context::Background(), "cached query", narrowed), testutil::IsOk());
  EXPECT_EQ(Hits(server, "/html/"), 2u);

  auto empty = Search(base::Context::Background(), "", ddg);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "empty search query");
}

TEST_F(SearchTest, StatsCountOutcomesByBackend) {
  // The counters live as long as the process and other tests add to them, so the checks compare
  // differences, not totals.
  auto before = Stats();
  // A backend that has not been counted yet may be missing from the list. It then reads as an
  // entry with default counters, so the subtraction below still works.
  auto count = [](const std::vector<ProviderStat>& s, std::string_view name) {
    for (const auto& p : s) {
      if (p.Name == name) return p;
    }
    return ProviderStat{.Name = std::string(name)};
  };
  server.Reply("POST", "/html/", 202, "", "text/html");
  server.Reply("POST", "/lite/", 200, LitePage({{"L", "https://l.example/", "x"}}), "text/html");
  ASSERT_THAT(Search(base::Context::Background(), "stats", ddg), testutil::IsOk());
  auto after = Stats();
  EXPECT_EQ(count(after, "ddg_html").Blocked - count(before, "ddg_html").Blocked, 1);
  EXPECT_EQ(count(after, "ddg_lite").Used - count(before, "ddg_lite").Used, 1);
  EXPECT_TRUE(std::is_sorted(after.begin(), after.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; }));
}

}  // namespace
}  // namespace vornami::websearch
