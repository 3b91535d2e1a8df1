// StripComments, NormalizeCodeWhitespace and MinifyCSS.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "optimize/internal/reduce_util.h"
#include "optimize/reducers.h"

namespace vornami::optimize {

namespace {

using Lines = std::vector<std::string_view>;
using reduce::TrimBlanksLeft;
using reduce::TrimBlanksRight;

// ---- C-style comments (Go, JavaScript, TypeScript) ----

// Quote states of one line. Single- and double-quoted strings end with their
// line; a back-quoted string (Go raw string, template literal) may span lines.
struct CQuotes {
  bool single = false;
  bool dbl = false;
  bool back = false;
};

enum class Marker { kNone, kLine, kBlock };

// Position of the first "//" or "/*" outside strings in s[from, end), with
// `q` advanced to that point (or to the end).
size_t FindCComment(std::string_view s, CQuotes& q, Marker* kind, size_t from = 0) {
  for (size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if ((q.single || q.dbl) && c == '\\') {
      ++i;
      continue;
    }
    if (c == '"' && !q.single && !q.back) {
      q.dbl = !q.dbl;
    } else if (c == '\'' && !q.dbl && !q.back) {
      q.single = !q.single;
    } else if (c == '`' && !q.single && !q.dbl) {
      q.back = !q.back;
    } else if (c == '/' && !q.single && !q.dbl && !q.back && i + 1 < s.size()) {
      if (s[i + 1] == '/') {
        *kind = Marker::kLine;
        return i;
      }
      if (s[i + 1] == '*') {
        *kind = Marker::kBlock;
        return i;
      }
    }
  }
  *kind = Marker::kNone;
  return std::string_view::npos;
}

// Advances the quote state over code kept after a closed block comment, up
// to any further comment (which is kept as it is, not searched again).
void SkipCCode(std::string_view s, CQuotes& q) {
  Marker ignored;
  FindCComment(s, q, &ignored);
}

std::string stripCStyleComments(std::string_view content, bool keep_directives) {
  Lines lines = base::Split(content, "\n");
  reduce::LineWriter w(content.size());
  auto emit = [&](std::string_view s) { w.Line(s); };
  bool in_block = false;
  CQuotes q;
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view raw = lines[n];
    if (in_block) {
      size_t close = raw.find("*/");
      if (close == std::string_view::npos) continue;
      std::string_view rest = base::TrimSpaceView(raw.substr(close + 2));
      if (!rest.empty()) emit(rest);
      in_block = false;
      continue;
    }
    std::string_view t = base::TrimSpaceView(raw);
    if (n == 0 && t.starts_with("#!")) {
      emit(raw);
      continue;
    }
    q.single = q.dbl = false;
    Marker kind;
    size_t at = FindCComment(raw, q, &kind);
    if (kind == Marker::kNone) {
      emit(raw);
      continue;
    }
    std::string_view before = TrimBlanksRight(raw.substr(0, at));
    if (kind == Marker::kLine) {
      if (keep_directives && t.starts_with("//go:")) {
        emit(raw);
      } else if (!before.empty()) {
        // A blank prefix means the comment began the line: the line goes.
        emit(before);
      }
      continue;
    }
    size_t close = raw.find("*/", at + 2);
    if (close == std::string_view::npos) {
      if (!before.empty()) emit(before);
      in_block = true;
      continue;
    }
    std::string_view after = TrimBlanksLeft(raw.substr(close + 2));
    SkipCCode(after, q);
    // Keep the two sides apart so "int /* n */ x" stays "int x".
    std::string joined(before);
    if (!joined.empty() && !after.empty() && !base::TrimSpaceView(joined).empty()) joined.push_back(' ');
    joined.append(after);
    if (!base::TrimSpaceView(joined).empty()) emit(joined);
  }
  return w.Take();
}

// ---- "#" comments of Python ----

// Python strings: single-line '...' and "...", and triple-quoted ones that
// may span lines.
struct PyQuotes {
  char quote = 0;  // the open quote character, 0 outside strings
  bool triple = false;
};

// Position of the first "#" outside strings, with `q` carried to that point
// or to the end of the line.
size_t FindPythonComment(std::string_view s, PyQuotes& q) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (q.quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == q.quote) {
        if (!q.triple) {
          q.quote = 0;
        } else if (s.substr(i, 3) == std::string(3, q.quote)) {
          q.quote = 0;
          q.triple = false;
          i += 2;
        }
      }
      continue;
    }
    if (c == '#') return i;
    if (c == '"' || c == '\'') {
      q.quote = c;
      q.triple = s.substr(i, 3) == std::string(3, c);
      if (q.triple) i += 2;
    }
  }
  return std::string_view::npos;
}

// Shared walk of the "#" comment strippers: a first line "#!" stays; a line
// whose comment starts it goes; a comment after code is cut with the blanks
// before it. `find(raw)` gives the comment's position or npos and keeps the
// quote state across lines; `data(raw)` says the line is data to keep whole.
template <class Find, class Data>
std::string StripHashComments(std::string_view content, Find find, Data data) {
  Lines lines = base::Split(content, "\n");
  reduce::LineWriter w(content.size());
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view raw = lines[n];
    if (data(raw) || (n == 0 && base::TrimSpaceView(raw).starts_with("#!"))) {
      w.Line(raw);
      continue;
    }
    size_t at = find(raw);
    if (at == std::string_view::npos) {
      w.Line(raw);
      continue;
    }
    std::string_view before = TrimBlanksRight(raw.substr(0, at));
    if (!base::TrimSpaceView(before).empty()) w.Line(before);
  }
  return w.Take();
}

std::string stripPythonComments(std::string_view content) {
  PyQuotes q;
  auto find = [&q](std::string_view raw) {
    size_t at = FindPythonComment(raw, q);
    if (!q.triple) q.quote = 0;  // a one-line string never runs past its line
    return at;
  };
  return StripHashComments(content, find, [](std::string_view) { return false; });
}

// ---- "#" comments of shell scripts ----

// A "#" starts a comment only at the start of a word: "${#arr[@]}", "$#" and
// "a#b" are not comments. Quoted strings may span lines; a here-document's
// body is data and stays whole.
struct ShellState {
  char quote = 0;  // '\'', '"' or '`' while inside a string
  std::deque<std::pair<std::string, bool>> heredocs;  // pending delimiters (strip tabs?)
};

bool StartsShellWord(std::string_view s, size_t i) {
  if (i == 0) return true;
  switch (s[i - 1]) {
    case ' ': case '\t': case ';': case '&': case '|': case '(': case ')': case '<': case '>':
      return true;
    default:
      return false;
  }
}

// Records a here-document that starts at s[i] ("<<" seen); returns the
// position after its delimiter word.
size_t ReadHeredoc(std::string_view s, size_t i, ShellState& st) {
  size_t j = i + 2;
  if (j < s.size() && s[j] == '<') return j + 1;  // "<<<" is a here-string
  bool strip_tabs = j < s.size() && s[j] == '-';
  if (strip_tabs) ++j;
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
  std::string word;
  char quote = 0;
  // An unquoted delimiter starts with a letter or "_", so "1 << 2" is a shift.
  bool quoted = j < s.size() && (s[j] == '\'' || s[j] == '"');
  if (!quoted && (j >= s.size() || !(std::isalpha(static_cast<unsigned char>(s[j])) || s[j] == '_'))) {
    return j;
  }
  for (; j < s.size(); ++j) {
    char c = s[j];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word.push_back(c);
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\') {
      continue;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') {
      word.push_back(c);
    } else {
      break;
    }
  }
  if (!word.empty()) st.heredocs.emplace_back(std::move(word), strip_tabs);
  return j;
}

size_t FindShellComment(std::string_view s, ShellState& st) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (st.quote == '\'') {
      if (c == '\'') st.quote = 0;
      continue;
    }
    if (st.quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == st.quote) {
        st.quote = 0;
      }
      continue;
    }
    if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"' || c == '`') {
      st.quote = c;
    } else if (c == '#' && StartsShellWord(s, i)) {
      return i;
    } else if (c == '<' && i + 1 < s.size() && s[i + 1] == '<') {
      i = ReadHeredoc(s, i, st) - 1;
    }
  }
  return std::string_view::npos;
}

std::string stripShellComments(std::string_view content) {
  ShellState st;
  // Lines of a pending here-document are its body, up to its delimiter.
  auto heredoc_body = [&st](std::string_view raw) {
    if (st.heredocs.empty()) return false;
    const auto& [word, strip_tabs] = st.heredocs.front();
    std::string_view body = raw;
    if (strip_tabs) body.remove_prefix(std::min(body.find_first_not_of('\t'), body.size()));
    if (body.ends_with('\r')) body.remove_suffix(1);
    if (body == word) st.heredocs.pop_front();
    return true;
  };
  return StripHashComments(content, [&st](std::string_view raw) { return FindShellComment(raw, st); }, heredoc_body);
}

// ---- CSS and HTML comments ----

// Removes every opener...closer span; an opener without a closer drops the
// rest of the text. Strings are not recognised.
std::string stripBlockComments(std::string_view content, std::string_view opener, std::string_view closer) {
  std::string out;
  out.reserve(content.size());
  size_t pos = 0;
  while (pos < content.size()) {
    size_t open = content.find(opener, pos);
    if (open == std::string_view::npos) {
      out.append(content.substr(pos));
      break;
    }
    out.append(content.substr(pos, open - pos));
    size_t close = content.find(closer, open + opener.size());
    if (close == std::string_view::npos) break;
    pos = close + closer.size();
  }
  return out;
}

// ---- white space ----

int detectIndentLevel(std::string_view run) {
  if (run.empty()) return 0;
  if (run.front() == '\t') return static_cast<int>(std::count(run.begin(), run.end(), '\t'));
  int n = static_cast<int>(std::count(run.begin(), run.end(), ' '));
  if (n % 4 == 0) return n / 4;
  if (n % 2 == 1) return (n + 1) / 2;
  return n / 2;
}

std::string_view LeadingRun(std::string_view line) {
  return line.substr(0, line.size() - TrimBlanksLeft(line).size());
}

// Trailing blanks go, runs of empty lines shrink to one, and each line's
// indentation becomes one blank per level. Tab indentation counts its tabs;
// blank indentation is renumbered by rank among the widths the text uses
// (2, 4, 6 blanks become 1, 2, 3), so every line keeps its depth relative to
// the others: YAML and nested code keep their structure.
std::string normalizeNonPython(std::string_view content) {
  Lines lines = base::Split(content, "\n");
  std::vector<int> widths;
  for (std::string_view line : lines) {
    std::string_view kept = TrimBlanksRight(line);
    std::string_view run = LeadingRun(kept);
    if (run.empty() || run.front() == '\t') continue;
    widths.push_back(static_cast<int>(std::count(run.begin(), run.end(), ' ')));
  }
  std::sort(widths.begin(), widths.end());
  widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
  auto level_of = [&](std::string_view run) {
    if (run.front() == '\t') return detectIndentLevel(run);
    int n = static_cast<int>(std::count(run.begin(), run.end(), ' '));
    return static_cast<int>(std::lower_bound(widths.begin(), widths.end(), n) - widths.begin()) + 1;
  };

  std::string out;
  out.reserve(content.size());
  bool prev_empty = false;
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = TrimBlanksRight(lines[n]);
    if (n > 0) {
      if (line.empty() && prev_empty) continue;
      out.push_back('\n');
    }
    prev_empty = line.empty();
    std::string_view run = LeadingRun(line);
    if (run.empty()) {
      out.append(line);
      continue;
    }
    out.append(static_cast<size_t>(level_of(run)), ' ');
    out.append(line.substr(run.size()));
  }
  return out;
}

bool IsNonPythonCode(FileType type) {
  for (std::string_view t : {"go", "css", "yaml", "html", "json", "shell", "markdown", "javascript", "typescript"}) {
    if (type == t) return true;
  }
  return false;
}

}  // namespace

std::string StripComments(std::string_view content, FileType type) {
  if (type == "go") return stripCStyleComments(content, true);
  if (type == "javascript" || type == "typescript") return stripCStyleComments(content, false);
  if (type == "python") return stripPythonComments(content);
  if (type == "shell") return stripShellComments(content);
  if (type == "css") return stripBlockComments(content, "/*", "*/");
  if (type == "html") return stripBlockComments(content, "<!--", "-->");
  return std::string(content);
}

std::string NormalizeCodeWhitespace(std::string_view content, FileType type) {
  if (type == "python") {
    static const RE2 blank_runs(R"(\n{3,})");
    static const RE2 trailing(R"([ \t]+\n)");
    std::string out(content);
    RE2::GlobalReplace(&out, blank_runs, "\n\n");
    RE2::GlobalReplace(&out, trailing, "\n");
    return out;
  }
  if (IsNonPythonCode(type)) return normalizeNonPython(content);
  return std::string(content);
}

std::string MinifyCSS(std::string_view css) {
  struct Rule {
    const char* pattern;
    const char* replacement;
  };
  static const Rule kRules[] = {
      {R"(/\*[^*]*\*+(?:[^/*][^*]*\*+)*/)", ""},
      {R"(\s+)", " "},
      {R"(\s*\{\s*)", "{"},
      {R"(\s*\}\s*)", "}"},
      {R"(\s*;\s*)", ";"},
      {R"(\{\s+)", "{"},
      {R"(\s*:\s*)", ":"},
      {R"(:\s+)", ":"},
      {R"(;\})", "}"},
      {R"(,\s+)", ","},
  };
  static const std::vector<std::unique_ptr<RE2>> compiled = [] {
    std::vector<std::unique_ptr<RE2>> v;
    for (const Rule& r : kRules) v.push_back(std::make_unique<RE2>(r.pattern));
    return v;
  }();
  std::string out(css);
  for (size_t i = 0; i < compiled.size(); ++i) RE2::GlobalReplace(&out, *compiled[i], kRules[i].replacement);
  return std::string(base::TrimSpaceView(out));
}

}  // namespace vornami::optimize
