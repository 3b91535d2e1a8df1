/*
 * Plays a scripted conversation against Ollama's chat endpoint and turns the last reply into a
 * ScenarioResult, with the JSON forms of both records. runScenario fixes the model, tools and
 * sampling settings once, lets the message list grow turn by turn, and sends the whole list with
 * each chat call, at most two per scenario. The last reply goes to the grader first; the
 * measurements are then written over the grader's result, so that order matters. Call errors
 * travel back as Result values until runScenario folds them into a failed result, so its caller
 * gets a ScenarioResult either way.
 */
#include "eval/engine.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"
#include "eval/internal/eval.h"
#include "httpclient/httpclient.h"
#include "toolparse/toolparse.h"

namespace vornami::eval {

namespace json = base::json;
using base::Result;

namespace {

// Shared by the three record readers in this file, so their decode errors are worded alike.
constexpr json::RecordErrors kEvalDecodeErrors{.object = "eval: decode {}",
                                               .field = "eval: decode {} field \"{}\"",
                                               .wrap_nested = true};

// A refused status reports this much of its body.
constexpr size_t kErrorBodyLimit = 4096;

}  // namespace

// --- records ---------------------------------------------------------------

void OllamaChatResponse::ToJSON(json::Writer& w) const {
  // model, message and done are written even when empty or false; the fields passed to OmitEmpty
  // drop out at their empty value.
  w.BeginObject().Field("model", model);
  message.ToJSON(w.Key("message"));
  w.Field("done", done);
  json::OmitEmpty(w, "done_reason", done_reason);
  json::OmitEmpty(w, "total_duration", total_duration);
  json::OmitEmpty(w, "prompt_eval_count", prompt_eval_count);
  json::OmitEmpty(w, "eval_count", eval_count);
  json::OmitEmpty(w, "prompt_eval_duration", prompt_eval_duration);
  json::OmitEmpty(w, "eval_duration", eval_duration);
  w.EndObject();
}

std::string OllamaChatResponse::ToJSON() const { return json::Encode(*this); }

// The keys must stay in step with ToJSON above. Single field reads are not checked; Done hands
// back either the filled record or the failure.
Result<OllamaChatResponse> OllamaChatResponse::FromJSON(std::string_view text) {
  OllamaChatResponse v;
  json::RecordReader f("OllamaChatResponse", text, kEvalDecodeErrors);
  f.Str("model", v.model);
  f.Record("message", v.message);
  f.Bool("done", v.done);
  f.Str("done_reason", v.done_reason);
  f.Int("total_duration", v.total_duration);
  f.Int("prompt_eval_count", v.prompt_eval_count);
  f.Int("eval_count", v.eval_count);
  f.Int("prompt_eval_duration", v.prompt_eval_duration);
  f.Int("eval_duration", v.eval_duration);
  return f.Done(std::move(v));
}

namespace {

Result<toolmap::Mapping> decodeMapping(const json::Raw& raw) {
  toolmap::Mapping m;
  json::RecordReader f("Mapping", raw.text(), kEvalDecodeErrors);
  f.Str("from", m.from);
  f.Str("to", m.to);
  f.Str("method", m.method);
  return f.Done(std::move(m));
}

// One bad element fails the whole list, and the mappings decoded before it are dropped.
Result<std::vector<toolmap::Mapping>> decodeMappings(const json::Raw& raw) {
  auto items = json::ScanArray(raw);
  if (!items) return std::unexpected(items.error());
  std::vector<toolmap::Mapping> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    auto m = decodeMapping(item);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

// The first six fields are written unconditionally, so a failed scenario still shows passed as
// false and its score as 0.
void ScenarioResult::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("scenario_id", scenario_id)
      .Field("category", category)
      .Field("passed", passed)
      .Field("score", score)
      .Field("details", details)
      .Field("duration_ms", duration_ms);
  json::OmitEmpty(w, "tools_called", tools_called);
  json::OmitEmpty(w, "raw_response", raw_response);
  json::OmitEmpty(w, "text_tool_calls", text_tool_calls);
  json::OmitEmptyList(w, "tool_name_mappings", tool_name_mappings);
  json::OmitEmpty(w, "thinking_chars", thinking_chars);
  json::OmitEmpty(w, "text_chars", text_chars);
  json::OmitEmpty(w, "thinking_ratio", thinking_ratio);
  json::OmitEmpty(w, "tool_call_hashes", tool_call_hashes);
  w.EndObject();
}

std::string ScenarioResult::ToJSON() const { return json::Encode(*this); }

Result<ScenarioResult> ScenarioResult::FromJSON(std::string_view text) {
  ScenarioResult v;
  json::RecordReader f("ScenarioResult", text, kEvalDecodeErrors);
  f.Str("scenario_id", v.scenario_id);
  f.Str("category", v.category);
  f.Bool("passed", v.passed);
  f.Real("score", v.score);
  f.Str("details", v.details);
  f.Int("duration_ms", v.duration_ms);
  f.StrList("tools_called", v.tools_called);
  f.Str("raw_response", v.raw_response);
  f.Int("text_tool_calls", v.text_tool_calls);
  // A list of records has no reader method of its own here, so decodeMappings is passed in to turn
  // the raw array into mappings.
  f.Value("tool_name_mappings", v.tool_name_mappings, decodeMappings);
  f.Int("thinking_chars", v.thinking_chars);
  f.Int("text_chars", v.text_chars);
  f.Real("thinking_ratio", v.thinking_ratio);
  f.StrList("tool_call_hashes", v.tool_call_hashes);
  return f.Done(std::move(v));
}

// --- the chat call ---------------------------------------------------------

std::string now() { return base::FormatRFC3339(std::chrono::system_clock::now()); }

json::Raw ConvertToolsToOllama(const std::vector<translate::AnthropicTool>& tools) {
  // Returns before the writer starts; going on would produce an empty array instead of an empty
  // Raw.
  if (tools.empty()) return {};
  json::Writer w;
  w.BeginArray();
  for (const auto& t : tools) {
    translate::OllamaToolDef def{.function = {.name = t.name,
                                              .description = t.description,
                                              .parameters = t.input_schema}};
    def.ToJSON(w);
  }
  w.EndArray();
  return w.TakeRaw();
}

translate::OllamaRequest buildChatRequest(const ChatCall& call,
                                          const std::vector<translate::OllamaMessage>& messages) {
  translate::OllamaRequest req;
  req.model = call.model;
  // One slot more than the script needs, for the system message that goes in front.
  req.messages.reserve(messages.size() + 1);
  if (!call.system_prompt.empty()) {
    req.messages.push_back({.role = "system", .content = call.system_prompt});
  }
  req.messages.insert(req.messages.end(), messages.begin(), messages.end());
  // callOllama decodes a single reply record, so the answer must not come as a stream of chunks.
  req.stream = false;
  // Limits the tokens generated per reply; a longer answer is cut off there, and the grader sees
  // the cut text.
  req.options.num_predict = 4096;
  // An unset temperature is sent as 0, while top_p and top_k are passed on as the scenario left
  // them.
  req.options.temperature = call.temperature.value_or(0);
  req.options.top_p = call.top_p;
  req.options.top_k = call.top_k;
  req.tools = call.tools;
  req.think = call.think.value_or(false);
  return req;
}

// Each call opens its own client, so the time-out counts per call. The start of the error text
// tells the stage: "ollama request" for opening, "ollama error" for a refused status, "decode
// response" for reading or parsing the body.
Result<OllamaChatResponse> callOllama(const base::Context& ctx, const ChatCall& call,
                                      const std::vector<translate::OllamaMessage>& messages) {
  // The writer cannot fail on our records; the marshal failure stays a
  // possibility only in name.
  const std::string body = buildChatRequest(call, messages).ToJSON();

  httpclient::Options options;
  options.total_timeout = call.timeout;
  httpclient::Client client(options);
  auto stream = client.Open(ctx, {.method = "POST",
                                  .url = call.base_url + "/api/chat",
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = body});
  if (!stream) return base::WrapFail("ollama request", stream.error());
  auto& s = **stream;
  if (const int status = s.status(); status != 200) {
    // If even this read fails, the status is still reported, with an empty text after it.
    auto text = s.ReadAll(kErrorBodyLimit);
    s.Close();
    return base::Fail(
        fmt::format("ollama error: status {}: {}", status, text ? *text : std::string()));
  }
  auto text = s.ReadAll();
  // Closed ahead of the checks, so the error returns below need no cleanup of their own.
  s.Close();
  if (!text) return base::WrapFail("decode response", text.error());
  // An empty or blank body gets its own message here and never reaches the parser.
  if (base::TrimSpaceView(*text).empty()) return base::Fail("decode response: EOF");
  auto first = json::FirstValue(*text);
  if (!first) return base::WrapFail("decode response", first.error());
  auto resp = OllamaChatResponse::FromJSON(*first);
  if (!resp) return base::WrapFail("decode response", resp.error());
  return resp;
}

// --- tool calls --------------------------------------------------------------

uint32_t fnv1a32(std::string_view bytes, uint32_t h) {
  // The unsigned type matters: where plain char is signed, a byte of 0x80 or more would be
  // sign-extended and change the upper bits of the hash.
  for (unsigned char c : bytes) {
    // FNV-1a mixes the byte in before multiplying; swapping the two steps gives a different hash.
    // The product wraps modulo 2^32, which is well defined for unsigned values.
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The hash of the name is the starting value for the arguments, which equals hashing both as one
// string. "ab" with "c" and "a" with "bc" therefore share a hash, but the name in front keeps the
// fingerprints apart. Arguments are hashed as text, not by their JSON meaning.
std::string callFingerprint(const ToolCall& call) {
  // Name and arguments back to back, no separator.
  return fmt::format("{}:{:08x}", call.name, fnv1a32(call.arguments, fnv1a32(call.name)));
}

std::vector<std::string> callNames(const std::vector<ToolCall>& calls) {
  std::vector<std::string> names;
  names.reserve(calls.size());
  for (const auto& c : calls) names.push_back(c.name);
  return names;
}

// Calls in the reply's own tool_calls field take precedence; the text is searched only when there
// are none. mapper may be null, and names then stay as the model wrote them.
CollectedCalls allToolCalls(const OllamaChatResponse& reply, toolmap::Mapper* mapper) {
  CollectedCalls out;
  // Returns the name to record. A changed name also leaves an entry in out.mappings and is
  // reported to the mapper as a pair; a name without a mapping leaves no trace.
  auto map_name = [&](std::string name) {
    if (mapper == nullptr) return name;
    auto [mapped, mapping] = mapper->Apply(name);
    if (!mapping) return name;
    out.mappings.push_back(*mapping);
    mapper->Observe(name, mapped);
    return mapped;
  };
  const auto& msg = reply.message;
  if (!msg.tool_calls.empty()) {
    for (const auto& tc : msg.tool_calls) {
      out.calls.push_back({map_name(tc.function.name), tc.function.arguments.text()});
    }
    // Leaves text_calls at 0, so a nonzero count means that every collected call came from the
    // text.
    return out;
  }
  if (msg.content.empty()) return out;
  for (auto& parsed : toolparse::Extract(msg.content)) {
    // Arguments that do not parse are replaced by an empty object, so the call still counts with
    // its name.
    std::string args = json::Raw::Parse(parsed.arguments) ? std::move(parsed.arguments) : "{}";
    out.calls.push_back({map_name(std::move(parsed.name)), std::move(args)});
    ++out.text_calls;
  }
  return out;
}

// --- one scenario ------------------------------------------------------------

ScenarioResult Engine::RunScenario(const base::Context& ctx, const Scenario& scenario) {
  return runScenario(ctx, scenario);
}

ScenarioResult Engine::runScenario(const base::Context& ctx, const Scenario& scenario) {
  using Clock = std::chrono::steady_clock;
  // A steady clock keeps the duration right when the system time is changed during a run.
  const auto start = Clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };

  // Both chat calls use this same record, so the intermediate answer is made with the same tools
  // and settings as the final one. With a time-out of 60 s, a scenario with two calls can wait
  // about 120 s.
  const ChatCall call{.base_url = OllamaURL,
                      .model = Model,
                      .tools = ConvertToolsToOllama(scenario.Tools),
                      .system_prompt = scenario.SystemPrompt,
                      .timeout = Timeout,
                      .think = scenario.Think,
                      .temperature = scenario.Temperature,
                      .top_p = scenario.TopP,
                      .top_k = scenario.TopK};

  // passed stays false and score 0. The grader does not run, and none of the measurements are
  // filled in.
  auto failed = [&](const base::Error& err) {
    ScenarioResult r;
    r.scenario_id = scenario.ID;
    r.category = scenario.Category;
    r.details = fmt::format("Ollama error: {}", err.message());
    r.duration_ms = elapsed_ms();
    return r;
  };

  // Turns go out in script order; the model answers once at the first tool
  // turn that follows a user turn, so the scripted tool output reads as the
  // result of its own call.
  std::vector<translate::OllamaMessage> conversation;
  // Points into scenario.Turns, which stays unchanged for the whole call.
  std::vector<const Turn*> pending;
  bool fetched_intermediate = false;
  auto flush = [&] {
    for (const Turn* t : pending) conversation.push_back({.role = t->Role, .content = t->Content});
    pending.clear();
  };
  // For user, tool, tool: the first tool turn sends the user turn, adds the model's answer and
  // then the scripted output; the second only adds its output. The final call then sees user,
  // assistant, tool, tool.
  for (const Turn& turn : scenario.Turns) {
    if (turn.Role != "tool") {
      pending.push_back(&turn);
      continue;
    }
    // A script that opens with a tool turn has nothing pending and triggers no call. Once an
    // answer has been fetched, later user turns before a tool turn are only added to the
    // conversation.
    if (!fetched_intermediate && !pending.empty()) {
      flush();
      auto reply = callOllama(ctx, call, conversation);
      if (!reply) return failed(reply.error());
      fetched_intermediate = true;
      translate::OllamaMessage assistant{.role = "assistant", .content = reply->message.content};
      // The calls are copied with the text, so the tool message that follows has a call to belong
      // to. The reply's thinking is not carried over.
      if (!reply->message.tool_calls.empty()) {
        json::Writer w;
        w.BeginArray();
        for (const auto& tc : reply->message.tool_calls) tc.ToJSON(w);
        w.EndArray();
        assistant.tool_calls = w.TakeRaw();
      }
      conversation.push_back(std::move(assistant));
    }
    // Does nothing right after a fetch; it matters for user turns that come before a later tool
    // turn, which must precede that tool's output.
    flush();
    conversation.push_back({.role = "tool", .content = turn.Content});
  }
  // Adds the turns after the last tool turn, or the whole script if it has no tool turns.
  flush();
  auto final_reply = callOllama(ctx, call, conversation);
  if (!final_reply) return failed(final_reply.error());
  const OllamaChatResponse& reply = *final_reply;

  std::unique_ptr<toolmap::Mapper> own_mapper;
  toolmap::Mapper* mapper = Mapper.get();
  // The engine's own mapper goes first. The one made here belongs to own_mapper, which lives until
  // the function returns and so outlasts the plain pointer.
  if (mapper == nullptr && !scenario.Tools.empty()) {
    std::vector<std::string> names;
    names.reserve(scenario.Tools.size());
    for (const auto& t : scenario.Tools) names.push_back(t.name);
    own_mapper = toolmap::NewMapper(Model, names);
    mapper = own_mapper.get();
  }

  ScenarioResult result;
  if (scenario.Grader) {
    // The grader sees the reply as it came, before tool names are mapped. Without a grader, passed
    // stays false and score 0.
    result = scenario.Grader(reply, scenario);
  } else {
    result.scenario_id = scenario.ID;
    result.category = scenario.Category;
  }
  // From here on, duration, raw response, call counts, mappings and hashes replace whatever the
  // grader put there.
  result.duration_ms = elapsed_ms();
  result.raw_response = reply.message.ToJSON();

  CollectedCalls collected = allToolCalls(reply, mapper);
  // The exception: a list filled in by the grader is kept, so it can differ from the calls that
  // the hashes below are made of.
  if (result.tools_called.empty()) result.tools_called = callNames(collected.calls);
  result.text_tool_calls = collected.text_calls;
  result.tool_name_mappings = std::move(collected.mappings);
  result.tool_call_hashes.clear();
  for (const auto& c : collected.calls) result.tool_call_hashes.push_back(callFingerprint(c));

  // size() counts bytes, so a character outside ASCII counts more than once in UTF-8.
  const auto thinking = static_cast<int64_t>(reply.message.thinking.size());
  const auto text = static_cast<int64_t>(reply.message.content.size());
  result.thinking_chars = thinking;
  result.text_chars = text;
  // Avoids dividing zero by zero when the reply has neither part. 300 bytes of thinking and 100 of
  // text give 0.75.
  if (thinking + text > 0) {
    result.thinking_ratio = static_cast<double>(thinking) / static_cast<double>(thinking + text);
  }
  return result;
}

}  // namespace vornami::eval
