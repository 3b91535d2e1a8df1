/*
 * Checks the proxy's debug output as whole log lines: the level taken from the environment, the
 * startup banner, the masking of request bodies and the one-line request summary. The fixture puts
 * a sink into the process logger and collects what arrives in lines_, so nothing has to be read
 * back from stderr. A changed VORNAMI_DEBUG has no effect until ReinitForTest runs, while
 * VORNAMI_DEBUG_UNSAFE is read again at every call. Environment and logger belong to the whole
 * process, so the fixture resets them around each test.
 */
#include "debug/diagnostics.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logx/logx.h"

namespace vornami::debug {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The sample time is measured, not compared: sizeof also counts the closing NUL, so 21 - 1 leaves
// 20 characters to cut from each line.
constexpr size_t kPrefixLen = sizeof("2026/12/14 13:15:29 ") - 1;

// GoogleTest builds a new fixture for each test, so lines_ starts empty by itself; the environment
// and the logger's sink outlive the fixture and are reset by hand.
class DebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VORNAMI_DEBUG");
    unsetenv("VORNAMI_DEBUG_UNSAFE");
    unsetenv("VORNAMI_LOG");
    // Has to follow the unsetenv calls, because the level is taken from the environment at this
    // moment; a VORNAMI_DEBUG from the developer's shell would otherwise decide the starting
    // level.
    ReinitForTest();
    // The sink expects the logger's time prefix on every line: substr throws std::out_of_range for
    // a line shorter than 20 characters.
    logx::SetSink([this](std::string_view line) {
      // Strip the time prefix and the line end.
      std::string s(line.substr(kPrefixLen));
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(s);
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it is replaced before lines_ is destroyed; a
    // later log line would otherwise write through a dangling pointer.
    logx::SetSink(nullptr);
    unsetenv("VORNAMI_DEBUG");
    unsetenv("VORNAMI_DEBUG_UNSAFE");
    ReinitForTest();
  }
  // Can be called repeatedly within a test, since the last argument of setenv lets it overwrite
  // the earlier value. Lines already collected stay in lines_.
  void Level(const char* v) {
    setenv("VORNAMI_DEBUG", v, 1);
    ReinitForTest();
  }
  // The logged body of one LogBody call at level 2.
  std::string Redacted(std::string_view body) {
    Level("2");
    // Drops the lines of earlier calls, so that a table test can use this helper once per case.
    lines_.clear();
    LogBody("c", "l", body);
    // EXPECT and not ASSERT, which works only in functions returning void; the next check then
    // keeps lines_[0] from reading an empty vector.
    EXPECT_EQ(lines_.size(), 1u);
    if (lines_.empty()) return "";
    // The header ends at the first newline and the body follows it. Without a newline, npos + 1
    // wraps to 0 and the whole line is returned, which the caller's comparison then shows.
    auto pos = lines_[0].find('\n');
    return lines_[0].substr(pos + 1);
  }
  std::vector<std::string> lines_;
};

// Judges each value by three effects: what the banner prints, what Enabled() says and whether
// LogBody writes. "+3" shows that a plus sign is accepted and that a level above 2 keeps its
// number; "-2" shows that a negative number counts as off.
TEST_F(DebugTest, LevelFromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string banner;  // the level line, empty when off
    // True from level 2 on, where LogBody writes and the banner has a second line.
    bool bodies;
  };
  const std::string l1 =
      "[DEBUG] Debug mode enabled (level=1). Request/response data will be logged to stderr.";
  const Case cases[] = {
      {nullptr, "", false},
      {"1", l1, false},
      {"true", l1, false},
      {"yes", l1, false},
      {"TRUE", "", false},   // exact words only
      {" 1", "", false},     // not trimmed
      {"0", "", false},
      {"-2", "", false},
      {"off", "", false},
      {"2", "[DEBUG] Debug mode enabled (level=2). Request/response data will be logged to stderr.", true},
      {"+3", "[DEBUG] Debug mode enabled (level=3). Request/response data will be logged to stderr.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("VORNAMI_DEBUG", c.value, 1);
    } else {
      unsetenv("VORNAMI_DEBUG");
    }
    ReinitForTest();
    lines_.clear();
    PrintStartupBanner();
    EXPECT_EQ(Enabled(), !c.banner.empty());
    if (c.banner.empty()) {
      EXPECT_TRUE(lines_.empty());
    } else {
      ASSERT_FALSE(lines_.empty());
      EXPECT_EQ(lines_[0], c.banner);
      // The second line is the notice about full payload dumps. SetUp has unset the unsafe switch,
      // so no warning comes before the level line.
      EXPECT_EQ(lines_.size(), c.bodies ? 2u : 1u);
    }
    // Without this the banner's lines would be counted as body lines below.
    lines_.clear();
    LogBody("c", "l", "{}");
    EXPECT_EQ(lines_.size(), c.bodies ? 1u : 0u);
  }
}

// Follows the level through the calls: 0 stays 0 on false, becomes 1 on true and stays 1 on the
// next false. In the second half, a SetEnabled(true) that simply assigned 1 would silence LogBody
// and fail the count.
TEST_F(DebugTest, SetEnabledOnlyRaises) {
  EXPECT_FALSE(Enabled());
  SetEnabled(false);
  EXPECT_FALSE(Enabled());
  SetEnabled(true);
  EXPECT_TRUE(Enabled());
  SetEnabled(false);
  EXPECT_TRUE(Enabled());

  Level("2");
  SetEnabled(true);  // keeps level 2: bodies still logged
  LogBody("c", "l", "{}");
  EXPECT_EQ(lines_.size(), 1u);
}

// The first call is stopped at level 0 by the Enabled() check in the template, before anything is
// formatted. The quotes around m in the second come from the argument; {} adds none.
TEST_F(DebugTest, LogfWritesOnlyWhenEnabled) {
  Logf("connect", "incoming /v1/messages hint_model={} bytes={}", "\"m\"", 12);
  EXPECT_TRUE(lines_.empty());
  Level("1");
  Logf("connect", "incoming /v1/messages hint_model={} bytes={}", "\"m\"", 12);
  EXPECT_THAT(lines_, ElementsAre("[DEBUG] connect: incoming /v1/messages hint_model=\"m\" bytes=12"));
}

// Fixes the order as well as the wording: both warnings, then the level line, then the payload
// notice.
TEST_F(DebugTest, BannerWithUnsafeSwitch) {
  setenv("VORNAMI_DEBUG_UNSAFE", "1", 1);
  Level("2");
  PrintStartupBanner();
  EXPECT_THAT(lines_,
              ElementsAre("[WARN] *** VORNAMI_DEBUG_UNSAFE=1 is set — plaintext message content "
                          "will be logged. ***",
                          "[WARN] *** Do NOT use this in shared environments. Logs may contain "
                          "private prompts. ***",
                          "[DEBUG] Debug mode enabled (level=2). Request/response data will be "
                          "logged to stderr.",
                          "[DEBUG] Full payload dumps enabled (level=2). This may include "
                          "sensitive data."));
  // The warning does not depend on the level.
  Level("0");
  lines_.clear();
  PrintStartupBanner();
  EXPECT_EQ(lines_.size(), 2u);
}

// Sends one body through both modes. Unsafe output repeats the input byte for byte, blanks
// included; masked output has its keys sorted and its blanks gone.
TEST_F(DebugTest, LogBodyHeaderAndUnsafeBody) {
  const std::string body = R"({"system": "secret", "model":"m"})";
  Level("2");
  setenv("VORNAMI_DEBUG_UNSAFE", "1", 1);
  LogBody("connect <- client", "full payload", body);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "[DEBUG] connect <- client: full payload (33 bytes):\n" + body);

  // The switch is read at every call; other values than "1" redact.
  setenv("VORNAMI_DEBUG_UNSAFE", "true", 1);
  lines_.clear();
  LogBody("connect <- client", "full payload", body);
  ASSERT_EQ(lines_.size(), 1u);
  // The masked body is 45 bytes long, yet the header still says 33: it gives the size of the body
  // that was passed in.
  EXPECT_EQ(lines_[0],
            "[DEBUG] connect <- client: full payload (33 bytes):\n"
            R"({"model":"m","system":"\u003credacted\u003e"})");
}

TEST_F(DebugTest, Redaction) {
  const std::string R = R"("\u003credacted\u003e")";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // Expected bodies have sorted keys, so "model, system, messages" comes out as "messages, model,
  // system". Types, ids, names and media types survive, while a tool's whole input object shrinks
  // to one marker. A content list without any object is replaced as a whole, whereas a list
  // holding an object is masked inside that object and keeps its nulls. Valid JSON whose top level
  // is no object, such as [1,2], is treated like garbage.
  const Case cases[] = {
      {"string content and system", R"({"model":"m","system":"S","messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"content":)" + R + R"(,"role":"user"}],"model":"m","system":)" + R + "}"},
      {"tool result keeps type and id",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"out","is_error":true}]}]})",
       R"({"messages":[{"content":[{"content":)" + R +
           R"(,"is_error":true,"tool_use_id":"t1","type":"tool_result"}],"role":"user"}]})"},
      {"tool use input",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"Bash","input":{"command":"ls"}}]}]})",
       R"({"messages":[{"content":[{"id":"a","input":)" + R +
           R"(,"name":"Bash","type":"tool_use"}],"role":"assistant"}]})"},
      {"thinking and signature",
       R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"sig"}]}]})",
       R"({"messages":[{"content":[{"signature":)" + R + R"(,"thinking":)" + R +
           R"(,"type":"thinking"}],"role":"assistant"}]})"},
      {"image data",
       R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}]}]})",
       R"({"messages":[{"content":[{"source":{"data":)" + R +
           R"(,"media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}]})"},
      {"document data",
       R"({"messages":[{"role":"user","content":[{"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}}]}]})",
       R"({"messages":[{"content":[{"source":{"data":)" + R +
           R"(,"media_type":"application/pdf","type":"base64"},"type":"document"}],"role":"user"}]})"},
      {"list of non-objects", R"({"messages":[{"role":"user","content":["a",1]}]})",
       R"({"messages":[{"content":)" + R + R"(,"role":"user"}]})"},
      {"message without content", R"({"messages":[{"role":"user"}]})", R"({"messages":[{"role":"user"}]})"},
      {"messages of another shape masked", R"({"messages":"secret","model":"m"})",
       R"({"messages":)" + R + R"(,"model":"m"})"},
      {"stray entries beside messages masked",
       R"({"messages":["secret",{"role":"user","content":"hi"},7]})",
       R"({"messages":[)" + R + R"(,{"content":)" + R + R"(,"role":"user"},)" + R + "]}"},
      {"null messages kept", R"({"messages":null})", R"({"messages":null})"},
      {"other keys unchanged", R"({"tools":[{"name":"Read"}],"max_tokens":5})",
       R"({"max_tokens":5,"tools":[{"name":"Read"}]})"},
      {"null entries do not shield the rest",
       R"({"messages":[null,{"role":"user","content":[null,{"type":"text","text":"secret"}]}]})",
       R"({"messages":[null,{"content":[null,{"text":)" + R + R"(,"type":"text"}],"role":"user"}]})"},
      {"array body", "[1,2]", "[non-JSON body, redacted]"},
      {"garbage", "not json", "[non-JSON body, redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Redacted(c.body);
    EXPECT_EQ(got, c.want);
    // Backs up the exact comparison. Three inputs carry this word: as the messages value itself,
    // as a stray entry of the list, and in a text block behind a null.
    EXPECT_THAT(got, Not(HasSubstr("secret")));
  }
}

// Compares the summary text without using the log, so the level plays no part here.
TEST_F(DebugTest, Summary) {
  std::string tools10 = "[";
  // Puts a comma before each entry but the first, giving {"name":"t0"},{"name":"t1"} and so on up
  // to t9.
  for (int i = 0; i < 10; ++i) tools10 += (i ? "," : "") + std::string(R"({"name":"t)") + std::to_string(i) + "\"}";
  tools10 += "]";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // Plain string content counts as one text block, an empty list gives user[] and content of
  // another type gives user[?]. Ten tools print eight names and "...", but the count stays 10;
  // exactly eight print in full, which pins the limit. A missing model becomes an empty quoted
  // string.
  const Case cases[] = {
      {"full",
       R"({"model":"claude-x","tools":[{"name":"Read"},{"name":"Bash"}],"messages":[)"
       R"({"role":"user","content":"hi"},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"tool_use","name":"Read","id":"1","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"1"},{"type":"text","text":"x"}]},)"
       R"({"role":"user","content":[]},)"
       R"({"role":"user","content":7}]})",
       R"(model="claude-x" messages=5 tools=2(Read,Bash) msgs=user[text] assistant[thinking,tool_use:Read] user[tool_result,text] user[] user[?])"},
      {"ten tools", R"({"model":"m","tools":)" + tools10 + "}",
       R"(model="m" messages=0 tools=10(t0,t1,t2,t3,t4,t5,t6,t7,...) msgs=)"},
      {"eight tools", R"({"model":"m","tools":[{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"},{"name":"e"},{"name":"f"},{"name":"g"},{"name":"h"}]})",
       R"(model="m" messages=0 tools=8(a,b,c,d,e,f,g,h) msgs=)"},
      {"empty tools", R"({"model":"m","tools":[]})", R"(model="m" messages=0 tools=0 msgs=)"},
      {"tools of another shape", R"({"model":"m","tools":"abc"})", R"(model="m" messages=0 tools=0 msgs=)"},
      {"tool_use without a name", R"({"messages":[{"role":"assistant","content":[{"type":"tool_use"}]}]})",
       R"(model="" messages=1 tools=0 msgs=assistant[tool_use])"},
      {"messages of another shape", R"({"model":"m","messages":{"a":1}})", R"(model="m" messages=0 tools=0 msgs=)"},
      {"quoted model", R"({"model":"a\"b"})", R"(model="a\"b" messages=0 tools=0 msgs=)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SummarizeAnthropicRequest(c.body), c.want);
  }
  // Malformed JSON still yields a printable line. Just its start is checked, as the rest is the
  // parser's own wording.
  EXPECT_THAT(SummarizeAnthropicRequest("{oops"), ::testing::StartsWith("(parse error: "));
}

}  // namespace
}  // namespace vornami::debug
