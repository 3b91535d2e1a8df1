#include "planning/planning.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "httpclient/httpclient.h"
#include "translate/records.h"

namespace vornami::planning {
namespace {

constexpr size_t kMaxAnswer = 64 << 10;
constexpr std::chrono::seconds kDefaultTimeout{10};

// "1" or "true" in any case.
bool EnvSwitch(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && (std::string_view(v) == "1" || base::EqualFold(v, "true"));
}

// The error texts of one kind of call ("reorient" gives "reorient call: …").
struct CallWords {
  std::string_view create, call, read, parse;
};

struct ChatCall {
  std::string_view ollama_url;
  std::string_view model;
  std::string system;
  std::string user;
  int64_t num_ctx = 0;
  int64_t num_predict = 0;
  std::chrono::seconds timeout{0};
};

// Posts one non-streamed chat request and returns the answer's text, trimmed.
base::Result<std::string> Chat(const base::Context& ctx, const ChatCall& c, const CallWords& words) {
  translate::OllamaRequest req;
  req.model = std::string(c.model);
  req.messages = {{.role = "system", .content = c.system}, {.role = "user", .content = c.user}};
  req.stream = false;
  req.options.num_ctx = c.num_ctx;
  req.options.num_predict = c.num_predict;
  req.options.temperature = 0.3;
  req.think = EnvSwitch("VORNAMI_PLANNING_THINK");
  std::string body = req.ToJSON();

  std::string url = fmt::format("{}/api/chat", c.ollama_url);
  if (!httpclient::ParseURL(url)) {
    return base::Fail(fmt::format("{}: parse {}: invalid URL", words.create, base::Quote(url)));
  }
  auto client = httpclient::ShortRequestWithTimeout(c.timeout);
  base::Context call_ctx = ctx.WithTimeout(c.timeout);
  auto resp = client->Open(call_ctx, {.method = "POST",
                                      .url = url,
                                      .headers = {{"Content-Type", "application/json"}},
                                      .body = std::move(body)});
  if (!resp) return base::WrapFail(words.call, resp.error());
  if ((*resp)->status() != 200) {
    return base::Fail(fmt::format("{}: status {}", words.call, (*resp)->status()));
  }
  // An answer cut at the limit is not JSON any more and fails below.
  auto text = (*resp)->ReadAll(kMaxAnswer);
  if (!text) return base::WrapFail(words.read, text.error());
  auto chunk = translate::OllamaStreamChunk::FromJSON(*text);
  if (!chunk) return base::WrapFail(words.parse, chunk.error());
  return base::TrimSpace(chunk->message.content);
}

}  // namespace

base::Result<std::string> RunReorientCall(const base::Context& ctx, std::string_view ollama_url,
                                          std::string_view model, std::string_view original,
                                          std::string_view done,
                                          const std::vector<std::string>& tool_names,
                                          std::chrono::seconds timeout) {
  static constexpr CallWords kWords{
      .create = "create reorient request",
      .call = "reorient call",
      .read = "read reorient response",
      .parse = "parse reorient response",
  };
  return Chat(ctx,
              {.ollama_url = ollama_url,
               .model = model,
               .system = "Given what has been done so far, write 1 sentence describing the single "
                         "next action to take. First person, name the tool. No labels.",
               .user = fmt::format("Original request: {}\n\nDone so far: {}\n\nAvailable tools: {}",
                                   original, done, fmt::join(tool_names, ", ")),
               .num_ctx = 2048,
               .num_predict = 256,
               .timeout = timeout.count() <= 0 ? kDefaultTimeout : timeout},
              kWords);
}

}  // namespace vornami::planning
