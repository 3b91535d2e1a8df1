#include "serve/internal/checkpoint.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"
#include "optimize/prompt_curator.h"
#include "serve/wsconn.h"

namespace vornami::serve {

namespace {

constexpr size_t kMaxAnswer = 64 << 10;
constexpr size_t kMaxErrorBody = 1 << 10;

constexpr std::string_view kSchema =
    R"({"type":"object","properties":{"have_enough_context":{"type":"boolean"},"what_i_know":{"type":"string"},)"
    R"("what_i_still_need":{"type":"array","items":{"type":"string"}}},)"
    R"("required":["have_enough_context","what_i_know","what_i_still_need"]})";

constexpr std::string_view kSystem =
    "You are evaluating whether you have gathered enough context to complete a task. Respond with JSON matching "
    "the required schema. Be honest about what you know and what you still need.";

struct checkpointResult {
  bool have_enough_context = false;
  std::string what_i_know{};
  std::vector<std::string> what_i_still_need{};

  static base::Result<checkpointResult> FromJSON(std::string_view text) {
    static constexpr json::RecordErrors kErrors{.field = "{0}.{1}", .null_is_empty = false};
    json::RecordReader r("checkpointResult", text, kErrors);
    checkpointResult v;
    r.Bool("have_enough_context", v.have_enough_context);
    r.Str("what_i_know", v.what_i_know);
    r.StrList("what_i_still_need", v.what_i_still_need);
    return r.Done(std::move(v));
  }
};

// The first user message's task: its string content, or its first non-empty
// text block.
std::string taskText(const translate::AnthropicRequest& req) {
  for (const auto& m : req.messages) {
    if (m.role != "user") continue;
    if (m.content.IsString()) {
      auto s = json::DecodeString(m.content.text());
      return s ? std::move(*s) : std::string();
    }
    if (!m.content.IsArray()) return "";
    auto items = json::ScanArray(m.content);
    if (!items) return "";
    for (const json::Raw& item : *items) {
      auto block = json::FromRaw<translate::AnthropicContentBlock>(item);
      if (block && block->type == "text" && !block->text.empty()) return block->text;
    }
    return "";
  }
  return "";
}

httpclient::Client& checkpointClient() {
  // No time-out of its own: the task's context bounds the call.
  static httpclient::Client* client = new httpclient::Client(httpclient::Options{});
  return *client;
}

}  // namespace

bool checkpointsEnabled() {
  const char* v = std::getenv("VORNAMI_CHECKPOINTS");
  return v != nullptr && std::string_view(v) == "1";
}

translate::AnthropicRequest runCheckpointGate(const base::Context& ctx, const WSConn& conn,
                                              [[maybe_unused]] const std::string& request_id, int64_t num_ctx,
                                              translate::AnthropicRequest request) {
  int64_t turn = 0;
  for (const auto& m : request.messages) turn += m.role == "assistant" ? 1 : 0;
  if (turn <= 4 || turn % 5 != 0) return request;
  const std::string task = taskText(request);
  if (task.empty()) return request;

  translate::OllamaRequest chat;
  chat.model = request.model;
  chat.messages = {{.role = "system", .content = std::string(kSystem)},
                   {.role = "user",
                    .content = fmt::format("Original task: {}\n\nYou have spent {} turns exploring. Do you have "
                                           "enough context to begin writing code/making changes?",
                                           task, turn)}};
  chat.stream = false;
  chat.options.num_ctx = num_ctx;
  chat.format = json::Raw::Trusted(std::string(kSchema));
  const std::string url = conn.OllamaURL + "/api/chat";
  if (!httpclient::ParseURL(url)) {
    logx::Debugf("[checkpoint] failed to create request: parse {}: invalid URL", base::Quote(url));
    return request;
  }
  const auto sent = std::chrono::steady_clock::now();
  auto resp = checkpointClient().Open(
      ctx, {.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = chat.ToJSON()});
  if (!resp) {
    logx::Debugf("[checkpoint] ollama request failed: {}", resp.error().message());
    return request;
  }
  auto& body = *resp;
  if (body->status() != 200) {
    auto text = body->ReadAll(kMaxErrorBody);
    logx::Debugf("[checkpoint] ollama {}: {}", body->status(), text ? *text : "");
    body->Close();
    return request;
  }
  auto text = body->ReadAll(kMaxAnswer);
  body->Close();
  if (!text) {
    logx::Debugf("[checkpoint] failed to read response: {}", text.error().message());
    return request;
  }
  auto answer = translate::OllamaStreamChunk::FromJSON(*text);
  if (!answer) {
    logx::Debug("[checkpoint] failed to parse ollama response");
    return request;
  }
  auto result = checkpointResult::FromJSON(answer->message.content);
  if (!result) {
    logx::Debugf("[checkpoint] failed to parse checkpoint JSON: {}", answer->message.content);
    return request;
  }
  logx::Debugf("[checkpoint] turn={} have_enough={} still_need={} latency={}ms", turn, result->have_enough_context,
               result->what_i_still_need.size(),
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count());
  if (result->have_enough_context || result->what_i_still_need.empty()) {
    std::string note = "IMPORTANT: You have gathered enough context. Produce your response now. Do not read more files.";
    if (!result->what_i_know.empty()) note += "\n\nContext gathered so far: " + result->what_i_know;
    request.system = optimize::PrependSystemText(request.system, note);
  } else {
    std::vector<std::string> lines;
    if (!result->what_i_know.empty()) lines.push_back("Accumulated context: " + result->what_i_know);
    lines.push_back(fmt::format("Still needed: {}", fmt::join(result->what_i_still_need, "; ")));
    request.system = optimize::AppendSystemText(
        request.system, fmt::format("[Checkpoint at turn {}]: {}", turn, fmt::join(lines, "\n")));
  }
  return request;
}

}  // namespace vornami::serve
