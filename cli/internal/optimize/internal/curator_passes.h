// The passes of the context curator (curator.cpp runs them in order). Each
// works on the whole history through one History view and ends by writing the
// changed messages back. Where a pass replaces a result or an input, the full
// text goes into the shadow store first, and the note names it with a shadow
// reference; without a store nothing is stored and no note carries one. A
// note replaces only what is longer than itself.
//
//   compaction.cpp   compact JSON results, compact inputs of failed calls
//   collapse.cpp     obsolete errors, repeated exchanges, stale searches
//   plan_exit.cpp    reads of the planning phase after the plan exit
//   reads.cpp        unchanged-read links, read consolidation, structure maps
//   distill.cpp      read distillation, summary replacement, the frontier
//   truncate.cpp     truncation with structure maps, search-path maps
//   prune.cpp        stale-context pruning, old assistant trimming
//
// Tiers are the pressure tiers as integers: 0 low, 1 medium, 2 high,
// 3 critical; other values count as low.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "optimize/config.h"
#include "optimize/content_layer.h"
#include "optimize/internal/history.h"

namespace vornami::optimize {

class ShadowStore;

// --- shared by the passes --------------------------------------------------

inline constexpr std::string_view kShadowRefMarker = "<shadow ref=";
inline constexpr std::string_view kUnchangedStubMarker = "unchanged since your last Read";

// "Read" or "read".
bool isReadTool(std::string_view name);
// Line breaks + 1.
int64_t lineCount(std::string_view text);
// The number of line feeds in `text`.
int64_t countNewlines(std::string_view text);
// base::Split(text, "\n"): the lines around every line feed, as views.
std::vector<std::string_view> splitLines(std::string_view text);
// A reference names a text the store holds: the helpers below give one only
// when the store holds a text under the id (so a pass stores first).
bool shadowHolds(const ShadowStore* store, std::string_view id);
// "\n<shadow ref="ID"/>".
std::string shadowRef(std::string_view id);
// "\n<shadow ref="ID">full content retained — N bytes</shadow>".
std::string retainedNote(std::string_view id, size_t bytes);
// `inner` as "<shadow ref="ID">inner</shadow>"; `inner` alone when the store
// holds nothing under the id.
std::string shadowWrap(const ShadowStore* store, std::string_view id, std::string_view inner);

// A note never costs more than the text it stands for: the helpers below put
// it in only when the block gets shorter, measured as written (escapes
// included), and say whether they did. A short answer repeated ("clean",
// "ok") thus stays as it is.

// How a note names the original that the store keeps.
enum class NoteRef {
  kNone,
  kSuffix,    // "\n<shadow ref="ID"/>"
  kRetained,  // "\n<shadow ref="ID">full content retained — N bytes</shadow>"
};
struct NoteOptions {
  NoteRef ref = NoteRef::kSuffix;
  size_t retained_bytes = 0;  // N of kRetained
  // A content that is a list keeps that shape (rewrapToolResultContent);
  // otherwise the note is a JSON string.
  bool keep_shape = false;
};
// Result (i, j)'s content becomes `note` and the reference to `id` (when the
// store then holds a text under it). `keep` runs first, once it is clear the
// note goes in, to put the original into the store.
bool putNote(History& h, ShadowStore* store, size_t i, size_t j, std::string_view id,
             std::string_view note, const std::function<void()>& keep = {},
             NoteOptions options = {});
// Call (i, j)'s input becomes `input`.
bool putInput(History& h, size_t i, size_t j, base::json::Raw input);

// The call's "file_path", else "path", as the agent sent it (a pass may have
// collapsed the input since).
std::string readPath(History& h, std::string_view id);
// A tool result's text: a JSON string, or the texts of a list of blocks run
// together; empty for anything else.
std::string extractToolResultText(const base::json::Raw& content);
// A tool result's content that is a list of JSON objects, with every "text"
// member that holds a string passed through `rewrite` (which gives the new
// text, or nothing to keep it); written back with each object's members in
// sorted order. Absent when the content is no such list or nothing changed.
std::optional<base::json::Raw> rewriteTextParts(
    const base::json::Raw& content,
    const std::function<std::optional<std::string>(const std::string&)>& rewrite);

// --- compaction.cpp ----------------------------------------------------------

// The compact form of a JSON text, when it is one and shorter.
std::optional<std::string> tryCompactJSON(std::string_view text);
// Returns the number of results changed.
int64_t compactToolResultJSON(History& h);
// Replaces the large inputs of failed calls by a one-line note. The inputs
// are not stored: the call's id keys its result in the store, which an input
// must never replace; the note names the id only when the store holds its
// result. Returns the number of inputs compacted.
int64_t compactErrorResults(History& h, const ShadowStore* store);

// --- collapse.cpp ------------------------------------------------------------

int64_t obsoleteErrorsAfterSuccess(History& h, ShadowStore* store, bool relaxed);
int64_t collapseRedundantToolExchanges(History& h, ShadowStore* store);
int64_t cullStaleSearchResults(History& h, ShadowStore* store);
// A JSON string, or the first non-empty "text" block of a list; a view of
// what the memo holds.
std::string_view extractToolResultTextForCull(const base::json::Raw& content,
                                         translate::ContentMemo& memo);
// The text in the content's shape: a JSON string, or a list of one text block.
base::json::Raw rewrapToolResultContent(const base::json::Raw& content, std::string_view text);
// "ReadBase:" and the last element of the path the call was sent with; empty
// without one.
std::string readBasenameKey(History& h, std::string_view id);
// The last element of a path by this platform's rules ("." for an empty
// path, trailing separators ignored).
std::string lastPathElement(std::string_view path);
// The same as a view of `path` (or of a literal).
std::string_view lastPathElementView(std::string_view path);

// --- plan_exit.cpp -----------------------------------------------------------

inline constexpr std::string_view kPlanningNotePrefix = "[vornami] planning-phase ";

// Index of the last assistant message that calls ExitPlanMode; -1 when none.
int64_t planExitBoundaryIndex(History& h);
int64_t cullPlanningPhaseReads(History& h, ShadowStore* store);

// --- reads.cpp ---------------------------------------------------------------

int64_t linkUnchangedStubs(History& h, ShadowStore* store);
// The two passes that add text (headers, pointers, maps) add no more than
// `room` bytes together, and take what they add from it.
void consolidateReads(History& h, ShadowStore* store, int tier, int64_t& room);
void injectStructureMaps(History& h, int64_t threshold, int64_t& room);

// --- distill.cpp -------------------------------------------------------------

std::unordered_set<std::string> frontierReadToolResultIDs(History& h);
int64_t DistillOversizedReads(History& h, ShadowStore* store, const ReadDistillerFunc& distiller,
                              std::string_view query, int64_t threshold, int tier);
// Needs a store: the summary note points into it.
int64_t replaceWithSummaries(History& h, const ContentLayerMap& layers, ShadowStore& store,
                             int tier);

// --- format.cpp --------------------------------------------------------------

// formatSurvivedContent over the view; each changed result keeps every member
// but its content.
void formatSurvivedContent(History& h, const OptimizeConfig& cfg);

// --- truncate.cpp ------------------------------------------------------------

void truncateToolResults(History& h, int64_t limit, int tier, ShadowStore* store);
// `recoverable`: a store keeps the full text, so the search overview may
// point to it.
std::string truncateWithStructMapFirst(std::string_view text, int64_t effective_limit,
                                       int64_t limit, std::string_view map,
                                       std::string_view tool, bool recoverable);
std::string truncateStringWithStructMap(std::string_view text, int64_t limit,
                                        std::string_view map);
std::string buildStructureMapForTool(History& h, std::string_view id, std::string_view tool,
                                     std::string_view text);
// Empty when the result names fewer than 15 paths.
std::string buildSearchStructureMap(std::string_view text, std::string_view tool);
std::vector<std::string> parseSearchPaths(std::string_view text);
// The same paths as views of `text`.
std::vector<std::string_view> searchPathViews(std::string_view text);
std::string searchTopDirs(std::string_view path, int depth);
std::string searchPathExt(std::string_view path);

// --- prune.cpp ---------------------------------------------------------------

// `as_sent`: from the input the agent sent, not one a pass replaced.
std::string extractToolTarget(History& h, std::string_view id, std::string_view name,
                              bool enhanced, bool as_sent = false);
std::string extractTargetLabel(std::string_view key);
void pruneStaleContext(History& h, bool enhanced, ShadowStore* store, int tier);
void trimOldAssistantMessages(History& h, int64_t keep, int tier);

}  // namespace vornami::optimize
