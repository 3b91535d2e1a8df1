/*
 * Tests page fetching against a local HTTP server, from the address rules up to the notes shown
 * for repeated fetches. A scoped fake web points the package at that server and can replace name
 * lookup, so each test controls what a host resolves to. Most checks combine the returned text or
 * exact error with the number of requests the server saw, which reveals retries, cache hits and
 * refusals made before sending. Tests that fetch the same address again under new conditions must
 * clear the caches in between.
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

// Words 0, 10, 20 and so on are "wordab", the others "wordcd". Each takes 7 bytes with its space,
// so Words(50) is 350 bytes, above the 200-byte mark below which the reader fallback applies.
std::string Words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("word{} ", i % 10 == 0 ? "ab" : "cd");
  return out;
}

std::string Article(std::string_view body) {
  return fmt::format("<!DOCTYPE html><html><head><title>T</title></head><body><p>{}</p></body></html>", body);
}

TEST(AddressGuardTest, EveryPrivateAndReservedFormIsBlocked) {
  const char* blocked[] = {
      "127.0.0.1", "127.255.0.9", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.169.254",
      "0.0.0.0", "100.64.0.1", "192.0.0.8", "198.18.0.1", "198.51.100.7", "203.0.113.9", "240.0.0.1",
      "255.255.255.255", "224.0.0.251", "239.255.255.250", "::1", "::", "fc00::1", "fd00:ec2::254", "fe80::1",
      "fe80::1%eth0", "ff02::1", "::ffff:127.0.0.1", "::ffff:7f00:1", "::ffff:169.254.169.254", "::ffff:10.0.0.1",
      "64:ff9b::7f00:1", "64:ff9b::10.0.0.1", "::127.0.0.1", "::a9fe:a9fe",
  };
  for (const char* ip : blocked) EXPECT_EQ(internal::IsBlockedIP(ip), true) << ip;
  const char* open[] = {"93.184.216.34", "8.8.8.8", "172.32.0.1", "100.128.0.1", "2606:4700::1111",
                        "::ffff:8.8.8.8", "64:ff9b::808:808"};
  for (const char* ip : open) EXPECT_EQ(internal::IsBlockedIP(ip), false) << ip;
  // A host name is neither blocked nor open, so the answer has a third state; code that treats it
  // as a plain bool would lose that.
  EXPECT_EQ(internal::IsBlockedIP("example.com"), std::nullopt);
}

TEST(AddressGuardTest, HostileURLsAreRefusedBeforeAnyRequest) {
  TestServer server;
  // With loopback not allowed, the test server's own address becomes one of the refused cases.
  testing::ScopedFakeWeb web(server.url(), /*allow_loopback=*/false);
  // Names resolve through the seam; nothing reaches a real resolver.
  web.SetResolver([](std::string_view host) -> base::Result<std::vector<std::string>> {
    // One public and one private address: a single private entry is enough to refuse the whole
    // name.
    if (host == "meta.test") return std::vector<std::string>{"93.184.216.34", "169.254.169.254"};
    if (host == "mapped.test") return std::vector<std::string>{"::ffff:192.168.0.1"};
    if (host == "nat64.test") return std::vector<std::string>{"64:ff9b::a00:1"};
    // An empty answer must count as a refusal, since a loop over no addresses would find nothing
    // to object to.
    if (host == "empty.test") return std::vector<std::string>{};
    if (host == "junk.test") return std::vector<std::string>{"not-an-ip"};
    return base::Fail("lookup " + std::string(host) + ": no such host");
  });
  struct Case {
    std::string url;
    std::string want;
  };
  // The "URL blocked" prefix is added by the check made before a request, so these texts also show
  // at which stage the refusal happened. The two scheme errors lack it because they arise while
  // the candidates are built.
  const Case cases[] = {
      {server.url() + "/x", "URL blocked: blocked: IP 127.0.0.1 is in a private/reserved range"},
      {"https://[::1]/", "URL blocked: blocked: IP ::1 is in a private/reserved range"},
      {"https://[::ffff:127.0.0.1]:8080/", "URL blocked: blocked: IP 127.0.0.1 is in a private/reserved range"},
      {"https://[64:ff9b::7f00:1]/", "URL blocked: blocked: IP 127.0.0.1 is in a private/reserved range"},
      {"https://169.254.169.254/latest/meta-data/", "URL blocked: blocked: IP 169.254.169.254 is in a private/reserved range"},
      {"https://0.0.0.0/", "URL blocked: blocked: IP 0.0.0.0 is in a private/reserved range"},
      {"https://[::]/", "URL blocked: blocked: IP :: is in a private/reserved range"},
      {"https://meta.test/", "URL blocked: blocked: \"meta.test\" resolves to private/reserved IP 169.254.169.254"},
      {"https://mapped.test/", "URL blocked: blocked: \"mapped.test\" resolves to private/reserved IP 192.168.0.1"},
      {"https://nat64.test/", "URL blocked: blocked: \"nat64.test\" resolves to private/reserved IP 10.0.0.1"},
      {"https://empty.test/", "URL blocked: DNS resolution returned no addresses for \"empty.test\""},
      {"https://junk.test/", "URL blocked: DNS returned unparseable address \"not-an-ip\""},
      {"https://nowhere.test/", "URL blocked: DNS resolution failed for \"nowhere.test\": lookup nowhere.test: no such host"},
      {"ftp://example.com/file", "unsupported scheme \"ftp\": only http and https are allowed"},
      {"file:///etc/passwd", "unsupported scheme \"file\": only http and https are allowed"},
  };
  for (const auto& c : cases) {
    auto r = Fetch(base::Context::Background(), c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().message(), c.want) << c.url;
  }
  EXPECT_TRUE(server.requests().empty());
}

// Covers the gap between two lookups of one name: the early host check and the transport's own.
// The fake resolver answers only the first, so the early check passes and the refusal must come
// from the dial check.
TEST(AddressGuardTest, ConnectTimeCheckCatchesRebinding) {
  TestServer server;
  server.Reply("GET", "/", 200, Article(Words(50)), "text/html");
  testing::ScopedFakeWeb web(server.url(), /*allow_loopback=*/false);
  // The request-time lookup says public; the transport's own lookup of
  // "localhost" then gives 127.0.0.1, which the dial check refuses.
  web.SetResolver([](std::string_view) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"93.184.216.34"};
  });
  // A plain http address is tried as https first. Both forms fail here, and the expected error is
  // that of the http form, the last one tried.
  const std::string url = fmt::format("http://localhost:{}/", server.port());
  auto r = Fetch(base::Context::Background(), url);
  ASSERT_FALSE(r.has_value());
  // Both loopback forms of "localhost" were dialled and refused.
  EXPECT_THAT(r.error().message(),
              ::testing::AnyOf(fmt::format("fetch failed: Get \"{}\": dial tcp localhost:{}: blocked: connection to "
                                           "private/reserved IP 127.0.0.1 refused",
                                           url, server.port()),
                               fmt::format("fetch failed: Get \"{}\": dial tcp localhost:{}: blocked: connection to "
                                           "private/reserved IP ::1 refused",
                                           url, server.port())));
  EXPECT_TRUE(server.requests().empty());
}

TEST(FetchCandidatesTest, HttpsComesFirst) {
  using V = std::vector<std::string>;
  EXPECT_EQ(internal::fetchCandidates("example.com/page").value_or(V{}), V{"https://example.com/page"});
  EXPECT_EQ(internal::fetchCandidates("https://a.example/x").value_or(V{}), V{"https://a.example/x"});
  // The extra parentheses around the expected list keep the macro from splitting it at the comma.
  EXPECT_EQ(internal::fetchCandidates("http://a.example/x?q=1").value_or(V{}),
            (V{"https://a.example/x?q=1", "http://a.example/x?q=1"}));
  auto bad = internal::fetchCandidates("gopher://a.example/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unsupported scheme \"gopher\": only http and https are allowed");
  // A space in the host makes parsing fail, which must give an error and not a list of candidates.
  EXPECT_FALSE(internal::fetchCandidates("http://a b.example/").has_value());
}

class FetchTest : public ::testing::Test {
 protected:
  // Must be declared before `web`, whose initialiser reads the server's address. Members are
  // destroyed in reverse order, so the server also outlives it.
  TestServer server;
  testing::ScopedFakeWeb web{server.url()};
  std::string url(std::string_view path) const { return server.url() + std::string(path); }
  size_t Hits(std::string_view path) const {
    size_t n = 0;
    // Adds 1 for each request whose path matches exactly; the comparison is a bool used as a
    // number.
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
};

TEST_F(FetchTest, PlainHttpFallsBackAfterHttps) {
  server.Reply("GET", "/page", 200, Article("Hello " + Words(60)), "text/html; charset=utf-8");
  auto r = Fetch(base::Context::Background(), url("/page"));
  ASSERT_THAT(r, testutil::IsOk());
  // The result carries the http address, which shows that the second candidate answered and not
  // the https one.
  EXPECT_EQ(r->URL, url("/page"));
  EXPECT_THAT(r->Markdown, HasSubstr("Hello wordab"));
  EXPECT_FALSE(r->IsSPAShell);
  EXPECT_EQ(r->LineCount, static_cast<int64_t>(std::count(r->Markdown.begin(), r->Markdown.end(), '\n')) + 1);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);  // the https tries never reach the handler
  EXPECT_THAT(reqs[0].Header("User-Agent"), HasSubstr("Chrome/131.0.0.0"));
  // The extra headers belong to retries. Attempts are counted anew for each candidate, so the
  // first http try goes without them although the https tries came before.
  EXPECT_FALSE(reqs[0].HasHeader("Sec-Fetch-Mode"));
}

TEST_F(FetchTest, StatusRules) {
  int calls = 0;
  server.Get("/forbidden-once", [&](const httplib::Request& req, httplib::Response& res) {
    // The first request gets a 403 and the second succeeds, so the header checks below run on the
    // retry alone.
    if (++calls == 1) {
      res.status = 403;
      return;
    }
    EXPECT_EQ(req.get_header_value("Sec-Fetch-Mode"), "navigate");
    EXPECT_EQ(req.get_header_value("Upgrade-Insecure-Requests"), "1");
    res.set_content(Words(50), "text/plain");
  });
  server.Reply("GET", "/forbidden", 403, "no", "text/plain");
  server.Reply("GET", "/missing", 404, "no", "text/plain");
  server.Reply("GET", "/busy", 503, "no", "text/plain");

  auto once = Fetch(base::Context::Background(), url("/forbidden-once"));
  ASSERT_THAT(once, testutil::IsOk());
  EXPECT_EQ(calls, 2);

  struct Case {
    const char* path;
    const char* want;
    size_t hits;
  };
  // The hits follow the retry rules: 403 is retried only after the first attempt (2), 404 is final
  // (1), and 503 uses all three attempts (3). Tries over https add nothing, as they never reach a
  // handler.
  const Case cases[] = {
      {"/forbidden", "fetch returned HTTP 403", 2},
      {"/missing", "fetch returned HTTP 404", 1},
      {"/busy", "fetch returned HTTP 503", 3},
  };
  for (const auto& c : cases) {
    auto r = Fetch(base::Context::Background(), url(c.path));
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), c.want) << c.path;
    EXPECT_EQ(Hits(c.path), c.hits) << c.path;
  }
  auto empty = Fetch(base::Context::Background(), "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "empty URL");
}

TEST_F(FetchTest, RedirectsAreFollowedByHandAndChecked) {
  for (int i = 1; i <= 5; ++i) {
    // `i` is captured by value, because the handler runs later, when the loop variable is gone.
    server.Get(fmt::format("/hop{}", i), [i](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", fmt::format("/hop{}", i + 1));
    });
  }
  // Takes the place of the redirect that the loop set for this path, so the chain from /hop1 ends
  // here after four redirects and five requests, the most that is allowed.
  server.Reply("GET", "/hop5", 200, Words(45), "text/plain");
  server.Reply("GET", "/hop6", 200, Words(45), "text/plain");
  server.Get("/to-private", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "http://10.0.0.1/admin");
  });

  auto four = Fetch(base::Context::Background(), url("/hop1"));
  ASSERT_THAT(four, testutil::IsOk());
  EXPECT_EQ(Hits("/hop5"), 1u);

  // Replace hop5 with one more redirect: the fifth is refused.
  server.Get("/hop5", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/hop6");
  });
  // The first fetch stored its text under the /hop1 address; without this the second one would be
  // answered from the cache and never meet the new redirect.
  testing::ClearCaches();
  auto five = Fetch(base::Context::Background(), url("/hop1"));
  ASSERT_FALSE(five.has_value());
  EXPECT_EQ(five.error().message(),
            fmt::format("fetch failed: Get \"{}\": stopped after 5 redirects", url("/hop6")));
  // The limit is tested before the next request goes out, so the refused target sees no traffic.
  EXPECT_EQ(Hits("/hop6"), 0u);

  auto priv = Fetch(base::Context::Background(), url("/to-private"));
  ASSERT_FALSE(priv.has_value());
  EXPECT_EQ(priv.error().message(),
            "fetch failed: Get \"http://10.0.0.1/admin\": redirect blocked: blocked: IP 10.0.0.1 is in a "
            "private/reserved range");
  // The refusal is made while following the redirect, and errors from that step count as
  // retryable, so the first hop is asked three times.
  EXPECT_EQ(Hits("/to-private"), 3u);  // transport failures are retried
}

TEST_F(FetchTest, BodiesAreCappedAtTwoMiB) {
  // Serves 3 MiB against a limit of 2 MiB. The surplus is cut off and the fetch still succeeds, so
  // callers get a shortened text and no error.
  server.Reply("GET", "/big", 200, std::string(3 << 20, 'a'), "text/plain");
  auto r = Fetch(base::Context::Background(), url("/big"));
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(r->Markdown.size(), 2u << 20);
}

TEST_F(FetchTest, SlowServerEndsWithTheCallersDeadline) {
  server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
    server.Sleep(std::chrono::seconds(5));
    res.set_content("late", "text/plain");
  });
  auto start = std::chrono::steady_clock::now();
  // The 300 ms cover the entire call, including the https tries and the waits between attempts,
  // and not just one request.
  auto r = Fetch(base::Context::Background().WithTimeout(std::chrono::milliseconds(300)), url("/slow"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("context deadline exceeded"));
  // The bound leaves slack above 300 ms but stays under the handler's 5 seconds, so waiting for
  // the full response would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(FetchTest, CharsetsBecomeUTF8) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string want;
  };
  // The UTF-16 body gives its length, 6, explicitly: two mark bytes and two per letter. Built from
  // the literal alone, the string would end at the first zero byte.
  const Case cases[] = {
      {"header latin1", "caf\xE9 cr\xE8me", "text/plain; charset=ISO-8859-1", "café crème"},
      {"meta shift_jis",
       "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\"></head><body>"
       "\x93\xfa\x96\x7b</body></html>",
       "text/html", "日本"},
      {"meta charset", "<html><head><meta charset='windows-1251'></head><body>\xcf\xf0\xe8\xe2\xe5\xf2</body></html>",
       "text/html", "Привет"},
      {"utf-16 bom", std::string("\xFF\xFEh\0i\0", 6), "text/plain", "hi"},
      {"utf-8 bom", "\xEF\xBB\xBFplain", "text/plain", "plain"},
      {"no declaration, valid utf-8", "naïve", "text/plain", "naïve"},
  };
  // Decoding changes the character set but keeps the markup, so the HTML cases are matched by
  // substring.
  for (const auto& c : cases) EXPECT_THAT(internal::decodeBody(c.body, c.content_type), HasSubstr(c.want)) << c.name;

  // The same conversion through a full fetch: byte E9 is "é" in windows-1252 but is not valid
  // UTF-8 in this position.
  server.Reply("GET", "/latin", 200, "r\xE9sum\xE9 " + Words(50), "text/plain; charset=windows-1252");
  auto r = Fetch(base::Context::Background(), url("/latin"));
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_THAT(r->Markdown, StartsWith("résumé"));
}

TEST_F(FetchTest, AppShellsAreFlaggedAndNeverCached) {
  // This page has 60 words of text and must still be flagged, so a shell is not simply a page with
  // little to read.
  server.Reply("GET", "/spa", 200,
               "<!doctype html><html><body><div id=\"root\"></div><p>" + Words(60) + "</p></body></html>", "text/html");
  server.Reply("GET", "/article", 200, Article(Words(60)), "text/html");
  for (int i = 0; i < 2; ++i) {
    auto spa = Fetch(base::Context::Background(), url("/spa"));
    ASSERT_THAT(spa, testutil::IsOk());
    EXPECT_TRUE(spa->IsSPAShell);
    auto art = Fetch(base::Context::Background(), url("/article"));
    ASSERT_THAT(art, testutil::IsOk());
    EXPECT_FALSE(art->IsSPAShell);
  }
  // Each address was fetched twice. The flagged page reached the server both times, while the
  // article's second fetch came from the cache.
  EXPECT_EQ(Hits("/spa"), 2u);
  EXPECT_EQ(Hits("/article"), 1u);
}

TEST_F(FetchTest, ReaderFallbackOnlyWhenAskedAndLonger) {
  // 100 letters stay below the 200-byte mark, so the page counts as thin. The reader's answer has
  // 12 + 60 * 7 = 432 bytes and is therefore the longer one.
  const std::string thin_html = "<html><body><p>" + std::string(100, 'x') + "</p></body></html>";
  server.Reply("GET", "/thin", 200, thin_html, "text/html");
  // A pattern is needed because the reader's path contains the whole page address after its
  // prefix.
  server.Get("/reader/.*", [](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Accept"), "text/plain,text/markdown,*/*");
    res.set_content("Reader text " + Words(60), "text/plain");
  });
  auto off = FetchWithOpts(base::Context::Background(), url("/thin"), {});
  ASSERT_THAT(off, testutil::IsOk());
  EXPECT_THAT(off->Markdown, ::testing::Not(HasSubstr("Reader text")));
  EXPECT_EQ(Hits("/reader/" + url("/thin")), 0u);

  // The run without the fallback cached the thin page, and a cache hit returns before the reader
  // is considered.
  testing::ClearCaches();
  testutil::LogCapture logs;
  auto on = FetchWithOpts(base::Context::Background(), url("/thin"), {.ReaderFallback = true});
  ASSERT_THAT(on, testutil::IsOk());
  EXPECT_THAT(on->Markdown, StartsWith("Reader text"));
  EXPECT_EQ(Hits("/reader/" + url("/thin")), 1u);
  EXPECT_THAT(logs.Text(), HasSubstr("[websearch] fetch: reader fallback used for " + url("/thin")));
  // The reader's text is what the cache keeps.
  auto cached = Fetch(base::Context::Background(), url("/thin"));
  ASSERT_THAT(cached, testutil::IsOk());
  EXPECT_THAT(cached->Markdown, StartsWith("Reader text"));
  // One hit from the run without the fallback and one from the run with it; the third fetch is
  // answered from the cache.
  EXPECT_EQ(Hits("/thin"), 2u);
}

TEST(PageTest, HTMLDecisionAndShellMarkers) {
  EXPECT_TRUE(internal::isHTMLContent("Text/HTML; charset=utf-8", ""));
  EXPECT_TRUE(internal::isHTMLContent("application/xhtml+xml", ""));
  // A declared type that is not HTML wins over a body that looks like HTML, whereas an empty or
  // XML type leaves the decision to the body.
  EXPECT_FALSE(internal::isHTMLContent("application/json", "<html>"));
  EXPECT_TRUE(internal::isHTMLContent("", "  <!DOCTYPE html>"));
  EXPECT_TRUE(internal::isHTMLContent("text/xml", "x<body>"));
  // A head tag by itself is not enough for the body to be taken as HTML.
  EXPECT_FALSE(internal::isHTMLContent("", "<HEAD>"));
  EXPECT_TRUE(internal::detectSPAShell("<noscript>You need to ENABLE JAVASCRIPT</noscript>"));
  EXPECT_TRUE(internal::detectSPAShell("<script>window.__NUXT__={}</script>"));
  // Neither a noscript block nor a div with an id makes a shell by itself; compare the noscript
  // text about JavaScript above.
  EXPECT_FALSE(internal::detectSPAShell("<noscript>no images</noscript><div id=\"main\">"));
}

TEST(PageTest, QualityVerdicts) {
  struct Case {
    std::string text;
    bool usable;
    std::string reason;
  };
  // The sentence has 38 bytes with its final space, so the padding brings the text to exactly 1000
  // bytes.
  std::string js = "Please Enable JavaScript to continue. " + std::string(962, '.');
  // The same phrase after 4200 bytes of words: a long page that only mentions JavaScript must
  // remain usable.
  std::string js_long = Words(600) + " enable javascript";
  // Sizes are counted after trimming, so the padded second text still reports 150 bytes. Single
  // letters and digits are not counted as words, which leaves 39 in the sixth case, one short of
  // the 40 that pass in the last.
  const Case cases[] = {
      {std::string(150, 'a'), false, "near-empty, 150 bytes"},
      {"   " + std::string(150, 'a') + "\n\n", false, "near-empty, 150 bytes"},
      {js, false, "page requires JavaScript to render"},
      {js_long, true, ""},
      {std::string(300, '\x01'), false, "unreadable binary content, likely an unparsed PDF or non-text file"},
      {Words(39) + std::string(200, ' ') + "1 2 3 4 5 6 7 8 9 0 a b c", false, "little readable text, 39 words"},
      {Words(40), true, ""},
  };
  for (const auto& c : cases) {
    auto v = classifyPayload(c.text);
    EXPECT_EQ(v.usable, c.usable) << c.text.substr(0, 40);
    EXPECT_EQ(v.reason, c.reason) << c.text.substr(0, 40);
  }
}

TEST(FetchNotesTest, NormalisingGuardAndAnnotations) {
  // Outer spaces, the fragment and all trailing slashes go, so spellings that differ only in these
  // compare equal.
  EXPECT_EQ(NormalizeFetchURL("  https://a.example/x//#frag "), "https://a.example/x");
  EXPECT_EQ(NormalizeFetchURL("https://a.example/x//#frag"), NormalizeFetchURL("https://a.example/x"));
  FetchGuard g;
  EXPECT_EQ(g.Seen("https://a.example/x"), std::nullopt);
  g.Record("https://a.example/x#one", "near-empty, 3 bytes");
  // Stored with one fragment and found with another plus a slash, so the guard compares normalised
  // addresses and not the raw strings.
  EXPECT_EQ(g.Seen("https://a.example/x/#two"), "near-empty, 3 bytes");
  g.Record("https://a.example/x", "page requires JavaScript to render");
  // A second record for the same address replaces the earlier reason.
  EXPECT_EQ(g.Seen("https://a.example/x"), "page requires JavaScript to render");
  // The free functions accept a missing guard: looking up finds nothing and recording does
  // nothing, so callers without one need no check of their own.
  EXPECT_EQ(Seen(nullptr, "https://a.example/x"), std::nullopt);
  Record(nullptr, "https://a.example/x", "ignored");

  EXPECT_EQ(BuildRepeatFetchResult("https://a.example", "toolu_wf_1", 1234),
            "[vornami: you already fetched https://a.example this session — re-fetching returns the same first "
            "lines, NOT new content. The full page (1234 bytes) is retained in the shadow store. To read MORE of it, "
            "call Request_Context(ref=\"toolu_wf_1\") — that returns the complete content, not just the first "
            "lines. Do NOT call WebFetch on this URL again.]");
  // With an empty reference there is nothing to pass to Request_Context, so the note uses
  // different wording and still gives the size.
  EXPECT_THAT(BuildRepeatFetchResult("https://a.example", "", 9), HasSubstr("its full content (9 bytes) is retained"));
  const std::string blocked = BuildRefetchBlockedResult("https://a.example", "near-empty, 3 bytes");
  EXPECT_THAT(blocked, StartsWith("[vornami: you already fetched https://a.example this session and it returned no "
                                  "usable content (near-empty, 3 bytes)."));
  // Notes must be recognised in both places they occur: as the whole text, and as a bracketed line
  // count after other content.
  for (const std::string& note : {blocked, BuildRepeatFetchResult("u", "r", 1), std::string("x [WebFetch: u — 3 lines]")}) {
    EXPECT_TRUE(IsVornamiAnnotation(note)) << note;
  }
  // An ordinary error text is not an annotation, even though it too is a message and not page
  // content.
  EXPECT_FALSE(IsVornamiAnnotation("Search error: search blocked by bot detection"));
}

}  // namespace
}  // namespace vornami::websearch
