// The passes of the context curator (curator.cpp runs them in order). Each
// works on the whole history through one History view and ends by writing the
// changed messages back. Where a pass replaces a result or an input, the full
// text goes into the shadow store first, and the note names it with a shadow
// reference; without a store nothing is stored and no note carries one.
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
// "\n<shadow ref="ID"/>" with a store, empty without one.
std::string shadowRefSuffix(const ShadowStore* store, std::string_view id);
// `inner` as "<shadow ref="ID">inner</shadow>" with a store; as it is
// without one.
std::string shadowWrap(const ShadowStore* store, std::string_view id, std::string_view inner);
// The call's "file_path", else "path".
std::string readPath(History& h, std::string_view id);

// --- compaction.cpp ----------------------------------------------------------

// The compact form of a JSON text, when it is one and shorter.
std::optional<std::string> tryCompactJSON(std::string_view text);
// Returns the number of results changed.
int64_t compactToolResultJSON(History& h);
// Replaces the large inputs of failed calls by a one-line note; the inputs
// are not stored (the call's id keys its result in the store). Returns the
// number of inputs compacted.
int64_t compactErrorResults(History& h, const ShadowStore* store);

// --- collapse.cpp ------------------------------------------------------------

int64_t obsoleteErrorsAfterSuccess(History& h, ShadowStore* store, bool relaxed);
int64_t collapseRedundantToolExchanges(History& h, ShadowStore* store);
int64_t cullStaleSearchResults(History& h, ShadowStore* store);
// A JSON string, or the first non-empty "text" block of a list.
std::string extractToolResultTextForCull(const base::json::Raw& content);
// The text in the content's shape: a JSON string, or a list of one text block.
base::json::Raw rewrapToolResultContent(const base::json::Raw& content, std::string_view text);
// "ReadBase:" and the last element of the path the call was sent with; empty
// without one.
std::string readBasenameKey(History& h, std::string_view id);
int64_t countMessagePairs(const Messages& messages);
// The last element of a path by this platform's rules ("." for an empty
// path, trailing separators ignored).
std::string lastPathElement(std::string_view path);

// --- plan_exit.cpp -----------------------------------------------------------

inline constexpr std::string_view kPlanningNotePrefix = "[vornami] planning-phase ";

// Index of the last assistant message that calls ExitPlanMode; -1 when none.
int64_t planExitBoundaryIndex(History& h);
int64_t cullPlanningPhaseReads(History& h, ShadowStore* store);

// --- reads.cpp ---------------------------------------------------------------

int64_t linkUnchangedStubs(History& h, ShadowStore* store);
void consolidateReads(History& h, ShadowStore* store, int tier);
void injectStructureMaps(History& h, int64_t threshold);

// --- distill.cpp -------------------------------------------------------------

std::unordered_set<std::string> frontierReadToolResultIDs(History& h);
int64_t DistillOversizedReads(History& h, ShadowStore* store, const ReadDistillerFunc& distiller,
                              std::string_view query, int64_t threshold, int tier);
// Needs a store: the summary note points into it.
int64_t replaceWithSummaries(History& h, const ContentLayerMap& layers, ShadowStore& store,
                             int tier);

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
