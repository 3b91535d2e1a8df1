#include "planning/planning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testutil/fake_ollama.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::planning {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using testutil::FakeReply;

const std::vector<std::string> kTools = {"Read", "Grep", "Edit"};

TEST(RunReorientCallTest, AsksForOneSentenceAndReturnsItTrimmed) {
  testutil::ScopedEnv env;
  env.Set("VORNAMI_PLANNING_THINK", "TRUE");
  testutil::FakeOllama ollama;
  ollama.On("/api/chat").Reply(FakeReply::Chat("  I will use Edit on main.go.\n"));

  auto got = RunReorientCall(base::Context::Background(), ollama.url(), "qwen3:8b", "fix the bug",
                             "read main.go", kTools, 0s);
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(*got, "I will use Edit on main.go.");

  auto reqs = ollama.Requests("/api/chat");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body, nlohmann::json::parse(R"({
    "model": "qwen3:8b",
    "messages": [
      {"role": "system", "content": "Given what has been done so far, write 1 sentence describing the single next action to take. First person, name the tool. No labels."},
      {"role": "user", "content": "Original request: fix the bug\n\nDone so far: read main.go\n\nAvailable tools: Read, Grep, Edit"}
    ],
    "stream": false,
    "options": {"num_ctx": 2048, "num_predict": 256, "temperature": 0.3},
    "think": true
  })"));
}

TEST(RunReorientCallTest, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* want_prefix;
  } cases[] = {
      {"status", FakeReply::Error(404, "model not found"), "reorient call: status 404"},
      {"not JSON", FakeReply::Text(200, "{not json"), "parse reorient response: "},
      {"answer cut mid-body", std::move(FakeReply::Stream().Raw(R"({"message":{"con)").Cut()),
       "read reorient response: "},
  };
  for (auto& c : cases) {
    testutil::FakeOllama ollama;
    ollama.On("/api/chat").Reply(std::move(c.reply));
    auto got = RunReorientCall(base::Context::Background(), ollama.url(), "m", "a", "b", kTools, 5s);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().message(), StartsWith(c.want_prefix)) << c.name;
  }
}

TEST(RunReorientCallTest, TransportFailuresAndCancellation) {
  testutil::FakeOllama ollama;
  ollama.On("/api/chat").Reply(FakeReply::Chat("never read").Hang());
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  auto got = RunReorientCall(cancelled, ollama.url(), "m", "a", "b", kTools, 5s);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), StartsWith("reorient call: "));

  // Nothing listens on port 1.
  got = RunReorientCall(base::Context::Background(), "http://127.0.0.1:1", "m", "a", "b", kTools, 5s);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), StartsWith("reorient call: Post \"http://127.0.0.1:1/api/chat\""));

  got = RunReorientCall(base::Context::Background(), "http://[::1", "m", "a", "b", kTools, 5s);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), StartsWith("create reorient request: "));
}

}  // namespace
}  // namespace vornami::planning
