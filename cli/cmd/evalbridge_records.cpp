/*
 * Carries chat messages between the OpenAI form that clients speak and the forms used behind the
 * bridge. A request goes through `ebOpenAIRequest::FromJSON` and then `openAIToAnthropic`; on the
 * way back, `parseOllamaToolCalls` reads the model's calls, `buildEvalBridgeAnswer` wraps them and
 * `ToJSON` writes the reply. Reading a request is strict, and a field of the wrong type fails it
 * with an error naming the field. The later steps report no errors and leave out or replace what
 * they cannot read. The only state shared between requests is the atomic counter behind the tool
 * call ids.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/internal/evalbridge.h"

namespace vornami::cmd {

namespace {

namespace json = base::json;

// One counter for the whole process: ids never repeat while it lives.
std::atomic<uint64_t> g_ebToolCallCounter{0};

// Thrown by the small readers below to get out of nested callbacks in one step. It does not derive
// from std::exception, and only `ebOpenAIRequest::FromJSON` catches it, so readers that can throw
// it must run inside that function's second try block.
struct ebReadError {
  std::string text;
};

// Go-like wording: which field held what.
[[noreturn]] void ebBadField(std::string_view field, const nlohmann::json& v, std::string_view want) {
  // For `{"model": 5}` the text is "json: cannot unmarshal number into field model of type
  // string".
  throw ebReadError{fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                v.type_name(), field, want)};
}

// Missing and null both read as empty, so callers cannot tell them from "". Other types throw; a
// number is not turned into text. `key` is what is looked up, while `field` is the full name for
// the error, such as "role" and "messages.role".
std::string ebString(const nlohmann::json& obj, const char* key, std::string_view field) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) ebBadField(field, *it, "string");
  return it->get<std::string>();
}

// Keeps a value of any type as JSON text. A missing key gives an empty Raw, but an explicit null
// gives the text "null", which is not empty. The text is written anew from the parsed value, so
// spacing and key order may differ from the request.
json::Raw ebRaw(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return json::Raw::Trusted(it->dump());
}

// Calls `fn` once for each item of an optional list. A null item is passed as an empty object, so
// positions and counts hold: `[null, {...}]` gives two calls. That object lives only for the call,
// so `fn` must copy what it keeps.
template <class Fn>
void ebEachItem(const nlohmann::json& obj, const char* key, std::string_view field, Fn fn) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_array()) ebBadField(field, *it, "list");
  for (const auto& item : *it) {
    if (item.is_null()) {
      fn(nlohmann::json::object());
      continue;
    }
    if (!item.is_object()) ebBadField(field, item, "object");
    fn(item);
  }
}

// Returns a reference into `obj`, or to one static empty object when the key is missing or null.
// The static keeps that second case valid after the return; the first is valid only while the
// parsed document lives.
const nlohmann::json& ebObject(const nlohmann::json& obj, const char* key, std::string_view field) {
  static const nlohmann::json empty = nlohmann::json::object();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return empty;
  if (!it->is_object()) ebBadField(field, *it, "object");
  return *it;
}

// Serves both `tools[].function` and the entries of `functions`, which have the same shape; errors
// therefore name the bare field, without a path.
ebOpenAIFunc ebReadFunc(const nlohmann::json& f) {
  return {.Name = ebString(f, "name", "name"),
          .Description = ebString(f, "description", "description"),
          .Parameters = ebRaw(f, "parameters")};
}

void ebWriteCall(json::Writer& w, const ebOpenAITCall& c) {
  w.BeginObject().Field("id", c.ID).Field("type", c.Type);
  w.Key("function").BeginObject().Field("name", c.Function.Name).Field("arguments", c.Function.Arguments).EndObject();
  w.EndObject();
}

// A text with only blanks counts as empty.
bool ebBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Strips the same blanks that `ebBlank` tests for. `e` is the index of the last kept character,
// hence the +1: for "  {} " b is 2, e is 3 and the length is 2.
std::string ebTrim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// `content` is written even when empty, while `tool_calls` and `tool_call_id` appear only when
// they hold something.
void ebOpenAIMsg::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("role", Role).Field("content", Content);
  if (!ToolCalls.empty()) {
    w.Key("tool_calls").BeginArray();
    for (const auto& c : ToolCalls) ebWriteCall(w, c);
    w.EndArray();
  }
  if (!ToolCallID.empty()) w.Field("tool_call_id", ToolCallID);
  w.EndObject();
}

// Works in two stages, syntax first and then fields, and both fail with kInvalidArgument. The
// first bad field met ends the reading, so the caller gets a whole request or one error. Unknown
// keys are ignored.
base::Result<ebOpenAIRequest> ebOpenAIRequest::FromJSON(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what(), base::ErrorCode::kInvalidArgument);
  }
  if (!doc.is_object()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into a request object", doc.type_name()),
                      base::ErrorCode::kInvalidArgument);
  }
  try {
    ebOpenAIRequest r;
    r.Model = ebString(doc, "model", "model");
    ebEachItem(doc, "messages", "messages", [&](const nlohmann::json& m) {
      ebOpenAIMsg msg;
      msg.Role = ebString(m, "role", "messages.role");
      msg.Content = ebString(m, "content", "messages.content");
      msg.ToolCallID = ebString(m, "tool_call_id", "messages.tool_call_id");
      ebEachItem(m, "tool_calls", "messages.tool_calls", [&](const nlohmann::json& c) {
        const auto& f = ebObject(c, "function", "messages.tool_calls.function");
        msg.ToolCalls.push_back({.ID = ebString(c, "id", "messages.tool_calls.id"),
                                 .Type = ebString(c, "type", "messages.tool_calls.type"),
                                 .Function = {.Name = ebString(f, "name", "function.name"),
                                              .Arguments = ebString(f, "arguments", "function.arguments")}});
      });
      r.Messages.push_back(std::move(msg));
    });
    // Missing and null stay unset instead of becoming 0, so an explicit temperature of 0 is still
    // told apart from none.
    auto number = [&](const char* key) -> std::optional<double> {
      auto it = doc.find(key);
      if (it == doc.end() || it->is_null()) return std::nullopt;
      if (!it->is_number()) ebBadField(key, *it, "float64");
      return it->get<double>();
    };
    r.Temperature = number("temperature");
    r.TopP = number("top_p");
    if (auto it = doc.find("max_tokens"); it != doc.end() && !it->is_null()) {
      // Only whole-number notation passes: 100 is read, 100.0 is refused.
      if (!it->is_number_integer()) ebBadField("max_tokens", *it, "int");
      r.MaxTokens = it->get<int64_t>();
    }
    if (auto it = doc.find("stream"); it != doc.end() && !it->is_null()) {
      if (!it->is_boolean()) ebBadField("stream", *it, "bool");
      r.Stream = it->get<bool>();
    }
    // `stop` may be a string or a list, so it is kept as raw JSON and its shape is sorted out
    // during translation.
    r.Stop = ebRaw(doc, "stop");
    r.ToolChoice = ebRaw(doc, "tool_choice");
    ebEachItem(doc, "tools", "tools", [&](const nlohmann::json& t) {
      r.Tools.push_back({.Type = ebString(t, "type", "tools.type"),
                         .Function = ebReadFunc(ebObject(t, "function", "tools.function"))});
    });
    ebEachItem(doc, "functions", "functions",
               [&](const nlohmann::json& f) { r.Functions.push_back(ebReadFunc(f)); });
    return r;
  } catch (const ebReadError& e) {
    return base::Fail(e.text, base::ErrorCode::kInvalidArgument);
  }
}

// Rebuilds the conversation in Anthropic form, where tool results travel inside user messages and
// the system prompt stands apart. Results in a row are gathered in `pending` and sent as one
// message: user, assistant with two calls, tool, tool becomes user, assistant, user with two
// results. Messages with any other role are skipped.
translate::AnthropicRequest evalBridge::openAIToAnthropic(const ebOpenAIRequest& req,
                                                          const std::string& model_name) const {
  translate::AnthropicRequest out;
  out.model = model_name;
  std::vector<translate::AnthropicContentBlock> pending;
  std::vector<std::string> system_texts;
  bool saw_system = false;
  auto blocks_raw = [](const std::vector<translate::AnthropicContentBlock>& blocks) {
    json::Writer w;
    w.BeginArray();
    for (const auto& b : blocks) b.ToJSON(w);
    w.EndArray();
    return w.TakeRaw();
  };
  // Must run before another message is added, or the waiting results would land after the message
  // that followed them. With nothing waiting it adds no message.
  auto flush = [&] {
    if (pending.empty()) return;
    out.messages.push_back({.role = "user", .content = blocks_raw(pending)});
    pending.clear();
  };
  for (const auto& m : req.Messages) {
    if (m.Role == "tool") {
      pending.push_back({.type = "tool_result",
                         .tool_use_id = m.ToolCallID,
                         .content = json::Raw::Trusted(json::Quote(m.Content))});
    } else if (m.Role == "user") {
      flush();
      out.messages.push_back({.role = "user", .content = json::Raw::Trusted(json::Quote(m.Content))});
    } else if (m.Role == "system") {
      flush();
      system_texts.push_back(m.Content);
      saw_system = true;
    } else if (m.Role == "assistant") {
      flush();
      if (m.ToolCalls.empty()) {
        out.messages.push_back(
            {.role = "assistant", .content = json::Raw::Trusted(json::Quote(m.Content))});
        continue;
      }
      std::vector<translate::AnthropicContentBlock> blocks;
      // Blank text beside tool calls is dropped, so no empty text block is sent; the calls alone
      // make up the message.
      if (!ebBlank(m.Content)) blocks.push_back({.type = "text", .text = m.Content});
      for (const auto& c : m.ToolCalls) {
        // OpenAI carries arguments as a string holding JSON, while `input` needs the JSON itself.
        // Empty text, or text that does not parse, becomes `{}`, so the block still has an input.
        std::string args = ebTrim(c.Function.Arguments);
        json::Raw input = json::Raw::Trusted("{}");
        if (!args.empty()) {
          if (auto parsed = json::Raw::Parse(args)) input = std::move(*parsed);
        }
        blocks.push_back({.type = "tool_use", .id = c.ID, .name = c.Function.Name, .input = std::move(input)});
      }
      out.messages.push_back({.role = "assistant", .content = blocks_raw(blocks)});
    }
  }
  // A conversation often ends with tool results, when the client wants the model to go on; without
  // this last flush they would be lost.
  flush();
  out.max_tokens = req.MaxTokens.value_or(16384);
  out.temperature = req.Temperature;
  out.top_p = req.TopP;
  // Tests the flag and not the text, so a system message with empty content still sets `system`.
  // Several are joined by line breaks in their order, wherever they stood in the conversation.
  if (saw_system) {
    std::string joined;
    for (size_t i = 0; i < system_texts.size(); ++i) {
      if (i > 0) joined += "\n";
      joined += system_texts[i];
    }
    out.system = json::Raw::Trusted(json::Quote(joined));
  }
  if (!req.Stop.empty()) {
    // Parsed without exceptions: bad text gives a discarded value that matches neither branch.
    // "END" yields one stop sequence, `["a","b"]` two, and a list with any other type in it, such
    // as `["a",3]`, none.
    nlohmann::json stop = nlohmann::json::parse(req.Stop.text(), nullptr, false);
    if (stop.is_string()) {
      out.stop_sequences = {stop.get<std::string>()};
    } else if (stop.is_array() &&
               std::all_of(stop.begin(), stop.end(), [](const auto& s) { return s.is_string(); })) {
      for (const auto& s : stop) out.stop_sequences.push_back(s.get<std::string>());
    }
  }
  std::vector<translate::AnthropicTool> tools;
  auto add_tool = [&](const ebOpenAIFunc& f) {
    tools.push_back({.name = f.Name, .description = f.Description, .input_schema = f.Parameters});
  };
  for (const auto& t : req.Tools) {
    // A tool without a type counts as a function; other types are left out. Entries of `functions`
    // follow those of `tools`, and repeated names are kept.
    if (t.Type == "function" || t.Type.empty()) add_tool(t.Function);
  }
  for (const auto& f : req.Functions) add_tool(f);
  if (!tools.empty()) {
    json::Writer w;
    w.BeginArray();
    for (const auto& t : tools) t.ToJSON(w);
    w.EndArray();
    out.tools = w.TakeRaw();
  }
  return out;
}

// Gives an empty list for a body that is not JSON or has no calls, so the caller sees "no calls"
// in both cases. An entry without a `function` object is skipped, while one that is not an object
// at all discards the whole list.
std::vector<ebOpenAITCall> parseOllamaToolCalls(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  std::vector<ebOpenAITCall> calls;
  if (doc.is_discarded() || !doc.is_object()) return calls;
  auto msg = doc.find("message");
  if (msg == doc.end() || !msg->is_object()) return calls;
  auto list = msg->find("tool_calls");
  if (list == msg->end() || !list->is_array()) return calls;
  for (const auto& c : *list) {
    if (!c.is_object()) return {};
    auto f = c.find("function");
    if (f == c.end() || !f->is_object()) continue;
    std::string name;
    if (auto n = f->find("name"); n != f->end() && n->is_string()) name = n->get<std::string>();
    std::string args = "{}";
    // Turns the arguments value into the string that OpenAI clients expect; missing or null
    // arguments keep the "{}" above.
    if (auto a = f->find("arguments"); a != f->end() && !a->is_null()) args = a->dump();
    // fetch_add returns the old value, so the first id is call_1. Being atomic, it gives parallel
    // requests different numbers.
    uint64_t n = g_ebToolCallCounter.fetch_add(1) + 1;
    calls.push_back({.ID = fmt::format("call_{}", n),
                     .Type = "function",
                     .Function = {.Name = std::move(name), .Arguments = std::move(args)}});
  }
  return calls;
}

ebOpenAIResponse buildEvalBridgeAnswer(const std::string& model, std::string content,
                                       std::vector<ebOpenAITCall> calls, int64_t prompt_tokens,
                                       int64_t completion_tokens) {
  // Must be read before `calls` is moved into the message below: the finish reason is set after
  // that move, when the vector can no longer be relied on.
  const bool with_calls = !calls.empty();
  ebOpenAIResponse r{
      .ID = "chatcmpl-evalbridge",
      .Object = "chat.completion",
      .Created = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count(),
      .Model = model,
  };
  r.Choices.push_back({.Index = 0,
                       .Message = {.Role = "assistant", .Content = std::move(content), .ToolCalls = std::move(calls)},
                       .FinishReason = with_calls ? "tool_calls" : "stop"});
  // The total is worked out here, not taken from the model: 100 prompt and 1 completion tokens
  // give 101.
  r.Usage = {.PromptTokens = prompt_tokens,
             .CompletionTokens = completion_tokens,
             .TotalTokens = prompt_tokens + completion_tokens};
  return r;
}

std::string ebOpenAIResponse::ToJSON() const {
  json::Writer w;
  w.BeginObject().Field("id", ID).Field("object", Object).Field("created", static_cast<long long>(Created))
      .Field("model", Model);
  w.Key("choices").BeginArray();
  for (const auto& c : Choices) {
    w.BeginObject().Field("index", c.Index).Key("message");
    c.Message.ToJSON(w);
    w.Field("finish_reason", c.FinishReason).EndObject();
  }
  w.EndArray();
  w.Key("usage").BeginObject()
      .Field("prompt_tokens", static_cast<long long>(Usage.PromptTokens))
      .Field("completion_tokens", static_cast<long long>(Usage.CompletionTokens))
      .Field("total_tokens", static_cast<long long>(Usage.TotalTokens))
      .EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace vornami::cmd
