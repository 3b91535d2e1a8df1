/*
 * Adds nudges to a chat request as thinking blocks, and shortens tool results that a later
 * identical call has made redundant. The nudges are worked out afresh from the request's own
 * messages, while ConversationState, keyed by the conversation fingerprint, carries what must
 * outlast one request. injectCheckpoint has to succeed before injectEvidenceBudget can fire,
 * because it stores the checkpoint the budget looks for. Compaction first finds repeated Read and
 * Grep calls, then either rewrites their results or reports them, depending on two environment
 * variables.
 */
#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "logx/logx.h"
#include "mitigations/internal/request.h"
#include "mitigations/internal/steps.h"
#include "optimize/profiles.h"

namespace vornami::mitigations {

namespace {

// Written in the first person because it goes into the request as a thinking block. The tests
// compare the whole text, so a change of wording has to be made there too.
constexpr std::string_view kTakeStock =
    "Let me take stock of what I've found so far.\n"
    "What already exists? I need to list the files, functions, and UI elements I've discovered.\n"
    "What is missing relative to the user's request?\n"
    "What is the smallest file set I need to change? Ideally just 1 file.\n"
    "I should decide: do I have enough to IMPLEMENT now, do I need exactly ONE more targeted lookup, "
    "or should I SUMMARIZE what I know?\n"
    "I should not search broadly — I need to focus on the specific file to change.";

constexpr std::string_view kSixTurns =
    "I've used 6 turns already. If I haven't started editing, I must now. Let me state my plan "
    "clearly and execute the changes.";

// Keep these in lower case: hasBlockerLanguage lowers the message text before it searches. They
// match as plain substrings, so "no need to check" counts as a blocker too.
constexpr std::array<std::string_view, 8> kBlockerPhrases = {
    "need to find",    "looking for",   "can't determine", "haven't found",
    "still searching", "need to check", "need more",       "blocked by"};

bool isReadName(std::string_view name) { return name == "Read" || name == "read"; }

// The input's "file_path" when it is a non-empty string.
std::string readPathOf(const Block& call) {
  auto input = inputObject(call);
  return input ? stringOr(*input, "file_path") : "";
}

// Checkpoints and the evidence budget are for models that lose the thread
// in a long conversation: those with a small context.
bool smallContext(const Request& request) {
  const std::string model = extractModel(request);
  return !model.empty() && optimize::LookupProfile(model).MaxContextTokens <= 24000;
}

// A result that failed: "is_error" decodes as true.
bool isErrorResult(const Block& block) {
  // Compares the raw JSON text, so the bare literal true counts as an error, while a missing
  // member or a string such as "yes" leaves the result successful.
  auto it = block.find("is_error");
  return it != block.end() && it->second.text() == "true";
}

// ---------------------------------------------------------------------------
// Compaction.

// One Read or Grep call before the protected tail.
struct callRecord {
  std::string toolName{};
  std::string argsSummary{};
  int msgIndex = 0;
  // The call's id: only its own result is superseded, not its neighbours'.
  std::string toolUseID{};
  // Identifies what was asked for, for example "Read:a.go" or "Grep:foo:src". Two calls with equal
  // keys are repeats of each other.
  std::string key{};
};

struct supersededCalls {
  int cut = 0;
  std::vector<callRecord> superseded{};
  std::map<std::string, int> latest{};  // key -> msgIndex of its latest call
};

// Walks the messages before the protected tail in order and keeps the newest call per key; a call
// pushed out by a newer one becomes superseded. Reads of a.go at messages 1, 3 and 5 give
// superseded calls at 1 and 3, with 5 as the latest. Returns nullopt when there is nothing to
// replace, so callers may count on a non-empty list.
std::optional<supersededCalls> findSuperseded(const Messages& messages) {
  if (messages.size() < 8) return std::nullopt;
  // The last four assistant messages and what follows them stay untouched.
  int cut = -1, assistants = 0;
  // Counts assistant messages from the end. With assistants at 1, 3, 5, 7, 9 and 11 the fourth is
  // at 5, so the calls at 1 and 3 are open to compaction.
  for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i) {
    if (messages[i].Is("assistant") && ++assistants == 4) {
      cut = i;
      break;
    }
  }
  if (cut < 0) return std::nullopt;

  supersededCalls out{.cut = cut};
  std::map<std::string, callRecord> byKey;
  for (int k = 0; k < cut; ++k) {
    if (!messages[k].Is("assistant")) continue;
    const auto& blocks = messages[k].blocks();
    if (!blocks) continue;
    for (const Block& b : *blocks) {
      if (!hasType(b, "tool_use")) continue;
      auto input = inputObject(b);
      if (!input) continue;
      const std::string name = stringOr(b, "name");
      callRecord rec{.toolName = name, .msgIndex = k, .toolUseID = stringOr(b, "id")};
      if (name == "Grep" || name == "grep") {
        const std::string pattern = stringOr(*input, "pattern");
        const std::string path = stringOr(*input, "path");
        // Both spellings of the tool share one prefix, so a later "grep" supersedes an earlier
        // "Grep" with the same pattern and path.
        rec.key = "Grep:" + pattern + ":" + path;
        rec.argsSummary = pattern + " " + path;
      } else if (isReadName(name)) {
        const std::string path = stringOr(*input, "file_path");
        // Without this check, Reads that lack a path would share the key "Read:" and supersede one
        // another.
        if (path.empty()) continue;
        rec.key = "Read:" + path;
        rec.argsSummary = path;
      } else {
        continue;
      }
      // The record is passed as a copy, so rec is still whole when it has to take the place of the
      // older one below.
      auto [it, fresh] = byKey.try_emplace(rec.key, rec);
      if (!fresh) {
        out.superseded.push_back(std::move(it->second));
        it->second = std::move(rec);
      }
    }
  }
  if (out.superseded.empty()) return std::nullopt;
  // Filled after the walk, so a superseded call refers to the last repeat and not merely the next
  // one. Every superseded key is still in byKey, which is why the later at() lookups find their
  // entry.
  for (const auto& [key, rec] : byKey) out.latest.emplace(key, rec.msgIndex);
  return out;
}

bool switchedOn(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

// Replaces the result of each superseded call (in the user message right
// after the call) by a one-line summary.
bool compact(Request& request, Messages& messages, const supersededCalls& calls) {
  // Grouped by message so that several superseded calls of one assistant message lead to a single
  // re-encoding of the user message after it. The pointers refer to calls.superseded, which must
  // not change while they are in use.
  std::map<int, std::vector<const callRecord*>> byMessage;
  for (const callRecord& rec : calls.superseded) byMessage[rec.msgIndex].push_back(&rec);

  bool changed = false;
  for (const auto& [m, records] : byMessage) {
    const size_t u = static_cast<size_t>(m) + 1;
    if (u >= messages.size() || !messages[u].Is("user")) continue;
    // A copy, because the blocks are edited here and reach the message only through SetContent.
    auto blocks = messages[u].blocks();
    if (!blocks) continue;
    bool touched = false;
    for (Block& b : *blocks) {
      if (!hasType(b, "tool_result")) continue;
      const std::string id = stringOr(b, "tool_use_id");
      for (const callRecord* rec : records) {
        // A missing id reads as an empty string on both sides; without the empty check, a call
        // without an id would claim a result without one.
        if (rec->toolUseID.empty() || rec->toolUseID != id) continue;
        b["content"] = jsonString(fmt::format("[SUMMARY: Previously read {} — superseded by later read at turn {}]",
                                              rec->argsSummary, calls.latest.at(rec->key)));
        touched = true;
      }
    }
    // A message counts as changed only if the new content was accepted; if none was, the request
    // is left as it came.
    if (touched && messages[u].SetContent(encodeBlocks(*blocks))) changed = true;
  }
  if (!changed) return false;
  storeMessages(request, messages);
  logx::Debugf("[mitigations] compacted {} superseded tool results", calls.superseded.size());
  return true;
}

// Logs what compaction would replace and adds one system message that lists it. The tool results
// themselves stay as they are.
void dryRun(Request& request, const supersededCalls& calls) {
  std::vector<std::string> items;
  for (const callRecord& rec : calls.superseded) {
    const int latest = calls.latest.at(rec.key);
    logx::Printf("[compaction-dry-run] would remove: {} {} at msg index {} (superseded by msg {})", rec.toolName,
                 rec.argsSummary, rec.msgIndex, latest);
    items.push_back(rec.toolName + " " + rec.argsSummary);
  }
  if (items.empty()) return;
  (void)injectSystemMessage(request, fmt::format("[SUMMARY: Compaction would remove {} superseded results: {}]",
                                                 items.size(), fmt::join(items, "; ")));
}

// Real compaction wins when both variables are set. The return value reports replaced results
// only, so a dry run yields false even though it adds a system message.
bool compaction(Request& request, bool allow_dry_run) {
  const bool on = switchedOn("VORNAMI_COMPACTION");
  const bool dry = allow_dry_run && !on && switchedOn("VORNAMI_COMPACTION_LOG");
  if (!on && !dry) return false;
  auto messages = parseMessages(request);
  if (!messages) return false;
  auto calls = findSuperseded(*messages);
  if (!calls) return false;
  if (on) return compact(request, *messages, *calls);
  dryRun(request, *calls);
  return false;
}

}  // namespace

// Counts assistant turns and successful, non-blank tool results over the whole conversation, and
// nudges a model that has gathered evidence without editing. Exactly three results give the
// stock-taking text, and otherwise exactly six turns give the second one. Four results at four
// turns therefore give nothing.
bool injectCheckpoint(Request& request, ConversationState& state) {
  if (!smallContext(request)) return false;
  auto messages = parseMessages(request);
  if (!messages) return false;

  int turns = 0, successes = 0;
  bool edited = false;
  for (const Message& m : *messages) {
    if (m.Is("assistant")) {
      // Counted before the blocks are looked at, so an assistant message with plain string content
      // is a turn as well.
      ++turns;
      const auto& blocks = m.blocks();
      if (!blocks) continue;
      for (const Block& b : *blocks) {
        if (!hasType(b, "tool_use")) continue;
        // Only the agent's own spelling counts here.
        const std::string name = stringOr(b, "name");
        if (name == "Write" || name == "Edit") edited = true;
      }
    } else if (m.Is("user")) {
      const auto& blocks = m.blocks();
      if (!blocks) continue;
      for (const Block& b : *blocks) {
        if (!hasType(b, "tool_result") || isErrorResult(b)) continue;
        if (!blockTextBlank(b)) ++successes;
      }
    }
  }
  // Holds for both texts: six turns with only two successful results stay without a nudge.
  if (edited || successes < 3) return false;

  std::string_view text;
  if (successes == 3) {
    text = kTakeStock;
  } else if (turns == 6) {
    text = kSixTurns;
  } else {
    return false;
  }
  if (!injectThinkingBlock(request, text)) return false;
  // Stored only after the block went in, since this entry is what arms injectEvidenceBudget.
  // Without a fingerprint the nudge still counts as given, but nothing is remembered.
  const std::string fp = conversationFingerprint(request);
  if (!fp.empty()) state.StoreCheckpoint(fp, state.Now());
  return true;
}

// Counts the distinct files read since the last edit and picks a text by form: guidance at two or
// three files, the firm demand from four on. An earlier edit anywhere in the conversation selects
// the wording about implementing, otherwise the wording asks for an analysis.
bool injectEvidenceBudget(Request& request, evidenceBudgetForm form, ConversationState& state) {
  if (!smallContext(request)) return false;
  auto messages = parseMessages(request);
  if (!messages) return false;

  std::set<std::string> readSinceEdit;
  visitBlocks(*messages, {.role = "assistant", .type = "tool_use"}, [&](const Block& b, int) {
    const std::string name = stringOr(b, "name");
    if (isEditName(name)) {
      // An edit starts the count again: reads of a, b and c, an edit, then a read of d leave a
      // count of 1.
      readSinceEdit.clear();
    } else if (isReadName(name)) {
      std::string path = readPathOf(b);
      if (!path.empty()) readSinceEdit.insert(std::move(path));
    }
  });

  // Armed only after a checkpoint of this conversation.
  const std::string fp = conversationFingerprint(request);
  if (fp.empty() || !state.CheckpointFiredAt(fp)) return false;

  const int n = static_cast<int>(readSinceEdit.size());
  const bool implementing = conversationHasEditWrite(*messages);
  std::string text;
  if (form == evidenceBudgetForm::kBlock) {
    if (n < 4) return false;
    text = implementing
               ? fmt::format("I've read {} files without making any changes. I MUST stop reading and start "
                             "implementing now. Let me list the files I need to change and the specific changes "
                             "for each. No more Read calls — I need to Write or Edit.",
                             n)
               : fmt::format("I've read {} files without producing an answer. I MUST stop reading and "
                             "synthesize my findings now. Let me summarize the key patterns I've observed across "
                             "these files. No more Read calls — I need to produce my analysis.",
                             n);
  } else {
    if (n != 2 && n != 3) return false;
    text = implementing
               ? fmt::format("I've read {} files without making changes. Do I really need more information? Let "
                             "me consider: either I begin implementing with what I have, or I identify the single "
                             "specific fact I still need.",
                             n)
               : fmt::format("I've read {} files. Do I really need more? I should consider: either I produce my "
                             "analysis with what I have, or I identify the single specific fact I still need.",
                             n);
  }
  return injectThinkingBlock(request, text);
}

// Looks at the last two assistant messages, newest first, for a phrase that says the model is
// still stuck. A message that holds only tool calls uses up one of the two places, because it is
// counted before its content is examined.
bool hasBlockerLanguage(const Messages& messages) {
  auto blocked = [](std::string_view text) {
    const std::string lower = base::ToLower(text);
    return std::any_of(kBlockerPhrases.begin(), kBlockerPhrases.end(),
                       [&](std::string_view p) { return lower.find(p) != std::string::npos; });
  };
  int seen = 0;
  for (auto m = messages.rbegin(); m != messages.rend() && seen < 2; ++m) {
    if (!m->Is("assistant")) continue;
    ++seen;
    const std::string_view content = m->content();
    // Content is raw JSON here, so a leading quote marks a plain string; one that fails to decode
    // is treated as empty text.
    if (content.starts_with('"')) {
      if (blocked(json::DecodeString(content).value_or(""))) return true;
      continue;
    }
    const auto& blocks = m->blocks();
    if (!blocks) continue;
    for (const Block& b : *blocks) {
      if (hasType(b, "text") && blocked(stringOr(b, "text"))) return true;
    }
  }
  return false;
}

// Tells the model, at most once per remembered conversation, that it has probably read enough. It
// needs a fingerprint, no edit so far, two distinct files read and a main file already recorded in
// the state.
bool injectSufficientEvidenceHint(Request& request, ConversationState& state) {
  auto messages = parseMessages(request);
  if (!messages) return false;
  const std::string fp = conversationFingerprint(request);
  if (fp.empty() || state.SufficientEvidenceFired(fp)) return false;

  bool edited = false;
  std::set<std::string> read;
  visitBlocks(*messages, {.role = "assistant", .type = "tool_use"}, [&](const Block& b, int) {
    const std::string name = stringOr(b, "name");
    if (isEditName(name)) {
      edited = true;
    } else if (isReadName(name)) {
      std::string path = readPathOf(b);
      if (!path.empty()) read.insert(std::move(path));
    }
  });
  if (edited || read.size() < 2) return false;

  const std::optional<std::string> mainFile = state.FirstMainFile(fp);
  if (!mainFile || mainFile->empty()) return false;
  // Checked last, so the log line appears only when the hint would otherwise have been given. The
  // conversation is not marked on this path, and the hint can still come in a later request.
  if (hasBlockerLanguage(*messages)) {
    logx::Debugf("[mitigations] sufficient-evidence suppressed: blocker language detected");
    return false;
  }
  state.MarkSufficientEvidence(fp);
  return injectThinkingBlock(
      request, fmt::format("I've read {} files now. I found the main implementation in {}. I likely have enough "
                           "context to plan my changes. I should move to implementation rather than reading more "
                           "files.",
                           read.size(), *mainFile));
}

// The silent form below differs in one point: it ignores the variable for the dry run.
bool compactConversationContext(Request& request) { return compaction(request, true); }

bool compactConversationContextSilent(Request& request) { return compaction(request, false); }

}  // namespace vornami::mitigations
