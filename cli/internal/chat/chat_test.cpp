/*
 * Drives the chat's stream reader and its line loop entirely in memory and compares what they
 * print byte for byte. Answer bodies are string pieces handed out one per read, so a test chooses
 * where a frame is cut. Loop tests take their typed input from a string and go through a helper
 * that records the lines reaching dispatch, or call chat::Run directly when they need their own
 * context or input buffer.
 */
#include "chat/chat.h"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornami::chat {
namespace {

using ::testing::ElementsAre;

// A body handing out the given pieces one read at a time.
BodyReader Pieces(std::vector<std::string> pieces) {
  // The position is shared rather than stored in the closure, because std::function may copy its
  // target; a copy then goes on from the same piece.
  auto next = std::make_shared<size_t>(0);
  return [pieces = std::move(pieces), next]() -> base::Result<std::optional<std::string>> {
    // A successful result holding no string marks the end of the body, and reading again gives the
    // same answer.
    if (*next >= pieces.size()) return std::optional<std::string>();
    return std::optional<std::string>(pieces[(*next)++]);
  };
}

TEST(StreamResponse, PrintsTheTextOfEveryDialect) {
  struct Case {
    std::string name;
    std::vector<std::string> body;
    std::string printed;
    std::string error;  // empty: success
  };
  // Pieces need not end where lines do: the first case cuts a frame inside its "payload" key and
  // still expects "Hello". The X texts follow an end marker and must not appear. Text in a frame
  // flagged is_final is not printed, a last line without a newline is, and an error adds a newline
  // only after printed text.
  std::vector<Case> cases = {
      {"network frames",
       {"data: {\"frame_type\":\"text_delta\",\"payload\":\"Hel\"}\n", "data: {\"frame_type\":\"text_delta\",\"pay",
        "load\":\"lo\"}\r\n\n", "data: {\"frame_type\":\"done\"}\ndata: {\"frame_type\":\"text_delta\",\"payload\":\"X\"}\n"},
       "Hello", ""},
      {"messages events",
       {"event: message_start\ndata: {\"type\":\"message_start\"}\n\n",
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\","
        "\"text\":\"Hi\"}}\n",
        "data: {\"type\":\"message_stop\"}\n", "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"X\"}}\n"},
       "Hi", ""},
      {"chat completions",
       {"data: {\"choices\":[{\"delta\":{}},{\"delta\":{\"content\":\"A\"}}]}\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"B\"}}]}\n", "data: [DONE]\n", "data: {\"choices\":[{\"delta\":{\"content\":\"X\"}}]}\n"},
       "AB", ""},
      {"final flag ends", {"data: {\"frame_type\":\"text_delta\",\"payload\":\"a\",\"is_final\":true}\n"}, "", ""},
      {"undecodable lines are skipped",
       {"data: not json\n", "data: {\"payload\":5,\"frame_type\":\"text_delta\"}\n",
        "data: {\"frame_type\":\"text_delta\",\"payload\":\"ok\"}"},
       "ok", ""},
      {"error after text",
       {"data: {\"frame_type\":\"text_delta\",\"payload\":\"part\"}\n",
        "data: {\"error\":{\"type\":\"overloaded\",\"message\":\"no capacity\"}}\n"},
       "part\n", "relay stream error: no capacity"},
      {"error before text", {"data: {\"error\":{\"message\":\"nope\"}}\n"}, "", "relay stream error: nope"},
      {"line over a mebibyte", {"data: " + std::string(1 << 20, 'x') + "\n"}, "", "read stream: line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    base::Status st = StreamResponse(base::Context::Background(), Pieces(c.body), out);
    EXPECT_EQ(out.str(), c.printed);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(StreamResponse, ReadFailuresAndCancellation) {
  std::ostringstream out;
  BodyReader broken = []() -> base::Result<std::optional<std::string>> { return base::Fail("reset by peer"); };
  auto st = StreamResponse(base::Context::Background(), broken, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "read stream: reset by peer");

  base::Context ctx = base::Context::Background().WithCancel();
  int reads = 0;
  BodyReader cancelling = [&]() -> base::Result<std::optional<std::string>> {
    ++reads;
    // Cancelling inside the read makes a well-formed text frame arrive on a context that has
    // already ended; its text must be dropped.
    ctx.Cancel();
    return std::optional<std::string>("data: {\"frame_type\":\"text_delta\",\"payload\":\"late\"}\n");
  };
  st = StreamResponse(ctx, cancelling, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrorCode::kCanceled));
  // Both halves write to the same stream, so this also shows that the failed read printed nothing.
  EXPECT_EQ(out.str(), "");
}

struct LoopRun {
  std::string out;
  std::vector<std::string> turns;
  bool ok = false;
};

LoopRun RunLoop(const std::string& input, Dispatch dispatch = {}) {
  LoopRun r;
  std::istringstream in(input);
  std::ostringstream out;
  Dispatch record = [&](const base::Context& ctx, const std::string& line, std::ostream& o) -> base::Status {
    // Recorded before the dispatch runs, so a turn that fails is listed too.
    r.turns.push_back(line);
    if (dispatch) return dispatch(ctx, line, o);
    o << "echo:" << line;
    return {};
  };
  r.ok = chat::Run(base::Context::Background(), in, out, "Welcome", "", record).has_value();
  r.out = out.str();
  return r;
}

TEST(ChatLoop, LinesExitCommandsAndEndOfInput) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> turns;
    std::string out;
  };
  // In the first case the blank line costs one more prompt but no turn, hence "> > ", and the exit
  // command ends the loop with no newline after it. At end of input a newline closes the open
  // line: "b" without a newline gets one from its turn and one from the end, with no third prompt
  // between.
  std::vector<Case> cases = {
      {"exit in capitals leaves at once", "  hi \n\n/QUIT\nafter\n", {"hi"}, "Welcome\n> echo:hi\n> > "},
      {"exit", "/Exit\n", {}, "Welcome\n> "},
      {"end of input", "a\n", {"a"}, "Welcome\n> echo:a\n> \n"},
      {"last line without newline", "a\nb", {"a", "b"}, "Welcome\n> echo:a\n> echo:b\n\n"},
      {"exit without newline", "/quit", {}, "Welcome\n> \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRun r = RunLoop(c.input);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.turns, c.turns);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(ChatLoop, FailedTurnsPrintTheirErrorButCancelledOnesDoNot) {
  LoopRun r = RunLoop("one\ntwo\nthree\n", [](const base::Context&, const std::string& line, std::ostream& o)
                                               -> base::Status {
    o << "partial";
    if (line == "one") return base::Fail("relay stream error: boom");
    if (line == "two") return base::Fail("context canceled", base::ErrorCode::kCanceled);
    return {};
  });
  EXPECT_THAT(r.turns, ElementsAre("one", "two", "three"));
  // The newline after "partial" comes in all three turns; the error line follows it only for
  // "one". The last "> \n" is the prompt that met the end of input.
  EXPECT_EQ(r.out, "Welcome\n> partial\nerror: relay stream error: boom\n> partial\n> partial\n> \n");
}

TEST(ChatLoop, StopsWhenItsContextEnds) {
  base::Context ctx = base::Context::Background().WithCancel();
  std::istringstream in("a\nb\n");
  std::ostringstream out;
  int turns = 0;
  auto st = chat::Run(ctx, in, out, "", "$ ", [&](const base::Context&, const std::string&, std::ostream&) {
    ++turns;
    // Ends the context during the first turn, so "b" is still unread input when the loop looks
    // again.
    ctx.Cancel();
    return base::Status();
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(turns, 1);
  // An empty banner prints nothing, not even its newline. The two newlines are the one after the
  // turn and the closing one, with no second prompt.
  EXPECT_EQ(out.str(), "$ \n\n");
}

TEST(FdInputBuf, ReportsReadErrors) {
  FdInputBuf buf(-1);
  std::istream in(&buf);
  std::ostringstream out;
  // Reading descriptor -1 fails at once, so the empty dispatch is never called; calling it would
  // throw.
  auto st = chat::Run(base::Context::Background(), in, out, "", "", {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "chat: read input: read failed");
}

}  // namespace
}  // namespace vornami::chat
