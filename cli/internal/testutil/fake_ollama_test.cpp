/*
 * Sends real HTTP requests to the fake model server and checks both the answers on the wire and
 * what the fake's own accessors report. Most tests use a fixture that owns one fake; they set up
 * models or queue replies first, then send requests and split streamed bodies into JSON values.
 * State carries over from request to request, so the order of calls inside a test matters. The
 * last two tests stand outside the fixture: one needs request recording switched off, the other
 * needs no server at all.
 */
#include "testutil/fake_ollama.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornami::testutil {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;

// GoogleTest builds a new fixture for each TEST_F, so models, queued replies and recorded requests
// never leak from one test into the next.
class FakeOllamaTest : public ::testing::Test {
 protected:
  // Each call makes a new client, so a connection left broken by a cut or stalled reply cannot
  // affect the next request. The read timeout is what ends a request whose reply never comes;
  // tests of such replies pass a short one instead of waiting the default 5 s.
  httplib::Client Client(std::chrono::milliseconds read_timeout = 5s) {
    httplib::Client c(ollama_.url());
    c.set_read_timeout(read_timeout);
    return c;
  }
  httplib::Result Post(const std::string& path, const std::string& body,
                       std::chrono::milliseconds read_timeout = 5s) {
    return Client(read_timeout).Post(path, body, "application/json");
  }
  // Splits an NDJSON body at newlines and parses each piece. A last line without a newline still
  // counts, and a final newline adds no empty entry: for "{}\n" nl is 2, start becomes 3, which
  // equals the size, and the loop ends. A blank line in the middle would make json::parse throw,
  // so malformed bodies must be compared as text instead.
  static std::vector<json> Lines(const std::string& body) {
    std::vector<json> out;
    size_t start = 0;
    while (start < body.size()) {
      size_t nl = body.find('\n', start);
      if (nl == std::string::npos) nl = body.size();
      out.push_back(json::parse(body.substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }

  FakeOllama ollama_;
};

TEST_F(FakeOllamaTest, ManagementRoutesShareOneState) {
  // The steps below form a chain: the copy needs the model that the pull installed, and the load
  // needs the copy. Reordering them changes the expected lists.
  ollama_.AddModel("qwen3:8b").AddPullable("llama3:8b").SetVersion("0.9.1");

  auto version = Client().Get("/api/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(json::parse(version->body)["version"], "0.9.1");

  auto pull = Post("/api/pull", R"({"name":"llama3:8b"})");
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->get_header_value("Content-Type"), "application/x-ndjson");
  auto lines = Lines(pull->body);
  // Must be a fatal check, since lines[2] is read below and would be out of range in a shorter
  // reply.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front()["status"], "pulling manifest");
  EXPECT_EQ(lines.back()["status"], "success");
  EXPECT_EQ(lines[2]["completed"], lines[2]["total"]);

  auto copy = Post("/api/copy", R"({"source":"llama3:8b","destination":"coder"})");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->status, 200);
  auto del = Client().Delete("/api/delete", R"({"model":"qwen3:8b"})", "application/json");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);

  auto tags = Client().Get("/api/tags");
  ASSERT_TRUE(tags);
  std::vector<std::string> names;
  // The parsed document needs a name of its own. Before C++23, looping straight over
  // json::parse(...)["models"] would iterate over a temporary that is already destroyed.
  json listed = json::parse(tags->body);
  for (const auto& m : listed["models"]) names.push_back(m["name"]);
  // Deleting qwen3:8b leaves the pulled model and then its copy, in the order they were installed.
  // The HTTP listing and the accessor must agree on this.
  EXPECT_THAT(names, ElementsAre("llama3:8b", "coder:latest"));
  EXPECT_THAT(ollama_.InstalledModels(), ElementsAre("llama3:8b", "coder:latest"));

  // A generate request without a prompt only loads the model, which then shows up in /api/ps under
  // its full tagged name.
  auto load = Post("/api/generate", R"({"model":"coder","stream":false})");
  ASSERT_TRUE(load);
  EXPECT_EQ(json::parse(load->body)["done_reason"], "load");
  auto ps = Client().Get("/api/ps");
  ASSERT_TRUE(ps);
  EXPECT_EQ(json::parse(ps->body)["models"][0]["name"], "coder:latest");
  // A keep_alive of 0 without a prompt unloads the model. "stream" is not set here, yet the body
  // is parsed as a single JSON value, so this answer must not be split over several lines.
  auto unload = Post("/api/generate", R"({"keep_alive":0,"model":"coder"})");
  ASSERT_TRUE(unload);
  EXPECT_EQ(json::parse(unload->body)["done_reason"], "unload");
  EXPECT_TRUE(ollama_.RunningModels().empty());
}

TEST_F(FakeOllamaTest, NamesWithoutATagMeanLatest) {
  ollama_.AddModel("llama3").AddModel("qwen3:8b").AddPullable("hub.example/team/coder");
  auto tags = Client().Get("/api/tags");
  ASSERT_TRUE(tags);
  EXPECT_EQ(json::parse(tags->body)["models"][0]["name"], "llama3:latest");

  // The rows run in order against one server, and the pull and copy rows change its state: the
  // list of installed models checked after the loop depends on both having succeeded.
  struct Case {
    std::string path, body;
    int status;
  } const cases[] = {
      {"/api/show", R"({"model":"llama3"})", 200},
      {"/api/show", R"({"model":"llama3:latest"})", 200},
      {"/api/show", R"({"model":"qwen3"})", 404},  // only qwen3:8b is installed
      {"/api/chat", R"({"model":"llama3","stream":false})", 200},
      {"/api/pull", R"({"name":"hub.example/team/coder"})", 200},
      {"/api/copy", R"({"source":"llama3","destination":"mine"})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto res = Post(c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  auto chat = Post("/api/chat", R"({"model":"llama3","stream":false})");
  ASSERT_TRUE(chat);
  EXPECT_EQ(json::parse(chat->body)["model"], "llama3");  // echoed as asked
  // The two added models come first, then the pulled one, then the copy. Asking for "llama3" and
  // "llama3:latest" must not have created a second entry.
  EXPECT_THAT(ollama_.InstalledModels(),
              ElementsAre("llama3:latest", "qwen3:8b", "hub.example/team/coder:latest",
                          "mine:latest"));

  ASSERT_TRUE(Post("/api/generate", R"({"model":"mine"})"));
  EXPECT_THAT(ollama_.RunningModels(), ElementsAre("mine:latest"));
  // Loaded as "mine" but unloaded as "mine:latest": both spellings must reach the same running
  // entry, or the list would not become empty.
  ASSERT_TRUE(Post("/api/generate", R"({"model":"mine:latest","keep_alive":0})"));
  EXPECT_THAT(ollama_.RunningModels(), ::testing::IsEmpty());
  auto del = Client().Delete("/api/delete", R"({"model":"mine"})", "application/json");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  // The direct setter has to resolve a missing tag just as the delete route does, since the model
  // is stored as "llama3:latest".
  ollama_.RemoveModel("llama3");
  EXPECT_THAT(ollama_.InstalledModels(), ElementsAre("qwen3:8b", "hub.example/team/coder:latest"));
}

TEST_F(FakeOllamaTest, UnknownModelsAnswerLikeOllama) {
  // The exact wording differs by route, so each row pins its own text: show uses single quotes,
  // copy double quotes, and chat adds a hint to pull. A source of 7 is not a string and counts as
  // missing, giving 400 rather than 404, and an empty body is told apart from a body that lacks a
  // model.
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } const cases[] = {
      {"/api/show", R"({"model":"nope"})", 404, "model 'nope' not found"},
      {"/api/chat", R"({"model":"nope","messages":[]})", 404,
       "model \"nope\" not found, try pulling it first"},
      {"/api/copy", R"({"source":"nope","destination":"x"})", 404, "model \"nope\" not found"},
      {"/api/copy", R"({"source":7,"destination":"x"})", 400,
       "source and destination are required"},
      {"/api/chat", R"({"messages":[]})", 400, "model is required"},
      {"/api/generate", "", 400, "missing request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto res = Post(c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(json::parse(res->body)["error"], c.error);
  }
  // A failed pull still has status 200, because the error arrives as the last line of the stream.
  // A client that looks only at the status would take it for a success.
  auto pull = Post("/api/pull", R"({"name":"nope"})");
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->status, 200);
  EXPECT_EQ(Lines(pull->body).back()["error"], "pull model manifest: file does not exist");
  auto other = Client().Get("/api/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST_F(FakeOllamaTest, ChatStreamsChunksAndDoneLine) {
  ollama_.AddModel("qwen3:8b").SetReplyText("Hello from here");
  auto res = Post("/api/chat", R"({"model":"qwen3:8b","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(res);
  auto lines = Lines(res->body);
  // Three words give three chunks, plus the closing "done" line.
  ASSERT_EQ(lines.size(), 4u);
  std::string text;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["done"], false);
    EXPECT_EQ(lines[i]["model"], "qwen3:8b");
    text += lines[i]["message"]["content"].get<std::string>();
  }
  // Joining the chunks with nothing between them must restore the text, so the spaces have to
  // travel inside the chunks.
  EXPECT_EQ(text, "Hello from here");
  const json& done = lines.back();
  EXPECT_EQ(done["done"], true);
  EXPECT_EQ(done["done_reason"], "stop");
  // The count follows the three pieces of the reply text. The prompt count and the duration are
  // not set by this test, so these checks pin the fake's defaults.
  EXPECT_EQ(done["eval_count"], 3);
  EXPECT_EQ(done["prompt_eval_count"], 10);
  EXPECT_EQ(done["eval_duration"], 4'000'000'000LL);

  auto whole = Post("/api/chat", R"({"model":"qwen3:8b","stream":false,"messages":[]})");
  ASSERT_TRUE(whole);
  json one = json::parse(whole->body);
  EXPECT_EQ(one["message"]["content"], "Hello from here");
  EXPECT_EQ(one["done"], true);

  auto gen = Post("/api/generate", R"({"model":"qwen3:8b","prompt":"hi"})");
  ASSERT_TRUE(gen);
  auto glines = Lines(gen->body);
  // Generate puts its text in a top-level "response", not in message.content. The first piece is
  // "Hello" without a space, so the space belongs to the piece after it.
  EXPECT_EQ(glines.front()["response"], "Hello");
  EXPECT_EQ(glines.back()["done"], true);
}

TEST_F(FakeOllamaTest, OpenAICompatibleRoutes) {
  ollama_.AddModel("qwen3:8b").AddModel("team/coder").SetReplyText("Hi there");

  auto models = Client().Get("/v1/models");
  ASSERT_TRUE(models);
  json list = json::parse(models->body);
  EXPECT_EQ(list["object"], "list");
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][0]["id"], "qwen3:8b");
  // The owner is the part of the name before the slash; a name without a slash belongs to
  // "library".
  EXPECT_EQ(list["data"][0]["owned_by"], "library");
  EXPECT_EQ(list["data"][1]["id"], "team/coder:latest");
  EXPECT_EQ(list["data"][1]["owned_by"], "team");

  // Without a "stream" field this route answers with one JSON object, whereas /api/chat streams
  // unless "stream" is false.
  auto whole = Post("/v1/chat/completions",
                    R"({"model":"qwen3:8b","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  json one = json::parse(whole->body);
  EXPECT_EQ(one["object"], "chat.completion");
  EXPECT_EQ(one["model"], "qwen3:8b");
  EXPECT_EQ(one["choices"][0]["message"]["content"], "Hi there");
  EXPECT_EQ(one["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(one["usage"]["completion_tokens"], 2);

  auto streamed = Post("/v1/chat/completions", R"({"model":"qwen3:8b","stream":true})");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->get_header_value("Content-Type"), "text/event-stream");
  std::string text;
  std::vector<std::string> events;
  for (size_t start = 0; start < streamed->body.size();) {
    size_t end = streamed->body.find("\n\n", start);
    // Each event must end with a blank line. The check has to be fatal: npos + 2 wraps round to 1,
    // so the loop would start over near the beginning and never finish.
    ASSERT_NE(end, std::string::npos);
    events.push_back(streamed->body.substr(start, end - start));
    start = end + 2;
  }
  // Two words, one chunk that carries the finish reason, and the [DONE] marker.
  ASSERT_EQ(events.size(), 4u);
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_TRUE(events[i].starts_with("data: "));
    json chunk = json::parse(events[i].substr(6));
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    text += chunk["choices"][0]["delta"]["content"].get<std::string>();
    // With four events the loop visits 0, 1 and 2. i + 2 < 4 holds for 0 and 1, so finish_reason
    // must be null there and set at 2, the last chunk before the marker. That chunk still needs a
    // content string, or get() above would throw.
    EXPECT_EQ(chunk["choices"][0]["finish_reason"].is_null(), i + 2 < events.size());
  }
  EXPECT_EQ(text, "Hi there");
  EXPECT_EQ(events.back(), "data: [DONE]");

  // Errors on this route are objects with a type and a message, unlike the plain error string of
  // the /api routes.
  struct Case {
    std::string body;
    int status;
    std::string type, message;
  } const cases[] = {
      {R"({"model":"nope"})", 404, "not_found_error",
       "model \"nope\" not found, try pulling it first"},
      {R"({"messages":[]})", 400, "invalid_request_error", "model is required"},
      {"", 400, "invalid_request_error", "missing request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = Post("/v1/chat/completions", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    json err = json::parse(res->body)["error"];
    EXPECT_EQ(err["type"], c.type);
    EXPECT_EQ(err["message"], c.message);
  }
}

TEST_F(FakeOllamaTest, ScriptedRepliesRunInOrderThenFallBack) {
  ollama_.SetVersion("0.12.3");
  // Two queued replies serve the first two requests; the third finds the queue empty and gets the
  // built-in answer, which shows the version set above.
  ollama_.On("/api/version")
      .Reply(FakeReply::Error(500, "boom"))
      .Reply(FakeReply::Text(200, "not json"));
  ollama_.On("/api/chat").Always(FakeReply::ChatStream({"a", "b"}, {.done_reason = "length"}));

  auto first = Client().Get("/api/version");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(first->body, R"({"error":"boom"})");
  auto second = Client().Get("/api/version");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "not json");
  auto third = Client().Get("/api/version");
  ASSERT_TRUE(third);
  EXPECT_EQ(json::parse(third->body)["version"], "0.12.3");

  // Asking twice shows that a standing reply is not used up. The model "any" was never added, so a
  // scripted reply also skips the check for installed models.
  for (int i = 0; i < 2; ++i) {
    auto chat = Post("/api/chat", R"({"model":"any"})");
    ASSERT_TRUE(chat);
    auto lines = Lines(chat->body);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["model"], "any");
    EXPECT_EQ(lines[2]["done_reason"], "length");
  }
}

TEST_F(FakeOllamaTest, ChatMessageCarriesThinkingAndToolCalls) {
  ollama_.On("/api/chat")
      .Reply(FakeReply::ChatMessage("text", "pondering",
                                    {{"read_file", R"({"path":"a"})"}, {"odd", "not json"}}))
      .Reply(FakeReply::ChatMessage("plain", "", {}));
  auto res = Post("/api/chat", R"({"model":"m","stream":false})");
  ASSERT_TRUE(res);
  auto body = json::parse(res->body);
  EXPECT_EQ(body["model"], "m");
  EXPECT_EQ(body["done"], true);
  EXPECT_EQ(body["message"]["content"], "text");
  EXPECT_EQ(body["message"]["thinking"], "pondering");
  // Arguments that parse as JSON are embedded as a value, while text that does not parse is kept
  // as a string.
  EXPECT_EQ(body["message"]["tool_calls"],
            json::parse(R"([{"function":{"name":"read_file","arguments":{"path":"a"}}},)"
                        R"({"function":{"name":"odd","arguments":"not json"}}])"));
  auto plain = json::parse(Post("/api/chat", R"({"model":"m"})")->body);
  // Empty thinking and an empty call list leave the keys out altogether, rather than sending empty
  // values.
  EXPECT_FALSE(plain["message"].contains("thinking"));
  EXPECT_FALSE(plain["message"].contains("tool_calls"));
}

TEST_F(FakeOllamaTest, StreamFaults) {
  ollama_.On("/api/pull")
      .Reply(FakeReply::Stream().Line(R"({"status":"a"})").Raw("{bad\n").ErrorLine("disk full"))
      .Reply(FakeReply::Stream().Line(R"({"status":"a"})").Cut())
      .Reply(FakeReply::Stream().Line(R"({"status":"a"})").Stall());

  auto malformed = Post("/api/pull", "{}");
  ASSERT_TRUE(malformed);
  // Compared as raw text because the middle line is not JSON: the fake must pass broken bytes on
  // unchanged, and the stream itself still ends properly.
  EXPECT_EQ(malformed->body, "{\"status\":\"a\"}\n{bad\n{\"error\":\"disk full\"}\n");

  auto cut = Post("/api/pull", "{}");
  EXPECT_FALSE(cut);  // no closing chunk: the client sees a broken body

  auto stalled = Post("/api/pull", "{}", 300ms);
  EXPECT_FALSE(stalled);
  // Requests are recorded even when the client never gets a complete answer.
  EXPECT_EQ(ollama_.Requests("/api/pull").size(), 3u);
}

TEST_F(FakeOllamaTest, DelayAndHangBeforeHeaders) {
  ollama_.On("/api/tags").Reply(FakeReply::Json("{}").Delay(100ms)).Reply(FakeReply::Json("{}").Hang());
  auto start = std::chrono::steady_clock::now();
  auto delayed = Client().Get("/api/tags");
  ASSERT_TRUE(delayed);
  // Only a lower bound is checked, since a slow machine can add any amount of time on top of the
  // delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(Client(300ms).Get("/api/tags"));
}

TEST_F(FakeOllamaTest, RecordsEveryRequest) {
  Post("/api/show", R"({"model":"m"})");
  Client().Get("/nowhere?x=1");
  auto all = ollama_.Requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(FakeOllama::BodyJSON(all[0])["model"], "m");
  // The query string is split off, so filtering by path matches however a request was
  // parameterised.
  EXPECT_EQ(all[1].path, "/nowhere");
  EXPECT_EQ(all[1].query, "x=1");
  EXPECT_THAT(ollama_.Requests("/api/show"), ::testing::SizeIs(1));
}

// Scripted chat replies read the model from the body's text without decoding
// it; they must name the same model a decoded body would.
TEST(FakeOllamaLean, RepliesNameTheRequestedModelAndKeepNothing) {
  FakeOllama ollama({.keep_requests = false});
  ollama.On("/api/chat").Always(FakeReply::ChatStream({"hi"}));
  httplib::Client client(ollama.url());
  const struct {
    std::string body;
    std::string model;
  } cases[] = {
      {R"({"model":"a:1","messages":[]})", "a:1"},
      {R"({"messages":[{"model":"inner"}],"name":"b"})", "b"},
      {R"({"model":"","name":"c"})", "c"},
      {R"({"model":7,"name":"d"})", "d"},
      {R"({"model":"x","model":"e\u0021"})", "e!"},
      {R"({"model":"f"} trailing)", ""},
      {R"(["model","g"])", ""},
  };
  for (const auto& c : cases) {
    auto res = client.Post("/api/chat", c.body, "application/json");
    ASSERT_TRUE(res) << c.body;
    auto first = json::parse(res->body.substr(0, res->body.find('\n')));
    EXPECT_EQ(first["model"], c.model) << c.body;
  }
  // All the requests above were answered, yet none was kept.
  EXPECT_TRUE(ollama.Requests().empty());
}

TEST(FakeOllamaLines, ToolCallLineCarriesArgumentsAsJSON) {
  // The arguments go in as JSON text but must come out as an object, or the lookup of file_path
  // below would fail.
  json line = json::parse(ChatToolCallLine("m", "Read", R"({"file_path":"/a"})"));
  EXPECT_EQ(line["message"]["tool_calls"][0]["function"]["name"], "Read");
  EXPECT_EQ(line["message"]["tool_calls"][0]["function"]["arguments"]["file_path"], "/a");
  EXPECT_EQ(line["done"], false);
}

}  // namespace
}  // namespace vornami::testutil
