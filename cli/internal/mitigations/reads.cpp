/*
 * Inspects the Read calls and results in a chat request, classifies repeated reads for the debug
 * log, and rewrites tool results so that the model gets a hint in front of, or in place of, their
 * content. The rewriting functions share one path: parse the messages, collect Read calls from
 * assistant messages, match them by tool use id to results in user messages, edit a copy of that
 * message's blocks and store it back in the request. They return false when there was nothing to
 * change. Ranges are pairs of offset and limit, and an overlap above 0.8 counts as the same
 * content. Only detectMainFile remembers anything between requests, through the ConversationState
 * it is given.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "base/text.h"
#include "logx/logx.h"
#include "mitigations/internal/request.h"
#include "mitigations/internal/steps.h"
#include "optimize/structure_map.h"

namespace vornami::mitigations {

namespace {

constexpr int kFullRead = 2000;  // the Read tool's lines when no limit is given

// Takes the place of the blank result's content, so the model reads it as the answer to its own
// call.
constexpr std::string_view kEmptyReadHint =
    "[GUIDANCE: Read returned empty. The offset may exceed file length. Use Grep to find the correct line "
    "number, then Read with that offset.]";

// Compared with words that are already lowered and trimmed, so entries must be in lower case. The
// array size is fixed and has to change along with the list.
constexpr std::array<std::string_view, 50> kStopWords = {
    "the", "a",    "an",    "is",   "are",  "was",  "were",  "be",   "been", "being",
    "have", "has", "had",   "do",   "does", "did",  "will",  "would", "could", "should",
    "may", "might", "shall", "can",  "to",   "of",   "in",    "for",  "on",   "with",
    "at",  "by",   "from",  "and",  "or",   "not",  "but",   "if",   "then", "that",
    "this", "it",  "its",   "i",    "you",  "we",   "they",  "me",   "my",   "your"};

// One kind of code and the substrings that point to it. A single hit earns the group's point;
// further hits add nothing.
struct signalGroup {
  std::string_view label;
  std::vector<std::string_view> substrings;
};

// Substrings must be in lower case, since scoreMainFile searches a lowered copy of the text. A
// term may serve two groups: "onsubmit" alone earns two points, one from the first group and one
// from the second.
const std::vector<signalGroup>& signalGroups() {
  static const std::vector<signalGroup> groups = {
      {"UI form elements", {"<input", "<form", "<button", "onsubmit", "addeventlistener"}},
      {"event handlers/API calls",
       {"fetch(", "axios.", ".addeventlistener", "onclick", "onsubmit", "handlesubmit"}},
      {"rendering/output elements",
       {"innerhtml", "textcontent", "appendchild", "render(", "createelement", "<div id="}},
      {"session/streaming code", {"eventsource", "websocket", "sse", "stream", "session", "connect("}},
  };
  return groups;
}

bool isReadName(std::string_view name) { return name == "Read" || name == "read"; }

// A Read call's input in the shape {"file_path": string, "offset": integer,
// "limit": integer}; absent when a member has another type or the path is
// empty. The limit is as given (0 when absent).
struct readInput {
  std::string filePath{};
  int64_t offset = 0;
  int64_t limit = 0;
};

// Bounded so that offset + limit cannot overflow.
std::optional<int64_t> intMember(const json::RawObject& input, std::string_view key) {
  auto it = input.find(key);
  // Absent and null both count as 0, which effectiveLimit later turns into the default limit. A
  // value that is no integer or lies outside 32 bits gives nullopt instead, and readCall then
  // drops the whole call.
  if (it == input.end() || it->second.IsNull()) return 0;
  auto v = base::ParseInt(it->second.text());
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return *v;
}

std::optional<readInput> readCall(const Block& call) {
  auto input = inputObject(call);
  if (!input) return std::nullopt;
  readInput out;
  // A null path is treated like an absent one: filePath stays empty and the check further down
  // refuses the call.
  if (auto it = input->find("file_path"); it != input->end() && !it->second.IsNull()) {
    auto path = stringMember(*input, "file_path");
    if (!path) return std::nullopt;
    out.filePath = std::move(*path);
  }
  auto offset = intMember(*input, "offset");
  auto limit = intMember(*input, "limit");
  if (!offset || !limit || out.filePath.empty()) return std::nullopt;
  out.offset = *offset;
  out.limit = *limit;
  return out;
}

// Puts a read without a limit and one with limit 2000 on the same footing, so that the two compare
// as an exact repeat. Ranges have to pass through here before they are compared.
int64_t effectiveLimit(int64_t limit) { return limit == 0 ? kFullRead : limit; }

// The line number a Read result puts before a line ("   12\t"): the length
// of that prefix, and the number when it fits.
struct numberedPrefix {
  size_t length = 0;  // 0: the line has none
  std::optional<int64_t> number{};
};

// Splits off blanks, digits and one tab. "   12\tfoo" gives length 6 and number 12; "12 foo" gives
// length 0, because the tab is missing.
numberedPrefix lineNumberPrefix(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\f' ||
                             line[i] == '\r')) {
    ++i;
  }
  const size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == digits || i >= line.size() || line[i] != '\t') return {};
  // Digits too large for ParseInt leave the number absent while the length is still set: stripCatN
  // removes such a prefix, and sliceReadDelta keeps the line as one without a number.
  return {.length = i + 1, .number = base::ParseInt(line.substr(digits, i - digits))};
}

// The share of r that p covers, so the order of the arguments matters. For r = 0+50 and p = 0+2000
// it is 1.0, and the other way round 50/2000 = 0.025. Ranges that only touch, or an r without a
// positive limit, give 0, which also keeps the division from a zero divisor.
double overlapOf(const readRange& r, const readRange& p) {
  const int64_t shared = std::min(p.offset + p.limit, r.offset + r.limit) - std::max(p.offset, r.offset);
  if (shared <= 0 || r.limit <= 0) return 0;
  return static_cast<double>(shared) / r.limit;
}

// Recognises the reference text left where a result's content was moved out, in any letter case.
// The word boundary keeps "cr_" from matching inside a longer word. Compiled once, on first use.
const RE2& shadowPattern() {
  static const RE2 re(R"((?i)<shadow ref|content offloaded|\bcr_[a-z0-9])");
  return re;
}

// Lines of a text up to its n-th line feed, and the lines that follow it.
struct headCut {
  std::string_view head{};
  int rest = 0;
};
// For "a\nb\nc" and n = 2 the head is "a\nb" and the rest is 1. A text with fewer than n line
// feeds gives nullopt, so the caller leaves it whole. n must be at least 1, since the head ends
// one byte before pos.
std::optional<headCut> cutAfterLines(std::string_view text, int n) {
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    pos = text.find('\n', pos);
    if (pos == std::string_view::npos) return std::nullopt;
    ++pos;
  }
  const std::string_view rest = text.substr(pos);
  int lines = static_cast<int>(std::count(rest.begin(), rest.end(), '\n'));
  // A last line without a line feed is still a line.
  if (!rest.empty() && rest.back() != '\n') ++lines;
  return headCut{.head = text.substr(0, pos - 1), .rest = lines};
}

std::string firstUserText(const Messages& messages) {
  for (const Message& m : messages) {
    // Wrapping the one message in its own list lets the extractor for the last user text serve for
    // the first. The search ends here even if that message has no text.
    if (m.Is("user")) return ExtractLastUserText(Messages{m});
  }
  return "";
}

}  // namespace

// Removes the line number prefixes and keeps the line feeds, so a line stays at the same position
// as before: "1\ta\n2\tb" becomes "a\nb". Lines without a prefix, indented ones included, pass
// unchanged.
std::string stripCatN(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    line.remove_prefix(lineNumberPrefix(line).length);
    out.append(line);
    // Leaving before the push keeps the result from gaining a line feed that the text did not
    // have.
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

std::string shortPath(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  // A path that ends in a separator has no last part, so it is returned whole.
  if (slash == std::string_view::npos || slash + 1 == path.size()) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::set<std::string> collectShadowReadToolIDs(const Request& request) {
  auto messages = parseMessages(request);
  return messages ? collectShadowReadToolIDs(*messages) : std::set<std::string>{};
}

// Results of every tool are checked, not just those of Read. Callers look up the ids of their own
// reads in the set, so other ids do no harm.
std::set<std::string> collectShadowReadToolIDs(const Messages& messages) {
  std::set<std::string> ids;
  visitBlocks(messages, {.role = "user", .type = "tool_result"}, [&](const Block& b, int) {
    if (!RE2::PartialMatch(extractBlockText(b), shadowPattern())) return;
    ids.insert(stringOr(b, "tool_use_id"));
  });
  return ids;
}

// The first rule that fits wins: exact repeat, overlap with an earlier read, a section of the
// file's map, overlap with an offloaded read, and fresh last. The limit has to be the effective
// one, because 0 would give no overlap and never count as a full read. With an earlier read of
// 100+100, a new 110+100 shares 90 lines and is an overlap; 120+100 shares exactly 0.8 and is not.
ReadClassification classifyRead(int64_t offset, int64_t limit, const std::vector<readRange>& earlier,
                                 const std::vector<optimize::SectionRead>& sections,
                                 const std::vector<readRange>& shadows) {
  const readRange r{.offset = offset, .limit = limit};
  for (const readRange& p : earlier) {
    if (p.offset == offset && p.limit == limit) return ReadClassification::kReReadExact;
  }
  for (const readRange& p : earlier) {
    // Whole-file reads are left out, or else a later look at one section, say 300+50 after 0+2000,
    // would count as a repeat with an overlap of 1.0.
    const bool full = p.offset == 0 && p.limit >= kFullRead;
    if (!full && overlapOf(r, p) > 0.8) return ReadClassification::kReReadOverlap;
  }
  for (const optimize::SectionRead& s : sections) {
    // Allows for a model that follows a suggested section only roughly: the offset may be off by
    // two lines and the limit by a fifth, so a section of 50 lines accepts limits from 40 to 60.
    if (std::abs(offset - s.Offset) > 2) continue;
    if (s.Limit > 0 ? std::abs(limit - s.Limit) / static_cast<double>(s.Limit) <= 0.2 : limit == s.Limit) {
      return ReadClassification::kMapSuggested;
    }
  }
  // Earlier partial reads with this much overlap have already returned above. What arrives here is
  // an offloaded whole-file read, or an offloaded read that comes later in the conversation.
  for (const readRange& p : shadows) {
    if (overlapOf(r, p) > 0.8) return ReadClassification::kShadowMatched;
  }
  return offset == 0 && limit >= kFullRead ? ReadClassification::kFreshFull : ReadClassification::kFreshPartial;
}

// Without a default label a compiler can warn about an enumerator that has no name yet. The names
// are string literals, so the views stay valid for as long as the program runs.
std::string_view classificationName(ReadClassification c) {
  switch (c) {
    case ReadClassification::kFreshFull: return "fresh-full";
    case ReadClassification::kFreshPartial: return "fresh-partial";
    case ReadClassification::kMapSuggested: return "map-suggested";
    case ReadClassification::kShadowMatched: return "shadow-matched";
    case ReadClassification::kReReadExact: return "re-read-exact";
    case ReadClassification::kReReadOverlap: return "re-read-overlap";
  }
  return "";
}

// Works in passes, because a read can be judged only when the facts about its file are complete:
// first results by id, then the calls in order, then the text, sections and offloaded reads of
// each path, and at the end the classification. The request is not changed.
std::vector<classifiedRead> classifyReadsInRequest(const Request& request) {
  auto messages = parseMessages(request);
  if (!messages) return {};
  const std::set<std::string> shadowIDs = collectShadowReadToolIDs(*messages);

  std::unordered_map<std::string, std::string> results;
  visitBlocks(*messages, {.role = "user", .type = "tool_result"}, [&](const Block& b, int) {
    std::string id = stringOr(b, "tool_use_id");
    if (!id.empty()) results.insert_or_assign(std::move(id), extractBlockText(b));
  });

  struct readInfo {
    std::string filePath;
    readRange rng;
    std::string toolID;
  };
  std::vector<readInfo> reads;
  int turn = 0;
  for (const Message& m : *messages) {
    if (!m.Is("assistant")) continue;
    const auto& blocks = m.blocks();
    if (!blocks) continue;
    // Counts assistant messages that have a block list; others do not advance the turn.
    ++turn;
    for (const Block& b : *blocks) {
      if (!hasType(b, "tool_use") || !isReadName(stringOr(b, "name"))) continue;
      auto in = readCall(b);
      if (!in) continue;
      std::string id = stringOr(b, "id");
      reads.push_back({in->filePath,
                       {.offset = in->offset, .limit = effectiveLimit(in->limit), .turn = turn, .toolUseID = id},
                       id});
    }
  }

  // The longest whole-file text of each path, and its sections.
  std::map<std::string, std::string, std::less<>> texts;
  for (const readInfo& r : reads) {
    // Only a result that starts at the top of the file can serve as its text, since positions in
    // it would otherwise be shifted.
    if (r.rng.offset != 0) continue;
    auto res = results.find(r.toolID);
    if (res == results.end() || res->second.empty()) continue;
    std::string text = stripCatN(res->second);
    // try_emplace leaves its argument alone when the key exists, so text can still be measured and
    // moved on the next line. A plain emplace would not promise that.
    auto [it, fresh] = texts.try_emplace(r.filePath, std::move(text));
    if (!fresh && text.size() > it->second.size()) it->second = std::move(text);
  }
  std::map<std::string, std::vector<optimize::SectionRead>, std::less<>> sections;
  // Done after the loop, so that sections are worked out once for each path and from its longest
  // text.
  for (const auto& [path, text] : texts) sections.emplace(path, optimize::SectionReadOffsets(text, path));

  // Ranges of the reads whose results were replaced by a reference.
  std::map<std::string, std::vector<const readInfo*>, std::less<>> shadowed;
  // The map holds pointers into reads, which therefore must not grow from here on.
  for (const readInfo& r : reads) {
    if (shadowIDs.contains(r.toolID)) shadowed[r.filePath].push_back(&r);
  }

  // A named object lets the conditional below yield a reference in both cases, without copying the
  // sections.
  static const std::vector<optimize::SectionRead> kNone;
  std::map<std::string, std::vector<readRange>, std::less<>> earlier;
  std::vector<classifiedRead> out;
  out.reserve(reads.size());
  for (const readInfo& r : reads) {
    std::vector<readRange> shadows;
    if (auto s = shadowed.find(r.filePath); s != shadowed.end()) {
      for (const readInfo* other : s->second) {
        // A read must not match its own offloaded result.
        if (other->toolID != r.toolID) shadows.push_back(other->rng);
      }
    }
    auto sec = sections.find(r.filePath);
    std::vector<readRange>& before = earlier[r.filePath];
    out.push_back({.filePath = r.filePath,
                   .rng = r.rng,
                   .cls = classifyRead(r.rng.offset, r.rng.limit, before, sec == sections.end() ? kNone : sec->second,
                                       shadows)});
    // Added only after the classification; earlier, each read would find itself and count as an
    // exact repeat.
    before.push_back(r.rng);
  }
  if (!out.empty()) logReadClassifications(out);
  return out;
}

void logReadClassifications(const std::vector<classifiedRead>& reads) {
  std::map<std::string_view, int> counts;
  for (const classifiedRead& r : reads) ++counts[classificationName(r.cls)];
  std::vector<std::string> items;
  for (const auto& [kind, n] : counts) items.push_back(fmt::format("{}={}", kind, n));
  std::sort(items.begin(), items.end());
  std::vector<std::string> seq;
  // The sequence is cut at 30 entries to keep the line short: of 34 reads the last four appear as
  // "...(+4)". The counts in front still cover all of them.
  for (size_t i = 0; i < reads.size() && i < 30; ++i) {
    seq.push_back(fmt::format("{}@t{}:{}", shortPath(reads[i].filePath), reads[i].rng.turn,
                              classificationName(reads[i].cls)));
  }
  if (reads.size() > 30) seq.push_back(fmt::format("...(+{})", reads.size() - 30));
  logx::Debugf("[read-classify] {} reads | {} | seq: {}", reads.size(), fmt::join(items, " "), fmt::join(seq, ", "));
}

// Steps in at the second blank Read result. The two need not follow each other directly, as reads
// with content in between do not reset the count. Just the newest message with a blank result is
// changed.
bool injectEmptyReadHint(Request& request) {
  auto messages = parseMessages(request);
  if (!messages || messages->size() < 4) return false;

  // A tool result names no tool, only the id of its call, so the ids of Read calls are gathered
  // first.
  std::unordered_set<std::string> readIDs;
  visitBlocks(*messages, {.role = "assistant", .type = "tool_use"}, [&](const Block& b, int) {
    if (!isReadName(stringOr(b, "name"))) return;
    std::string id = stringOr(b, "id");
    if (!id.empty()) readIDs.insert(std::move(id));
  });

  struct readResult {
    std::string toolUseID;
    int msgIdx;
    size_t blockIdx;
  };
  std::vector<readResult> blank;
  std::optional<Blocks> latestBlocks;  // the blocks of the first noted result's message
  // Goes from the newest message back and stops once two are found. Within a message the blocks
  // are taken in order, so blank.front() is the first blank result of the newest message that has
  // one.
  for (int i = static_cast<int>(messages->size()) - 1; i >= 0 && blank.size() < 2; --i) {
    if (!(*messages)[i].Is("user")) continue;
    const auto& blocks = (*messages)[i].blocks();
    if (!blocks) continue;
    for (size_t k = 0; k < blocks->size(); ++k) {
      const Block& b = (*blocks)[k];
      if (!hasType(b, "tool_result")) continue;
      std::string id = stringOr(b, "tool_use_id");
      if (!readIDs.contains(id) || !blockTextBlank(b)) continue;
      blank.push_back({std::move(id), i, k});
    }
    // Set in the same round as blank.front(), so the block index stored there fits these blocks.
    if (!blank.empty() && !latestBlocks) latestBlocks = blocks;
  }
  if (blank.size() < 2) return false;

  const readResult& latest = blank.front();
  (*latestBlocks)[latest.blockIdx]["content"] = jsonString(kEmptyReadHint);
  return storeMessageBlocks(request, *messages, latest.msgIdx, *latestBlocks);
}

std::optional<std::string> sliceReadDelta(std::string_view text, int64_t from, int64_t to) {
  std::string out;
  out.reserve(text.size());
  int numbered = 0, dropped = 0;
  bool first = true;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const numberedPrefix prefix = lineNumberPrefix(line);
    bool drop = false;
    if (prefix.length > 0 && prefix.number) {
      ++numbered;
      drop = *prefix.number >= from && *prefix.number < to;
    }
    if (drop) {
      ++dropped;
    } else {
      // The separator goes before each kept line except the first, so dropped lines leave no empty
      // ones behind.
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // No cut is worth making when nothing is numbered, nothing overlaps, or nothing new would be
  // left. The next check also refuses a cut of less than half: 40 of 100 lines returns nullopt and
  // the caller adds a note instead.
  if (numbered == 0 || dropped == 0 || dropped == numbered) return std::nullopt;
  if (static_cast<double>(dropped) / numbered < 0.5) return std::nullopt;
  return out;
}

// Handles results in the last user message whose Read repeats more than 0.8 of an earlier range.
// Depending on the case, the result is cut to its new lines, shortened to its head, or kept whole
// behind a note.
bool injectReadOverlapHint(Request& request) {
  auto messages = parseMessages(request);
  if (!messages || messages->size() < 2) return false;

  std::map<std::string, std::vector<readRange>, std::less<>> byFile;
  int turn = 0;
  for (const Message& m : *messages) {
    if (!m.Is("assistant")) continue;
    ++turn;
    const auto& blocks = m.blocks();
    if (!blocks) continue;
    for (const Block& b : *blocks) {
      if (!hasType(b, "tool_use") || !isReadName(stringOr(b, "name"))) continue;
      auto in = readCall(b);
      if (!in) continue;
      byFile[in->filePath].push_back(
          {.offset = in->offset, .limit = effectiveLimit(in->limit), .turn = turn, .toolUseID = stringOr(b, "id")});
    }
  }
  // The number of assistant messages so far; the age of an earlier read is measured against it.
  const int currentTurn = turn;

  const int last = findLastUserIdx(*messages);
  if (last < 0) return false;
  struct recentRead {
    std::string filePath;
    int64_t offset;
    int64_t limit;
  };
  std::unordered_map<std::string, recentRead> recent;
  int assistants = 0;
  // Results are matched against calls from the three assistant messages before the last user
  // message. As the walk goes backwards, emplace keeps the newer call when an id occurs in two
  // messages.
  for (int i = last - 1; i >= 0 && assistants < 3; --i) {
    if (!(*messages)[i].Is("assistant")) continue;
    ++assistants;
    const auto& blocks = (*messages)[i].blocks();
    if (!blocks) continue;
    for (const Block& b : *blocks) {
      if (!hasType(b, "tool_use") || !isReadName(stringOr(b, "name"))) continue;
      auto in = readCall(b);
      if (!in) continue;
      recent.emplace(stringOr(b, "id"), recentRead{in->filePath, in->offset, effectiveLimit(in->limit)});
    }
  }
  if (recent.empty()) return false;

  // Made when the first overlap needs it: it reads every tool result.
  std::optional<std::set<std::string>> shadowIDs;
  // This is a copy; edits reach the request only through storeMessageBlocks at the end.
  auto blocks = (*messages)[last].blocks();
  if (!blocks) return false;

  bool touched = false;
  for (Block& b : *blocks) {
    if (!hasType(b, "tool_result")) continue;
    const std::string id = stringOr(b, "tool_use_id");
    auto rec = recent.find(id);
    if (rec == recent.end()) continue;
    const recentRead& rr = rec->second;
    const std::vector<readRange>& reads = byFile[rr.filePath];
    if (reads.size() < 2) continue;
    const readRange r{.offset = rr.offset, .limit = rr.limit};
    const readRange* earlier = nullptr;
    // The file's last read is never a candidate, and of the others the oldest with enough overlap
    // is taken. Unlike in classifyRead, whole-file reads count here.
    for (size_t k = 0; k + 1 < reads.size(); ++k) {
      // A read never points back at itself: its own content would be lost.
      if (!id.empty() && reads[k].toolUseID == id) continue;
      if (overlapOf(r, reads[k]) > 0.8) {
        earlier = &reads[k];
        break;
      }
    }
    if (!earlier) continue;
    const readRange& p = *earlier;
    const int64_t end = p.offset + p.limit;
    if (!p.toolUseID.empty() && !shadowIDs) shadowIDs = collectShadowReadToolIDs(*messages);
    // If the earlier content was offloaded, pointing back to it would leave the model with
    // nothing, so this case keeps the full text below.
    const bool shadowed = !p.toolUseID.empty() && shadowIDs->contains(p.toolUseID);
    const bool different = r.offset != p.offset || r.limit != p.limit;
    const std::string text = extractBlockText(b);

    // Lines are removed only while the earlier result still holds them. When sliceReadDelta
    // declines, control goes on to the notes.
    if (different && !shadowed) {
      if (auto delta = sliceReadDelta(text, p.offset, end)) {
        b["content"] = jsonString(fmt::format(
            "[lines {}-{}: already provided at turn {} — see there. New content below:]\n\n{}", p.offset, end,
            p.turn, *delta));
        touched = true;
        continue;
      }
    }
    std::string note;
    if (shadowed) {
      note = fmt::format(
          "[GUIDANCE: You already read lines {}-{} of this file at turn {}, but that content has since been "
          "compressed out of context.\nTo get it back, call Request_Context with its ref instead of re-reading; or "
          "Grep with output_mode: \"content\" for the specific lines you need.]\n\n",
          p.offset, end, p.turn);
    } else if (different) {
      note = fmt::format(
          "[GUIDANCE: You already read lines {}-{} of this file at turn {}.\nNext best action: use offset: {} for "
          "new content, or Grep with output_mode: \"content\".]\n\n",
          p.offset, end, p.turn, end);
    } else {
      note = fmt::format(
          "[Already read on turn {} — {} lines. Use Edit to modify this content, or Read a different section. If "
          "you need to review, use Grep to find specific lines.]\n\n",
          p.turn, r.limit);
    }
    std::string body = text;
    // Only an exact repeat is shortened, and only while the earlier read is fewer than five turns
    // old. A read from turn 3 is cut at turn 7 and left whole at turn 8.
    if (!shadowed && !different && currentTurn - p.turn < 5) {
      // The lines left are those the result really holds beyond the five
      // kept, not what the read asked for.
      if (auto cut = cutAfterLines(text, 5)) {
        body = fmt::format("{}\n[... {} more lines — see turn {} for full content]", cut->head, cut->rest, p.turn);
      }
    }
    b["content"] = jsonString(note + body);
    touched = true;
  }
  if (!touched) return false;
  return storeMessageBlocks(request, *messages, last, *blocks);
}

// Gives up to five distinct words in order of appearance. "Fix the login form, please fix it!"
// yields fix, login, form and please.
std::vector<std::string> extractKeywords(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  const std::string lower = base::ToLower(text);
  for (std::string_view word : base::Fields(lower)) {
    static constexpr std::string_view kTrim = ".,;:!?\"'()[]{}";
    const size_t b = word.find_first_not_of(kTrim);
    if (b == std::string_view::npos) continue;
    // Trims the ends only, so a name such as "foo.cpp" keeps its dot. A last position exists,
    // because the search from the front found a character to keep.
    word = word.substr(b, word.find_last_not_of(kTrim) - b + 1);
    if (word.size() < 3) continue;
    if (std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end()) continue;
    if (std::find(out.begin(), out.end(), word) != out.end()) continue;
    out.emplace_back(word);
    if (out.size() == 5) break;
  }
  return out;
}

// Two points for at least two keywords and one for each signal group, so 6 at most. A file with
// "<form", "fetch(" and two of the keywords gets 2 + 1 + 1 = 4. Keywords must already be in lower
// case, as extractKeywords returns them.
mainFileScore scoreMainFile(std::string_view text, const std::vector<std::string>& keywords) {
  const std::string lower = base::ToLower(text);
  mainFileScore out;
  const auto hits = std::count_if(keywords.begin(), keywords.end(),
                                  [&](const std::string& k) { return lower.find(k) != std::string::npos; });
  if (hits >= 2) {
    out.score += 2;
    out.signals.emplace_back("user-visible keywords");
  }
  for (const signalGroup& g : signalGroups()) {
    const bool found = std::any_of(g.substrings.begin(), g.substrings.end(),
                                   [&](std::string_view s) { return lower.find(s) != std::string::npos; });
    if (found) {
      out.score += 1;
      out.signals.emplace_back(g.label);
    }
  }
  return out;
}

bool conversationHasWebFetch(const Request& request) {
  auto messages = parseMessages(request);
  if (!messages) return false;
  bool found = false;
  visitBlocks(*messages, {.role = "assistant", .type = "tool_use"}, [&](const Block& b, int) {
    const std::string name = stringOr(b, "name");
    // Each visited block overwrites found, so the answer depends on the visit ending at the first
    // match; returning false asks for that.
    found = name == "WebFetch" || name == "WebSearch" || name == "web_fetch" || name == "web_search";
    return !found;
  });
  return found;
}

// Puts an evidence note in front of a file that scores 4 or more, to keep the model from searching
// further. Only results of the nearest assistant message before the last user message are
// considered.
bool detectMainFile(Request& request, ConversationState& state) {
  auto messages = parseMessages(request);
  if (!messages || messages->size() < 2) return false;

  const int last = findLastUserIdx(*messages);
  if (last < 0) return false;
  std::unordered_map<std::string, std::string> candidates;  // id -> path
  for (int i = last - 1; i >= 0; --i) {
    if (!(*messages)[i].Is("assistant")) continue;
    if (const auto& blocks = (*messages)[i].blocks()) {
      for (const Block& b : *blocks) {
        if (!hasType(b, "tool_use") || !isReadName(stringOr(b, "name"))) continue;
        auto input = inputObject(b);
        if (!input) continue;
        std::string path = stringOr(*input, "file_path");
        if (!path.empty()) candidates.emplace(stringOr(b, "id"), std::move(path));
      }
    }
    // Stops at the nearest assistant message, whether or not it held any Read call.
    break;
  }
  if (candidates.empty()) return false;
  // Only a turn that read files is scored: most turns stop above.
  const std::vector<std::string> keywords = extractKeywords(firstUserText(*messages));
  const std::string fingerprint = conversationFingerprint(request);

  auto blocks = (*messages)[last].blocks();
  if (!blocks) return false;
  std::optional<bool> webUsed;
  bool touched = false;
  for (Block& b : *blocks) {
    if (!hasType(b, "tool_result")) continue;
    auto cand = candidates.find(stringOr(b, "tool_use_id"));
    if (cand == candidates.end()) continue;
    const std::string& path = cand->second;
    // A path already marked for this conversation gets no second note and is not scored again.
    if (state.MainFileDetected(fingerprint, path)) continue;
    const std::string text = extractBlockText(b);
    const mainFileScore s = scoreMainFile(text, keywords);
    logx::Debugf("[mitigations] main file score={} for {} (signals: {})", s.score, path, fmt::join(s.signals, ", "));
    if (s.score < 4) continue;
    state.MarkMainFile(fingerprint, path);
    // The search for web calls parses the request again, so it runs only for a score of 5 or more
    // and at most once. The condition below tests the score first, which guarantees that webUsed
    // is set when it is read.
    if (s.score >= 5 && !webUsed) webUsed = conversationHasWebFetch(request);
    std::string evidence;
    if (s.score >= 5 && *webUsed) {
      evidence = fmt::format(
          "[EVIDENCE: This in-repo file is the authoritative source and clearly answers the question.\nIt includes: "
          "{}.\nAnswer from this file rather than searching or fetching the web. Use the web only afterward to "
          "verify rendering — do not loop on a truncated fetch when this local file already has the answer.]\n\n",
          fmt::join(s.signals, ", "));
    } else {
      evidence = fmt::format(
          "[EVIDENCE: This file likely contains the main implementation.\nIt includes: {}.\nPrefer reading this file "
          "further over broad repo search.]\n\n",
          fmt::join(s.signals, ", "));
    }
    // The file's text stays complete behind the note.
    b["content"] = jsonString(evidence + text);
    touched = true;
  }
  if (!touched) return false;
  return storeMessageBlocks(request, *messages, last, *blocks);
}

}  // namespace vornami::mitigations
