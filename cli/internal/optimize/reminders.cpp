#include "optimize/reminders.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "logx/logx.h"
#include "optimize/block_rewrite.h"
#include "optimize/helpers.h"
#include "optimize/trace.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 5> kDropPatterns = {
    "task tools haven't been used", "The following skills are available", "available skills",
    "auto memory", "available-deferred-tools"};
constexpr std::array<std::string_view, 6> kKeepPatterns = {
    "claudeMd", "CLAUDE.md", "gitStatus", "# currentDate", "Plan mode is active",
    "Plan mode still active"};

// The text with every reminder the keep rule drops removed; `changed` tells
// whether one was.
std::string KeepUseful(std::string_view text, const std::vector<TextSpan>& spans, int64_t space,
                       bool& changed) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  changed = false;
  for (const auto& s : spans) {
    const std::string_view reminder = text.substr(s.begin, s.end - s.begin);
    if (shouldKeepReminder(reminder, space)) continue;
    out.append(text.substr(at, s.begin - at));
    at = s.end;
    changed = true;
  }
  out.append(text.substr(at));
  return out;
}

bool HoldsReminder(const translate::AnthropicContentBlock& b) {
  return b.type == "text" && !findSystemReminders(b.text).empty();
}

// The message's blocks as stripping left them: each block's text (the new
// one where a reminder went) and raw text (the memo's where nothing changed,
// so the large results are never copied).
struct StrippedBlock {
  const translate::AnthropicContentBlock* block;
  std::string_view text;
  const json::Raw* raw;
  bool changed;
};

// Text blocks that still hold a reminder move in front of the rest of the
// user's turn, each group keeping its order. Tool results stay in front of
// them: the Messages API wants a turn's results before anything else, and the
// conversion for Ollama sends results ahead of the text either way.
// With `written`, also the blocks in the order written, for the memo to adopt.
json::Raw JoinRemindersFirst(const std::vector<StrippedBlock>& blocks, translate::BlockList* written) {
  std::vector<const StrippedBlock*> results, reminders, rest;
  size_t size = 2;
  for (const auto& b : blocks) {
    const bool reminder = b.block->type == "text" && !findSystemReminders(b.text).empty();
    auto& group = b.block->type == "tool_result" ? results : reminder ? reminders : rest;
    group.push_back(&b);
    size += b.raw->text().size() + 1;
  }
  if (written != nullptr) {
    written->raw.reserve(blocks.size());
    written->blocks.reserve(blocks.size());
  }
  json::Writer w(size);
  w.BeginArray();
  for (const auto* group : {&results, &reminders, &rest}) {
    for (const StrippedBlock* b : *group) {
      w.RawValue(*b->raw);
      if (written == nullptr) continue;
      written->raw.push_back(*b->raw);
      auto& block = written->blocks.emplace_back(*b->block);
      if (b->changed) block.text = b->text;
    }
  }
  w.EndArray();
  return w.TakeRaw();
}

}  // namespace

int64_t availableInputTokens(const OptimizeConfig& cfg) {
  const int64_t window = cfg.ContextWindowTokens > 0 ? cfg.ContextWindowTokens : cfg.ContextMaxTokens;
  if (window <= 0) return 0;
  const int64_t reserve = cfg.OutputBudgetTokens > 0 ? cfg.OutputBudgetTokens : 4096;
  const int64_t space = std::max<int64_t>(0, window - reserve);
  logx::Debugf("[sysreminder] available input space: {} tokens (window={}, output={})", space,
               window, reserve);
  return space;
}

bool shouldKeepReminder(std::string_view reminder, int64_t input_space) {
  if (containsAnySubstring(reminder, kDropPatterns)) return false;
  if (!containsAnySubstring(reminder, kKeepPatterns)) return false;
  // At most 40 % of the input space, at 4 bytes a token.
  return input_space * 2 / 5 >= static_cast<int64_t>(reminder.size()) / 4;
}

std::pair<int64_t, int64_t> countSystemReminders(const Messages& messages, bool selective,
                                                 int64_t input_space,
                                                 translate::ContentMemo* contents) {
  std::optional<translate::ContentMemo> own;
  translate::ContentMemo& memo = contents != nullptr ? *contents : own.emplace();
  int64_t stripped = 0, kept = 0;
  auto count = [&](std::string_view text) {
    for (const auto& s : findSystemReminders(text)) {
      if (selective && shouldKeepReminder(text.substr(s.begin, s.end - s.begin), input_space)) {
        ++kept;
      } else {
        ++stripped;
      }
    }
  };
  for (const auto& m : messages) {
    if (m.role != "user") continue;
    if (const std::string* text = memo.String(m.content)) {
      count(*text);
      continue;
    }
    const translate::BlockList* list = memo.Blocks(m.content);
    if (list == nullptr) continue;
    for (const auto& b : list->blocks) {
      if (b.type == "text") count(b.text);
    }
  }
  return {stripped, kept};
}

std::string collapseMultipleNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t run = 0;
  for (char c : text) {
    run = c == '\n' ? run + 1 : 0;
    if (run <= 2) out += c;
  }
  return base::TrimSpace(out);
}

Messages stripSystemRemindersSelective(Messages messages, int64_t input_space,
                                       translate::ContentMemo* contents) {
  std::optional<translate::ContentMemo> own;
  translate::ContentMemo& memo = contents != nullptr ? *contents : own.emplace();
  Messages out = std::move(messages);
  for (auto& msg : out) {
    if (msg.role != "user") continue;
    if (const RawBlockList* decoded = memo.Blocks(msg.content)) {
      // Only a list with a reminder can change.
      if (std::none_of(decoded->blocks.begin(), decoded->blocks.end(), HoldsReminder)) continue;
      const size_t n = decoded->blocks.size();
      // The changed texts and their blocks, by position.
      std::vector<std::optional<std::string>> texts(n);
      std::vector<std::optional<json::Raw>> raws(n);
      bool changed = false;
      for (size_t i = 0; i < n; ++i) {
        const auto& b = decoded->blocks[i];
        if (b.type != "text") continue;
        auto spans = findSystemReminders(b.text);
        if (spans.empty()) continue;
        bool removed = false;
        std::string text = KeepUseful(b.text, spans, input_space, removed);
        if (!removed) continue;
        texts[i] = collapseMultipleNewlines(text);
        raws[i] = withMember(decoded->raw[i], "text", mustMarshal(*texts[i]));
        changed = true;
      }
      if (!changed) continue;
      std::vector<StrippedBlock> kept;
      kept.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        const auto& b = decoded->blocks[i];
        const std::string_view text = texts[i] ? std::string_view(*texts[i]) : std::string_view(b.text);
        if (b.type == "text" && base::TrimSpaceView(text).empty()) continue;
        kept.push_back({.block = &b,
                        .text = text,
                        .raw = raws[i] ? &*raws[i] : &decoded->raw[i],
                        .changed = texts[i].has_value()});
      }
      if (kept.empty()) {
        setTextBlock(msg, ".", &memo);
        continue;
      }
      // A new text that is not UTF-8 reads back otherwise (the writer puts
      // U+FFFD): the memo then decodes it as it would.
      const bool exact = std::all_of(texts.begin(), texts.end(), [](const auto& t) {
        return !t || isStrictUTF8(*t);
      });
      translate::BlockList written;
      msg.content = JoinRemindersFirst(kept, exact ? &written : nullptr);
      if (exact) memo.Adopt(msg.content, std::move(written));
      continue;
    }
    const std::string* text = memo.String(msg.content);
    if (text == nullptr) continue;
    auto spans = findSystemReminders(*text);
    if (spans.empty()) continue;
    bool removed = false;
    std::string kept = collapseMultipleNewlines(KeepUseful(*text, spans, input_space, removed));
    msg.content = mustMarshal(kept.empty() ? "." : kept);
  }
  return out;
}

base::Status SystemReminderStripper::Apply(RequestContext& ctx, OptimizeConfig& cfg) {
  if (!ctx.Messages) return {};
  const int64_t space = availableInputTokens(cfg);
  const bool selective = space >= kSelectiveReminderTokens;
  std::pair<int64_t, int64_t> counts{0, 0};
  translate::ContentMemo* memo = &ctx.Memo();
  if (ctx.Trace) counts = countSystemReminders(*ctx.Messages, selective, space, memo);
  *ctx.Messages = selective ? stripSystemRemindersSelective(std::move(*ctx.Messages), space, memo)
                            : stripSystemReminders(std::move(*ctx.Messages), memo);
  if (ctx.Trace) {
    ctx.Trace->SystemRemindersStripped = counts.first;
    ctx.Trace->SystemRemindersKept = counts.second;
  }
  return {};
}

}  // namespace vornami::optimize
