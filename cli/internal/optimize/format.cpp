#include "optimize/format.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "optimize/block_rewrite.h"
#include "optimize/config.h"
#include "optimize/internal/curator_passes.h"
#include "optimize/internal/history.h"
#include "optimize/trace.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

// HTML compression looks only at results longer than this, and
// isHTMLContent only at this many bytes.
constexpr size_t kHTMLProbeBytes = 500;
constexpr int kRepeatedLineRun = 5;

FileType ByExtension(std::string_view ext) {
  static const std::unordered_map<std::string_view, FileType> kTable = {
      {".go", "go"},           {".py", "python"},       {".pyi", "python"},
      {".js", "javascript"},   {".jsx", "javascript"},  {".mjs", "javascript"},
      {".cjs", "javascript"},  {".ts", "typescript"},   {".tsx", "typescript"},
      {".mts", "typescript"},  {".cts", "typescript"},  {".css", "css"},
      {".scss", "css"},        {".less", "css"},        {".html", "html"},
      {".htm", "html"},        {".json", "json"},       {".yaml", "yaml"},
      {".yml", "yaml"},        {".md", "markdown"},     {".mdx", "markdown"},
      {".sh", "shell"},        {".bash", "shell"},      {".zsh", "shell"},
      {".pdf", "pdf"},         {".docx", "docx"},       {".xlsx", "xlsx"},
      {".pptx", "pptx"},
  };
  auto it = kTable.find(ext);
  return it == kTable.end() ? FileType("unknown") : it->second;
}

bool IsDocumentType(FileType t) { return t == "pdf" || t == "docx" || t == "xlsx" || t == "pptx"; }

// A tool result's content with every text rewritten by `fn` (text, string
// form?) -> new text or absent. String form: the content is a JSON string;
// parts form: a list of objects whose "text" strings are handled one by
// one, every other part and key kept. Absent when nothing changed or the
// content is neither form.
template <class F>
std::optional<json::Raw> RewriteTexts(const json::Raw& content, translate::ContentMemo& memo, F&& fn) {
  if (content.IsString()) {
    const std::string* text = memo.String(content);
    if (text == nullptr) return std::nullopt;
    auto out = fn(*text, true);
    if (!out || *out == *text) return std::nullopt;
    return mustMarshal(*out);
  }
  if (!content.IsArray()) return std::nullopt;
  auto parts = json::ScanArray(content);
  if (!parts) return std::nullopt;
  for (const auto& p : *parts) {
    if (!p.IsObject()) return std::nullopt;
  }
  bool changed = false;
  for (auto& part : *parts) {
    std::optional<std::string> text;
    auto read = [&](std::string_view key, std::string_view value) {
      if (key != "text") return;
      // The last "text" wins, as when the part is decoded.
      text.reset();
      if (!value.empty() && value[0] == '"') {
        if (auto s = json::DecodeString(value)) text = std::move(*s);
      }
    };
    // A part is a Raw's compact text: walked without checking it again.
    if (!json::VisitCompactMembers(part.text(), read)) {
      text.reset();
      (void)json::VisitMembers(part.text(), read);
    }
    if (!text) continue;
    auto out = fn(*text, false);
    if (!out || *out == *text) continue;
    part = withMember(part, "text", mustMarshal(*out));
    changed = true;
  }
  if (!changed) return std::nullopt;
  return joinRawBlocks(*parts);
}

// A converted document as a tool result's content: its text (when any),
// then one image block per image.
json::Raw ConvertedContent(const convert::BinaryConvertResult& r) {
  size_t size = r.Text.size() + 64;
  for (const auto& img : r.Images) size += img.Data.size() + 96;
  json::Writer w(size);
  w.BeginArray();
  if (!r.Text.empty()) w.BeginObject().Field("type", "text").Field("text", r.Text).EndObject();
  for (const auto& img : r.Images) {
    w.BeginObject().Field("type", "image").Key("source").BeginObject();
    w.Field("type", "base64").Field("media_type", img.MediaType).Field("data", img.Data);
    w.EndObject().EndObject();
  }
  w.EndArray();
  return w.TakeRaw();
}

// isUniformJSONArray: at least two objects (null counts as one without keys)
// with the same key set and no nested value.
std::optional<std::vector<nlohmann::json>> isUniformJSONArray(std::string_view text) {
  if (!base::TrimSpaceView(text).starts_with('[')) return std::nullopt;
  // Notes ("[Previous Read result — …]") start like an array too; the parser
  // would fail on their second character, but only after composing its error
  // message. What cannot open an array with a value is turned away first.
  const auto json_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t at = 0;
  while (at < text.size() && json_space(text[at])) ++at;
  if (at == text.size() || text[at] != '[') return std::nullopt;
  for (++at; at < text.size() && json_space(text[at]); ++at) {
  }
  if (at == text.size() || std::string_view("]{[\"-0123456789tfn").find(text[at]) == std::string_view::npos) {
    return std::nullopt;
  }
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array() || parsed.size() < 2) return std::nullopt;
  std::vector<nlohmann::json> rows;
  rows.reserve(parsed.size());
  for (auto& el : parsed) {
    if (el.is_null()) el = nlohmann::json::object();
    if (!el.is_object()) return std::nullopt;
    for (const auto& [key, value] : el.items()) {
      if (value.is_object() || value.is_array()) return std::nullopt;
    }
    if (!rows.empty()) {
      const auto& first = rows.front();
      if (el.size() != first.size()) return std::nullopt;
      for (const auto& [key, value] : first.items()) {
        if (!el.contains(key)) return std::nullopt;
      }
    }
    rows.push_back(std::move(el));
  }
  return rows;
}

std::string MarkdownCell(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return base::FormatG(v.get<double>());
  return "";  // null
}

// jsonArrayToMarkdownTable: columns are the first row's keys in byte order
// (nlohmann keeps object keys sorted). The row writer escapes cells and
// column names, so a "|" or a line feed cannot break the table.
std::string jsonArrayToMarkdownTable(const std::vector<nlohmann::json>& rows) {
  if (rows.empty()) return "";
  std::vector<std::string> columns;
  for (const auto& [key, value] : rows.front().items()) columns.push_back(key);
  std::string out;
  convert::AppendMarkdownTableRow(out, columns, columns.size());
  convert::AppendMarkdownTableRule(out, columns.size());
  std::vector<std::string> cells;
  for (const auto& row : rows) {
    cells.clear();
    for (const auto& c : columns) cells.push_back(MarkdownCell(row.at(c)));
    convert::AppendMarkdownTableRow(out, cells, columns.size());
  }
  return out;
}

}  // namespace

FileType DetectFileType(std::string_view path, std::string_view content) {
  if (!path.empty()) {
    const size_t sep = path.find_last_of("/\\");
    const std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
    if (const size_t dot = last.rfind('.'); dot != std::string_view::npos) {
      FileType t = ByExtension(base::ToLower(last.substr(dot)));
      if (t != "unknown") return t;
    }
  }
  const std::string_view c = base::TrimSpaceView(content);
  if (c.empty()) return "unknown";
  if (c[0] == '{' || c[0] == '[') return "json";
  if (c.starts_with("<!DOCTYPE") || c.starts_with("<html")) return "html";
  if (c.starts_with("#!/bin/bash") || c.starts_with("#!/bin/sh") ||
      c.starts_with("#!/usr/bin/env bash")) {
    return "shell";
  }
  if (c.starts_with("---\n")) return "yaml";
  return "unknown";
}

// No run of three line feeds and no line ending in a blank. Most results are
// so; telling it costs a look at each line feed instead of two copies.
bool whitespaceNormal(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (!text.empty() && blank(text.back())) return false;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    if (nl > 0 && blank(text[nl - 1])) return false;
    if (nl + 2 < text.size() && text[nl + 1] == '\n' && text[nl + 2] == '\n') return false;
  }
  return true;
}

std::string normalizeWhitespace(std::string_view text) {
  // Runs of line feeds first, then trailing blanks: a line of blanks still
  // separates two runs while they are folded.
  std::string folded;
  folded.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\n') {
      folded.push_back(text[i++]);
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] == '\n') ++j;
    folded.append(j - i >= 3 ? 2 : j - i, '\n');
    i = j;
  }
  std::string out;
  out.reserve(folded.size());
  size_t start = 0;
  for (;;) {
    const size_t nl = folded.find('\n', start);
    std::string_view line(folded.data() + start,
                          (nl == std::string::npos ? folded.size() : nl) - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    out.append(line);
    if (nl == std::string::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

bool isHTMLContent(std::string_view text) {
  const std::string_view head = text.substr(0, std::min(text.size(), kHTMLProbeBytes));
  // Each mark opens with "<" and holds neither "i" nor "k", the only ASCII
  // letters a character beyond ASCII lowers to: what base::LowerContains
  // finds is a "<" followed by the mark in ASCII letters of either case.
  // One walk over the "<"s looks for all four.
  auto opens = [&](size_t at, std::string_view mark) {
    if (head.size() - at < mark.size()) return false;
    for (size_t k = 1; k < mark.size(); ++k) {
      char c = head[at + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (c != mark[k]) return false;
    }
    return true;
  };
  bool head_tag = false, body = false;
  for (size_t at = head.find('<'); at != std::string_view::npos; at = head.find('<', at + 1)) {
    if (opens(at, "<!doctype html") || opens(at, "<html")) return true;
    head_tag = head_tag || opens(at, "<head");
    body = body || opens(at, "<body");
  }
  return head_tag && body;
}

std::string collapseRepeatedLines(std::string_view text, int min_run) {
  const std::vector<std::string_view> lines = splitLines(text);
  if (lines.size() < static_cast<size_t>(std::max(min_run, 0))) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool first = true;
  auto line = [&](std::string_view l) {
    if (!first) out.push_back('\n');
    out.append(l);
    first = false;
  };
  for (size_t i = 0; i < lines.size();) {
    size_t j = i + 1;
    while (j < lines.size() && lines[j] == lines[i]) ++j;
    const size_t n = j - i;
    if (n >= static_cast<size_t>(min_run)) {
      line(lines[i]);
      line("[... " + std::to_string(n - 1) + " identical lines ...]");
    } else {
      for (size_t k = i; k < j; ++k) line(lines[k]);
    }
    i = j;
  }
  return out;
}

std::optional<convert::BinaryConvertResult> convertBinaryContent(std::string_view text, FileType type,
                                                                 const OptimizeConfig& cfg) {
  base::Result<convert::BinaryConvertResult> r =
      std::unexpected(base::Error("no converter for this type"));
  if (type == "pdf" && cfg.FormatPDFToText) {
    r = convert::ConvertPDFToText(text);
  } else if (type == "docx" && cfg.FormatDOCXToText) {
    r = convert::ConvertDOCXToContent(text);
  } else if (type == "pptx" && cfg.FormatPPTXToText) {
    r = convert::ConvertPPTXToContent(text);
  } else if (type == "xlsx" && cfg.FormatXLSXToText) {
    r = convert::ConvertXLSXToText(text);
  }
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string applyHeavyFormats(std::string_view input, const OptimizeConfig& cfg, FileType type,
                              std::string_view tool_name) {
  std::string text(input);
  if (cfg.FormatJSONStructural) text = CompressJSON(text);
  if (cfg.FormatTOON && isJSONArrayForTOON(text)) {
    if (std::string t = JSONArrayToTOON(text); t != text) return t;
  }
  if (cfg.FormatTOON &&
      (tool_name == "Glob" || tool_name == "Grep" || tool_name == "glob" || tool_name == "grep")) {
    if (std::string t = JSONStringArrayToTOON(text); t != text) return t;
  }
  if (cfg.FormatMarkdownTables) {
    if (auto rows = isUniformJSONArray(text)) return jsonArrayToMarkdownTable(*rows);
  }
  if (cfg.FormatHTMLToMarkdown && type == "html") return convert::ConvertHTMLToMarkdown(text);
  if (cfg.FormatMinifyCSS && type == "css") return MinifyCSS(text);
  if (type != "unknown") {
    if (cfg.FormatDedupImports) text = CollapseImportBlock(text, type);
    if (cfg.FormatStripComments) text = StripComments(text, type);
    if (cfg.FormatNormalizeCodeWS) text = NormalizeCodeWhitespace(text, type);
  }
  if (cfg.FormatCompressListings) text = CompressGrepResult(CompressFileList(text));
  if (cfg.FormatCompressLogs) text = CompressLogs(text);
  if (cfg.FormatCollapseRepetition) text = collapseRepeatedLines(text, kRepeatedLineRun);
  return text;
}

base::Status FormatOptimizer::Apply(RequestContext& ctx, OptimizeConfig& cfg) {
  if (!cfg.FormatEnabled || !cfg.FormatNormalizeWS) return {};
  const int64_t before = snapshotSize(ctx);
  if (ctx.Messages) {
    translate::ContentMemo& memo = ctx.Memo();
    for (auto& msg : *ctx.Messages) {
      rewriteToolResults(msg, [&](const translate::AnthropicContentBlock& b, const json::Raw&) -> std::optional<json::Raw> {
        // Each text is looked at once: an agent resends its history with
        // every turn. A string keeps, with its own entry in the memo, the
        // content that replaces it (a mark byte, then its JSON text), or
        // nothing when it stays.
        if (const std::string* kept = memo.DerivedOf(b.content, "whitespace", [](const std::string& text) {
              std::string out = text.size() > kHTMLProbeBytes && isHTMLContent(text)
                                    ? normalizeWhitespace(CompressHTML(text))
                                    : whitespaceNormal(text) ? text : normalizeWhitespace(text);
              return out == text ? std::string() : '\x01' + json::Quote(out);
            })) {
          if (kept->empty()) return std::nullopt;
          return json::Raw::Trusted(kept->substr(1));
        }
        return RewriteTexts(b.content, memo, [&memo](std::string_view text, bool) {
          // Parts: each text part, kept as a mark byte and the new text.
          const std::string& kept = memo.Derived("whitespace:part", text, [&] {
            if (whitespaceNormal(text)) return std::string();
            return '\x01' + normalizeWhitespace(text);
          });
          if (kept.empty()) return std::optional<std::string>();
          return std::optional<std::string>(kept.substr(1));
        });
      }, &memo);
    }
  }
  if (ctx.Trace) ctx.Trace->FormatBytesSaved = before - snapshotSize(ctx);
  return {};
}

void formatSurvivedContent(Messages& messages, const OptimizeConfig& cfg,
                           translate::ContentMemo* contents) {
  if (!cfg.FormatEnabled) return;
  History h(messages, contents);
  formatSurvivedContent(h, cfg);
}

namespace {

// What applyHeavyFormats depends on besides the text: its settings, the
// file type and the tool.
std::string heavyFormatsTag(const OptimizeConfig& cfg, FileType type, std::string_view tool_name) {
  std::string tag = "heavy:";
  for (bool on : {cfg.FormatJSONStructural, cfg.FormatTOON, cfg.FormatMarkdownTables, cfg.FormatHTMLToMarkdown,
                  cfg.FormatMinifyCSS, cfg.FormatDedupImports, cfg.FormatStripComments, cfg.FormatNormalizeCodeWS,
                  cfg.FormatCompressListings, cfg.FormatCompressLogs, cfg.FormatCollapseRepetition}) {
    tag.push_back(on ? '1' : '0');
  }
  tag.append(type).push_back('\x1f');
  tag.append(tool_name);
  return tag;
}

}  // namespace

void formatSurvivedContent(History& h, const OptimizeConfig& cfg) {
  if (!cfg.FormatEnabled) return;
  translate::ContentMemo& memo = h.Contents();
  // An agent resends its history: each text is formatted once, then found.
  auto heavy = [&](std::string_view text, FileType type, std::string_view name) -> const std::string& {
    return memo.Derived(heavyFormatsTag(cfg, type, name), text,
                        [&] { return applyHeavyFormats(text, cfg, type, name); });
  };
  auto rewrite = [&](size_t i, size_t j,
                     const translate::AnthropicContentBlock& b) -> std::optional<json::Raw> {
    std::string path;
    const std::string& name = h.CallName(b.tool_use_id);
    if (const json::Raw* raw = h.InputRaw(b.tool_use_id)) {
      auto input = json::ScanObject(*raw);
      if (input) path = extractInputString(&*input, {"file_path", "path"});
    }
    if (b.content.IsString()) {
      const std::string* text = h.ContentTextRef(i, j);
      if (text == nullptr) return std::nullopt;
      FileType type = DetectFileType(path, *text);
      if (IsDocumentType(type)) {
        // A document is converted or left alone; no text transform fits it.
        auto converted = convertBinaryContent(*text, type, cfg);
        if (!converted) return std::nullopt;
        return ConvertedContent(*converted);
      }
      // Kept with the string's own entry, quoted: the same output comes
      // back with every turn. Empty: the text stays.
      const std::string* kept = memo.DerivedOf(b.content, heavyFormatsTag(cfg, type, name), [&](const std::string& t) {
        std::string out = applyHeavyFormats(t, cfg, type, name);
        return out == t ? std::string() : json::Quote(out);
      });
      if (kept == nullptr || kept->empty()) return std::nullopt;
      return json::Raw::Trusted(*kept);
    }
    return RewriteTexts(b.content, memo, [&](std::string_view text, bool) {
      return std::optional<std::string>(heavy(text, DetectFileType(path, text), name));
    });
  };
  // Message by message, each written back before the next is read.
  for (size_t i = 0; i < h.size(); ++i) {
    h.ForEachResult(
        [&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
          if (auto next = rewrite(i, j, b)) h.ReplaceContent(i, j, std::move(*next));
        },
        i, i + 1);
    h.Flush();
  }
}

}  // namespace vornami::optimize
