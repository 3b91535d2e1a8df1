// The messages handler: admission, probes, the choice of road, and the
// preparation both roads share.
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "base/carried.h"
#include "base/text.h"
#include "capture/capture.h"
#include "connect/internal/local.h"
#include "connect/internal/probes.h"
#include "connect/internal/sse.h"
#include "connect/proxy.h"
#include "connect/relay/relay_client.h"
#include "debug/diagnostics.h"
#include "httpserve/local_only.h"
#include "logx/logx.h"
#include "mitigations/mitigations.h"

namespace vornami::connect {
namespace json = base::json;

namespace {

constexpr size_t kMaxBody = 11 << 20;  // 11 MiB
constexpr std::string_view kDefaultRelayModel = "qwen3.5:9b";

void InvalidRequest(httpserve::ResponseWriter& w, std::string_view message) {
  json::Writer body;
  body.BeginObject()
      .Key("error")
      .BeginObject()
      .Field("type", "invalid_request_error")
      .Field("message", message)
      .EndObject()
      .EndObject();
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(400);
  w.Write(body.str());
}

// "model" and "stream" of the body; a missing or null stream counts as true.
struct Hint {
  std::string model;
  bool stream = true;
};

Hint ReadHint(const json::RawObject& body) {
  Hint h;
  if (auto it = body.find("model"); it != body.end() && it->second.IsString()) {
    if (auto m = json::DecodeString(it->second.text())) h.model = std::move(*m);
  }
  if (auto it = body.find("stream"); it != body.end() && !it->second.IsNull()) {
    if (auto b = json::DecodeBool(it->second.text())) h.stream = *b;
  }
  return h;
}

// A message of an earlier request and what the strip made of it (nothing
// when it left the message as it was).
struct StripOutcome {
  json::Raw message;
  std::optional<json::Raw> stripped;
};
using StripOutcomes = std::vector<std::shared_ptr<const StripOutcome>>;

// The last request's messages and what the strip made of them: a message
// sent again at its place is neither walked nor stripped again.
base::Carried<std::shared_ptr<const StripOutcome>>& carriedStrips() {
  static base::Carried<std::shared_ptr<const StripOutcome>> carried;
  return carried;
}

// The lists of the last request's body: the next one's starts with the
// same items, which its check then takes as they stand.
base::Carried<json::KnownArray>& carriedBodyLists() {
  static base::Carried<json::KnownArray> carried;
  return carried;
}

// The messages of a compact list of objects, read in one pass, each with
// what the strip makes of it: only an assistant message with content can
// change (its last "role" and "content" count, as the strip reads them). A
// message of `prior` at its place is taken as it was. False when the list
// reads otherwise.
bool StripMessages(const json::Raw& messages, const StripOutcomes& prior, std::vector<json::ListItem>& list,
                   StripOutcomes& outcomes) {
  std::string_view role;
  bool content = false;
  bool taken = false;  // the item handed out next is a message of `prior`
  return json::VisitCompactObjects(
      messages,
      [&](std::string_view key, std::string_view value) {
        if (key == "role") role = value;
        if (key == "content") content = true;
      },
      [&](const json::ListItem& item) {
        list.push_back(item);
        if (taken) {
          taken = false;
          return;
        }
        // A role written without escapes reads as written.
        const bool other = role.empty() || (role.find('\\') == std::string_view::npos && role != "\"assistant\"");
        auto outcome = std::make_shared<StripOutcome>();
        outcome->message = item.ToRaw();
        if (content && !other) outcome->stripped = stripHistoryFromMessage(item.text());
        outcomes.push_back(std::move(outcome));
        role = {};
        content = false;
      },
      [&](std::string_view rest) -> size_t {
        if (outcomes.size() >= prior.size()) return 0;
        const size_t known = base::KnownObjectAt(rest, prior[outcomes.size()]->message.text());
        if (known > 0) {
          outcomes.push_back(prior[outcomes.size()]);
          taken = true;
        }
        return known;
      });
}

// The request with its history cleaned of what the proxy put into earlier
// answers. Only the messages that change are copied; the list is written
// anew only when one did.
void StripHistory(json::RawObject& body) {
  auto it = body.find("messages");
  if (it == body.end()) return;
  // Held by value: the list may be replaced below, and with it its text.
  const json::Raw messages = it->second;
  const std::string& text = messages.text();
  StripOutcomes prior = carriedStrips().Take();
  std::vector<json::ListItem> list;
  StripOutcomes outcomes;
  // The body was checked when it was read.
  if (StripMessages(it->second, prior, list, outcomes)) {
    prior.clear();
    bool changed = false;
    for (const auto& outcome : outcomes) changed = changed || outcome->stripped.has_value();
    if (changed) {
      // Checked: the messages kept are items of the checked list, the
      // stripped ones are checked on their own.
      json::CheckedListWriter w(text.size());
      for (size_t i = 0; i < list.size(); ++i) {
        if (outcomes[i]->stripped) {
          w.Add(*outcomes[i]->stripped);
        } else {
          w.Add(list[i]);
        }
      }
      it->second = w.Take();
    }
    if (text.size() <= base::kMaxCarriedBytes) carriedStrips().Keep(std::move(outcomes));
    return;
  }
  list.clear();
  std::vector<json::Raw> scanned;  // when the list does not split as compact JSON
  if (!json::VisitCompactItems(text, [&](std::string_view msg) { list.emplace_back(msg); })) {
    auto items = json::ScanArray(text);
    if (!items) {
      logx::Printf("[connect] failed to parse messages for thinking-block strip: {}",
                   items.error().message());
      return;
    }
    scanned = std::move(*items);
    list.clear();
    for (const json::Raw& msg : scanned) list.emplace_back(msg.text());
  }
  std::vector<std::optional<json::Raw>> stripped(list.size());
  bool changed = false;
  for (size_t i = 0; i < list.size(); ++i) {
    stripped[i] = stripHistoryFromMessage(list[i].text());
    changed = changed || stripped[i].has_value();
  }
  if (!changed) return;
  json::CheckedListWriter w(text.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (stripped[i]) {
      w.Add(*stripped[i]);
    } else if (!scanned.empty()) {
      w.Add(scanned[i]);
    } else {
      w.Add(list[i]);
    }
  }
  it->second = w.Take();
}

std::string TakeString(json::RawObject& body, std::string_view key, bool* present = nullptr) {
  auto it = body.find(key);
  if (present != nullptr) *present = it != body.end();
  if (it == body.end()) return {};
  std::string out;
  if (it->second.IsString()) {
    if (auto s = json::DecodeString(it->second.text())) out = std::move(*s);
  }
  body.erase(it);
  return out;
}

}  // namespace

void defaultMaxTokens(json::RawObject& body) {
  auto it = body.find("max_tokens");
  if (it == body.end() || it->second.text() == "0" || it->second.text() == "null") {
    body["max_tokens"] = json::Raw::Trusted("16384");
  }
}

void Proxy::handleMessages(const base::Context& ctx, const httplib::Request& req,
                           httpserve::ResponseWriter& w) {
  if (req.method != "POST") {
    httpserve::PlainError(w, "Method not allowed", 405);
    return;
  }
  if (!httpserve::IsLoopbackAddress(req.remote_addr)) {
    logx::Printf("[connect] rejected: non-loopback or unparseable remote {}", req.remote_addr);
    httpserve::PlainError(w, "forbidden", 403);
    return;
  }
  // A web page in the user's browser can reach 127.0.0.1 too; it would spend
  // the user's balance and read files through the agent's tools.
  if (httpserve::RefuseForeign(req, w)) {
    logx::Print("[connect] rejected: request from a web page or a foreign host name");
    return;
  }
  if (req.body.size() > kMaxBody) {
    logx::Printf("[connect] rejected: failed to read request body: http: request body too large");
    httpserve::PlainError(w, "Failed to read request body", 400);
    return;
  }
  auto lists = carriedBodyLists().Take();
  if (lists.empty()) lists = {{"messages", "", {}}, {"system", "", {}}, {"tools", "", {}}};
  auto parsed = json::ScanObject(req.body, lists);
  carriedBodyLists().Keep(std::move(lists));
  if (!parsed) {
    logx::Print("[connect] rejected: invalid JSON body");
    InvalidRequest(w, "Invalid JSON request body");
    return;
  }
  json::RawObject body = std::move(*parsed);
  Hint hint = ReadHint(body);
  if (!Quiet) {
    logx::Printf("[connect] ← POST /v1/messages (model={}, {} bytes)", hint.model,
                 req.body.size());
  }
  debug::Logf("connect", "incoming /v1/messages hint_model={} bytes={}", base::Quote(hint.model),
              req.body.size());
  if (debug::Enabled()) {
    debug::LogLine("connect <- client", debug::SummarizeAnthropicRequest(req.body));
    debug::LogBody("connect <- client", "full payload", req.body);
  }

  if (isQuotaCheckRequest(body)) {
    serveQuotaResponse(w);
    return;
  }
  if (isTitleRequest(body)) {
    serveTitleResponse(w, body);
    return;
  }
  if (!hint.stream) {
    logx::Print("[connect] rejected: non-streaming request");
    InvalidRequest(w, "Non-streaming requests are not supported. Set \"stream\": true.");
    return;
  }

  if (hint.model.size() >= 6 && hint.model.starts_with("local:")) {
    std::string local = hint.model.substr(6);
    if (isOllamaReachable(ctx, ollamaURL())) {
      logx::Printf("Passthrough to local Ollama: model={}", base::Quote(local));
      handleLocalPassthrough(ctx, req, w, std::move(body), local, local);
      return;
    }
    logx::Printf("[connect] local Ollama at {} unreachable, falling back to network", ollamaURL());
  }

  // The relay road.
  std::string relayModel = Model.empty() ? std::string(kDefaultRelayModel) : Model;
  if (hint.model.starts_with("network:")) relayModel = hint.model.substr(8);
  {
    json::Writer m;
    m.String(relayModel);
    body["model"] = m.TakeRaw();
  }
  defaultMaxTokens(body);
  (void)preprocessRequest(body, false);  // nothing of it is used on this road

  auto sse = initSSE(w);
  if (!sse) {
    httpserve::PlainError(w, "internal error: SSE streaming not supported", 500);
    return;
  }
  // The headers leave now: an agent with a short header time-out keeps
  // waiting while the relay is reached.
  w.Flush();
  if (!RelayClient) {
    logx::Print("[connect] error: no relay client configured");
    sse->WriteError("server_error", "Relay not configured — check your config");
    return;
  }
  // The checked members go on as they are: the request is read from them
  // once, never written out and scanned again.
  handleRelayRoad(ctx, req, sse, body, relayModel, hint.model);
}

std::pair<std::string, std::string> Proxy::preprocessRequest(json::RawObject& body, bool local) {
  StripHistory(body);
  if (capture::Enabled()) {
    capture::MetadataInput meta;
    meta.cli_version = CLIVersion;
    meta.optimize_config = std::nullopt;
    if (auto it = body.find("system"); it != body.end()) {
      meta.project_dir = capture::ExtractProjectDir(it->second);
    }
    capture::AppendTurn(body, Model, &meta);
  }
  std::string loopSignal;
  if (local && mitigations::Enabled()) {
    // Before the optimizer, on the bare local model name; the control keys
    // they set come out here so they never reach a model.
    mitigations::ApplyMitigations(body);
    bool present = false;
    std::string breaker = TakeString(body, mitigations::kLoopBreakerResponseKey, &present);
    if (present && !breaker.empty()) return {breaker, ""};
    loopSignal = TakeString(body, mitigations::kLoopSignalKey);
    (void)TakeString(body, mitigations::kPlannerRescueKey, &present);
    if (present) {
      logx::Print(
          "[connect] planner rescue requested — budget reset (private-mode decomposition not yet "
          "wired)");
    }
  }
  applyShadowInjections(body);
  return {"", loopSignal};
}

void Proxy::applyShadowInjections(json::RawObject& body) {
  std::lock_guard lock(shadowMu_);
  if (pendingShadowInjections_.empty()) return;
  auto it = body.find("messages");
  if (it == body.end()) return;
  auto list = json::ScanArray(it->second.text());
  if (!list) return;
  std::string recovery;
  for (const shadowInjection& inj : pendingShadowInjections_) {
    if (!recovery.empty()) recovery += "\n\n---\n\n";
    recovery += fmt::format("Here is the full content you requested for <shadow ref={}/> ({}):\n\n{}",
                            base::Quote(inj.ToolUseID), inj.ToolName, inj.Content);
  }
  for (auto m = list->rbegin(); m != list->rend(); ++m) {
    auto msg = json::ScanObject(m->text());
    if (!msg) continue;
    auto role = msg->find("role");
    if (role == msg->end() || role->second.text() != "\"user\"") continue;
    auto content = msg->find("content");
    if (content != msg->end() && content->second.IsString()) {
      auto text = json::DecodeString(content->second.text());
      if (text) {
        json::Writer c;
        c.String(*text + "\n\n[Shadow content recovery]\n" + recovery);
        content->second = c.TakeRaw();
        json::Writer out;
        out.Object(*msg);
        *m = out.TakeRaw();
      }
    }
    break;
  }
  json::Writer out;
  out.BeginArray();
  for (const json::Raw& msg : *list) out.RawValue(msg);
  out.EndArray();
  it->second = out.TakeRaw();
  logx::Printf("[optimize] shadow recovery: injected {} entries", pendingShadowInjections_.size());
  pendingShadowInjections_.clear();
}

}  // namespace vornami::connect
