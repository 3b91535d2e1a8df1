// The web-search loop: the model's WebSearch and WebFetch calls are run here
// and the conversation goes back to the proxy, at most four times; the
// first answer without web calls (or the fifth, without tools) is the
// client's.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "gateway/gateway.h"
#include "gateway/internal/chat.h"
#include "websearch/tools.h"

namespace vornami::gateway {
namespace json = base::json;

namespace {

constexpr std::string_view kSearchingStatus = "Searching the web…";

std::vector<std::string> StringList(const json::RawObject& obj, std::string_view key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end()) return out;
  auto items = json::ScanArray(it->second.text());
  if (!items) return out;
  for (const json::Raw& item : *items) {
    if (auto s = json::DecodeString(item.text())) out.push_back(std::move(*s));
  }
  return out;
}

std::optional<int64_t> IndexOf(const json::RawObject& obj) {
  auto it = obj.find("index");
  if (it == obj.end()) return std::nullopt;
  auto n = json::DecodeInt(it->second.text());
  if (!n || *n < 0) return std::nullopt;
  return *n;
}

// A block of the assistant turn as the next request carries it; an input
// that is not JSON (a cut stream) is written as {}.
json::Raw AssistantBlock(translate::AnthropicContentBlock b) {
  if (b.type == "tool_use" && !json::Raw::Parse(b.input.text())) b.input = json::Raw::Trusted("{}");
  return json::Raw::Trusted(b.ToJSON());
}

}  // namespace

// ---- captureWriter ----

void captureWriter::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [n, v] : header) {
    if (base::EqualFold(n, name)) {
      v = value;
      return;
    }
  }
  header.emplace_back(name, value);
}

void captureWriter::WriteHeader(int code) { status = code; }

bool captureWriter::Write(std::string_view data) {
  body.append(data);
  return true;
}

void captureWriter::replayTo(httpserve::ResponseWriter& w) const {
  for (const auto& [name, value] : header) w.SetHeader(name, value);
  if (status != 0) w.WriteHeader(status);
  w.Write(body);
  if (w.CanFlush()) w.Flush();
}

// ---- Reading a captured answer ----

std::vector<sseEvent> splitSSEEvents(std::string_view body) {
  std::vector<sseEvent> out;
  for (std::string_view raw : base::Split(body, "\n\n")) {
    std::string piece = base::TrimSpace(raw);
    if (piece.empty()) continue;
    sseEvent ev;
    bool named = false;
    for (std::string_view line : base::Split(piece, "\n")) {
      if (line.starts_with("event:")) {
        ev.event = base::TrimSpace(line.substr(6));
        named = true;
      } else if (line.starts_with("data:")) {
        ev.data += base::TrimSpace(line.substr(5));
      }
    }
    if (named) out.push_back(std::move(ev));
  }
  return out;
}

parsedAnswer parseAnthropicSSE(std::string_view body) {
  struct Slot {
    translate::AnthropicContentBlock block;
    std::string input;
  };
  std::map<int64_t, Slot> slots;
  parsedAnswer out;
  for (const sseEvent& ev : splitSSEEvents(body)) {
    auto data = json::ScanObject(ev.data);
    if (!data) continue;
    if (ev.event == "content_block_start") {
      auto index = IndexOf(*data);
      auto cb = data->find("content_block");
      if (!index || cb == data->end()) continue;
      auto block = json::ScanObject(cb->second.text());
      if (!block) continue;
      Slot slot;
      slot.block.type = stringMember(*block, "type");
      slot.block.id = stringMember(*block, "id");
      slot.block.name = stringMember(*block, "name");
      slot.block.text = stringMember(*block, "text");
      slots[*index] = std::move(slot);
    } else if (ev.event == "content_block_delta") {
      auto index = IndexOf(*data);
      auto d = data->find("delta");
      if (!index || d == data->end()) continue;
      auto slot = slots.find(*index);
      if (slot == slots.end()) continue;
      auto delta = json::ScanObject(d->second.text());
      if (!delta) continue;
      const std::string type = stringMember(*delta, "type");
      if (type == "text_delta") slot->second.block.text += stringMember(*delta, "text");
      if (type == "input_json_delta") slot->second.input += stringMember(*delta, "partial_json");
    } else if (ev.event == "message_delta") {
      auto d = data->find("delta");
      if (d == data->end()) continue;
      auto delta = json::ScanObject(d->second.text());
      if (!delta) continue;
      if (std::string reason = stringMember(*delta, "stop_reason"); !reason.empty()) out.stop_reason = reason;
    }
  }
  for (auto& [index, slot] : slots) {
    if (slot.block.type == "tool_use") {
      slot.block.input = json::Raw::Trusted(slot.input.empty() ? std::string("{}") : std::move(slot.input));
    }
    out.blocks.push_back(std::move(slot.block));
  }
  return out;
}

// ---- Rewriting the request ----

void injectWebTools(json::RawObject& request) {
  std::vector<translate::AnthropicTool> tools;
  if (auto it = request.find("tools"); it != request.end() && !it->second.IsNull()) {
    auto items = json::ScanArray(it->second.text());
    if (!items) return;
    for (const json::Raw& item : *items) {
      auto tool = translate::AnthropicTool::FromJSON(item.text());
      if (!tool) return;
      tools.push_back(std::move(*tool));
    }
  }
  auto has = [&tools](std::string_view name) {
    return std::any_of(tools.begin(), tools.end(), [name](const auto& t) { return t.name == name; });
  };
  const bool search = has("WebSearch");
  const bool fetch = has("WebFetch");
  if (!search) tools.push_back(websearch::WebSearchToolDef());
  if (!fetch) tools.push_back(websearch::WebFetchToolDef());
  json::Writer w;
  w.BeginArray();
  for (const auto& tool : tools) tool.ToJSON(w);
  w.EndArray();
  request["tools"] = w.TakeRaw();
}

void appendTurn(json::RawObject& request, std::string_view role, const std::vector<json::Raw>& blocks) {
  std::vector<json::Raw> messages;
  if (auto it = request.find("messages"); it != request.end()) {
    if (auto list = json::ScanArray(it->second.text())) messages = std::move(*list);
  }
  json::Writer m;
  m.BeginObject().Field("role", role).Key("content").BeginArray();
  for (const json::Raw& b : blocks) m.RawValue(b);
  m.EndArray().EndObject();
  messages.push_back(m.TakeRaw());
  json::Writer w;
  w.BeginArray();
  for (const json::Raw& msg : messages) w.RawValue(msg);
  w.EndArray();
  request["messages"] = w.TakeRaw();
}

void writeStatusEvent(httpserve::ResponseWriter& w, std::string_view message) {
  json::Writer data;
  data.BeginObject().Field("message", message).Field("type", "status").EndObject();
  w.SetHeader("Content-Type", "text/event-stream");
  w.Write(fmt::format("event: status\ndata: {}\n\n", data.str()));
  if (w.CanFlush()) w.Flush();
}

// ---- The loop ----

std::string Gateway::executeWebToolCall(const base::Context& ctx, std::string_view id, std::string_view name,
                                        std::string_view input) {
  json::RawObject args;
  if (auto parsed = json::ScanObject(input)) args = std::move(*parsed);
  if (name == "WebFetch") {
    std::string url = base::TrimSpace(stringMember(args, "url"));
    if (url.empty()) return "Fetch error: empty URL.";
    // The guarded fetch: the URL is the model's choice, so private,
    // loopback, link-local and metadata addresses are refused when dialled.
    auto page = websearch::Fetch(ctx, url);
    if (!page) {
      logger_(logx::Level::kDebug, "gateway: web fetch failed", {{"id", std::string(id)}, {"err", page.error().message()}});
      return fmt::format("Fetch error: {}", page.error().message());
    }
    return page->Markdown;
  }
  std::string query = base::TrimSpace(stringMember(args, "query"));
  if (query.empty()) return "Search error: empty query.";
  auto results = websearch::Search(
      ctx, query, cfg_.WebSearch.MakeSearchOpts(StringList(args, "allowed_domains"), StringList(args, "blocked_domains")));
  if (!results) {
    logger_(logx::Level::kDebug, "gateway: web search failed", {{"id", std::string(id)}, {"err", results.error().message()}});
    return fmt::format("Search error: {}", results.error().message());
  }
  return *results;
}

void Gateway::runWebSearchChat(httpserve::ResponseWriter& w, const base::Context& ctx, std::string_view body) {
  auto parsed = json::ScanObject(body);
  if (!parsed) {
    writeJSONError(w, 400, "invalid_request", "invalid request body");
    return;
  }
  json::RawObject request = std::move(*parsed);
  injectWebTools(request);

  for (int pass = 0; pass < kMaxWebSearchPasses; ++pass) {
    captureWriter capture;
    callProxy(ctx, capture, writeObject(request).text());
    parsedAnswer answer = parseAnthropicSSE(capture.body);
    std::vector<const translate::AnthropicContentBlock*> calls;
    for (const auto& b : answer.blocks) {
      if (b.type == "tool_use" && (b.name == "WebSearch" || b.name == "WebFetch")) calls.push_back(&b);
    }
    if (calls.empty() || answer.stop_reason != "tool_use") {
      capture.replayTo(w);
      return;
    }
    writeStatusEvent(w, kSearchingStatus);
    std::vector<json::Raw> results;
    for (const auto* call : calls) {
      std::string text = executeWebToolCall(ctx, call->id, call->name, call->input.text());
      json::Writer r;
      r.BeginObject().Field("type", "tool_result").Field("tool_use_id", call->id).Field("content", text).EndObject();
      results.push_back(r.TakeRaw());
    }
    std::vector<json::Raw> turn;
    for (const auto& b : answer.blocks) {
      // A block without content would make the next request invalid.
      if (b.type == "text" && b.text.empty()) continue;
      if (b.type != "text" && b.type != "tool_use") continue;
      turn.push_back(AssistantBlock(b));
    }
    appendTurn(request, "assistant", turn);
    appendTurn(request, "user", results);
  }

  // The last pass offers no tools at all, so the model has to answer.
  request.erase("tools");
  callProxy(ctx, w, writeObject(request).text());
}

}  // namespace vornami::gateway
