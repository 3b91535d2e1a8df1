/*
 * Puts a first-person reminder into a conversation when the model fetches a web page whose source
 * is in the repository, or keeps naming paths that do not exist. Both injectors take the same
 * path: parse the messages, stop if an assistant message already carries the tag, look for reasons
 * to stay quiet, and only then change the request through injectThinkingBlock. No state is held
 * between calls, since the tag left in the history is what prevents a second reminder. The helpers
 * read the parsed messages and leave the request alone.
 */
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "logx/logx.h"
#include "mitigations/internal/request.h"
#include "mitigations/internal/steps.h"

namespace vornami::mitigations {

namespace {

// Must stay identical to the opening of the text in localSourceNudge. anyAssistantHolds searches
// for it, so a mismatch would let the reminder be added again on later requests.
constexpr std::string_view kLocalSourceTag = "[LOCAL-SOURCE-NUDGE]";
constexpr std::string_view kPathSearchTag = "[PATH-SEARCH-NUDGE]";

constexpr std::string_view kPathSearchNudge =
    "[PATH-SEARCH-NUDGE] I've been guessing file paths that don't exist. Before reading or editing another "
    "file, I should use Glob or Grep to discover the real path. I'll call Glob with the filename pattern, or "
    "Grep with a keyword I know the file contains, rather than constructing a path from memory.";

// Entries must be lower case, because hasCurrentDocsTerm lowers the text before comparing. They
// match as substrings, so "currently" counts through "current".
constexpr std::array<std::string_view, 19> kCurrentDocsTerms = {
    "latest",       "current",      "newest",          "up to date",         "up-to-date",
    "most recent",  "changelog",    "change log",      "release notes",      "what changed",
    "what's new",   "whats new",    "as of",           "upstream",           "live version",
    "in production", "deployed version", "production version", "right now"};

// The not-found guidance of the proxy's path check, and an older marker.
constexpr std::array<std::string_view, 2> kPathMissMarkers = {"[GUIDANCE: file not found:", "[path hint]"};

bool isWebTool(std::string_view name) {
  return name == "WebFetch" || name == "WebSearch" || name == "web_fetch" || name == "web_search";
}

// Searches the raw JSON of the message rather than decoded blocks, so a tag inside a thinking
// block is found too. User messages are ignored: a user quoting the tag does not silence the
// nudge.
bool anyAssistantHolds(const Messages& messages, std::string_view tag) {
  return std::any_of(messages.begin(), messages.end(), [&](const Message& m) {
    return m.Is("assistant") && m.raw().text().find(tag) != std::string::npos;
  });
}

bool hasPathMiss(std::string_view text) {
  return std::any_of(kPathMissMarkers.begin(), kPathMissMarkers.end(),
                     [&](std::string_view marker) { return text.find(marker) != std::string_view::npos; });
}

// Calls fn(message) for the last n messages of the role, the latest first;
// a message whose content does not decode still counts.
template <class Fn>
void lastOfRole(const Messages& messages, std::string_view role, int n, Fn&& fn) {
  int seen = 0;
  for (auto m = messages.rbegin(); m != messages.rend() && seen < n; ++m) {
    // Messages of other roles are skipped without using up n, so n = 2 means two messages of the
    // role however many others lie between them.
    if (!m->Is(role)) continue;
    ++seen;
    fn(*m);
  }
}

// Needs at least one source, as front() on an empty vector is undefined; injectLocalSourceNudge
// checks this first. The first source is the one to read, the rest go into the "also" part. With a
// single source that part stays empty and the sentence closes up without it.
std::string localSourceNudge(const ownedWebTarget& t) {
  const std::string& main = t.sources.front();
  std::string also;
  if (t.sources.size() > 1) {
    also = fmt::format(" (also: {})", fmt::join(t.sources.begin() + 1, t.sources.end(), ", "));
  }
  return fmt::format(
      "[LOCAL-SOURCE-NUDGE] I'm fetching a vornami-owned page, but {} is checked into this repository — the page "
      "I'm fetching is generated from it. The authoritative, complete source is `{}`{}. A web fetch can truncate "
      "or 403, but the local file is the source of truth. I should Read `{}` first and answer from it, using a web "
      "fetch only afterward to confirm rendering — and I will not re-fetch a truncated page when the local file "
      "already answers the question.",
      t.label, main, also, main);
}

}  // namespace

std::vector<ownedWebTarget> ownedWebTargets(std::string_view host) {
  const std::string h = base::ToLower(host);
  // Order matters, because matchTarget takes the first hit. The homepage entry has no path terms
  // and so accepts any text naming the host; placed first, it would also claim "/install" pages.
  return {
      {.hosts = {h},
       .pathTerms = {"install"},
       .sources = {"installer/install.sh", "installer/README.md", "README.md"},
       .label = "the install instructions"},
      {.hosts = {h},
       .sources = {"site/public/index.html", "docs/vornami-homepage-copy.md"},
       .label = "the " + h + " homepage (its rendered source lives in this repo)"},
  };
}

bool hasCurrentDocsTerm(std::string_view text) {
  const std::string lower = base::ToLower(text);
  return std::any_of(kCurrentDocsTerms.begin(), kCurrentDocsTerms.end(),
                     [&](std::string_view t) { return lower.find(t) != std::string::npos; });
}

// Looks at every user message, not just the newest, so one early "what's new" keeps the
// local-source nudge away for the rest of the conversation. Only typed text counts; tool results,
// which also travel in user messages, are passed over.
bool conversationHasCurrentDocsIntent(const Messages& messages) {
  for (const Message& m : messages) {
    if (!m.Is("user")) continue;
    const std::string_view content = m.content();
    // Content is raw JSON here: a leading quote means a plain string, anything else is tried as a
    // list of blocks.
    if (content.starts_with('"')) {
      if (hasCurrentDocsTerm(json::DecodeString(content).value_or(""))) return true;
      continue;
    }
    const auto& blocks = m.blocks();
    if (!blocks) continue;
    for (const Block& b : *blocks) {
      if (hasType(b, "text") && hasCurrentDocsTerm(stringOr(b, "text"))) return true;
    }
  }
  return false;
}

// Returns a pointer into targets, so the vector must outlive the result and stay unmodified. A
// target needs one of its hosts and, if it lists path terms, one of those as well, anywhere in the
// text and in any letter case.
const ownedWebTarget* matchTarget(std::string_view text, const std::vector<ownedWebTarget>& targets) {
  if (text.empty()) return nullptr;
  const std::string lower = base::ToLower(text);
  auto holds = [&](const std::vector<std::string>& terms) {
    // An empty term would be found in every string, so it is skipped; an empty host setting
    // therefore matches nothing.
    return std::any_of(terms.begin(), terms.end(),
                       [&](const std::string& t) { return !t.empty() && lower.find(t) != std::string::npos; });
  };
  for (const ownedWebTarget& t : targets) {
    if (holds(t.hosts) && (t.pathTerms.empty() || holds(t.pathTerms))) return &t;
  }
  return nullptr;
}

// Only the newest assistant message decides. If it holds no matching web call, the search ends
// there and older fetches are not considered.
const ownedWebTarget* matchLatestWebFetch(const Messages& messages, const std::vector<ownedWebTarget>& targets) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (!m->Is("assistant")) continue;
    const auto& blocks = m->blocks();
    if (!blocks) return nullptr;
    for (const Block& b : *blocks) {
      if (!hasType(b, "tool_use") || !isWebTool(stringOr(b, "name"))) continue;
      auto input = inputObject(b);
      if (!input) continue;
      if (const ownedWebTarget* t = matchTarget(stringOr(*input, "url"), targets)) return t;
      if (const ownedWebTarget* t = matchTarget(stringOr(*input, "query"), targets)) return t;
    }
    return nullptr;
  }
  return nullptr;
}

// Compares by lower-cased suffix, so the absolute path "/home/u/repo/README.md" satisfies the
// relative source "README.md".
bool recentReadOfAny(const Messages& messages, const std::vector<std::string>& sources, int n) {
  std::vector<std::string> lowered;
  for (const std::string& s : sources) lowered.push_back(base::ToLower(s));
  bool hit = false;
  lastOfRole(messages, "assistant", n, [&](const Message& m) {
    // lastOfRole cannot be stopped early, so once a read is found the remaining calls return at
    // once.
    if (hit) return;
    const auto& blocks = m.blocks();
    if (!blocks) return;
    for (const Block& b : *blocks) {
      if (!hasType(b, "tool_use")) continue;
      const std::string name = stringOr(b, "name");
      if (name != "Read" && name != "read") continue;
      auto input = inputObject(b);
      if (!input) continue;
      const std::string path = base::ToLower(stringOr(*input, "file_path"));
      if (path.empty()) continue;
      if (std::any_of(lowered.begin(), lowered.end(), [&](const std::string& s) { return path.ends_with(s); })) {
        hit = true;
        return;
      }
    }
  });
  return hit;
}

bool injectLocalSourceNudge(Request& request, const std::vector<ownedWebTarget>& targets) {
  auto messages = parseMessages(request);
  if (!messages || messages->size() < 2) return false;
  if (anyAssistantHolds(*messages, kLocalSourceTag)) return false;
  // Asking what is live now is what the web is for.
  if (conversationHasCurrentDocsIntent(*messages)) return false;
  const ownedWebTarget* t = matchLatestWebFetch(*messages, targets);
  if (t == nullptr || t->sources.empty()) return false;
  // The window of six includes the message with the fetch itself, which leaves five earlier
  // assistant messages in which a read counts.
  if (recentReadOfAny(*messages, t->sources, 6)) return false;
  if (!injectThinkingBlock(request, localSourceNudge(*t))) return false;
  logx::Debugf("[mitigations] injected local-source nudge (owned web target {} → {})", base::Quote(t->label),
               t->sources.front());
  return true;
}

// Counts occurrences per block, not per message: a user message with two failed tool results adds
// 2, while plain string content adds at most 1.
int pathMissCount(const Messages& messages, int n) {
  int count = 0;
  lastOfRole(messages, "user", n, [&](const Message& m) {
    const std::string_view content = m.content();
    if (content.starts_with('"')) {
      if (hasPathMiss(json::DecodeString(content).value_or(""))) ++count;
      return;
    }
    const auto& blocks = m.blocks();
    if (!blocks) return;
    for (const Block& b : *blocks) {
      if (hasType(b, "tool_result")) {
        if (hasPathMiss(extractBlockText(b))) ++count;
      } else if (hasType(b, "text")) {
        if (hasPathMiss(stringOr(b, "text"))) ++count;
      }
    }
  });
  return count;
}

int recentGlobGrepCount(const Messages& messages, int n) {
  int count = 0;
  lastOfRole(messages, "assistant", n, [&](const Message& m) {
    const auto& blocks = m.blocks();
    if (!blocks) return;
    for (const Block& b : *blocks) {
      if (!hasType(b, "tool_use")) continue;
      const std::string name = base::ToLower(stringOr(b, "name"));
      if (name == "glob" || name == "grep") ++count;
    }
  });
  return count;
}

bool injectPathSearchNudge(Request& request) {
  auto messages = parseMessages(request);
  if (!messages || messages->size() < 2) return false;
  if (anyAssistantHolds(*messages, kPathSearchTag)) return false;
  // A model that searched in either of its last two messages is already doing what the nudge asks
  // for. The misses are looked for further back, over eight user messages, because that is where
  // tool results arrive.
  if (recentGlobGrepCount(*messages, 2) > 0) return false;
  if (pathMissCount(*messages, 8) == 0) return false;
  if (!injectThinkingBlock(request, kPathSearchNudge)) return false;
  logx::Debugf("[mitigations] injected path-search nudge (model had recent path misses)");
  return true;
}

}  // namespace vornami::mitigations
