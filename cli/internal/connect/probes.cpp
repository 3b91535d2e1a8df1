/*
 * Recognizes two kinds of request by their raw JSON fields and answers them with a small event
 * stream built locally. The two predicates only look at the request, while the serve functions log
 * and write the answer. Both answers end in serveSyntheticSSE, one with a fixed word and the other
 * with a title taken from the last user text.
 */
#include "connect/internal/probes.h"

#include <fmt/format.h>

#include "base/text.h"
#include "logx/logx.h"
#include "mitigations/mitigations.h"
#include "translate/request.h"

namespace vornami::connect {
namespace json = base::json;
namespace {

// The pointer refers to the value inside the map, so it is good only while the request is alive
// and unchanged. Null means that the key is absent, which differs from a JSON null.
const json::Raw* Find(const json::RawObject& req, std::string_view key) {
  auto it = req.find(key);
  return it == req.end() ? nullptr : &it->second;
}

// A list with at least one item (anything else counts as no tools). A Raw
// is valid compact JSON, so only the empty list reads "[]": the agent's
// tools (tens of KB) need no scan.
bool HasTools(const json::RawObject& req) {
  const json::Raw* tools = Find(req, "tools");
  return tools != nullptr && tools->IsArray() && tools->text() != "[]";
}

}  // namespace

// The comparisons use the raw JSON text. The number 1 matches, but 1.0 and the string "1" do not.
// The length of system includes its quotes, so "ab" is 4 bytes and passes, while "abc" is 5 and
// fails.
bool isQuotaCheckRequest(const json::RawObject& req) {
  const json::Raw* max_tokens = Find(req, "max_tokens");
  if (max_tokens == nullptr || max_tokens->text() != "1") return false;
  const json::Raw* system = Find(req, "system");
  if (system != nullptr && system->text().size() >= 5) return false;
  return !HasTools(req);
}

bool isTitleRequest(const json::RawObject& req) {
  // Checking the tools first avoids flattening and lower-casing the system prompt of a request
  // that cannot qualify.
  if (HasTools(req)) return false;
  const json::Raw* system = Find(req, "system");
  if (system == nullptr || system->empty()) return false;
  std::string text = base::ToLower(translate::FlattenSystem(*system));
  return text.find("title") != std::string::npos && text.find("json") != std::string::npos;
}

void serveQuotaResponse(httpserve::ResponseWriter& w) {
  logx::Print("[quota] intercepted quota check request — returning synthetic ok");
  serveSyntheticSSE(w, "ok");
}

void serveTitleResponse(httpserve::ResponseWriter& w, const json::RawObject& req) {
  logx::Print("[title] intercepted title generation request — returning synthetic title");
  std::vector<json::Raw> messages;
  // Messages that are absent or not an array leave the list empty, and generateTitle then falls
  // back to its default.
  if (const json::Raw* m = Find(req, "messages")) {
    if (auto list = json::ScanArray(m->text())) messages = std::move(*list);
  }
  std::string title = generateTitle(mitigations::ExtractLastUserText(messages));
  // The title is wrapped in a JSON object whose text becomes the answer's text, so it is escaped
  // here and once more when the event is built.
  json::Writer obj;
  obj.BeginObject().Field("title", title).EndObject();
  serveSyntheticSSE(w, obj.str());
}

std::string generateTitle(std::string_view text) {
  std::string_view trimmed = base::TrimSpaceView(text);
  if (trimmed.empty()) return "New conversation";
  // Splitting on whitespace and rejoining with single spaces also flattens line breaks and tabs,
  // so the title stays on one line.
  auto words = base::Fields(trimmed);
  std::string title;
  for (size_t i = 0; i < words.size() && i < 5; ++i) {
    if (i > 0) title += ' ';
    title += words[i];
  }
  size_t width;
  // The first character may span several bytes: for "über" the width is 2, and both bytes are
  // upper-cased together. If the bytes do not decode, the title is returned untouched.
  if (base::DecodeRune(title, 0, &width) < 0) return title;
  return base::ToUpper(std::string_view(title).substr(0, width)) + title.substr(width);
}

void serveSyntheticSSE(httpserve::ResponseWriter& w, std::string_view text) {
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.WriteHeader(200);
  // Quote adds the surrounding quotes itself, which is why the delta template has a bare
  // placeholder for the text.
  const std::string quoted = json::Quote(text);
  const std::string events[] = {
      R"({"type":"message_start","message":{"id":"msg_synthetic","type":"message",)"
      R"("role":"assistant","content":[],"model":"synthetic","stop_reason":null,)"
      R"("usage":{"input_tokens":0,"output_tokens":0}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"text":{},"type":"text_delta"}}}})",
                  quoted),
      R"({"type":"content_block_stop","index":0})",
      fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":"end_turn"}},)"
                  R"("usage":{{"input_tokens":0,"output_tokens":{}}}}})",
                  text.size() / 4),
      R"({"type":"message_stop"})",
  };
  // Names and events are paired by position, so a new event needs an entry in both arrays and a
  // new loop bound.
  const char* names[] = {"message_start",      "content_block_start", "content_block_delta",
                         "content_block_stop", "message_delta",       "message_stop"};
  for (size_t i = 0; i < 6; ++i) {
    w.Write(fmt::format("event: {}\ndata: {}\n\n", names[i], events[i]));
  }
  if (w.CanFlush()) w.Flush();
}

}  // namespace vornami::connect
