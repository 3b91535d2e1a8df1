/*
 * Shortens HTML by putting notes in place of inline style blocks and long inline scripts.
 * compressHTML makes two passes through replaceTagBlocks, and the script pass works on the output
 * of the style pass. A pass finds its blocks in a lower-cased copy but cuts them from the text as
 * given, so both must share the same byte offsets. A tag with no closing tag after it is left as
 * it is.
 */
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "livereplay/frozenfs.h"

namespace vornami::livereplay {

namespace {

// Changes only A to Z, byte for byte, so the copy keeps its length. A lower-casing that could
// change the length would make replaceTagBlocks cut in the wrong places.
std::string asciiLowerCopy(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Byte length cut to max bytes plus "..." when longer than limit, never
// splitting a character.
std::string cutWithEllipsis(std::string_view s, size_t limit, size_t keep) {
  if (s.size() <= limit) return std::string(s);
  // The result stays within limit only if keep leaves room for the dots: with 80 and 77, an
  // 81-byte line becomes at most 77 + 3 = 80 bytes.
  std::string out(s.substr(0, base::Utf8CutPoint(s, keep)));
  out.append("...");
  return out;
}

struct tagSpan {
  size_t begin = 0;    // the "<tag"
  size_t openEnd = 0;  // one past the opening tag's ">"
  // The body runs from openEnd up to here and may be empty.
  size_t closeBegin = 0;
  size_t end = 0;  // one past the closing tag
};

// What "(?is)<tag[^>]*>.*?</tag>" finds from `from`, in one pass: the first
// "<tag" decides, since a later one could only find the same or no closing
// tag.
std::optional<tagSpan> findTagSpan(std::string_view lower, std::string_view tag, size_t from) {
  std::string open = "<" + std::string(tag);
  std::string close = "</" + std::string(tag) + ">";
  size_t b = lower.find(open, from);
  if (b == std::string_view::npos) return std::nullopt;
  size_t gt = lower.find('>', b + open.size());
  if (gt == std::string_view::npos) return std::nullopt;
  size_t c = lower.find(close, gt + 1);
  if (c == std::string_view::npos) return std::nullopt;
  return tagSpan{.begin = b, .openEnd = gt + 1, .closeBegin = c, .end = c + close.size()};
}

template <class Fn>
std::string replaceTagBlocks(std::string_view text, std::string_view tag, Fn replace) {
  std::string lower = asciiLowerCopy(text);
  std::string out;
  size_t pos = 0;
  while (auto span = findTagSpan(lower, tag, pos)) {
    out.append(text.substr(pos, span->begin - pos));
    out.append(replace(text, *span));
    // The search resumes behind the block in the input, so replacement text is not searched in the
    // same pass.
    pos = span->end;
  }
  // A found block ends beyond 0, so 0 means there was none.
  if (pos == 0) return std::string(text);
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string compressInlineStyles(std::string_view block) {
  // The tags' own lines count too: a block with two line breaks is reported as 3 lines.
  auto lines = std::count(block.begin(), block.end(), '\n') + 1;
  return fmt::format(
      "<!-- [inline styles stripped, {} lines \u2014 read the CSS files separately for styling details] -->", lines);
}

std::string compressInlineScripts(std::string_view openTag, std::string_view body, std::string_view closeTag) {
  std::string whole = std::string(openTag).append(body).append(closeTag);
  if (asciiLowerCopy(openTag).find("src=") != std::string::npos) return whole;
  auto pieces = base::Split(body, "\n");
  // A body with 19 line breaks has 20 pieces and is the shortest that gets summarised.
  if (pieces.size() < 20) return whole;
  std::vector<std::string> items;
  for (auto piece : pieces) {
    auto line = base::TrimSpaceView(piece);
    if (line.empty()) continue;
    // Lines are judged one by one after trimming, so indented functions are listed too. "function
    // load(id) {" is entered as "function load(id)"; with no brace on the line, all of it is kept.
    if (line.starts_with("function ") || line.starts_with("async function ")) {
      size_t brace = line.find('{');
      if (brace != std::string_view::npos && brace > 0) {
        items.push_back(base::TrimSpace(line.substr(0, brace)));
      } else {
        items.emplace_back(line);
      }
    } else if ((line.starts_with("const ") || line.starts_with("let ")) &&
               (line.find("document.getElementById") != std::string_view::npos ||
                line.find("document.querySelector") != std::string_view::npos ||
                line.find("= function") != std::string_view::npos || line.find("=> {") != std::string_view::npos)) {
      items.push_back(cutWithEllipsis(line, 80, 77));
    }
  }
  std::string out(openTag);
  out.append(fmt::format("\n/* [inline script: {} lines", pieces.size()));
  if (!items.empty()) {
    out.append("\n   Key functions/variables:\n");
    for (const auto& item : items) out.append("     ").append(item).append("\n");
  }
  out.append("   Use Read with offset/limit or Grep to see specific functions. */\n");
  out.append(closeTag);
  return out;
}

std::string compressHTML(std::string_view text) {
  std::string styled = replaceTagBlocks(text, "style", [](std::string_view t, const tagSpan& s) {
    return compressInlineStyles(t.substr(s.begin, s.end - s.begin));
  });
  // The callback gets the tags and the body apart, because a summary replaces only the body and
  // keeps both tags.
  return replaceTagBlocks(styled, "script", [](std::string_view t, const tagSpan& s) {
    return compressInlineScripts(t.substr(s.begin, s.openEnd - s.begin),
                                 t.substr(s.openEnd, s.closeBegin - s.openEnd),
                                 t.substr(s.closeBegin, s.end - s.closeBegin));
  });
}

}  // namespace vornami::livereplay
