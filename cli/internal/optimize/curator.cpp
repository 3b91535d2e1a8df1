/*
 * Shrinks a request's conversation history through a fixed series of passes, then trims the rest
 * to a token limit. ContextCurator::Apply sets the order: first come passes chosen by settings and
 * by the pressure at entry, then a new estimate that can only lower the tier, then cuts by that
 * tier, and last the trim and cleanup. The passes share one History over the messages and an
 * optional ShadowStore for originals. The other functions are helpers for counting, splitting and
 * rewriting tool results, and for notes that must be shorter than what they replace.
 */
#include "optimize/curator.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/text.h"
#include "optimize/budget.h"
#include "optimize/format.h"
#include "optimize/helpers.h"
#include "optimize/internal/curator_passes.h"
#include "optimize/pressure.h"
#include "optimize/shadow.h"
#include "optimize/trace.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

constexpr size_t kQueryBytes = 500;
// Messages after which older shadow entries may go.
constexpr size_t kEvictionKeep = 10;
constexpr int64_t kDefaultTrimAssistantKeep = 4;

void AddEvent(RequestTrace* trace, std::string_view type, std::string key) {
  if (trace == nullptr) return;
  trace->RetryEvents.push_back(RetryEvent{.Type = std::string(type), .Key = std::move(key)});
}

// cleanupPayload for the keys the context holds decoded, judged by their
// current values: the pipeline writes those back after the last stage.
void CleanupRequest(RequestContext& ctx) {
  json::RawObject decoded;
  // The raw members for these keys may be out of date, so they are set aside before cleanupPayload
  // judges the rest by raw text.
  for (std::string_view key : {"messages", "tools", "system"}) {
    if (auto it = ctx.Obj.find(key); it != ctx.Obj.end()) {
      decoded.insert(ctx.Obj.extract(it));
    }
  }
  cleanupPayload(ctx.Obj);
  // The raw member and the decoded value go together; dropping only one would leave the two
  // disagreeing about whether the request has tools.
  if (ctx.Tools && ctx.Tools->empty()) {
    decoded.erase("tools");
    ctx.Tools.reset();
  }
  const std::string_view system = base::TrimSpaceView(ctx.System.text());
  if (system == "null" || system == "[]") {
    decoded.erase("system");
    ctx.System = {};
  }
  // Puts back what was set aside and not erased. "messages" returns in any case, even when it is
  // empty.
  ctx.Obj.merge(decoded);
}

}  // namespace

bool isReadTool(std::string_view name) { return name == "Read" || name == "read"; }

// Agrees with splitLines: "a\nb\n" has three lines, the last one empty, and an empty text has one.
int64_t lineCount(std::string_view text) { return countNewlines(text) + 1; }

// Results run to hundreds of kilobytes and are counted by several passes:
// sixteen bytes at a time, the matches summed per byte lane.
int64_t countNewlines(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  int64_t count = 0;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  while (n >= 16) {
    // A lane counts at most 255 before the lanes are summed.
    const size_t blocks = std::min<size_t>(n / 16, 255);
    __m128i lanes = _mm_setzero_si128();
    for (size_t b = 0; b < blocks; ++b, p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // A matching byte compares to 0xFF, which is -1, so subtracting the result adds 1 to its
      // lane.
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, newline));
    }
    // Against zero, this sums the lanes of each 8-byte half into a 64-bit number; the two halves
    // are then added together.
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    n -= blocks * 16;
  }
#endif
  // Counts the bytes left over, or the whole text where SSE2 is absent. Of 100 bytes, six blocks
  // cover 96 and four remain for this.
  return count + std::count(p, p + n, '\n');
}

// The pieces are views into `text`, which must outlive them. Newlines are dropped, while a
// carriage return before one stays in its line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<size_t>(countNewlines(text)) + 1);
  size_t start = 0;
  while (start < text.size()) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    if (nl == nullptr) break;
    const auto at = static_cast<size_t>(static_cast<const char*>(nl) - text.data());
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  // Runs for every input, so the result is never empty and a trailing newline yields a final empty
  // line.
  lines.push_back(text.substr(start));
  return lines;
}

bool shadowHolds(const ShadowStore* store, std::string_view id) {
  return store != nullptr && store->HoldsContent(id);
}

std::string shadowRef(std::string_view id) {
  std::string out = "\n<shadow ref=";
  out += base::Quote(id);
  out += "/>";
  return out;
}

std::string retainedNote(std::string_view id, size_t bytes) {
  std::string out = "\n<shadow ref=";
  out += base::Quote(id);
  out += ">full content retained — ";
  out += std::to_string(bytes);
  out += " bytes</shadow>";
  return out;
}

std::string shadowWrap(const ShadowStore* store, std::string_view id, std::string_view inner) {
  // Without a stored original the text comes back bare, so no reference is written that could not
  // be followed.
  if (!shadowHolds(store, id)) return std::string(inner);
  return fmt::format("<shadow ref={}>{}</shadow>", base::Quote(id), inner);
}

bool putNote(History& h, ShadowStore* store, size_t i, size_t j, std::string_view id,
             std::string_view note, const std::function<void()>& keep, NoteOptions options) {
  auto with_ref = [&](bool holds) {
    std::string text(note);
    if (!holds) return text;
    if (options.ref == NoteRef::kSuffix) {
      text += shadowRef(id);
    } else if (options.ref == NoteRef::kRetained) {
      text += retainedNote(id, options.retained_bytes);
    }
    return text;
  };
  // A reference to the block's present content. It is needed for the size test and for keeping the
  // shape, so the new content is built before the block is edited.
  const json::Raw& now = h.Blocks(i)->at(j).content;
  auto content = [&](std::string_view text) {
    return options.keep_shape ? rewrapToolResultContent(now, text) : mustMarshal(text);
  };
  // The longest form, with a reference, decides; it is the one written
  // when the store holds the original after `keep`, as it mostly does.
  json::Raw longest = content(with_ref(store != nullptr));
  // A note of equal size is refused too. Returning here, before `keep` runs, means nothing is
  // stored for a block that stays as it is.
  if (longest.text().size() >= now.text().size()) return false;
  if (keep) keep();
  // Asked only after `keep`, which may be what puts the original into the store.
  const bool holds = shadowHolds(store, id);
  // The first form is reused if its guess about the reference was right. With a store that does
  // not hold the original, the note is built again without one.
  json::Raw next = holds == (store != nullptr) ? std::move(longest) : content(with_ref(holds));
  h.Edit(i, j).content = std::move(next);
  return true;
}

// Takes the new input only if it is strictly shorter, and tells the caller whether it did.
bool putInput(History& h, size_t i, size_t j, json::Raw input) {
  if (input.text().size() >= h.Blocks(i)->at(j).input.text().size()) return false;
  h.SetInput(i, j, std::move(input));
  return true;
}


std::string readPath(History& h, std::string_view id) {
  return extractInputString(h.Input(id, /*as_sent=*/true), {"file_path", "path"});
}

std::string extractToolResultText(const json::Raw& content) {
  // Content may be a plain JSON string or an array of blocks. Block texts are joined without a
  // separator, and content that fits neither form gives an empty string.
  if (auto s = json::DecodeString(content.text())) return std::move(*s);
  auto blocks = DecodeBlocks(content);
  if (!blocks) return "";
  std::string out;
  for (const auto& b : *blocks) out += b.text;
  return out;
}

// An empty result tells the caller to keep the content as it is: it is no array, an item is no
// object, or `rewrite` changed nothing. Otherwise a complete new array is returned, in the same
// order.
std::optional<json::Raw> rewriteTextParts(
    const json::Raw& content,
    const std::function<std::optional<std::string>(const std::string&)>& rewrite) {
  if (!content.IsArray()) return std::nullopt;
  auto items = json::ScanArray(content);
  if (!items) return std::nullopt;
  std::vector<json::RawObject> parts;
  parts.reserve(items->size());
  bool changed = false;
  for (const auto& item : *items) {
    auto obj = json::ScanObject(item);
    if (!obj) return std::nullopt;
    // Items without a text string are carried over with their members untouched, and so are texts
    // for which `rewrite` returns nothing.
    if (auto it = obj->find("text"); it != obj->end()) {
      if (auto text = json::DecodeString(it->second.text())) {
        if (auto next = rewrite(*text)) {
          it->second = mustMarshal(*next);
          changed = true;
        }
      }
    }
    parts.push_back(std::move(*obj));
  }
  if (!changed) return std::nullopt;
  json::Writer w(content.text().size());
  w.BeginArray();
  for (const auto& part : parts) w.Object(part);
  w.EndArray();
  return w.TakeRaw();
}

void setCompressionReport(RequestTrace* trace, int tier, bool pruned, int64_t turns_before,
                          int64_t turns_after) {
  if (trace == nullptr) return;
  // The first report stands, except that tier 3 replaces it with the critical one. Below tier 2
  // nothing is written.
  if (!trace->CompressionReport.empty()) {
    if (tier == 3) trace->CompressionReport = kCompressionReportCritical;
    return;
  }
  if (tier == 2) {
    // The turn counts appear only when turns were dropped and not just pruned: 20 and 12 give "(20
    // turns → 12)".
    trace->CompressionReport =
        pruned || turns_before == 0
            ? std::string(kCompressionReportPlain)
            : fmt::format(": [context] Older conversation turns compressed to fit context window "
                          "({} turns → {}).",
                          turns_before, turns_after);
  } else if (tier == 3) {
    trace->CompressionReport = kCompressionReportCritical;
  }
}

// Compares trimmed raw text, so only null and "[]" without inner spaces are removed; an empty
// string or object stays.
void cleanupPayload(json::RawObject& body) {
  std::erase_if(body, [](const auto& member) {
    const std::string_view value = base::TrimSpaceView(member.second.text());
    return value == "null" || value == "[]";
  });
}

// Counts the content's raw JSON text, escapes included, and not the roles or other fields.
int64_t totalMsgBytes(const Messages& messages) {
  int64_t total = 0;
  for (const auto& m : messages) total += static_cast<int64_t>(m.content.text().size());
  return total;
}

base::Status ContextCurator::Apply(RequestContext& ctx, OptimizeConfig& cfg) {
  if (!cfg.ContextEnabled || !ctx.Messages || ctx.Messages->empty()) return {};
  Messages& messages = *ctx.Messages;
  History h(messages, &ctx.Memo());
  ShadowStore* store = ctx.ShadowStore.get();
  RequestTrace* trace = ctx.Trace.get();
  const size_t entry_count = messages.size();
  const size_t entry_system = ctx.System.text().size();
  // The history never leaves larger than it came: every note is shorter
  // than what it replaces, and what the passes that add text (read headers
  // and pointers, structure maps) add comes out of what the others saved.
  const int64_t entry_bytes = totalMsgBytes(messages);
  // Bytes saved so far: with 50000 at entry and 42000 now, 8000 may be spent on added text. It is
  // measured again before each use, since passes in between change the total.
  auto room = [&] { return entry_bytes - totalMsgBytes(messages); };

  if (cfg.ContextCompactJSON) compactToolResultJSON(h);
  if (cfg.ContextCompactErrors) compactErrorResults(h, store);
  if (cfg.ContextObsoleteErrors && !cfg.DisableContextObsoleteErrors) {
    int64_t n = obsoleteErrorsAfterSuccess(h, store, cfg.ContextObsoleteErrorsRelaxed);
    if (trace != nullptr) trace->ObsoleteErrorsCollapsed = n;
  }
  if (cfg.ContextCollapseDuplicateToolExchanges && !cfg.DisableContextCollapseDuplicateExchanges) {
    int64_t n = collapseRedundantToolExchanges(h, store);
    if (trace != nullptr) trace->CollapsedDuplicateExchanges = n;
  }
  if (cfg.ContextCullPlanningReads) {
    if (int64_t n = cullPlanningPhaseReads(h, store); n > 0) {
      AddEvent(trace, "plan_exit_read_cull", fmt::format("culled={}", n));
    }
  }

  // Fixed before the tier is worked out again, so the passes up to that point all go by the
  // pressure the request arrived with.
  const int entry_tier = static_cast<int>(ctx.PressureTier);
  if (entry_tier >= 2) {
    if (int64_t n = cullStaleSearchResults(h, store); n > 0) {
      AddEvent(trace, "stale_search_cull", fmt::format("culled={}", n));
    }
  }
  if (cfg.ContextConsolidateReads && entry_tier >= 1) {
    if (int64_t n = linkUnchangedStubs(h, store); n > 0) {
      AddEvent(trace, "unchanged_stub_link", fmt::format("linked={}", n));
    }
    int64_t left = room();
    consolidateReads(h, store, entry_tier, left);
  }
  // A limit on the request overrides the configured one.
  const int64_t truncate_limit =
      ctx.TruncateToolResults > 0 ? ctx.TruncateToolResults : cfg.ContextTruncateToolResults;
  if (cfg.ContextReadDistillEnabled && cfg.ReadDistiller && entry_tier >= 2) {
    int64_t threshold = cfg.ContextReadDistillThreshold;
    // Without its own threshold, distilling starts at twice the truncation limit: a limit of 4000
    // gives 8000. If neither is set the threshold stays 0 and the step is skipped.
    if (threshold <= 0) threshold = truncate_limit > 0 ? 2 * truncate_limit : 0;
    if (threshold > 0) {
      const std::string query = mostRecentUserText(messages, kQueryBytes);
      int64_t n = DistillOversizedReads(h, store, cfg.ReadDistiller, query, threshold, entry_tier);
      if (n > 0 && trace != nullptr) trace->ReadsDistilled = n;
    }
  }

  // The passes above may have brought the request under pressure it had at
  // entry: the rest cuts by the pressure now, never by a higher one.
  if (!cfg.DisableEffectivePressureRecompute && cfg.PressureTiers && ctx.ContextBudget > 0) {
    const int64_t estimate = estimatePressureTokens(ctx, cfg);
    const PressureTier now = classifyPressure(static_cast<double>(estimate) /
                                              static_cast<double>(ctx.ContextBudget));
    // The lower tier wins: entry 3 and now 1 gives 1, while entry 1 and now 2 stays 1.
    ctx.PressureTier = static_cast<PressureTier>(std::min(static_cast<int>(now), entry_tier));
    if (trace != nullptr) {
      trace->EffectivePressureTier = PressureTierString(ctx.PressureTier);
      trace->EffectiveEstimatedTokens = estimate;
    }
  }
  const int tier = static_cast<int>(ctx.PressureTier);

  // Set from the recomputed tier and ahead of truncation and pruning, which are handed this store.
  if (store != nullptr) store->SetRecencyFloor(recencyWindowMessages(tier));
  if (truncate_limit > 0 && tier >= 2) truncateToolResults(h, truncate_limit, tier, store);
  if (cfg.ContextStructureMapThreshold > 0) {
    int64_t left = room();
    injectStructureMaps(h, cfg.ContextStructureMapThreshold, left);
  }
  if (cfg.ContextPruneStale && tier >= 2) {
    const int64_t before = totalMsgBytes(messages);
    pruneStaleContext(h, cfg.ContextEnhancedSupersede, store, tier);
    // Reported only when bytes really went, since pruning may find nothing stale.
    if (totalMsgBytes(messages) < before) setCompressionReport(trace, tier, true, 0, 0);
  }
  if (cfg.FormatEnabled) {
    formatSurvivedContent(h, cfg);
    // The passes below read calls as they stand (a view made afresh here
    // did so too).
    h.ForgetInputsAsSent();
  }
  if (cfg.ContextTrimAssistant && tier >= 2) {
    trimOldAssistantMessages(
        h, cfg.ContextTrimAssistantKeep > 0 ? cfg.ContextTrimAssistantKeep : kDefaultTrimAssistantKeep,
        tier);
  }
  // Layers already on the request take precedence; the configured ones only fill a gap.
  if (!ctx.ContentLayers && cfg.ContentLayers) ctx.ContentLayers = cfg.ContentLayers;
  if (ctx.ContentLayers && !ctx.ContentLayers->empty() && store != nullptr) {
    int64_t n = replaceWithSummaries(h, *ctx.ContentLayers, *store, tier);
    if (trace != nullptr) trace->SummaryReplacements = n;
  }

  // The first positive value wins: the request's hard limit, its budget, then the configured
  // maximum. If none is positive, no trim takes place.
  const int64_t hard_limit = ctx.ContextHardLimit > 0 ? ctx.ContextHardLimit
                             : ctx.ContextBudget > 0  ? ctx.ContextBudget
                                                      : cfg.ContextMaxTokens;
  // Splits the accounting: messages lost before this point were removed by the passes, those lost
  // after it by the trim.
  const size_t before_trim = messages.size();
  if (hard_limit > 0) {
    messages = trimToBudget(messages, ctx.System, hard_limit, trace);
    // The trim replaced the message list, so the view built over the old one has to start anew.
    h.Reset();
  }
  CleanupRequest(ctx);
  // The size test also keeps the unsigned subtraction from wrapping. With 30 messages the store is
  // given 20; with 10 or fewer nothing is evicted.
  if (store != nullptr && messages.size() > kEvictionKeep) {
    store->EvictOlderThan(static_cast<int64_t>(messages.size() - kEvictionKeep));
  }

  if (trace != nullptr) {
    trace->SystemPromptTrimmed = ctx.System.text().size() < entry_system;
    const size_t after_trim = messages.size();
    // Two messages count as one turn, rounded down: going from 41 to 36 drops 5 messages and
    // reports 2 turns.
    trace->TurnGroupsDropped =
        after_trim < before_trim ? static_cast<int64_t>((before_trim - after_trim) / 2) : 0;
    if (trace->TurnGroupsDropped > 0) {
      setCompressionReport(trace, tier, false, static_cast<int64_t>(before_trim / 2),
                           static_cast<int64_t>(after_trim / 2));
    }
    // Compared before subtracting because the sizes are unsigned.
    if (before_trim < entry_count) {
      trace->AssistantTurnsTrimmed = static_cast<int64_t>(entry_count - before_trim);
    }
    // Looks for the catalog's phrase in the final system text: if tools were consolidated but the
    // phrase is no longer there, the catalog is recorded as evicted.
    if (!trace->MCPConsolidated.empty() &&
        extractSystemText(ctx.System).find("MCP tools available via Request_Tool") ==
            std::string::npos) {
      trace->MCPCatalogEvicted = true;
    }
  }
  return {};
}

}  // namespace vornami::optimize
