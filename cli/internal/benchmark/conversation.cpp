// The conversation benchmark: a scripted coding conversation with tools,
// one non-streamed chat request per turn carrying the whole conversation,
// recording how generation slows down as the context grows.
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/text.h"
#include "benchmark/engine.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"

namespace vornami::benchmark {
namespace {

namespace json = base::json;

constexpr std::string_view kConversationSystem =
    "You are a helpful coding assistant. Use the provided tools to help the user with their coding tasks. "
    "Be concise.";

// Spliced unparsed into each request by RawText, so the joined pieces must form one valid JSON
// array; the commas between tools sit at the ends of the pieces.
constexpr std::string_view kConversationTools =
    R"([{"type":"function","function":{"name":"Read","description":"Read a file","parameters":{"type":"object","properties":{"file_path":{"type":"string"}},"required":["file_path"]}}},)"
    R"({"type":"function","function":{"name":"Grep","description":"Search code","parameters":{"type":"object","properties":{"pattern":{"type":"string"}},"required":["pattern"]}}},)"
    R"({"type":"function","function":{"name":"Glob","description":"Find files","parameters":{"type":"object","properties":{"pattern":{"type":"string"}},"required":["pattern"]}}},)"
    R"({"type":"function","function":{"name":"Bash","description":"Run command","parameters":{"type":"object","properties":{"command":{"type":"string"}},"required":["command"]}}},)"
    R"({"type":"function","function":{"name":"Edit","description":"Edit a file","parameters":{"type":"object","properties":{"file_path":{"type":"string"},"old_string":{"type":"string"},"new_string":{"type":"string"}},"required":["file_path","old_string","new_string"]}}},)"
    R"({"type":"function","function":{"name":"Write","description":"Write a file","parameters":{"type":"object","properties":{"file_path":{"type":"string"},"content":{"type":"string"}},"required":["file_path","content"]}}}])";

// The size 20 is repeated as the modulus and as the default turn count in RunConversation. An
// entry removed without changing the size would leave an empty prompt at the end.
constexpr std::string_view kConversationPrompts[20] = {
    "List the source files in the project root.",
    "Read the main file and tell me what it does.",
    "Explain the message-handling function in detail.",
    "Search the code for all uses of json.Marshal.",
    "What error-handling patterns does this project use?",
    "Find all TODO comments in the code.",
    "Read the configuration file and explain its structure.",
    "Search for all HTTP handler functions.",
    "Explain how the proxy routing works.",
    "List all test files in the project.",
    "Read the benchmark test file and explain what it tests.",
    "Search for all uses of sync.Mutex.",
    "What does the translation package import?",
    "Explain how the server-sent event streaming works.",
    "Find all functions that return an error.",
    "Read the Makefile and list its targets.",
    "Search for all struct definitions with JSON field tags.",
    "Explain the tool-calling flow from request to response.",
    "What test-coverage patterns does the project follow?",
    "Summarise the architecture of the whole project.",
};

// Line breaks and tabs of the second result are backslash sequences, as a
// tool result quoted in JSON shows them.
constexpr std::string_view kSimulatedToolResults[5] = {
    "main.go server.go handler.go proxy.go config.go",
    R"(package main\n\nfunc main() {\n\tlog.Println(\"starting server\")\n\thttp.ListenAndServe(\":8080\", nil)\n})",
    "The handleMessage function processes incoming HTTP requests, validates the auth token, parses the request "
    "body and forwards it to the Ollama backend.",
    "Found 12 uses of json.Marshal across 5 files: handler.go (4), proxy.go (3), server.go (2), config.go (2), "
    "main.go (1).",
    "Errors are returned and wrapped with fmt.Errorf and %w throughout. HTTP errors use context-specific error "
    "types that carry the status code.",
};

// Turns count from 1; a turn of 0 would index before the array. RunConversation calls this on odd
// turns only, which still reaches all five results: turns 1, 3, 5, 7, 9 give indexes 0, 2, 4, 1,
// 3.
std::string simulatedToolResult(int64_t turn) {
  return std::string(kSimulatedToolResults[(turn - 1) % 5]);
}

// Durations are in nanoseconds: 64 tokens in 1,600,000,000 ns are 64 / 1.6 = 40 per second. A
// missing duration arrives as 0 and yields a rate of 0 instead of a division by zero.
double conversationRate(int64_t count, int64_t duration_ns) {
  if (duration_ns <= 0) return 0;
  return static_cast<double>(count) / (static_cast<double>(duration_ns) / 1e9);
}

// A key that is absent, null or of another type reads as 0, so an answer lacking some counters
// still makes a valid turn.
int64_t jsonInt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<int64_t>() : 0;
}

std::string jsonStr(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The fields written with OmitEmpty disappear when zero or empty, so a failed turn shows its error
// and no VRAM or text sizes. The others are written even at 0.
void ConversationTP::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("turn", static_cast<long long>(Turn));
  w.Field("generation_tps", GenerationTPS);
  w.Field("prompt_eval_tps", PromptEvalTPS);
  w.Field("context_tokens", static_cast<long long>(ContextTokens));
  json::OmitEmpty(w, "gpu_vram_used_mb", GPUVRAMUsedMB);
  json::OmitEmpty(w, "gpu_vram_total_mb", GPUVRAMTotalMB);
  w.Field("duration_ms", static_cast<long long>(DurationMs));
  json::OmitEmpty(w, "thinking_chars", ThinkingChars);
  json::OmitEmpty(w, "text_chars", TextChars);
  json::OmitEmpty(w, "error", Error);
  w.EndObject();
}

// half_speed_turn is written even when 0, which means that no turn fell below half the first
// speed.
void ConversationSummary::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("initial_gen_tps", InitialGenTPS);
  w.Field("final_gen_tps", FinalGenTPS);
  w.Field("degradation_pct", DegradationPct);
  w.Field("half_speed_turn", static_cast<long long>(HalfSpeedTurn));
  w.Field("total_turns", static_cast<long long>(TotalTurns));
  w.Field("stopped_early", StoppedEarly);
  json::OmitEmpty(w, "stop_reason", StopReason);
  w.Field("avg_thinking_ratio", AvgThinkingRatio);
  w.EndObject();
}

void ConversationResult::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("model", Model);
  w.Field("benchmarked_at", Timestamp);
  w.Key("turns").BeginArray();
  for (const auto& t : Turns) t.ToJSON(w);
  w.EndArray();
  Summary.ToJSON(w.Key("summary"));
  w.EndObject();
}

// The last turn sets the final speed, also when it failed and holds 0; the degradation is then
// 100. From 40 down to 7.9 it is (1 - 7.9 / 40) * 100 = 80.25. With a first speed of 0 there is
// nothing to compare with and it stays 0. The early return also keeps back() off an empty vector.
ConversationSummary summarizeConversation(const std::vector<ConversationTP>& turns, int64_t half_speed_turn,
                                          bool stopped_early, const std::string& stop_reason,
                                          double initial_gen_tps) {
  if (turns.empty()) return {};
  ConversationSummary s{.InitialGenTPS = initial_gen_tps,
                        .FinalGenTPS = turns.back().GenerationTPS,
                        .HalfSpeedTurn = half_speed_turn,
                        .TotalTurns = static_cast<int64_t>(turns.size()),
                        .StoppedEarly = stopped_early,
                        .StopReason = stop_reason};
  if (initial_gen_tps > 0) s.DegradationPct = (1 - s.FinalGenTPS / initial_gen_tps) * 100;
  // The ratio is taken over the sums of all turns, so long answers weigh more than in a mean of
  // per-turn ratios. Thinking 12 with texts of 4 and 14 gives 12 / 30 = 0.4.
  int64_t thinking = 0, text = 0;
  for (const auto& t : turns) {
    thinking += t.ThinkingChars;
    text += t.TextChars;
  }
  if (thinking + text >= 1) s.AvgThinkingRatio = static_cast<double>(thinking) / static_cast<double>(thinking + text);
  return s;
}

// Sends the history exactly as given and returns the answer's text with its measurements; adding
// that text to the history is left to RunConversation. A transport error, a status other than 200
// and a body that is no JSON object all come back as failures.
base::Result<Engine::Turn> Engine::runConversationTurn(
    const std::vector<std::pair<std::string, std::string>>& conversation, int64_t turn) {
  json::Writer w;
  w.BeginObject().Field("model", Model).Key("messages").BeginArray();
  for (const auto& [role, content] : conversation) {
    w.BeginObject().Field("role", role).Field("content", content).EndObject();
  }
  // Without streaming the answer is a single JSON object that holds both the message and the
  // counters read below.
  w.EndArray().Field("stream", false).Key("tools").RawText(kConversationTools);
  // num_predict caps the tokens generated per turn, so one long answer cannot dominate the run or
  // swell the context.
  w.Key("options").BeginObject().Field("num_predict", 128).EndObject().EndObject();

  const auto start = std::chrono::steady_clock::now();
  auto resp = httpClient().Do(Ctx.WithTimeout(Waits.ConversationTurn),
                              {.method = "POST",
                               .url = OllamaURL + "/api/chat",
                               .headers = {{"Content-Type", "application/json"}},
                               .body = w.Take()});
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(fmt::format("status {}: {}", resp->status, resp->body));
  // With exceptions off, malformed JSON becomes a discarded value, which is not an object either;
  // the next check therefore covers both cases.
  auto answer = nlohmann::json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return base::Fail("decode chat response: not a JSON object");
  nlohmann::json message = answer.value("message", nlohmann::json::object());
  // A null or otherwise unusable message counts as an empty one: the turn succeeds with empty
  // content and zero text sizes.
  if (!message.is_object()) message = nlohmann::json::object();

  Turn out;
  out.content = jsonStr(message, "content");
  auto [used, total] = getGPUVRAM();
  // The speeds rest on durations reported in the answer, whereas DurationMs is wall-clock time
  // since `start` and includes the VRAM reading. ThinkingChars and TextChars are string sizes, so
  // they count bytes. out.content has to be filled before this, as TextChars is taken from it.
  out.tp = {.Turn = turn,
            .GenerationTPS = conversationRate(jsonInt(answer, "eval_count"), jsonInt(answer, "eval_duration")),
            .PromptEvalTPS =
                conversationRate(jsonInt(answer, "prompt_eval_count"), jsonInt(answer, "prompt_eval_duration")),
            .ContextTokens = jsonInt(answer, "prompt_eval_count"),
            .GPUVRAMUsedMB = used,
            .GPUVRAMTotalMB = total,
            .DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count(),
            .ThinkingChars = static_cast<int64_t>(jsonStr(message, "thinking").size()),
            .TextChars = static_cast<int64_t>(out.content.size())};
  return out;
}

// Grows one conversation turn by turn and ends in one of three ways: a failed turn, a speed below
// the stop ratio, or all turns done. Each way fills the summary before returning, and the turn
// that ended the run is included in Turns. Zero or negative arguments select the defaults of 20
// turns and a ratio of 0.2.
ConversationResult Engine::RunConversation(int turns, double stop_ratio) {
  if (turns <= 0) turns = 20;
  if (stop_ratio <= 0) stop_ratio = 0.2;
  ConversationResult result{.Model = Model,
                            .Timestamp = base::FormatRFC3339(std::chrono::system_clock::now())};
  std::vector<std::pair<std::string, std::string>> conversation{{"system", std::string(kConversationSystem)}};
  double initial = 0;
  int64_t half_speed = 0;
  for (int n = 1; n <= turns; ++n) {
    // Prompts repeat after 20 turns: turn 21 takes index 0 again.
    conversation.emplace_back("user", std::string(kConversationPrompts[(n - 1) % 20]));
    if (Progress) Progress(fmt::format("Conversation turn {}/{}", n, turns), n, turns);
    auto turn = runConversationTurn(conversation, n);
    if (!turn) {
      const std::string err = turn.error().message();
      // Only the number and the error are set, so this turn's speed is 0 and becomes the summary's
      // final speed.
      result.Turns.push_back({.Turn = n, .Error = err});
      logx::Printf("  Turn {} failed: {}", n, err);
      result.Summary = summarizeConversation(result.Turns, half_speed, true, fmt::format("error at turn {}: {}", n, err),
                                             initial);
      return result;
    }
    const ConversationTP& tp = turn->tp;
    result.Turns.push_back(tp);
    logx::Printf("  Turn {}: gen={:.1f} t/s, ctx={} tokens, vram={}MB/{}MB", n, tp.GenerationTPS, tp.ContextTokens,
                 tp.GPUVRAMUsedMB, tp.GPUVRAMTotalMB);
    // Set before the two checks, which compare against it. If turn 1 reports no speed, `initial`
    // stays 0 and both checks are off for the whole run.
    if (n == 1) initial = tp.GenerationTPS;
    // Only the first such turn is kept. With an initial speed of 40 the mark needs less than 20,
    // so 19.9 sets it and exactly 20 does not.
    if (half_speed == 0 && initial > 0 && tp.GenerationTPS < initial / 2) half_speed = n;
    // At 40 and a ratio of 0.2 the limit is 8: a turn at 7.9 stops the run, one at 8 goes on.
    if (initial > 0 && tp.GenerationTPS < initial * stop_ratio) {
      logx::Printf("  TPS dropped below {:.0f}% of initial ({:.1f} → {:.1f}), stopping", stop_ratio * 100, initial,
                   tp.GenerationTPS);
      result.Summary = summarizeConversation(
          result.Turns, half_speed, true, fmt::format("TPS dropped below {:.0f}% of initial", stop_ratio * 100),
          initial);
      return result;
    }
    // Only the content goes back into the history, not the thinking. `tp` refers to another member
    // of the turn, so moving the content out leaves it intact.
    conversation.emplace_back("assistant", std::move(turn->content));
    // Added on odd turns whether or not the model asked for a tool, so the context grows by the
    // same script in every run apart from the answers.
    if (n % 2 == 1) conversation.emplace_back("tool", simulatedToolResult(n));
  }
  result.Summary = summarizeConversation(result.Turns, half_speed, false, "", initial);
  return result;
}

}  // namespace vornami::benchmark
