/*
 * Runs both injectors over small built conversations and checks the return value, the inserted
 * thinking text and the log line. Where no nudge is expected, the whole request must equal a copy
 * taken beforehand, so a partial change fails as well. Several cases come in pairs that sit on
 * either side of a window limit, and the remaining tests call the matching and counting helpers
 * directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mitigations/internal/request.h"
#include "mitigations/internal/steps.h"
#include "mitigations/internal/testing.h"
#include "testutil/log_capture.h"

namespace vornami::mitigations {
namespace {

using ::testing::Contains;
using testing::Conversation;
using testing::InsertedThinking;
using testing::MessagesOf;
using testing::ResultContent;
using testing::ReadInput;
using testing::Str;
using testing::TextBlock;
using testing::ToolResult;
using testing::ToolUse;

// Spelled out in full instead of being built with localSourceNudge, so any change to the wording,
// the source order or the label there has to be repeated here.
const std::string kInstallNudge =
    "[LOCAL-SOURCE-NUDGE] I'm fetching a vornami-owned page, but the install instructions is checked into this "
    "repository — the page I'm fetching is generated from it. The authoritative, complete source is "
    "`installer/install.sh` (also: installer/README.md, README.md). A web fetch can truncate or 403, but the "
    "local file is the source of truth. I should Read `installer/install.sh` first and answer from it, using a web "
    "fetch only afterward to confirm rendering — and I will not re-fetch a truncated page when the local file "
    "already answers the question.";
const std::string kHomepageNudge =
    "[LOCAL-SOURCE-NUDGE] I'm fetching a vornami-owned page, but the vornami.net homepage (its rendered source "
    "lives in this repo) is checked into this repository — the page I'm fetching is generated from it. The "
    "authoritative, complete source is `site/public/index.html` (also: docs/vornami-homepage-copy.md). A web "
    "fetch can truncate or 403, but the local file is the source of truth. I should Read `site/public/index.html` "
    "first and answer from it, using a web fetch only afterward to confirm rendering — and I will not re-fetch a "
    "truncated page when the local file already answers the question.";
const std::string kPathNudge =
    "[PATH-SEARCH-NUDGE] I've been guessing file paths that don't exist. Before reading or editing another file, I "
    "should use Glob or Grep to discover the real path. I'll call Glob with the filename pattern, or Grep with a "
    "keyword I know the file contains, rather than constructing a path from memory.";

// Doubled braces are literal braces to fmt. Str supplies the quotes around the URL, which is why
// the placeholder has none.
std::string Fetch(std::string_view url) { return fmt::format(R"({{"url":{},"prompt":"summarise"}})", Str(url)); }

TEST(LocalSourceNudgeTest, OwnedPagesFetchedInTheLatestTurn) {
  // Pins the byte length of the expected path-search text; editing that text means updating this
  // number too.
  ASSERT_EQ(kPathNudge.size(), 296u);
  const auto targets = ownedWebTargets("vornami.net");
  // An empty want stands for "no nudge": the call must return false and leave the request as it
  // was.
  struct Case {
    std::string name;
    Conversation c;
    std::string want;
  };
  // The default task must stay free of the terms in kCurrentDocsTerms, otherwise every case built
  // on it would be silenced for that reason alone.
  auto base = [](std::string_view task = "how do I install it without curl | sh?") {
    return Conversation().User(task);
  };
  std::vector<Case> cases;
  // The upper-case host shows that URLs are compared without regard to letter case.
  cases.push_back({"install page", base().Exchange("w", "WebFetch", Fetch("https://VORNAMI.net/install")), kInstallNudge});
  // "/pricing" lacks the term "install", so the first target is passed over and the homepage
  // entry, which has no path terms, takes it.
  cases.push_back({"homepage", base().Exchange("w", "web_fetch", Fetch("https://vornami.net/pricing")), kHomepageNudge});
  // There is no url in this input, so the match has to come from the query.
  cases.push_back({"search query names the host",
                   base().Exchange("w", "WebSearch", R"({"query":"vornami.net features"})"), kHomepageNudge});
  // Has the path term but not the host, and a path term alone is not enough.
  cases.push_back({"another site", base().Exchange("w", "WebFetch", Fetch("https://example.com/install")), ""});
  cases.push_back({"asks for the latest", base("What's new in the latest release?")
                                              .Exchange("w", "WebFetch", Fetch("https://vornami.net/install")),
                   ""});
  {
    Conversation c = base();
    c.UserBlocks({TextBlock("also: show the release notes")});
    c.Exchange("w", "WebFetch", Fetch("https://vornami.net/"));
    cases.push_back({"current intent in a text block", c, ""});
  }
  {
    // A tool result that says "latest" is no request of the user.
    Conversation c = base().Exchange("g", "Grep", R"({"pattern":"x"})", "the latest build");
    c.Exchange("w", "WebFetch", Fetch("https://vornami.net/"));
    cases.push_back({"current term in a result", c, kHomepageNudge});
  }
  {
    // One Read, four Globs and the fetch make six assistant messages, so the Read is the oldest
    // one still inside the window of six.
    Conversation c = base().Exchange("r", "Read", ReadInput("/home/u/repo/README.md"));
    for (int i = 0; i < 4; ++i) c.Exchange(fmt::format("g{}", i), "Glob", R"({"pattern":"*"})");
    c.Exchange("w", "WebFetch", Fetch("https://vornami.net/install"));
    cases.push_back({"source read six turns back", c, ""});
    // A fifth Glob pushes the Read to seventh place, out of the window, and the nudge returns.
    Conversation older = base().Exchange("r", "Read", ReadInput("/home/u/repo/README.md"));
    for (int i = 0; i < 5; ++i) older.Exchange(fmt::format("g{}", i), "Glob", R"({"pattern":"*"})");
    older.Exchange("w", "WebFetch", Fetch("https://vornami.net/install"));
    cases.push_back({"source read seven turns back", older, kInstallNudge});
  }
  // The newest assistant message holds only a Glob, and matchLatestWebFetch does not look behind
  // it.
  cases.push_back({"fetch in an earlier turn", base()
                                                   .Exchange("w", "WebFetch", Fetch("https://vornami.net/install"))
                                                   .Exchange("g", "Glob", R"({"pattern":"*"})"),
                   ""});
  {
    // The earlier nudge sits in a thinking block of an assistant message. Without it the last
    // fetch would earn the install nudge, so the tag is the only thing holding it back.
    Conversation c = base();
    c.Raw(fmt::format(R"({{"role":"assistant","content":[{{"type":"thinking","thinking":{}}}]}})",
                      Str(kInstallNudge)));
    c.User("go on").Exchange("w", "WebFetch", Fetch("https://vornami.net/install"));
    cases.push_back({"nudged before", c, ""});
  }
  for (auto& c : cases) {
    testutil::LogCapture log;
    Request r = c.c.Build();
    // The injector edits its argument in place, so the comparison needs a copy made before the
    // call.
    const Request before = r;
    EXPECT_EQ(injectLocalSourceNudge(r, targets), !c.want.empty()) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(r, before) << c.name;
    } else {
      EXPECT_EQ(InsertedThinking(r), c.want) << c.name;
    }
    if (c.want == kInstallNudge) {
      EXPECT_THAT(log.Lines(), Contains("[mitigations] injected local-source nudge (owned web target \"the install "
                                        "instructions\" → installer/install.sh)"))
          << c.name;
    }
  }

  // A single message is below the minimum of two, even though its text names an owned page.
  Request one = Conversation().User("fetch https://vornami.net/install").Build();
  EXPECT_FALSE(injectLocalSourceNudge(one, targets));
}

// Gives the host in mixed case and expects lower case in the label. The comparison with
// &targets[0] also checks that matchTarget returns the caller's own element, and that the install
// entry wins over the homepage one.
TEST(LocalSourceNudgeTest, HostIsASetting) {
  const auto targets = ownedWebTargets("Example.ORG");
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1].label, "the example.org homepage (its rendered source lives in this repo)");
  EXPECT_EQ(matchTarget("https://example.org/docs/install", targets), &targets[0]);
  EXPECT_EQ(matchTarget("https://vornami.net/", targets), nullptr);
  EXPECT_EQ(matchTarget("", targets), nullptr);
}

TEST(PathSearchNudgeTest, RecentMissesWithoutSearching) {
  auto miss = [](std::string_view id) {
    return ToolResult(id, "[GUIDANCE: file not found: x.txt. Did you mean …]");
  };
  struct Case {
    std::string name;
    Conversation c;
    bool want;
  };
  std::vector<Case> cases;
  auto task = [] { return Conversation().User("update the config loader"); };
  {
    // The last two assistant messages are a Read and a Bash call; neither is a search, so the one
    // miss is enough.
    Conversation c = task();
    c.Assistant({ToolUse("r", "Read", ReadInput("x.txt"))}).UserBlocks({miss("r")});
    c.Exchange("b", "Bash", R"({"command":"ls"})");
    cases.push_back({"one miss", c, true});
  }
  {
    Conversation c = task();
    c.Assistant({ToolUse("r", "Read", ReadInput("x.txt"))}).UserBlocks({miss("r")});
    // The lower-case tool name must count as a search just as "Grep" does.
    c.Exchange("g", "grep", R"({"pattern":"loader"})");
    cases.push_back({"grep in the last two turns", c, false});
  }
  {
    Conversation c = task();
    c.Assistant({ToolUse("r", "Read", ReadInput("x.txt"))}).UserBlocks({miss("r")});
    c.Exchange("g", "Glob", R"({"pattern":"*.go"})").Exchange("b", "Bash", R"({"command":"ls"})");
    cases.push_back({"Glob two turns back", c, false});
    // The case above stored its own copy of c, so extending c here does not alter it. The last two
    // assistant messages are now both Bash and the Glob no longer counts.
    c.Exchange("b2", "Bash", R"({"command":"ls"})");
    cases.push_back({"Glob three turns back", c, true});
  }
  {
    // Two user messages and no assistant message: this meets the minimum of two, and the marker is
    // found in plain string content.
    Conversation c = task().User("[path hint] there is no src/conf.go");
    cases.push_back({"older marker in a user text", c, true});
  }
  {
    Conversation c = task();
    c.Assistant({ToolUse("r", "Read", ReadInput("x.txt"))}).UserBlocks({miss("r")});
    // Seven Bash results after the miss make it the eighth user message from the end, the last one
    // pathMissCount(messages, 8) still reaches. One more exchange below moves it to ninth.
    for (int i = 0; i < 7; ++i) c.Exchange(fmt::format("b{}", i), "Bash", R"({"command":"ls"})");
    cases.push_back({"miss eight user messages back", c, true});
    c.Exchange("b7", "Bash", R"({"command":"ls"})");
    cases.push_back({"miss nine user messages back", c, false});
  }
  {
    // The miss is still within reach and nothing was searched, so only the tag in the thinking
    // block can stop the nudge.
    Conversation c = task();
    c.Assistant({ToolUse("r", "Read", ReadInput("x.txt"))}).UserBlocks({miss("r")});
    c.Raw(fmt::format(R"({{"role":"assistant","content":[{{"type":"thinking","thinking":{}}}]}})", Str(kPathNudge)));
    c.User("go on");
    cases.push_back({"nudged before", c, false});
  }
  for (auto& c : cases) {
    testutil::LogCapture log;
    Request r = c.c.Build();
    const Request before = r;
    EXPECT_EQ(injectPathSearchNudge(r), c.want) << c.name;
    if (!c.want) {
      EXPECT_EQ(r, before) << c.name;
    } else {
      EXPECT_EQ(InsertedThinking(r), kPathNudge) << c.name;
      EXPECT_THAT(log.Lines(), Contains("[mitigations] injected path-search nudge (model had recent path misses)"));
    }
  }
  Request one = Conversation().User("[path hint] x").Build();
  EXPECT_FALSE(injectPathSearchNudge(one));
}

TEST(PathSearchNudgeTest, Counts) {
  Conversation c;
  // The first message gives one miss; the block message gives two, one in a tool result and one in
  // a text block, while "ok" gives none. Hence 3 over eight user messages and 2 over the last one.
  // "GLOB" and "Grep" make two searches, and Read is not one.
  c.User("[path hint] a")
      .Assistant({ToolUse("1", "GLOB", "{}"), ToolUse("2", "Grep", "{}"), ToolUse("3", "Read", "{}")})
      .UserBlocks({ToolResult("1", "[path hint] b"), TextBlock("[GUIDANCE: file not found: c"), ToolResult("2", "ok")});
  auto m = *parseMessages(c.Build());
  EXPECT_EQ(pathMissCount(m, 8), 3);
  EXPECT_EQ(pathMissCount(m, 1), 2);
  EXPECT_EQ(recentGlobGrepCount(m, 2), 2);
}

}  // namespace
}  // namespace vornami::mitigations
