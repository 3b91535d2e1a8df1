// What the runner does between turns: large reads distilled through a
// second model call, steering texts derived from the turn's tool calls, the
// raw message list, and live planning.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "httpclient/httpclient.h"
#include "livereplay/internal/runner_parts.h"
#include "livereplay/sse_parse.h"
#include "optimize/config.h"
#include "optimize/curator.h"
#include "optimize/profiles.h"
#include "planning/planning.h"
#include "translate/records.h"

namespace vornami::livereplay {

namespace {

using njson = nlohmann::json;

// Our own values always encode; invalid UTF-8 from a model is replaced
// rather than thrown on.
std::string mustMarshalJSON(const njson& v) { return v.dump(-1, ' ', false, njson::error_handler_t::replace); }

// runDistillationTurn searches the answer for the marker of rule 5, so the two texts must change
// together. The 4000 characters of rule 6 are just a request to the model; what the caller
// enforces is that the answer is under three quarters of the original.
constexpr std::string_view kDistillSystem =
    "You are a context extraction assistant. A coding assistant has just read a large file. Your job: extract "
    "ONLY the sections relevant to the user's task.\n\nOutput format:\n1. Start immediately with the relevant "
    "code/content — no preamble\n2. Return content verbatim — do not summarize or paraphrase\n3. Preserve line "
    "numbers (the \"N<tab>\" prefix from the original)\n4. Between non-adjacent sections, write: [... lines X-Y "
    "omitted ...]\n5. If the entire file is relevant, write: [entire file is relevant]\n6. Keep total output "
    "under 4000 characters\n7. Never explain your reasoning — output extracted content only";

// Also trims single lines for buildSectionNavigationHint. The cast to unsigned char is needed
// because std::isspace is undefined for negative values, which bytes of UTF-8 text can be. Text of
// nothing but white space comes back empty.
std::string trimDistilled(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// `full` is the original text, not the extract, so the model sees how much was left out and can
// ask for other sections.
std::string extractionHeader(std::string_view path, std::string_view full) {
  // Counts line feeds plus one, so "a\nb" is 2 lines and a final line feed adds one more.
  const size_t lines = static_cast<size_t>(std::count(full.begin(), full.end(), '\n')) + 1;
  return fmt::format(
      "[Context extraction — showing relevant sections of {} ({} lines, {} bytes total). Use Read with "
      "offset/limit for other sections.]\n\n",
      path, lines, full.size());
}

// The result text of a tool-result block: its first content block's text, or
// the content itself when that is one text.
const njson* resultText(const njson& block) {
  // Each key is tested before it is read, because operator[] on a const JSON object must not be
  // given a missing key. The pointer returned points into `block` and is valid just as long as
  // that content is left in place.
  if (!block.contains("content")) return nullptr;
  const njson& c = block["content"];
  if (c.is_string()) return &c;
  if (c.is_array() && !c.empty() && c[0].is_object() && c[0].contains("text") && c[0]["text"].is_string()) {
    return &c[0]["text"];
  }
  return nullptr;
}

std::string readPathOf(std::string_view input) {
  // With exceptions turned off, input that does not parse gives a discarded value, which ends in
  // an empty path like a missing or non-text "file_path".
  auto in = njson::parse(input, nullptr, false);
  if (in.is_discarded() || !in.is_object() || !in.contains("file_path") || !in["file_path"].is_string()) return "";
  return in["file_path"].get<std::string>();
}

}  // namespace

std::string textBlockJSON(std::string_view text) {
  return mustMarshalJSON(njson{{"type", "text"}, {"text", text}});
}
std::string thinkingBlockJSON(std::string_view text) {
  return mustMarshalJSON(njson{{"type", "thinking"}, {"thinking", text}});
}
// `contentList` is spliced in as it stands and must already be valid JSON; just the role is
// encoded here.
std::string messageJSON(std::string_view role, std::string_view contentList) {
  return fmt::format(R"({{"role":{},"content":{}}})", mustMarshalJSON(njson(role)), contentList);
}

// An empty key means the call cannot be cached: extractContextForLargeReads then neither looks it
// up nor stores it. The task is not part of the key, so one cache should serve one task.
std::string distillCacheKey(std::string_view input) {
  auto in = njson::parse(input, nullptr, false);
  if (in.is_discarded() || !in.is_object() || !in.contains("file_path") || !in["file_path"].is_string()) return "";
  std::string key = in["file_path"].get<std::string>();
  if (key.empty()) return "";
  // Offset and limit as sent: another section of the file is another entry.
  for (const char* k : {"offset", "limit"}) {
    // The separator is added even when the value is absent, which keeps the two positions apart:
    // offset 5 gives path, separator, 5, separator, while limit 5 gives path, two separators, 5.
    key += '\x1f';
    // A null counts as absent. Values are encoded as JSON, so the number 5 and the text "5" make
    // different keys.
    if (in.contains(k) && !in[k].is_null()) key += mustMarshalJSON(in[k]);
  }
  return key;
}

// Replaces large Read results in place with a short extract and returns how many were replaced.
// results[i] must answer records[i], since path and cache key come from the record. Whenever a
// step fails or gains too little, the original result stays, so a bad distillation costs time but
// no content.
int extractContextForLargeReads(replayLogger& logger, std::string_view proxyAddr, std::vector<std::string>& results,
                                const std::vector<ToolCallRecord>& records, std::string_view task,
                                distillCache& cache) {
  logger.Helper();
  int replaced = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    if (i >= records.size()) continue;
    std::string name = records[i].Name;
    // The name is folded, so "read" and "Read" are both handled.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "read") continue;
    auto block = njson::parse(results[i], nullptr, false);
    if (block.is_discarded() || !block.is_object()) continue;
    const njson* textNode = resultText(block);
    if (textNode == nullptr) continue;
    // Copied on purpose: `replace` overwrites the block's content, which frees the node textNode
    // points to, and the text is still needed for the header.
    const std::string text = textNode->get<std::string>();
    if (text.size() < kLargeReadBytes) continue;
    // An error text is kept word for word however long it is.
    if (block.contains("is_error") && block["is_error"] == true) continue;

    const std::string path = readPathOf(records[i].Input);
    const std::string key = distillCacheKey(records[i].Input);
    // Swaps just the "content" of the parsed block, so its other fields, such as the id that ties
    // it to its call, survive. The header is built from this read's own text, for cached extracts
    // too.
    auto replace = [&](const std::string& distilled) {
      block["content"] = njson::array({njson{{"type", "text"}, {"text", extractionHeader(path, text) + distilled}}});
      results[i] = mustMarshalJSON(block);
      ++replaced;
    };
    // A hit saves the model call. Its text passed the size test when it was stored and is not
    // measured again.
    if (!key.empty()) {
      if (auto hit = cache.find(key); hit != cache.end()) {
        logger.Logf("  [extract] Cache hit for {} ({} chars → {} chars)",
                    std::filesystem::path(path).filename().string(), text.size(), hit->second.size());
        replace(hit->second);
        continue;
      }
    }
    logger.Logf("  [extract] Large Read result ({} chars) — running distillation turn", text.size());
    const std::string distilled = runDistillationTurn(logger, proxyAddr, text, task);
    if (distilled.empty()) {
      logger.Logf("  [extract] Distillation returned empty — keeping original");
      continue;
    }
    // Whole-number arithmetic on bytes: for 10000 bytes the limit is 7500, so an extract of 7500
    // is refused and one of 7499 is used.
    if (distilled.size() >= text.size() * 3 / 4) {
      logger.Logf("  [extract] Distilled version not much smaller ({} vs {}) — keeping original", distilled.size(),
                  text.size());
      continue;
    }
    // The division is sound because a non-empty extract has just been found smaller than the text.
    // 10000 bytes cut to 2500 log as 75%.
    const double saving = 100.0 * (1.0 - static_cast<double>(distilled.size()) / static_cast<double>(text.size()));
    logger.Logf("  [extract] Distilled {} → {} chars ({:.0f}% reduction)", text.size(), distilled.size(), saving);
    // Stored after the tests, so an empty or oversized answer is not remembered and the next read
    // of that section tries again. The header is not stored with it.
    if (!key.empty()) cache[key] = distilled;
    replace(distilled);
  }
  return replaced;
}

// Asks the model, through the proxy, for the parts of `content` that matter to `task`. An empty
// answer covers failure as well as "nothing to cut": both tell the caller to keep the original,
// and the reason goes to the log alone.
std::string runDistillationTurn(replayLogger& logger, std::string_view proxyAddr, std::string_view content,
                                std::string_view task) {
  logger.Helper();
  std::string shortTask(task);
  // Cuts at a byte, which can split a UTF-8 character; mustMarshalJSON replaces the broken bytes
  // when the request is encoded.
  if (shortTask.size() > 500) shortTask = shortTask.substr(0, 500) + "...";
  const std::string user = fmt::format(
      "The user's task is:\n---\n{}\n---\n\nHere is the file content that was just read. Extract only the "
      "sections relevant to this task:\n\n{}",
      shortTask, content);
  // "stream" must stay true, because the reply is read with ParseSSEStream.
  const njson body = {
      {"model", "local:" + harnessDefaultModel()},
      {"max_tokens", 4096},
      {"stream", true},
      {"messages", njson::array({njson{{"role", "user"}, {"content", njson::array({{{"type", "text"}, {"text", user}}})}}})},
      {"system", njson::array({{{"type", "text"}, {"text", kDistillSystem}}})},
  };
  httpclient::Client client(httpclient::Options{.disable_keep_alives = true});
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://" + std::string(proxyAddr) + "/v1/messages";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = mustMarshalJSON(body);
  auto stream = client.Open(base::Context::Background().WithTimeout(distillTimeout), req);
  if (!stream) {
    logger.Logf("  [extract] HTTP error: {}", stream.error().message());
    return "";
  }
  if ((*stream)->status() != 200) {
    // An error body is read for the log alone, and at most 1024 bytes of it.
    auto text = (*stream)->ReadAll(1024);
    logger.Logf("  [extract] HTTP {}: {}", (*stream)->status(), text ? *text : "");
    (*stream)->Close();
    return "";
  }
  auto parsed = ParseSSEStream(**stream);
  (*stream)->Close();
  if (!parsed) {
    logger.Logf("  [extract] SSE parse error: {}", parsed.error().message());
    return "";
  }
  // Thinking text is left out. An answer of nothing but white space becomes empty and so counts as
  // no extract.
  std::string answer = trimDistilled(parsed->ResponseText);
  // The marker counts wherever it stands, even if the model added other text around it.
  if (answer.find("[entire file is relevant]") != std::string::npos) {
    logger.Logf("  [extract] Model says entire file is relevant");
    return "";
  }
  return answer;
}

// Uses the first Read whose output holds section commands and copies those lines into the hint;
// later records are not looked at. The name must be exactly "Read" here, unlike in
// extractContextForLargeReads. An empty return means there is nothing to steer.
std::string buildSectionNavigationHint(const std::vector<ToolCallRecord>& records) {
  constexpr std::string_view marker = "→ Read(file_path=";
  for (const auto& r : records) {
    if (r.Name != "Read" || r.Output.find(marker) == std::string::npos) continue;
    std::string hint =
        "The file is too large to read at once. I can see the section map — I should use the Read commands to "
        "jump to the section I need to modify:\n";
    size_t pos = 0;
    // The last line needs no line feed: nl is then set to the end, and pos moves one past it,
    // which ends the loop. When the text does end in a line feed, one empty line is examined and
    // has no marker.
    while (pos <= r.Output.size()) {
      size_t nl = r.Output.find('\n', pos);
      if (nl == std::string::npos) nl = r.Output.size();
      const std::string line = trimDistilled(std::string_view(r.Output).substr(pos, nl - pos));
      if (line.find(marker) != std::string::npos) hint += "  " + line + "\n";
      pos = nl + 1;
    }
    hint += "I'll read the relevant section first, then Edit using the exact text I read.";
    return hint;
  }
  return "";
}

// Answers the first failed Edit whose output says the old text was not found, and names the file
// if the output does. An empty return means no such failure.
std::string buildEditFailureRedirect(const std::vector<ToolCallRecord>& records) {
  for (const auto& r : records) {
    if (r.Name != "Edit" || r.Output.find("old_string not found") == std::string::npos) continue;
    // Stays in use when the output lacks the words "not found in ".
    std::string file = "the file";
    constexpr std::string_view lead = "not found in ";
    if (size_t at = r.Output.find(lead); at != std::string::npos) {
      const std::string_view rest = std::string_view(r.Output).substr(at + lead.size());
      // The name ends at the first full stop followed by a blank, or at the line end. The blank
      // matters: in "not found in src/a.go. Read it" the dot inside a.go must not end the name.
      // npos is the largest value, so std::min picks whichever was found.
      size_t end = std::min(rest.find(". "), rest.find('\n'));
      file = std::string(rest.substr(0, end == std::string_view::npos ? rest.size() : end));
    }
    return fmt::format(
        "My Edit failed because the old_string I used doesn't match what's actually in {}. The content I "
        "remember is stale — it was from a truncated or summarized read. I need to re-read the exact section I "
        "want to modify using Read(file_path=..., offset=..., limit=...), copy the EXACT text from that Read "
        "result, and use it as old_string in my Edit call. Let me Read the specific lines now.",
        file);
  }
  return "";
}

// Encodes a turn as the content list of an assistant message: thinking first, then text, then the
// tool calls in call order. Empty texts get no block, so a turn with nothing in it gives an empty
// list.
std::string buildAssistantContent(const TurnResult& r) {
  njson blocks = njson::array();
  if (!r.ThinkingText.empty()) blocks.push_back({{"type", "thinking"}, {"thinking", r.ThinkingText}});
  if (!r.ResponseText.empty()) blocks.push_back({{"type", "text"}, {"text", r.ResponseText}});
  for (const auto& tc : r.ToolCalls) {
    auto input = njson::parse(tc.Input, nullptr, false);
    // A call whose input does not parse keeps its block with an empty object, so its id is still
    // there for a tool result to refer to.
    if (input.is_discarded()) input = njson::object();
    blocks.push_back({{"type", "tool_use"}, {"id", tc.ID}, {"name", tc.Name}, {"input", input}});
  }
  return mustMarshalJSON(blocks);
}

// Puts an encoded message directly ahead of the last one whose role is "user", or at the end if
// there is none. `message` itself is not checked.
std::vector<std::string> insertRawBeforeLastUser(std::vector<std::string> messages, std::string message) {
  // Counts down without wrapping: the test reads i before the decrement, so three messages give 2,
  // 1, 0 and an empty list gives no pass.
  for (size_t i = messages.size(); i-- > 0;) {
    auto m = njson::parse(messages[i], nullptr, false);
    // Entries that do not parse are passed over but stay in the list.
    if (m.is_discarded() || !m.is_object() || !m.contains("role") || m["role"] != "user") continue;
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i), std::move(message));
    return messages;
  }
  messages.push_back(std::move(message));
  return messages;
}

// Decodes the messages, collapses them under the default settings and encodes them again. The
// result carries just role and content.
base::Result<std::vector<std::string>> collapseReplayMessages(std::vector<std::string> messages) {
  if (messages.empty()) return messages;
  optimize::Messages decoded;
  decoded.reserve(messages.size());
  for (const auto& m : messages) {
    auto msg = translate::AnthropicMessage::FromJSON(m);
    // One undecodable message fails the whole call, since dropping it silently would change the
    // conversation.
    if (!msg) return base::Fail(fmt::format("unmarshal message: {}", msg.error().message()));
    decoded.push_back(std::move(*msg));
  }
  // Built on the first call and shared by later ones, which is sound because it is const.
  static const optimize::OptimizeConfig defaults = optimize::DefaultOptimizeConfig();
  decoded = optimize::CollapseMessages(std::move(decoded), &defaults, nullptr);
  std::vector<std::string> out;
  out.reserve(decoded.size());
  // messageJSON splices the content in unencoded, so content.text() has to be JSON here.
  for (const auto& m : decoded) out.push_back(messageJSON(m.role, m.content.text()));
  return out;
}

// Makes text fit one log line. Line feeds become two characters before measuring, so they count
// double towards n.
std::string truncate(std::string_view text, size_t n) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      s += "\\n";
    } else {
      s += c;
    }
  }
  // The limit is in bytes and leaves out the dots, so a cut text can be n + 3 long. If a two-byte
  // character fills bytes 4 and 5 and n is 5, the cut moves back to 4.
  if (s.size() <= n) return s;
  // Back off to the start of a character so no UTF-8 sequence is split.
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "...";
}

// A model set in the options wins; otherwise the replayed model's profile names the planner, which
// may be that model itself.
std::string livePlannerModel(const RunScenarioOpts& opts) {
  if (!opts.LivePlannerModel.empty()) return opts.LivePlannerModel;
  return optimize::LookupProfile(opts.Model).PlanningModelOrSelf(opts.Model);
}

bool plannerModelAvailable(std::string_view ollamaURL, std::string_view model) {
  httpclient::Client client(httpclient::Options{.total_timeout = std::chrono::seconds(5)});
  httpclient::Request req;
  req.method = "GET";
  req.url = std::string(ollamaURL) + "/api/tags";
  auto resp = client.Do(base::Context::Background().WithTimeout(std::chrono::seconds(5)), req, 8 << 20);
  // Every failure, from no connection to a malformed list, reads as "not available", so planning
  // is skipped and the run goes on.
  if (!resp || resp->status != 200) return false;
  auto doc = njson::parse(resp->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("models") || !doc["models"].is_array()) return false;
  for (const auto& m : doc["models"]) {
    if (!m.is_object() || !m.contains("name") || !m["name"].is_string()) continue;
    std::string name = m["name"].get<std::string>();
    // ":latest" has seven characters, so "coder:latest" is compared as "coder".
    if (name.size() > 6 && name.ends_with(":latest")) name.resize(name.size() - 7);
    // A model given without a tag matches any tag of that name. The colon keeps "coder" from
    // matching "coder2:7b".
    if (name == model || name.starts_with(std::string(model) + ":")) return true;
  }
  return false;
}

// Returns the planner's guidance, or an empty string when planning is off, the model is missing or
// the call fails. None of these stops the run; the log says which one it was.
std::string runLivePlanning(std::string_view prompt, connect::Proxy& proxy, replayLogger& logger,
                            const RunScenarioOpts& opts, const Scenario& sc) {
  const char* sw = std::getenv("VORNAMI_LIVE_PLANNING");
  // Just the exact value "1" turns planning on; "true" or an empty value does not.
  if (sw == nullptr || std::string_view(sw) != "1") {
    logger.Logf("[live-planning] skipped: VORNAMI_LIVE_PLANNING not set (set to 1 to enable)");
    return "";
  }
  const std::string model = livePlannerModel(opts);
  const std::string url = opts.LivePlannerURL.empty() ? opts.OllamaURL : opts.LivePlannerURL;
  if (!plannerModelAvailable(url, model)) {
    logger.Logf("[live-planning] skipped: planner model {} not available at {}", base::Quote(model), url);
    return "";
  }
  // Reached once the model is known to be there, so a skipped run leaves the proxy's settings
  // alone. The change is not undone if the call below fails.
  if (proxy.OptimizeConfig) proxy.OptimizeConfig->DisablePlanning = false;
  // The time limit comes from the planner's own profile, not from that of the model being
  // replayed.
  const std::chrono::seconds timeout = optimize::LookupProfile(model).PlanningTimeout();
  auto guidance = planning::RunGuidanceCall(base::Context::Background().WithTimeout(timeout), url, model, prompt,
                                            loadToolNamesFromScenariosDir(opts.ScenariosDir, sc),
                                            std::chrono::milliseconds(0));
  if (!guidance) {
    logger.Logf("[live-planning] planner call failed ({}): {} — falling back to no prefill", model,
                guidance.error().message());
    return "";
  }
  logger.Logf("[live-planning] live planner {} produced guidance ({} chars)", model, guidance->size());
  return *guidance;
}

}  // namespace vornami::livereplay
