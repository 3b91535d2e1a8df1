/*
 * Runs `debug websearch` and `debug webfetch` against a local HTTP server that stands in for the
 * web, and checks the printed text and exit codes. The fixture points the web tools at that
 * server, and each test installs the handlers or the config file it needs before calling Run. All
 * runs within one test share a command tree and two output streams, so text piles up unless a test
 * clears it between runs.
 */
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/root.h"
#include "testutil/http_server.h"
#include "testutil/temp_dir.h"
#include "websearch/testing.h"

namespace vornami::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

struct WebProbe : ::testing::Test {
  // The server has to be declared before fake, because members are built in that order and fake
  // needs its URL. The caches are cleared so that an answer from an earlier test cannot stand in
  // for a request in this one.
  WebProbe() : fake(server.url()) {
    websearch::testing::ClearCaches();
    root->SetOut(out);
    root->SetErr(err);
  }
  int Run(std::vector<std::string> args) { return root->Execute(args); }

  testutil::TempHome home{"webprobe"};
  testutil::TestServer server;
  websearch::testing::ScopedFakeWeb fake;
  std::unique_ptr<Command> root =
      NewRootCommand({.ensure_privacy_accepted = []() -> base::Status { return {}; }});
  std::ostringstream out, err;
};

TEST_F(WebProbe, SearchJoinsItsWordsAndReportsProviders) {
  // A minimal result page with just one link and one snippet, served at the path the DuckDuckGo
  // HTML search posts to.
  server.Post("/html/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><body><div id=links><div class=\"result results_links\"><h2 class=\"result__title\">"
        "<a class=\"result__a\" href=\"https://example.org/phi\">Golden ratio</a></h2>"
        "<a class=\"result__snippet\" href=\"#\">About phi</a></div></div></body></html>",
        "text/html");
  });
  ASSERT_EQ(Run({"debug", "websearch", "golden", "ratio"}), 0) << err.str();
  // The blank line directly after the first line shows that no settings lines were printed between
  // them, as no config file was written.
  EXPECT_THAT(out.str(), ::testing::StartsWith("Searching for \"golden ratio\"...\n\nProvider outcomes:\n"));
  EXPECT_THAT(out.str(), Not(HasSubstr("Provider order:")));
  EXPECT_THAT(out.str(), Not(HasSubstr("SearXNG:")));
  EXPECT_THAT(out.str(), HasSubstr("used=1 blocked=0 errors=0\n"));
  EXPECT_THAT(out.str(), HasSubstr("\nSearch succeeded in "));
  EXPECT_THAT(out.str(), HasSubstr("https://example.org/phi"));
}

TEST_F(WebProbe, SearchFailurePrintsOutcomesFirstAndNamesSettings) {
  // The file must exist before Run, because the command loads the config while it executes. The
  // server has no handler for the search paths, so both listed providers fail and the run ends
  // with code 1.
  std::filesystem::create_directories(home.path() / ".vornami");
  testutil::WriteText(home.path() / ".vornami" / "config.toml",
                      "searxng_url = \"" + server.url() + "/sx\"\nweb_search_providers = [\"searxng\", \"ddg\"]\n");
  ASSERT_EQ(Run({"debug", "websearch", "q"}), 1);
  EXPECT_THAT(out.str(), HasSubstr("Provider order: searxng → ddg\nSearXNG: " + server.url() + "/sx\n"));
  EXPECT_THAT(out.str(), HasSubstr("\nProvider outcomes:\n"));
  EXPECT_THAT(err.str(), HasSubstr("Error: search failed after "));
}

TEST_F(WebProbe, FetchCutsLongPagesAt30Lines) {
  // Joins the lines without a final newline, so page(30) holds 29 newlines and counts as exactly
  // 30 lines.
  auto page = [](int lines) {
    std::string body;
    for (int i = 1; i <= lines; ++i) body += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
    return body;
  };
  // 30 is the largest page shown whole, 31 the smallest one cut, and 200 shows that the cut does
  // not depend on how much is left over.
  for (int lines : {30, 31, 200}) {
    SCOPED_TRACE(lines);
    // The handler is called later, from the server, so it copies lines, which changes with each
    // pass, and refers to page, which outlives the loop.
    server.Get("/page" + std::to_string(lines), [&page, lines](const httplib::Request&, httplib::Response& res) {
      res.set_content(page(lines), "text/plain");
    });
    // Needed for the StartsWith check, as the stream still holds the previous page's report.
    out.str("");
    const std::string url = server.url() + "/page" + std::to_string(lines);
    ASSERT_EQ(Run({"debug", "webfetch", url, "ignored"}), 0) << err.str();
    EXPECT_THAT(out.str(), ::testing::StartsWith("Fetching \"" + url + "\"...\n\nFetched "));
    EXPECT_THAT(out.str(), HasSubstr("(final URL: " + url + "):\n\n"));
    // Skips the four characters "):\n\n", which leaves just the page text and the newline the
    // command adds.
    const std::string shown = out.str().substr(out.str().find("):\n\n") + 4);
    EXPECT_EQ(shown, lines == 30 ? page(30) + "\n" : page(30) + "\n…\n");
  }
}

TEST_F(WebProbe, FetchNeedsAUrlAndReportsFailures) {
  EXPECT_EQ(Run({"debug", "webfetch"}), 1);
  EXPECT_THAT(err.str(), HasSubstr("Error: requires at least 1 arg(s), only received 0"));
  // Drops the first run's message, so that the next check sees only what the second run wrote.
  err.str("");
  // A file URL has to fail instead of reading the local disk; the check on out makes sure that
  // none of the file's text was printed.
  EXPECT_EQ(Run({"debug", "webfetch", "file:///etc/passwd"}), 1);
  EXPECT_THAT(err.str(), HasSubstr("Error: fetch failed after "));
  EXPECT_THAT(out.str(), Not(HasSubstr("root:")));
}

}  // namespace
}  // namespace vornami::cmd
