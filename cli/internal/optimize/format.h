// The format stage and the content-aware formatting of tool results.
//
// FormatOptimizer (a pipeline stage) does light work on every tool result:
// white space, and inline styles and scripts of HTML pages.
// formatSurvivedContent (run by the context curator on what survived its
// cuts) picks transforms by the tool that produced a result and the type of
// what it read, and turns PDF, DOCX, XLSX and PPTX results into text and
// image blocks.
//
// Only tool results of user messages whose content is a block list are
// touched; a rewritten block keeps every key but its content (is_error
// included), and a message with nothing changed keeps its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "optimize/convert/convert.h"
#include "optimize/lookups.h"
#include "optimize/reducers.h"
#include "optimize/request_context.h"

namespace vornami::optimize {

struct OptimizeConfig;

// The kind of a tool result by the path its tool read (extension table, case
// blind) and else by how the content starts; "unknown" otherwise.
FileType DetectFileType(std::string_view path, std::string_view content);

class FormatOptimizer : public Middleware {
 public:
  base::Status Apply(RequestContext& ctx, OptimizeConfig& cfg) override;
  std::string_view Name() const override { return "FormatOptimizer"; }
};

// Rewrites the tool results of `messages` in place (FormatEnabled on).
// `contents`, when given, decodes the messages.
void formatSurvivedContent(Messages& messages, const OptimizeConfig& cfg,
                           translate::ContentMemo* contents = nullptr);

// The transforms of one text in their fixed order, each behind its switch.
std::string applyHeavyFormats(std::string_view text, const OptimizeConfig& cfg,
                              FileType type = "unknown", std::string_view tool_name = {});

// The converter of a document type when its switch is on; absent for other
// types, a switched-off converter, or a document it cannot read.
std::optional<convert::BinaryConvertResult> convertBinaryContent(std::string_view text, FileType type,
                                                                 const OptimizeConfig& cfg);

// Runs of three or more line feeds made two, then trailing blanks and tabs
// removed from every line.
std::string normalizeWhitespace(std::string_view text);
// Whether normalizeWhitespace would return `text` unchanged, told without
// copying it.
bool whitespaceNormal(std::string_view text);
// The first 500 bytes hold "<!doctype html" or "<html", or both "<head" and
// "<body" (case blind).
bool isHTMLContent(std::string_view text);
// Runs of at least `min_run` identical lines as the line and a count note.
std::string collapseRepeatedLines(std::string_view text, int min_run);

}  // namespace vornami::optimize
