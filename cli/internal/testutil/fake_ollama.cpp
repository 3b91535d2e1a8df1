/*
 * Answers HTTP requests the way an Ollama server does, from lists of models held in memory and a
 * fixed reply text, so client code can be tested without a real server. A request reaches Serve,
 * which takes the reply scripted for its path through a Route if there is one and otherwise calls
 * BuiltIn, which reads and changes the model lists. The JSON builders at the top serve both ways:
 * the FakeReply factories wrap them in functions of the recorded request, so an answer can repeat
 * the model name that was asked for. State::mu guards the lists, the version and the reply text,
 * which setters and request handlers share. Installed and pullable models are stored under their
 * canonical names, and lookups convert the wanted name first.
 */
#include "testutil/fake_ollama.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "ollama/chat_lines.h"

namespace vornami::testutil {
namespace {

namespace json = base::json;
using std::chrono::milliseconds;

constexpr const char* kJSONType = "application/json; charset=utf-8";

// Taken afresh for each line or object, so the lines of one stream carry different times; tests
// should not compare created_at exactly.
std::string Now() { return base::FormatRFC3339Nano(std::chrono::system_clock::now()); }

// A negative eval_count means "not set" and is replaced by the number of pieces sent; an explicit
// 0 is kept. With 5 pieces, -1 gives 5 and 0 gives 0. The caller must have an object open in the
// writer.
void WriteMetrics(json::Writer& w, const DoneStats& s, int64_t pieces) {
  w.Field("total_duration", s.total_duration)
      .Field("load_duration", s.load_duration)
      .Field("prompt_eval_count", s.prompt_eval_count)
      .Field("prompt_eval_duration", s.prompt_eval_duration)
      .Field("eval_count", s.eval_count >= 0 ? s.eval_count : pieces)
      .Field("eval_duration", s.eval_duration);
}

// Serves both the unstreamed answer, with its full content, and the closing line of a stream,
// which ChatDoneLine builds with empty content because the text has already gone out in chunks.
std::string ChatAnswer(std::string_view model, std::string_view content, const DoneStats& stats,
                       int64_t pieces) {
  json::Writer w;
  w.BeginObject().Field("model", model).Field("created_at", Now());
  w.Key("message").BeginObject().Field("role", "assistant").Field("content", content).EndObject();
  w.Field("done_reason", stats.done_reason).Field("done", true);
  WriteMetrics(w, stats, pieces);
  return w.EndObject().Take();
}

std::string GenerateLine(std::string_view model, std::string_view response) {
  json::Writer w;
  w.BeginObject()
      .Field("model", model)
      .Field("created_at", Now())
      .Field("response", response)
      .Field("done", false)
      .EndObject();
  return w.Take();
}

// The closing object of /api/generate. A null `stats` leaves out both the context and the metrics,
// which is the short form BuiltIn sends when a request only loads or unloads a model.
std::string GenerateDone(std::string_view model, std::string_view response,
                         std::string_view reason, const DoneStats* stats, int64_t pieces) {
  json::Writer w;
  w.BeginObject()
      .Field("model", model)
      .Field("created_at", Now())
      .Field("response", response)
      .Field("done", true)
      .Field("done_reason", reason);
  if (stats != nullptr) {
    w.Key("context").BeginArray().Int(1).Int(2).Int(3).EndArray();
    WriteMetrics(w, *stats, pieces);
  }
  return w.EndObject().Take();
}

// The server's own form of a model name: one without a tag gets ":latest"
// ("coder" is stored, listed and looked up as "coder:latest").
std::string Canonical(std::string_view name) {
  // An empty name stays empty, so it does not turn into a model called ":latest".
  if (name.empty()) return "";
  size_t slash = name.rfind('/');
  // Only a colon after the last slash counts as a tag, since an earlier one may belong to a port:
  // "localhost:5000/coder" becomes "localhost:5000/coder:latest", while "team/coder:7b" is left
  // alone.
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.find(':') != std::string_view::npos) return std::string(name);
  return std::string(name) + ":latest";
}

// The model a request names ("model", or the older "name").
std::string RequestedModel(const nlohmann::json& body) {
  for (const char* key : {"model", "name"}) {
    auto it = body.find(key);
    // A member that is not a string, or is empty, is passed over, so {"model":"","name":"coder"}
    // gives "coder".
    if (it != body.end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return "";
}

// The same from the body's text, found without decoding the rest of it (a
// chat body of an agent is large, and a benchmark's fake answers thousands).
std::string RequestedModel(std::string_view body) {
  std::optional<std::string> model, name;
  auto found = json::VisitMembers(body, [&](std::string_view key, std::string_view value) {
    if (key != "model" && key != "name") return;
    // A value that does not decode as a string clears what an earlier duplicate had set, so the
    // result agrees with the overload that takes a decoded body.
    auto text = json::DecodeString(value);  // the last one wins, as when decoded
    (key == "model" ? model : name) = text ? std::optional(*text) : std::nullopt;
  });
  // A failed walk gives no name at all, even if a member had already been seen before the failure.
  if (!found) return "";
  for (const auto* v : {&model, &name}) {
    if (*v && !(*v)->empty()) return **v;
  }
  return "";
}

// Ollama's own routes stream unless told otherwise: a missing or non-boolean "stream" counts as
// true, and only a literal false turns it off. OpenAIChat uses the opposite default.
bool WantsStream(const nlohmann::json& body) {
  auto it = body.find("stream");
  return it == body.end() || !it->is_boolean() || it->get<bool>();
}

// "Hello from the fake" -> "Hello", " from", " the", " fake".
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    // Searching from start + 1 skips the space that begins the current piece, so each round moves
    // forward. Spaces stay at the front of the piece they precede, and joining the pieces gives
    // back the exact text, double spaces included. Empty text gives no pieces.
    size_t next = text.find(' ', start + 1);
    if (next == std::string_view::npos) next = text.size();
    out.emplace_back(text.substr(start, next - start));
    start = next;
  }
  return out;
}

std::string JoinPieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// Not a real SHA-256: the 16 hex digits of a std::hash are repeated four times to reach the usual
// 64. Equal names give equal digests within one run, but the value depends on the standard
// library, so tests should not hard-code it.
std::string Digest(std::string_view name) {
  size_t h = std::hash<std::string_view>{}(name);
  std::string hex = fmt::format("{:016x}", h);
  return "sha256:" + hex + hex + hex + hex;
}

// Adds the "details" member to the object the caller has open; /api/tags, /api/ps and /api/show
// share it so that they describe a model alike.
void WriteDetails(json::Writer& w, const FakeModel& m) {
  w.Key("details")
      .BeginObject()
      .Field("parent_model", "")
      .Field("format", "gguf")
      .Field("family", m.family);
  w.Key("families").BeginArray().String(m.family).EndArray();
  w.Field("parameter_size", m.parameter_size)
      .Field("quantization_level", m.quantization_level)
      .EndObject();
}

// A text member of a request body; empty when absent or not a text.
std::string StringField(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// The OpenAI-compatible routes report failures in OpenAI's error form.
FakeReply OpenAIError(int status, std::string_view message) {
  // Any status other than 400 and 404 falls into "api_error".
  const char* type = status == 400   ? "invalid_request_error"
                     : status == 404 ? "not_found_error"
                                     : "api_error";
  json::Writer w;
  w.BeginObject().Key("error").BeginObject().Field("message", message).Field("type", type);
  w.Key("param").Null().Key("code").Null().EndObject().EndObject();
  return FakeReply::Json(w.Take(), status);
}

// "team" of "hub.example/team/coder:latest"; "library" for a bare name.
std::string Namespace(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return "library";
  std::string_view path = name.substr(0, slash);
  size_t before = path.rfind('/');
  // With "hub.example/team/coder:latest" the path is "hub.example/team" and the part after its
  // last slash is "team"; with "team/coder" the path has no slash left and is the answer itself.
  return std::string(before == std::string_view::npos ? path : path.substr(before + 1));
}

constexpr int64_t kCreated = 1767225600;  // 2026-01-01T00:00:00Z

// One object of /v1/chat/completions: the whole answer, or a streamed chunk
// (`finish` empty: not the last one).
std::string CompletionObject(std::string_view model, bool chunk, std::string_view content,
                             std::string_view finish, int64_t completion_tokens) {
  json::Writer w;
  w.BeginObject()
      .Field("id", "chatcmpl-1")
      .Field("object", chunk ? "chat.completion.chunk" : "chat.completion")
      .Field("created", kCreated)
      .Field("model", model)
      .Field("system_fingerprint", "fp_ollama");
  w.Key("choices").BeginArray().BeginObject().Field("index", 0);
  // Streamed chunks carry their text under "delta" and whole answers under "message"; the object
  // inside has the same form in both.
  w.Key(chunk ? "delta" : "message")
      .BeginObject()
      .Field("role", "assistant")
      .Field("content", content)
      .EndObject();
  w.Key("finish_reason");
  // An unfinished chunk needs an explicit null here, not an empty string, because clients take a
  // non-null finish_reason as the end of the choice.
  if (finish.empty()) {
    w.Null();
  } else {
    w.String(finish);
  }
  w.EndObject().EndArray();
  // Only the whole answer reports usage, so `completion_tokens` has no effect on a chunk. The
  // prompt count is the default of DoneStats, whatever the request's messages hold.
  if (!chunk) {
    DoneStats stats;
    w.Key("usage")
        .BeginObject()
        .Field("prompt_tokens", stats.prompt_eval_count)
        .Field("completion_tokens", completion_tokens)
        .Field("total_tokens", stats.prompt_eval_count + completion_tokens)
        .EndObject();
  }
  return w.EndObject().Take();
}

}  // namespace

std::string ChatChunkLine(std::string_view model, std::string_view content,
                          std::string_view thinking) {
  return ollama::ChatChunkLine({.model = std::string(model),
                                .content = std::string(content),
                                .thinking = std::string(thinking),
                                .created_at = Now()});
}

std::string ChatToolCallLine(std::string_view model, std::string_view name,
                             std::string_view arguments) {
  auto args = json::Raw::Parse(arguments);
  json::Writer w;
  w.BeginObject().Field("model", model).Field("created_at", Now());
  w.Key("message").BeginObject().Field("role", "assistant").Field("content", "");
  w.Key("tool_calls").BeginArray().BeginObject().Key("function").BeginObject().Field("name", name);
  // Arguments that do not parse as JSON become an empty object here, so the line stays valid JSON.
  // FakeReply::ChatMessage differs: it passes such text on as a JSON string.
  w.Key("arguments").RawValue(args ? *args : json::Raw::Trusted("{}"));
  w.EndObject().EndObject().EndArray();
  w.EndObject().Field("done", false).EndObject();
  return w.Take();
}

// `pieces` should be the number of chunks sent before this line; it becomes eval_count unless the
// stats set one.
std::string ChatDoneLine(std::string_view model, const DoneStats& stats, int64_t pieces) {
  return ChatAnswer(model, "", stats, pieces);
}

std::string ErrorBody(std::string_view message) {
  json::Writer w;
  w.BeginObject().Field("error", message).EndObject();
  return w.Take();
}

// ---- FakeReply ----

FakeReply FakeReply::Error(int status, std::string message) {
  return Json(ErrorBody(message), status);
}

// The reply is built when a request comes in, because the model name has to be read from its body.
// The lambda only reads its captures, so it can run again with the same pieces.
FakeReply FakeReply::ChatStream(std::vector<std::string> pieces, DoneStats stats) {
  return From([pieces = std::move(pieces), stats](const RecordedRequest& req) {
    std::string model = RequestedModel(std::string_view(req.body));
    FakeReply r = Stream();
    for (const auto& p : pieces) r.Line(ChatChunkLine(model, p));
    // Counted from the captured vector; the parameter has been moved from by the time this runs.
    r.Line(ChatDoneLine(model, stats, static_cast<int64_t>(pieces.size())));
    return r;
  });
}

// Reports as eval_count the number of words, which is the number of chunks the same text would
// take when BuiltIn streams it.
FakeReply FakeReply::Chat(std::string content, DoneStats stats) {
  return From([content = std::move(content), stats](const RecordedRequest& req) {
    std::string model = RequestedModel(std::string_view(req.body));
    return Json(ChatAnswer(model, content, stats, static_cast<int64_t>(Words(content).size())));
  });
}

// An unstreamed answer with optional thinking and tool calls. Either member is left out when
// empty, so a client sees an absent field, not an empty one.
FakeReply FakeReply::ChatMessage(std::string content, std::string thinking,
                                 std::vector<ToolCall> calls, DoneStats stats) {
  return From([content = std::move(content), thinking = std::move(thinking),
               calls = std::move(calls), stats](const RecordedRequest& req) {
    std::string model = RequestedModel(std::string_view(req.body));
    json::Writer w;
    w.BeginObject().Field("model", model).Field("created_at", Now());
    w.Key("message").BeginObject().Field("role", "assistant").Field("content", content);
    if (!thinking.empty()) w.Field("thinking", thinking);
    if (!calls.empty()) {
      w.Key("tool_calls").BeginArray();
      for (const auto& c : calls) {
        w.BeginObject().Key("function").BeginObject().Field("name", c.name).Key("arguments");
        if (auto args = json::Raw::Parse(c.arguments)) {
          w.RawValue(*args);
        } else {
          // Malformed arguments are sent as a JSON string, so a test can show its client arguments
          // that are not an object while the reply as a whole still parses.
          w.String(c.arguments);
        }
        w.EndObject().EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
    w.Field("done_reason", stats.done_reason).Field("done", true);
    // Only the words of the content count; thinking and tool calls add nothing to eval_count.
    WriteMetrics(w, stats, static_cast<int64_t>(Words(content).size()));
    return Json(w.EndObject().Take());
  });
}

FakeReply FakeReply::GenerateStream(std::vector<std::string> pieces, DoneStats stats) {
  return From([pieces = std::move(pieces), stats](const RecordedRequest& req) {
    std::string model = RequestedModel(std::string_view(req.body));
    FakeReply r = Stream();
    for (const auto& p : pieces) r.Line(GenerateLine(model, p));
    // The closing line has an empty response, so a client that joins all the responses gets the
    // text exactly once.
    r.Line(GenerateDone(model, "", stats.done_reason, &stats,
                        static_cast<int64_t>(pieces.size())));
    return r;
  });
}

FakeReply FakeReply::Generate(std::string response, DoneStats stats) {
  return From([response = std::move(response), stats](const RecordedRequest& req) {
    std::string model = RequestedModel(std::string_view(req.body));
    return Json(GenerateDone(model, response, stats.done_reason, &stats,
                             static_cast<int64_t>(Words(response).size())));
  });
}

// Reports one layer in two steps, half and then all of `total`, with integer division: a total of
// 9 gives 4 and then 9. It only writes the stream; BuiltIn is what adds the model to the installed
// list.
FakeReply FakeReply::PullSuccess(int64_t total) {
  return From([total](const RecordedRequest& req) {
    std::string digest = Digest(RequestedModel(std::string_view(req.body)));
    // Skips the 7 characters of "sha256:" and shows the first 12 hex digits, as Ollama's own
    // status lines do.
    std::string layer = "pulling " + digest.substr(7, 12);
    auto progress = [&](int64_t completed) {
      json::Writer w;
      w.BeginObject()
          .Field("status", layer)
          .Field("digest", digest)
          .Field("total", total)
          .Field("completed", completed)
          .EndObject();
      return w.Take();
    };
    FakeReply r = Stream();
    r.Line(R"({"status":"pulling manifest"})")
        .Line(progress(total / 2))
        .Line(progress(total))
        .Line(R"({"status":"verifying sha256 digest"})")
        .Line(R"({"status":"writing manifest"})")
        .Line(R"({"status":"success"})");
    return r;
  });
}

// Puts the failure inside the stream as a line of its own, for errors that come after the reply
// has begun; FakeReply::Error sets an HTTP status instead.
FakeReply& FakeReply::ErrorLine(std::string message) { return Line(ErrorBody(message)); }

// ---- FakeOllama ----

struct FakeOllama::State {
  // Guards the lists, the version and the reply text. It is not recursive, so code that holds it
  // must not call a method that locks it again.
  std::mutex mu;
  std::vector<FakeModel> installed;
  std::vector<FakeModel> pullable;
  struct Running {
    // Kept as SetRunning was given it, possibly without a tag, so comparisons must pass it through
    // Canonical first.
    std::string name;
    int64_t size_vram;
    int64_t size;
  };
  std::vector<Running> running;
  std::string version = "0.12.3";
  std::string reply_text = "Hello from the fake Ollama.";
  ReplyRoutes replies;

  // Names are stored in their canonical form; `name` may lack its tag.
  const FakeModel* Find(const std::vector<FakeModel>& list, std::string_view name) const {
    // The caller must hold mu. The returned pointer goes into `list` and is good only until that
    // list changes; null means there is no such model.
    const std::string want = Canonical(name);
    for (const auto& m : list) {
      if (m.name == want) return &m;
    }
    return nullptr;
  }
};

FakeOllama::FakeOllama(Options options) : state_(std::make_shared<State>()) {
  server_.KeepRequests(options.keep_requests);
  // Connections stay open for any number of requests, as Ollama's own
  // server keeps them: a client that pools its connections pays one connect,
  // not one per request. (An idle one ends as soon as the server stops.)
  server_.server().set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  // The handler keeps a bare `this`, so the object must stay at its address for as long as the
  // server runs.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  // One catch-all pattern for each method sends unknown paths to Serve too, which lets BuiltIn
  // choose between 404 and 405 and lets a test script any path.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    server_.Handle(method, ".*", handler);
  }
}

// Stops the server before the members are destroyed, since its handlers use them through `this`.
FakeOllama::~FakeOllama() { Stop(); }

void FakeOllama::Stop() { server_.Stop(); }

std::string FakeOllama::url() const { return server_.url(); }

FakeOllama& FakeOllama::AddModel(std::string name) {
  FakeModel m;
  m.name = std::move(name);
  return AddModel(std::move(m));
}

FakeOllama& FakeOllama::AddModel(FakeModel model) {
  // Made canonical before the comparison below, so adding "coder" replaces an existing
  // "coder:latest" instead of standing beside it.
  model.name = Canonical(model.name);
  std::lock_guard lock(state_->mu);
  // Must come before the push, which moves the name away. A replaced model goes to the end of the
  // list, and so of /api/tags.
  std::erase_if(state_->installed, [&](const FakeModel& m) { return m.name == model.name; });
  state_->installed.push_back(std::move(model));
  return *this;
}

FakeOllama& FakeOllama::AddPullable(std::string name) {
  FakeModel m;
  m.name = std::move(name);
  return AddPullable(std::move(m));
}

// Makes a model known to /api/pull only; it is not listed as installed, and chat requests do not
// find it, until a pull copies it over.
FakeOllama& FakeOllama::AddPullable(FakeModel model) {
  model.name = Canonical(model.name);
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->pullable, [&](const FakeModel& m) { return m.name == model.name; });
  state_->pullable.push_back(std::move(model));
  return *this;
}

// Leaves the running list alone, so a removed model can still show in /api/ps. An unknown name
// changes nothing.
FakeOllama& FakeOllama::RemoveModel(std::string_view name) {
  const std::string canonical = Canonical(name);
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->installed, [&](const FakeModel& m) { return m.name == canonical; });
  return *this;
}

// Adds an entry without looking for one of the same name, so calling it twice lists the model
// twice. The model need not be installed.
FakeOllama& FakeOllama::SetRunning(std::string name, int64_t size_vram, int64_t size) {
  std::lock_guard lock(state_->mu);
  state_->running.push_back({std::move(name), size_vram, size});
  return *this;
}

FakeOllama& FakeOllama::SetVersion(std::string version) {
  std::lock_guard lock(state_->mu);
  state_->version = std::move(version);
  return *this;
}

// Takes effect from the next built-in answer; the text is cut into words there, and an empty text
// gives a stream with no content chunks.
FakeOllama& FakeOllama::SetReplyText(std::string text) {
  std::lock_guard lock(state_->mu);
  state_->reply_text = std::move(text);
  return *this;
}

// Canonical names in the order of adding, so a model added as "coder" comes back as
// "coder:latest".
std::vector<std::string> FakeOllama::InstalledModels() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& m : state_->installed) out.push_back(m.name);
  return out;
}

std::vector<std::string> FakeOllama::RunningModels() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& r : state_->running) out.push_back(r.name);
  return out;
}

// The Route points back to this fake and must not be used after it is gone.
FakeOllama::Route FakeOllama::On(std::string path) { return Route(this, std::move(path)); }

FakeOllama::Route& FakeOllama::Route::Reply(FakeReply reply) {
  owner_->state_->replies.Queue(path_, std::move(reply));
  return *this;
}

FakeOllama::Route& FakeOllama::Route::Always(FakeReply reply) {
  owner_->state_->replies.SetAlways(path_, std::move(reply));
  return *this;
}

std::vector<RecordedRequest> FakeOllama::Requests() const { return server_.requests(); }

std::vector<RecordedRequest> FakeOllama::Requests(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

// Gives a JSON null for a body that does not parse, without throwing; callers tell the cases apart
// with is_object().
nlohmann::json FakeOllama::BodyJSON(const RecordedRequest& req) {
  auto v = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? nlohmann::json() : v;
}

void FakeOllama::Serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec = RecordOf(req);
  // A scripted reply comes first and skips BuiltIn altogether: the model need not be installed,
  // the body is not checked, and a scripted /api/pull does not add anything to the installed list.
  std::optional<FakeReply> reply = state_->replies.Next(rec.path);
  if (!reply) reply = BuiltIn(rec);
  ReplyRoutes::Send(server_, rec, std::move(*reply), res);
}

FakeReply FakeOllama::BuiltIn(const RecordedRequest& rec) {
  const std::string& path = rec.path;
  const bool post = rec.method == "POST";
  if (rec.method == "GET" && path == "/api/version") {
    std::lock_guard lock(state_->mu);
    json::Writer w;
    w.BeginObject().Field("version", state_->version).EndObject();
    return FakeReply::Json(w.Take());
  }
  if (rec.method == "GET" && path == "/api/tags") {
    std::lock_guard lock(state_->mu);
    json::Writer w;
    w.BeginObject().Key("models").BeginArray();
    for (const auto& m : state_->installed) {
      // The listing gives the bare hex digest, so substr(7) cuts off "sha256:".
      w.BeginObject()
          .Field("name", m.name)
          .Field("model", m.name)
          .Field("modified_at", "2026-01-01T00:00:00Z")
          .Field("size", m.size)
          .Field("digest", Digest(m.name).substr(7));
      WriteDetails(w, m);
      w.EndObject();
    }
    return FakeReply::Json(w.EndArray().EndObject().Take());
  }
  if (rec.method == "GET" && path == "/api/ps") {
    std::lock_guard lock(state_->mu);
    json::Writer w;
    w.BeginObject().Key("models").BeginArray();
    for (const auto& r : state_->running) {
      // A running model that is not installed still gets an entry, with the default details of
      // FakeModel.
      FakeModel facts;
      if (const auto* m = state_->Find(state_->installed, r.name)) facts = *m;
      facts.name = r.name;
      w.BeginObject()
          .Field("name", r.name)
          .Field("model", r.name)
          .Field("size", r.size)
          .Field("digest", Digest(r.name).substr(7));
      WriteDetails(w, facts);
      w.Field("expires_at", "2026-01-01T00:05:00Z")
          .Field("size_vram", r.size_vram)
          .Field("context_length", 4096)
          .EndObject();
    }
    return FakeReply::Json(w.EndArray().EndObject().Take());
  }
  if (rec.method == "GET" && path == "/v1/models") {
    std::lock_guard lock(state_->mu);
    json::Writer w;
    w.BeginObject().Field("object", "list").Key("data").BeginArray();
    for (const auto& m : state_->installed) {
      w.BeginObject()
          .Field("id", m.name)
          .Field("object", "model")
          .Field("created", kCreated)
          .Field("owned_by", Namespace(m.name))
          .EndObject();
    }
    return FakeReply::Json(w.EndArray().EndObject().Take());
  }
  // Must be called before mu is taken below, because OpenAIChat locks it itself.
  if (path == "/v1/chat/completions" && post) return OpenAIChat(rec);
  static const char* const kPostRoutes[] = {"/api/show", "/api/pull", "/api/copy", "/api/chat",
                                            "/api/generate", "/v1/chat/completions"};
  // Tests the path alone, whatever the method, so that a known path with the wrong method can be
  // told from an unknown one.
  const bool post_route = std::find(std::begin(kPostRoutes), std::end(kPostRoutes), path) !=
                          std::end(kPostRoutes);
  const bool delete_route = path == "/api/delete" && rec.method == "DELETE";
  if (!(post && post_route) && !delete_route) {
    // GET /api/chat and POST /api/tags end in 405, an unlisted path in 404. The chat completions
    // path is in the table above for this check, as its POST has already been answered.
    if (post_route || path == "/api/delete" || path == "/api/version" || path == "/api/tags" ||
        path == "/api/ps" || path == "/v1/models") {
      return FakeReply::Text(405, "405 method not allowed");
    }
    return FakeReply::Text(404, "404 page not found");
  }

  if (base::TrimSpace(rec.body).empty()) return FakeReply::Error(400, "missing request body");
  nlohmann::json body = BodyJSON(rec);
  if (!body.is_object()) return FakeReply::Error(400, "invalid JSON in request body");

  // Held to the end of the function, which keeps the pointers from Find good while the reply is
  // built.
  std::lock_guard lock(state_->mu);
  if (path == "/api/copy") {
    std::string source = StringField(body, "source");
    std::string destination = StringField(body, "destination");
    if (source.empty() || destination.empty()) {
      return FakeReply::Error(400, "source and destination are required");
    }
    const FakeModel* src = state_->Find(state_->installed, source);
    if (src == nullptr) return FakeReply::Error(404, fmt::format("model \"{}\" not found", source));
    // A copy, because `src` points into the list that is changed next; this also makes copying a
    // model onto its own name work.
    FakeModel copy = *src;
    copy.name = Canonical(destination);
    std::erase_if(state_->installed, [&](const FakeModel& m) { return m.name == copy.name; });
    state_->installed.push_back(std::move(copy));
    return FakeReply::Json("");
  }

  // Stays as the client wrote it, for error texts and answers; lookups and removals use the
  // canonical form.
  const std::string model = RequestedModel(body);
  if (model.empty()) return FakeReply::Error(400, "model is required");

  if (path == "/api/delete") {
    if (state_->Find(state_->installed, model) == nullptr) {
      return FakeReply::Error(404, fmt::format("model '{}' not found", model));
    }
    const std::string canonical = Canonical(model);
    std::erase_if(state_->installed, [&](const FakeModel& m) { return m.name == canonical; });
    return FakeReply::Json("");
  }

  if (path == "/api/pull") {
    const FakeModel* m = state_->Find(state_->pullable, model);
    if (m == nullptr) {
      // An unknown model still gets a stream, with the error as its second line, so a client has
      // to read the lines to notice the failure.
      FakeReply r = FakeReply::Stream();
      r.Line(R"({"status":"pulling manifest"})")
          .ErrorLine("pull model manifest: file does not exist");
      return r;
    }
    // Installed as the download starts: the stream below always succeeds.
    FakeModel pulled = *m;
    // `m` points into the pullable list, so changing the installed one leaves it good for the size
    // used below. Pulling again replaces the entry and does not add a second.
    std::erase_if(state_->installed, [&](const FakeModel& i) { return i.name == pulled.name; });
    state_->installed.push_back(std::move(pulled));
    return FakeReply::PullSuccess(m->size);
  }

  const FakeModel* m = state_->Find(state_->installed, model);
  if (path == "/api/show") {
    if (m == nullptr) return FakeReply::Error(404, fmt::format("model '{}' not found", model));
    json::Writer w;
    w.BeginObject()
        .Field("license", "")
        .Field("modelfile", fmt::format("FROM {}\n", m->name))
        .Field("parameters", m->parameters)
        .Field("template", m->template_text);
    WriteDetails(w, *m);
    w.Key("model_info").Value(m->model_info);
    w.Key("capabilities").BeginArray().String("completion").String("tools").EndArray();
    w.Field("modified_at", "2026-01-01T00:00:00Z");
    return FakeReply::Json(w.EndObject().Take());
  }

  // Shared by chat and generate. The text differs from that of /api/show in its quotes and its
  // hint to pull.
  if (m == nullptr) {
    return FakeReply::Error(404, fmt::format("model \"{}\" not found, try pulling it first", model));
  }
  const bool stream = WantsStream(body);
  auto pieces = Words(state_->reply_text);

  if (path == "/api/generate") {
    auto prompt = body.find("prompt");
    // A missing, non-string or empty prompt makes this a request to load or unload the model, and
    // no text is generated.
    bool empty_prompt = prompt == body.end() || !prompt->is_string() ||
                        prompt->get<std::string>().empty();
    if (empty_prompt) {
      auto keep = body.find("keep_alive");
      // Only a numeric zero, "0" or "0s" unloads; anything else, or no keep_alive, loads.
      // {"model":"coder","keep_alive":0} takes "coder:latest" off the running list and answers
      // with done_reason "unload".
      bool unload = keep != body.end() &&
                    ((keep->is_number() && keep->get<double>() == 0) ||
                     (keep->is_string() && (keep->get<std::string>() == "0" ||
                                            keep->get<std::string>() == "0s")));
      // Removed in both cases, so loading a model twice leaves one entry, not two.
      std::erase_if(state_->running,
                    [&](const State::Running& r) { return Canonical(r.name) == m->name; });
      // A loaded model is shown as lying wholly in video memory: size_vram equals size.
      if (!unload) state_->running.push_back({m->name, m->size, m->size});
      return FakeReply::Json(GenerateDone(model, "", unload ? "unload" : "load", nullptr, 0));
    }
    if (stream) return FakeReply::GenerateStream(pieces);
    return FakeReply::Generate(JoinPieces(pieces));
  }
  // /api/chat
  if (stream) return FakeReply::ChatStream(pieces);
  return FakeReply::Chat(JoinPieces(pieces));
}

FakeReply FakeOllama::OpenAIChat(const RecordedRequest& rec) {
  if (base::TrimSpace(rec.body).empty()) return OpenAIError(400, "missing request body");
  nlohmann::json body = BodyJSON(rec);
  if (!body.is_object()) return OpenAIError(400, "invalid JSON in request body");
  // Unlike the /api routes, this one does not accept the older "name" member.
  const std::string model = StringField(body, "model");
  if (model.empty()) return OpenAIError(400, "model is required");
  std::lock_guard lock(state_->mu);
  if (state_->Find(state_->installed, model) == nullptr) {
    return OpenAIError(404, fmt::format("model \"{}\" not found, try pulling it first", model));
  }
  auto pieces = Words(state_->reply_text);
  auto it = body.find("stream");
  // Streams only on a literal true, the default of the OpenAI API; the whole answer is a single
  // object.
  if (it == body.end() || !it->is_boolean() || !it->get<bool>()) {
    return FakeReply::Json(CompletionObject(model, false, JoinPieces(pieces), "stop",
                                            static_cast<int64_t>(pieces.size())));
  }
  FakeReply r = FakeReply::Events();
  for (const auto& p : pieces) {
    // The blank line ends a server-sent event; without it a client would join this chunk to the
    // next.
    r.Raw(fmt::format("data: {}\n\n", CompletionObject(model, true, p, "", 0)));
  }
  // The finish reason travels in a chunk of its own with empty content, and the [DONE] marker,
  // which is not JSON, closes the stream after it.
  r.Raw(fmt::format("data: {}\n\n", CompletionObject(model, true, "", "stop", 0)));
  r.Raw("data: [DONE]\n\n");
  return r;
}

}  // namespace vornami::testutil
