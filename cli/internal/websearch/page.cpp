// What a fetched page is: its character set, whether it is HTML, whether it
// is only the shell of a client-rendered app, and whether its text is worth
// showing a model.
#include <fmt/format.h>
#include <iconv.h>
#include <uchardet.h>

#include <cerrno>

#include "base/text.h"
#include "base/unicode.h"
#include "websearch/internal/shared.h"
#include "websearch/websearch.h"

namespace vornami::websearch {
namespace internal {
namespace {

// The charset parameter of a Content-Type value.
std::string HeaderCharset(std::string_view content_type) {
  // Lower-casing the whole value finds the parameter in any case and gives a lower-case label:
  // Charset="UTF-8" yields utf-8.
  std::string lower = base::ToLower(content_type);
  size_t at = lower.find("charset=");
  if (at == std::string::npos) return "";
  std::string_view v = std::string_view(lower).substr(at + 8);
  // A quoted value ends at the same kind of quote that opened it; without a closing quote, find
  // gives npos and the rest is kept.
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    char q = v.front();
    v.remove_prefix(1);
    v = v.substr(0, v.find(q));
  }
  v = v.substr(0, v.find_first_of("; \t"));
  return std::string(v);
}

// A meta declaration in the first 1024 bytes: <meta charset=...> or a
// content attribute holding "charset=".
std::string MetaCharset(std::string_view body) {
  std::string head = base::ToLower(body.substr(0, 1024));
  size_t pos = 0;
  while ((pos = head.find("<meta", pos)) != std::string::npos) {
    size_t end = head.find('>', pos);
    // A tag cut off by the 1024-byte window has no '>', so it runs to the end of the window.
    std::string_view tag = std::string_view(head).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Moving past the tag name here, before the continue below, lets the next search make
    // progress.
    pos += 5;
    size_t cs = tag.find("charset");
    if (cs == std::string_view::npos) continue;
    // The 7 is the length of "charset". Skipping spaces, '=' and quotes reads both forms alike: in
    // the attribute form the opening quote is dropped, in the content form the label follows '='
    // directly, and either way the closing quote ends it.
    std::string_view v = tag.substr(cs + 7);
    while (!v.empty() && (v.front() == ' ' || v.front() == '=')) v.remove_prefix(1);
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    size_t stop = v.find_first_of("\"'; />\t");
    std::string label(v.substr(0, stop));
    if (!label.empty()) return label;
  }
  return "";
}

// Labels the way browsers read them: the Latin-1 and ASCII labels mean
// windows-1252.
std::string IconvName(std::string label) {
  label = base::ToLower(base::TrimSpace(label));
  if (label == "iso-8859-1" || label == "latin1" || label == "us-ascii" || label == "ascii" ||
      label == "iso8859-1" || label == "l1") {
    return "WINDOWS-1252";
  }
  // Gives the unhyphenated label the spelling that decodeBody tests for, so such pages skip
  // conversion.
  if (label == "utf8") return "UTF-8";
  return label;
}

// Converts to UTF-8; an undecodable byte becomes U+FFFD.
std::optional<std::string> Convert(std::string_view body, const std::string& from) {
  // Fails for a charset that iconv does not know; decodeBody then returns the bytes as they came.
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  char* in = const_cast<char*>(body.data());
  size_t in_left = body.size();
  char buf[16384];
  bool ok = true;
  // Each round fills at most 16384 bytes of output. iconv moves the input pointer and count
  // itself, so after E2BIG the loop simply resumes with an empty buffer. The output is appended
  // before the error is examined, since a call can convert a good stretch and then fail.
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ is a bad sequence and EINVAL one cut off at the end of the input. One byte is
      // skipped by hand, because iconv stops in front of it and would fail there again. UTF-16
      // text with an odd last byte thus ends in one U+FFFD.
      if (errno == EILSEQ || errno == EINVAL) {
        out += "\xEF\xBF\xBD";
        ++in;
        --in_left;
        continue;
      }
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// The charset comes from the first source that names one: byte order mark, header, meta tag. With
// none, valid UTF-8 is returned as it is, then the detector guesses, and windows-1252 is the last
// resort.
std::string decodeBody(std::string_view body, std::string_view content_type) {
  std::string label;
  std::string_view data = body;
  if (data.starts_with("\xEF\xBB\xBF")) {
    return std::string(data.substr(3));
  } else if (data.starts_with("\xFF\xFE")) {
    label = "UTF-16LE";
    data.remove_prefix(2);
  } else if (data.starts_with("\xFE\xFF")) {
    label = "UTF-16BE";
    data.remove_prefix(2);
  }
  if (label.empty()) label = HeaderCharset(content_type);
  if (label.empty()) label = MetaCharset(data);
  if (label.empty()) {
    if (base::IsValidUTF8(data)) return std::string(data);
    uchardet_t det = uchardet_new();
    if (uchardet_handle_data(det, data.data(), data.size()) == 0) {
      uchardet_data_end(det);
      // The returned name belongs to the detector, so it is copied into label before
      // uchardet_delete. An empty name means no guess and leads to the fallback.
      const char* guess = uchardet_get_charset(det);
      if (guess != nullptr) label = guess;
    }
    uchardet_delete(det);
    if (label.empty()) label = "windows-1252";
  }
  std::string name = IconvName(label);
  // Both spellings occur, since IconvName writes capitals for "utf8" but passes "utf-8" through in
  // lower case.
  if (name == "UTF-8" || name == "utf-8") return std::string(data);
  auto converted = Convert(data, name);
  if (!converted) return std::string(body);
  return *converted;
}

// A header that names another type settles it: "application/json" is false even when the body
// begins with an html tag. The body is examined only when the header is empty or mentions html or
// xml, as "application/xml" does.
bool isHTMLContent(std::string_view content_type, std::string_view body) {
  std::string ct = base::ToLower(content_type);
  if (Contains(ct, "text/html") || Contains(ct, "application/xhtml")) return true;
  if (!ct.empty() && !Contains(ct, "html") && !Contains(ct, "xml")) return false;
  std::string_view t = base::TrimSpaceView(body);
  if (t.starts_with("<!") || t.starts_with("<html") || t.starts_with("<HTML")) return true;
  std::string_view head = t.substr(0, 500);
  return Contains(head, "<head") || Contains(head, "<body");
}

// Either signal suffices: a noscript block together with a demand for JavaScript, or one marker of
// a client framework, however much text the page holds. The page is lower-cased first, so a new
// marker must be written in lower case to match.
bool detectSPAShell(std::string_view html) {
  std::string lower = base::ToLower(html);
  if (Contains(lower, "<noscript") &&
      (Contains(lower, "enable javascript") || Contains(lower, "requires javascript") ||
       Contains(lower, "javascript to run"))) {
    return true;
  }
  for (std::string_view marker :
       {"id=\"root\"", "id='root'", "id=\"app\"", "id='app'", "id=\"__next\"", "__next_data__", "<app-root",
        "ng-version", "data-reactroot", "data-server-rendered", "window.__nuxt__", "window.__initial_state__"}) {
    if (Contains(lower, marker)) return true;
  }
  return false;
}

// Counts code points, not bytes; nine letters and one NUL give 0.9. Empty text gives 1, which
// avoids dividing zero by zero.
double printableRatio(std::string_view text) {
  int64_t total = 0;
  int64_t good = 0;
  for (size_t i = 0; i < text.size();) {
    size_t w = 1;
    int32_t cp = base::DecodeRune(text, i, &w);
    i += w;
    ++total;
    if (cp < 0) cp = 0xFFFD;
    if (cp == '\t' || cp == '\n' || cp == '\r' || base::IsPrint(cp)) ++good;
  }
  if (total == 0) return 1;
  return static_cast<double>(good) / static_cast<double>(total);
}

// A field counts once it holds two letters, adjacent or not: "a1b" is a word, "a" and "42" are
// not. This keeps numbers and stray symbols out of the total.
int64_t wordCount(std::string_view text) {
  int64_t words = 0;
  for (std::string_view field : base::Fields(text)) {
    int letters = 0;
    for (size_t i = 0; i < field.size() && letters < 2;) {
      size_t w = 1;
      int32_t cp = base::DecodeRune(field, i, &w);
      i += w;
      if (cp >= 0 && base::IsLetter(cp)) ++letters;
    }
    if (letters >= 2) ++words;
  }
  return words;
}

}  // namespace internal

// The first failed test supplies the reason, so the specific causes are tried before the plain
// word count. Sizes are in bytes after trimming.
PayloadVerdict classifyPayload(std::string_view text) {
  std::string_view t = base::TrimSpaceView(text);
  if (t.size() < 200) return {false, fmt::format("near-empty, {} bytes", t.size())};
  std::string lower = base::ToLower(t);
  // The phrases count only in a short text, so a long article that mentions them is not refused
  // for it.
  if (t.size() < 4096) {
    for (std::string_view marker : {"enable javascript", "requires javascript", "javascript is disabled",
                                    "javascript is required", "please enable js", "<noscript"}) {
      if (lower.find(marker) != std::string::npos) return {false, "page requires JavaScript to render"};
    }
  }
  // Of 1000 characters, 150 unprintable ones still pass at exactly 0.85, while 151 fail.
  if (internal::printableRatio(t) < 0.85) {
    return {false, "unreadable binary content, likely an unparsed PDF or non-text file"};
  }
  int64_t words = internal::wordCount(t);
  if (words >= 40) return {true, ""};
  return {false, fmt::format("little readable text, {} words", words)};
}

}  // namespace vornami::websearch
