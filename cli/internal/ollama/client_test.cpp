#include "ollama/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ollama/model_info.h"
#include "testutil/fake_ollama.h"
#include "testutil/matchers.h"

namespace vornami::ollama {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::FakeOllama;
using testutil::FakeReply;

TEST(ParseVersion, AcceptedForms) {
  struct Case {
    std::string text;
    int64_t major, minor, patch;
  } const cases[] = {
      {"0.12.3", 0, 12, 3},
      {"0.12", 0, 12, 0},
      {"0.12.3-rc1", 0, 12, 3},
      {"1.2.3+build.5", 1, 2, 3},
      {"10.0.100", 10, 0, 100},
      {"99999999999.1", 99999999999, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseVersion(c.text);
    ASSERT_THAT(v, testutil::IsOk());
    EXPECT_EQ(v->Major, c.major);
    EXPECT_EQ(v->Minor, c.minor);
    EXPECT_EQ(v->Patch, c.patch);
    EXPECT_EQ(v->Raw, c.text);
    EXPECT_EQ(v->String(), c.text);
  }
}

TEST(ParseVersion, Errors) {
  struct Case {
    std::string text;
    std::string message;
  } const cases[] = {
      {"1", "invalid version format: \"1\""},
      {"1.2.3.4", "invalid version format: \"1.2.3.4\""},
      {"", "invalid version format: \"\""},
      {"a.2", "invalid major version in \"a.2\": parsing \"a\": invalid syntax"},
      {"1.b", "invalid minor version in \"1.b\": parsing \"b\": invalid syntax"},
      {"1.2.", "invalid patch version in \"1.2.\": parsing \"\": invalid syntax"},
      {"1.2.x-rc1", "invalid patch version in \"1.2.x-rc1\": parsing \"x\": invalid syntax"},
      {"99999999999999999999.1",
       "invalid major version in \"99999999999999999999.1\": parsing \"99999999999999999999\": "
       "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseVersion(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST(Version, AtLeast) {
  struct Case {
    std::string a, b;
    bool want;
  } const cases[] = {
      {"0.12.3", "0.12.3", true},  {"0.12.3", "0.11.9", true},   {"0.12.3", "0.13.0", false},
      {"1.0.0", "0.99.99", true},  {"0.12.2", "0.12.3", false},  {"0.12.3-rc1", "0.12.3", true},
      {"0.9", "0.10.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(ParseVersion(c.a)->AtLeast(*ParseVersion(c.b)), c.want);
  }
}


// A URL on which nothing listens: a fake that was stopped.
std::string DeadURL() {
  FakeOllama gone;
  std::string url = gone.url();
  gone.Stop();
  return url;
}

template <class T>
base::Status Drop(const base::Result<T>& r) {
  if (r) return {};
  return base::Fail(r.error());
}

class ClientTest : public ::testing::Test {
 protected:
  base::Context ctx_ = base::Context::Background();
  FakeOllama ollama_;
  std::string url_ = ollama_.url();
};

const char kHint[] = "\nIs Ollama running? Start it with: ollama serve";

TEST_F(ClientTest, ListModelsInServerOrder) {
  ollama_.AddModel("qwen3:8b").AddModel("llama3:latest");
  auto names = ListModels(ctx_, url_);
  ASSERT_THAT(names, testutil::IsOk());
  EXPECT_THAT(*names, ElementsAre("qwen3:8b", "llama3:latest"));
  ASSERT_EQ(ollama_.Requests("/api/tags").size(), 1u);
  EXPECT_EQ(ollama_.Requests("/api/tags")[0].method, "GET");
}

TEST_F(ClientTest, ListModelsErrors) {
  ollama_.On("/api/tags")
      .Reply(FakeReply::Error(500, "boom"))
      .Reply(FakeReply::Text(200, "<html>"))
      .Reply(FakeReply::Json(R"({"models":[{"name":7}]})"));
  auto status = ListModels(ctx_, url_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "ollama /api/tags returned status 500");
  for (int i = 0; i < 2; ++i) {
    auto bad = ListModels(ctx_, url_);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(), StartsWith("failed to decode Ollama tags response: "));
  }

  std::string dead = DeadURL();
  auto down = ListModels(ctx_, dead);
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), StartsWith("failed to contact Ollama at " + dead + ": "));
  EXPECT_THAT(down.error().message(), EndsWith(kHint));
  ASSERT_NE(down.error().cause(), nullptr);
}

TEST_F(ClientTest, HasModelStripsOneLatest) {
  ollama_.AddModel("llama3:latest").AddModel("qwen3:8b").AddModel("x:latest:latest");
  struct Case {
    std::string model;
    bool want;
  } const cases[] = {
      {"llama3", true},           {"llama3:latest", true}, {"qwen3:8b", true},
      {"qwen3:8b-q4_K_M", false}, {"qwen3", false},        {"QWEN3:8b", false},
      {"x:latest:latest", true},  {"x:latest", false},     {"x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto has = HasModel(ctx_, url_, c.model);
    ASSERT_TRUE(has);
    EXPECT_EQ(*has, c.want);
    auto needs = NeedsPull(ctx_, url_, c.model);
    ASSERT_TRUE(needs);
    EXPECT_EQ(*needs, !c.want);
  }
}

TEST_F(ClientTest, NeedsPullWrapsListErrors) {
  ollama_.On("/api/tags").Always(FakeReply::Error(503, "busy"));
  auto has = HasModel(ctx_, url_, "m");
  ASSERT_FALSE(has);
  EXPECT_EQ(has.error().message(), "ollama /api/tags returned status 503");
  auto needs = NeedsPull(ctx_, url_, "m");
  ASSERT_FALSE(needs);
  EXPECT_EQ(needs.error().message(),
            "failed to check local models: ollama /api/tags returned status 503");
  auto ensured = EnsureModel(ctx_, url_, "m");
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().message(), needs.error().message());
}

struct Progress {
  std::vector<std::string> seen;
  PullProgress fn() {
    return [this](const std::string& status, int64_t completed, int64_t total) {
      seen.push_back(fmt::format("{} {}/{}", status, completed, total));
    };
  }
};

TEST_F(ClientTest, PullReportsProgressAndSucceeds) {
  ollama_.AddPullable("qwen3:8b");
  Progress p;
  ASSERT_TRUE(PullModel(ctx_, url_, "qwen3:8b", p.fn()));
  ASSERT_EQ(p.seen.size(), 6u);
  EXPECT_EQ(p.seen.front(), "pulling manifest 0/0");
  EXPECT_THAT(p.seen[2], EndsWith(" 5225388164/5225388164"));
  EXPECT_EQ(p.seen.back(), "success 0/0");
  auto reqs = ollama_.Requests("/api/pull");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"name":"qwen3:8b"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // No callback is fine too.
  EXPECT_TRUE(PullModel(ctx_, url_, "qwen3:8b"));
}

TEST_F(ClientTest, PullSkipsBlankAndUndecodableLines) {
  ollama_.On("/api/pull").Reply(FakeReply::Stream()
                                    .Line(R"({"status":"pulling manifest"})")
                                    .Raw("\n{not json\n[1,2]\n")
                                    .Line(R"({"status":"x","total":"many"})")
                                    .Line(R"({"status":"pulling ab","total":10,"completed":4})")
                                    .Raw(R"({"status":"success"})"));  // no final line end
  Progress p;
  ASSERT_TRUE(PullModel(ctx_, url_, "m", p.fn()));
  EXPECT_THAT(p.seen, ElementsAre("pulling manifest 0/0", "pulling ab 4/10", "success 0/0"));
}

TEST_F(ClientTest, PullFailures) {
  std::string long_line = R"({"status":")" + std::string(300 << 10, 'x') + "\"}";
  struct Case {
    std::string name;
    FakeReply reply;
    std::string message;  // exact; "*": the reader's own error, of `code`
    size_t callbacks;
    base::ErrorCode code = base::ErrorCode::kUnknown;
  } cases[] = {
      {"error line after progress",
       FakeReply::Stream()
           .Line(R"({"status":"pulling manifest"})")
           .ErrorLine("file does not exist")
           .Line(R"({"status":"success"})"),
       "pull failed: file does not exist", 1},
      {"status", FakeReply::Error(404, "no"), "ollama /api/pull returned status 404", 0},
      {"body ends without success",
       FakeReply::Stream()
           .Line(R"({"status":"pulling manifest"})")
           .Line(R"({"status":"pulling ab","total":10,"completed":4})"),
       "pull failed: the stream ended before the server reported success", 2},
      {"empty body", FakeReply::Stream(),
       "pull failed: the stream ended before the server reported success", 0},
      {"connection cut", FakeReply::Stream().Line(R"({"status":"pulling manifest"})").Cut(), "*",
       1, base::ErrorCode::kIO},
      {"line too long", FakeReply::Stream().Line(long_line).Line(R"({"status":"success"})"), "*",
       0, base::ErrorCode::kInvalidArgument},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ollama_.On("/api/pull").Reply(std::move(c.reply));
    Progress p;
    auto st = PullModel(ctx_, url_, "m", p.fn());
    ASSERT_FALSE(st);
    if (c.message == "*") {
      EXPECT_THAT(st.error().message(), Not(StartsWith("pull failed")));
      EXPECT_EQ(st.error().code(), c.code) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.message);
    }
    EXPECT_EQ(p.seen.size(), c.callbacks);
  }

  std::string dead = DeadURL();
  auto down = PullModel(ctx_, dead, "m");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), StartsWith("failed to contact Ollama at " + dead + ": "));
  EXPECT_THAT(down.error().message(), EndsWith(kHint));
}

TEST_F(ClientTest, PullStopsWhenContextEnds) {
  ollama_.On("/api/pull").Reply(FakeReply::Stream().Line(R"({"status":"pulling manifest"})").Stall());
  auto st = PullModel(ctx_.WithTimeout(300ms), url_, "m");
  ASSERT_FALSE(st);
  EXPECT_THAT(st, testutil::ErrorIs(base::ErrorCode::kDeadlineExceeded));
}

TEST_F(ClientTest, StalledOllamaEndsListingsAndPullsWithTheIdleError) {
  // Ollama took the connection and then went silent, before or after its
  // status line; the caller set no deadline.
  struct Case {
    std::string name;
    std::string path;
    FakeReply reply;
    std::function<base::Status()> call;
  } cases[] = {
      {"pull stalls after a progress line", "/api/pull",
       FakeReply::Stream().Line(R"({"status":"pulling manifest"})").Stall(),
       [&] { return PullModel(ctx_, url_, "m", {}, 300ms); }},
      {"pull never answers", "/api/pull", FakeReply::Json("{}").Hang(),
       [&] { return PullModel(ctx_, url_, "m", {}, 300ms); }},
      {"listing stalls mid-body", "/api/tags", FakeReply::Stream().Raw(R"({"models":[)").Stall(),
       [&] { return Drop(ListModels(ctx_, url_, 300ms)); }},
      {"listing never answers", "/api/tags", FakeReply::Json("{}").Hang(),
       [&] { return Drop(ListModels(ctx_, url_, 300ms)); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ollama_.On(c.path).Reply(std::move(c.reply));
    auto st = c.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "Ollama at " + url_ + " stopped answering: nothing received from " + c.path +
                  " for 300ms");
    EXPECT_TRUE(st.error().Is(base::ErrorCode::kDeadlineExceeded));
  }
}

TEST_F(ClientTest, APullThatKeepsTalkingOutlastsTheIdleTimeOut) {
  // Longer in all than the idle time-out, but never silent for that long.
  auto reply = FakeReply::Stream();
  for (int i = 0; i < 4; ++i) {
    reply.Line(fmt::format(R"({{"status":"pulling ab","total":4,"completed":{}}})", i)).Pause(150ms);
  }
  reply.Line(R"({"status":"success"})");
  ollama_.On("/api/pull").Reply(std::move(reply));
  auto st = PullModel(ctx_, url_, "m", {}, 500ms);
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(ClientTest, EnsureModelPullsOnlyWhenMissing) {
  ollama_.AddModel("have:latest").AddPullable("want");
  ASSERT_TRUE(EnsureModel(ctx_, url_, "have"));
  EXPECT_THAT(ollama_.Requests("/api/pull"), IsEmpty());
  ASSERT_TRUE(EnsureModel(ctx_, url_, "want"));
  EXPECT_EQ(ollama_.Requests("/api/pull").size(), 1u);
  auto missing = EnsureModel(ctx_, url_, "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "pull failed: pull model manifest: file does not exist");
}

TEST_F(ClientTest, CopyModel) {
  ollama_.AddModel("a");
  ASSERT_TRUE(CopyModel(ctx_, url_, "a", "b"));
  EXPECT_EQ(ollama_.Requests("/api/copy")[0].body, R"({"source":"a","destination":"b"})");
  EXPECT_THAT(ollama_.InstalledModels(), ElementsAre("a:latest", "b:latest"));

  auto missing = CopyModel(ctx_, url_, "nope", "b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ollama /api/copy returned status 404");

  std::string dead = DeadURL();
  auto down = CopyModel(ctx_, dead, "a", "b");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), StartsWith("failed to contact Ollama at " + dead + ": "));
  EXPECT_THAT(down.error().message(), Not(HasSubstr("ollama serve")));
}

std::vector<std::string> Paths(const std::vector<testutil::RecordedRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) {
    std::string name;
    auto body = FakeOllama::BodyJSON(r);
    if (body.is_object()) name = body.value("name", body.value("source", ""));
    out.push_back(name.empty() ? r.path : r.path + " " + name);
  }
  return out;
}

TEST_F(ClientTest, EnsureModelAliasCopiesFromSource) {
  ollama_.AddPullable("qwen3:8b");
  ASSERT_TRUE(EnsureModelAlias(ctx_, url_, "qwen3:8b", "coder"));
  EXPECT_THAT(ollama_.InstalledModels(), ElementsAre("qwen3:8b", "coder:latest"));
  EXPECT_THAT(Paths(ollama_.Requests()),
              ElementsAre("/api/tags", "/api/pull qwen3:8b", "/api/copy qwen3:8b"));
}

TEST_F(ClientTest, EnsureModelAliasFallsBackToAlias) {
  struct Case {
    std::string name;
    std::string source;
    std::vector<std::string> want_requests;
  } const cases[] = {
      {"source cannot be pulled", "a",
       {"/api/tags", "/api/pull a", "/api/tags", "/api/pull b"}},
      {"empty source", "", {"/api/tags", "/api/pull b"}},
      {"source is the alias", "b", {"/api/tags", "/api/pull b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOllama ollama;
    ollama.AddPullable("b");
    ASSERT_TRUE(EnsureModelAlias(ctx_, ollama.url(), c.source, "b"));
    EXPECT_EQ(Paths(ollama.Requests()), c.want_requests);
    EXPECT_THAT(ollama.InstalledModels(), ElementsAre("b:latest"));
  }
}

TEST_F(ClientTest, EnsureModelAliasNeverCopiesACutDownload) {
  // The source's download dies before "success": its copy would fail or
  // copy a partial model, so the alias is pulled itself.
  ollama_.AddPullable("b");
  ollama_.On("/api/pull").Reply(
      FakeReply::Stream().Line(R"({"status":"pulling ab","total":10,"completed":4})"));
  ASSERT_TRUE(EnsureModelAlias(ctx_, url_, "a", "b"));
  EXPECT_THAT(ollama_.Requests("/api/copy"), IsEmpty());
  EXPECT_THAT(ollama_.InstalledModels(), ElementsAre("b:latest"));
}

TEST_F(ClientTest, EnsureModelAliasReportsTheAliasError) {
  ollama_.AddModel("a");
  ollama_.On("/api/copy").Reply(FakeReply::Error(500, "disk full"));
  auto st = EnsureModelAlias(ctx_, url_, "a", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pull failed: pull model manifest: file does not exist");
}

TEST_F(ClientTest, VerifyModelLoads) {
  ollama_.AddModel("m");
  ASSERT_TRUE(VerifyModelLoads(ctx_, url_, "m"));
  EXPECT_EQ(ollama_.Requests("/api/generate")[0].body, R"({"model":"m","stream":false})");
  EXPECT_THAT(ollama_.RunningModels(), ElementsAre("m:latest"));

  ollama_.On("/api/generate")
      .Reply(FakeReply::Json(R"({"error":""})"))
      .Reply(FakeReply::Text(200, "loaded!"))
      .Reply(FakeReply::Json(R"({"error":"model requires more system memory"})"))
      .Reply(FakeReply::Error(500, "llama runner process has terminated"));
  EXPECT_TRUE(VerifyModelLoads(ctx_, url_, "m"));
  EXPECT_TRUE(VerifyModelLoads(ctx_, url_, "m"));
  auto oom = VerifyModelLoads(ctx_, url_, "m");
  ASSERT_FALSE(oom);
  EXPECT_EQ(oom.error().message(), "load m: model requires more system memory");
  auto crashed = VerifyModelLoads(ctx_, url_, "m");
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message(), "ollama /api/generate (load) returned status 500 for m");
  auto unknown = VerifyModelLoads(ctx_, url_, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "ollama /api/generate (load) returned status 404 for nope");
}

TEST_F(ClientTest, VerifyModelLoadsTimeOutAndUnreachable) {
  ollama_.On("/api/generate").Reply(FakeReply::Json("{}").Hang());
  auto slow = VerifyModelLoads(ctx_, url_, "m", 200ms);
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message(), StartsWith("load m: "));
  EXPECT_THAT(slow, testutil::ErrorIs(base::ErrorCode::kDeadlineExceeded));

  auto down = VerifyModelLoads(ctx_, DeadURL(), "m");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), StartsWith("load m: "));
}

TEST_F(ClientTest, Unload) {
  ASSERT_TRUE(Unload(ctx_, url_, ""));
  EXPECT_THAT(ollama_.Requests(), IsEmpty());

  ollama_.AddModel("m").SetRunning("m", 100, 200);
  ASSERT_TRUE(Unload(ctx_, url_, "m"));
  EXPECT_EQ(ollama_.Requests("/api/generate")[0].body, R"({"keep_alive":0,"model":"m"})");
  EXPECT_THAT(ollama_.RunningModels(), IsEmpty());

  ollama_.On("/api/generate").Reply(FakeReply::Error(500, "x")).Reply(FakeReply::Json("{}").Hang());
  auto failed = Unload(ctx_, url_, "m");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "unload m: status 500");
  auto slow = Unload(ctx_, url_, "m", 200ms);
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message(), StartsWith("unload m: "));
  EXPECT_THAT(slow, testutil::ErrorIs(base::ErrorCode::kDeadlineExceeded));
  auto down = Unload(ctx_, DeadURL(), "m");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), StartsWith("unload m: "));
}

TEST_F(ClientTest, GetVersion) {
  ollama_.SetVersion("0.12.3-rc1");
  auto v = GetVersion(ctx_, url_);
  ASSERT_THAT(v, testutil::IsOk());
  EXPECT_EQ(v->Minor, 12);
  EXPECT_EQ(v->String(), "0.12.3-rc1");

  ollama_.On("/api/version")
      .Reply(FakeReply::Error(500, "x"))
      .Reply(FakeReply::Text(200, "nope"))
      .Reply(FakeReply::Json(R"({"version":"abc"})"))
      .Reply(FakeReply::Json(R"({"version":"x.1"})"));
  struct Case {
    std::string message;
  } const cases[] = {
      {"/api/version returned status 500"},
      {"decode /api/version response: *"},
      {"parse version \"abc\": invalid version format: \"abc\""},
      {"parse version \"x.1\": invalid major version in \"x.1\": parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto bad = GetVersion(ctx_, url_);
    ASSERT_FALSE(bad);
    if (c.message.ends_with("*")) {
      EXPECT_THAT(bad.error().message(), StartsWith(c.message.substr(0, c.message.size() - 1)));
    } else {
      EXPECT_EQ(bad.error().message(), c.message);
    }
  }
  auto down = GetVersion(ctx_, DeadURL());
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), StartsWith("query /api/version: "));
}

TEST_F(ClientTest, GetVersionGivesUpAfterThreeSeconds) {
  EXPECT_EQ(kVersionTimeout, 3s);
  // The wait itself, shrunk.
  ollama_.On("/api/version").Reply(FakeReply::Json("{}").Hang());
  auto start = std::chrono::steady_clock::now();
  auto v = GetVersion(ctx_, url_, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().message(), StartsWith("query /api/version: "));
  EXPECT_THAT(v, testutil::ErrorIs(base::ErrorCode::kDeadlineExceeded));
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);
}

TEST_F(ClientTest, BrokenAnswersAfterTheStatus) {
  // The server answered, then the connection dropped or stalled mid-body.
  auto cut = [] { return FakeReply::Stream().Raw(R"({"models":[{"na)").Cut(); };
  auto stalled = [] { return FakeReply::Stream().Raw(R"({"models":[{"na)").Stall(); };
  auto failing = [](int status) { return FakeReply::Stream(status).Raw("{\"error\":").Stall(); };
  ollama_.AddModel("m");
  // Bounds a call that would wait on a body it should not read.
  auto ctx = [&] { return ctx_.WithTimeout(5s); };
  struct Case {
    std::string name;
    std::string path;
    FakeReply reply;
    std::function<base::Status()> call;
    std::string want;  // "" = success; else the message's start
    bool deadline = false;
  } cases[] = {
      {"tags cut", "/api/tags", cut(), [&] { return Drop(ListModels(ctx(), url_)); },
       "failed to decode Ollama tags response: "},
      {"tags 500, body never ends", "/api/tags", failing(500),
       [&] { return Drop(ListModels(ctx(), url_)); }, "ollama /api/tags returned status 500"},
      {"tags stalled until the deadline", "/api/tags", stalled(),
       [&] { return Drop(ListModels(ctx_.WithTimeout(200ms), url_)); },
       "failed to contact Ollama at ", true},
      {"copy cut after 200", "/api/copy", cut(), [&] { return CopyModel(ctx(), url_, "m", "n"); },
       ""},
      {"copy 404, body never ends", "/api/copy", failing(404),
       [&] { return CopyModel(ctx(), url_, "m", "n"); }, "ollama /api/copy returned status 404"},
      {"load cut after 200", "/api/generate", cut(),
       [&] { return VerifyModelLoads(ctx(), url_, "m"); }, ""},
      {"load stalled until the time-out", "/api/generate", stalled(),
       [&] { return VerifyModelLoads(ctx(), url_, "m", 200ms); }, "load m: ", true},
      {"load 500, body never ends", "/api/generate", failing(500),
       [&] { return VerifyModelLoads(ctx(), url_, "m"); },
       "ollama /api/generate (load) returned status 500 for m"},
      {"unload stalled after 200", "/api/generate", stalled(),
       [&] { return Unload(ctx(), url_, "m", 2s); }, ""},
      {"unload 500, body never ends", "/api/generate", failing(500),
       [&] { return Unload(ctx(), url_, "m", 2s); }, "unload m: status 500"},
      {"version cut", "/api/version", cut(), [&] { return Drop(GetVersion(ctx(), url_)); },
       "decode /api/version response: "},
      {"version stalled until the time-out", "/api/version", stalled(),
       [&] { return Drop(GetVersion(ctx(), url_, 200ms)); }, "query /api/version: ", true},
      {"version 500, body never ends", "/api/version", failing(500),
       [&] { return Drop(GetVersion(ctx(), url_)); }, "/api/version returned status 500"},
      {"show cut", "/api/show", cut(), [&] { return Drop(ProbeModel(ctx(), url_, "m")); },
       "decode /api/show response: "},
      {"show stalled until the time-out", "/api/show", stalled(),
       [&] { return Drop(ProbeModel(ctx(), url_, "m", 200ms)); }, "query /api/show: ", true},
      {"show 404, body never ends", "/api/show", failing(404),
       [&] { return Drop(ProbeModel(ctx(), url_, "m")); }, "/api/show returned status 404"},
      {"ps cut", "/api/ps", cut(), [&] { return Drop(ProbeRunning(ctx(), url_, "m")); },
       "decode /api/ps response: "},
      {"ps stalled until the time-out", "/api/ps", stalled(),
       [&] { return Drop(ProbeRunning(ctx(), url_, "m", 200ms)); }, "query /api/ps: ", true},
      {"ps 500, body never ends", "/api/ps", failing(500),
       [&] { return Drop(ProbeRunning(ctx(), url_, "m")); }, "/api/ps returned status 500"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ollama_.On(c.path).Reply(std::move(c.reply));
    auto st = c.call();
    if (c.want.empty()) {
      EXPECT_THAT(st, testutil::IsOk());
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith(c.want));
    EXPECT_EQ(st.error().Is(base::ErrorCode::kDeadlineExceeded), c.deadline)
        << st.error().message();
  }
}

}  // namespace
}  // namespace vornami::ollama
