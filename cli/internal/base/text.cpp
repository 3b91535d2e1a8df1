#include "base/text.h"
#include "base/unicode.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vornami::base {

int32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    *width = 1;
    return -1;
  }
  *width = static_cast<size_t>(n);
  return cp;
}

namespace {

void AppendRune(std::string& out, int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Go's unicode.IsSpace.
bool IsSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Shortest digits and decimal exponent of a finite, non-zero |v|.
void ShortestDigits(double v, std::string* digits, int* exp10) {
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(ptr - buf));
  size_t e = s.find('e');
  digits->clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits->push_back(c);
  }
  int x = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), x);
  *exp10 = x;
}

std::string ExpForm(bool neg, const std::string& digits, int exp10) {
  std::string out;
  if (neg) out.push_back('-');
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp10 < 0 ? '-' : '+');
  int a = std::abs(exp10);
  if (a < 10) out.push_back('0');
  out.append(std::to_string(a));
  return out;
}

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

bool IsPrint(int32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7f) return false;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool IsLetter(int32_t r) {
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7f) {  // fast path for printable ASCII
      if (b == '"' || b == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t w = 1;
    int32_t r = DecodeRune(s, i, &w);
    if (r < 0) {
      out.append("\\x").push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      i += 1;
      continue;
    }
    if (IsPrint(r)) {
      out.append(s.substr(i, w));
      i += w;
      continue;
    }
    switch (r) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (r < ' ' || r == 0x7f) {
          out.append(fmt::format("\\x{:02x}", r));
        } else if (r < 0x10000) {
          out.append(fmt::format("\\u{:04x}", r));
        } else {
          out.append(fmt::format("\\U{:08x}", r));
        }
    }
    i += w;
  }
  out.push_back('"');
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {  // like Go: one part per UTF-8 sequence
    for (size_t i = 0; i < s.size();) {
      size_t w = 1;
      DecodeRune(s, i, &w);
      out.push_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  if (sep.size() == 1) out.reserve(static_cast<size_t>(std::count(s.begin(), s.end(), sep[0])) + 1);
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

std::string FormatG(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp10 = 0;
  ShortestDigits(v, &digits, &exp10);
  if (exp10 < -4 || exp10 >= 6) return ExpForm(std::signbit(v), digits, exp10);
  return FormatF(v, -1);
}

std::string FormatE(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  if (v == 0) return std::signbit(v) ? "-0e+00" : "0e+00";
  std::string digits;
  int exp10 = 0;
  ShortestDigits(v, &digits, &exp10);
  return ExpForm(std::signbit(v), digits, exp10);
}

std::string FormatF(double v, int prec) {
  if (!std::isfinite(v)) return NonFinite(v);
  char buf[512];
  std::to_chars_result r;
  if (prec < 0) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
  }
  if (r.ec != std::errc()) return fmt::format("{:f}", v);
  return std::string(buf, r.ptr);
}

namespace {
// Writes the fraction of v/10^prec into the tail, omitting trailing zeros
// (and the point when the fraction is zero), as Go's time package does.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[--w] = '\xB5';  // µ is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// from_chars takes a minus but no plus; Go takes either, once.
std::string_view DropPlus(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

}  // namespace

std::optional<int64_t> ParseInt(std::string_view s) {
  s = DropPlus(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  s = DropPlus(s);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] {
    return Fail(fmt::format("time: invalid duration {}", Quote(text)), ErrorCode::kInvalidArgument);
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t int_end = i;
    size_t frac_start = i, frac_end = i;
    if (i < s.size() && s[i] == '.') {
      frac_start = ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      frac_end = i;
    }
    if (int_end == 0 && frac_end == frac_start) return invalid();  // no digits
    std::string_view num = s.substr(0, i);
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale;
    if (unit.empty()) {
      return Fail(fmt::format("time: missing unit in duration {}", Quote(text)),
                  ErrorCode::kInvalidArgument);
    } else if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      scale = 1e3;
    } else if (unit == "ms") {
      scale = 1e6;
    } else if (unit == "s") {
      scale = 1e9;
    } else if (unit == "m") {
      scale = 60e9;
    } else if (unit == "h") {
      scale = 3600e9;
    } else {
      return Fail(fmt::format("time: unknown unit {} in duration {}", Quote(unit), Quote(text)),
                  ErrorCode::kInvalidArgument);
    }
    long double value = std::strtold(std::string(num).c_str(), nullptr);
    total += value * scale;
  }
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  int64_t ns = static_cast<int64_t>(total + 0.5L);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

namespace {
std::string FormatTime(std::chrono::system_clock::time_point t, bool local, bool nano) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000;
  int64_t frac = ns_total % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  long offset = 0;
  if (local) {
    localtime_r(&tt, &tm);
    offset = tm.tm_gmtoff;
  } else {
    gmtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nano && frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out.append(".").append(f);
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    char sign = offset < 0 ? '-' : '+';
    long a = std::labs(offset) / 60;
    out.append(fmt::format("{}{:02d}:{:02d}", sign, a / 60, a % 60));
  }
  return out;
}
}  // namespace

std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool local) {
  return FormatTime(t, local, false);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool local) {
  return FormatTime(t, local, true);
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto invalid = [&] {
    return Fail(fmt::format("parsing time {}: not RFC 3339", Quote(s)), ErrorCode::kInvalidArgument);
  };
  auto num = [&](size_t pos, size_t len, int* v) {
    if (pos + len > s.size()) return false;
    int x = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      x = x * 10 + (s[i] - '0');
    }
    *v = x;
    return true;
  };
  int Y, M, D, h, m, sec;
  if (s.size() < 20 || !num(0, 4, &Y) || s[4] != '-' || !num(5, 2, &M) || s[7] != '-' ||
      !num(8, 2, &D) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &m) || s[16] != ':' || !num(17, 2, &sec)) {
    return invalid();
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return invalid();
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac_ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return invalid();
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om)) {
      return invalid();
    }
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return invalid();
  }
  if (i != s.size()) return invalid();
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  std::time_t tt = timegm(&tm) - offset;
  // The clock counts nanoseconds in 64 bits (years 1678 to 2261); a time it
  // cannot hold is refused rather than wrapped.
  using Dur = std::chrono::system_clock::duration;
  constexpr int64_t kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(Dur::max()).count() - 1;
  if (tt > kMaxSeconds || tt < -kMaxSeconds) {
    return Fail(fmt::format("parsing time {}: out of range", Quote(s)), ErrorCode::kInvalidArgument);
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(tt) + std::chrono::nanoseconds(frac_ns)));
}

std::string_view TrimSpaceView(std::string_view s) {
  // Most texts begin and end in ASCII, where a byte is a rune of its own:
  // runes are decoded only when an end holds a byte above ASCII.
  auto ascii_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  size_t lo = 0;
  while (lo < s.size() && static_cast<unsigned char>(s[lo]) < 0x80 && ascii_space(s[lo])) ++lo;
  size_t hi = s.size();
  while (hi > lo && static_cast<unsigned char>(s[hi - 1]) < 0x80 && ascii_space(s[hi - 1])) --hi;
  if ((lo == s.size() || static_cast<unsigned char>(s[lo]) < 0x80) &&
      (hi == lo || static_cast<unsigned char>(s[hi - 1]) < 0x80)) {
    return s.substr(lo, hi - lo);
  }
  size_t start = 0;
  while (start < s.size()) {
    size_t w;
    int32_t r = DecodeRune(s, start, &w);
    if (r < 0 || !IsSpace(r)) break;
    start += w;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    size_t w;
    int32_t r = DecodeRune(s, b, &w);
    if (r < 0 || b + w != end || !IsSpace(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    int32_t r = DecodeRune(s, i, &w);
    bool space = r >= 0 && IsSpace(r);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

namespace {
template <class F>
std::string MapRunes(std::string_view s, F f) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    // Written in place: a push per byte cost more than the mapping.
    out.resize_and_overwrite(s.size(), [&](char* buf, size_t) {
      for (size_t i = 0; i < s.size(); ++i) buf[i] = static_cast<char>(f(s[i]));
      return s.size();
    });
    return out;
  }
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    int32_t r = DecodeRune(s, i, &w);
    AppendRune(out, r < 0 ? 0xFFFD : f(r));
    i += w;
  }
  return out;
}
}  // namespace

// ASCII letters are mapped without the Unicode tables, which cost more than
// the rest of the conversion together.
std::string ToLower(std::string_view s) {
  return MapRunes(s, [](int32_t r) {
    if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
    return static_cast<int32_t>(utf8proc_tolower(r));
  });
}

// JSON is full of the quotes most needles begin with: sixteen places at a
// time are tried for the needle's first two bytes side by side, and only
// those are compared in full.
bool Contains(std::string_view text, std::string_view needle) {
  if (needle.size() < 2) return needle.empty() || text.find(needle[0]) != std::string_view::npos;
  if (text.size() < needle.size()) return false;
  const char* p = text.data();
  const char* const last = text.data() + text.size() - needle.size();  // the last place it may begin
  const size_t rest = needle.size() - 2;
  auto at = [&](const char* q) { return std::memcmp(q + 2, needle.data() + 2, rest) == 0; };
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i second = _mm_set1_epi8(needle[1]);
  // Places p..p+15 all lie before `last`, so every load and compare stays
  // within the text.
  while (last - p >= 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    for (; mask != 0; mask &= mask - 1) {
      if (at(p + std::countr_zero(mask))) return true;
    }
    p += 16;
  }
#endif
  for (; p <= last; ++p) {
    if (p[0] == needle[0] && p[1] == needle[1] && at(p)) return true;
  }
  return false;
}

bool LowerContains(std::string_view s, std::string_view lower) {
  // Of the characters beyond ASCII only İ (U+0130) and the Kelvin sign
  // (U+212A) lower to ASCII letters; a text with either is lowered whole.
  // Otherwise an ASCII letter lowers alone and every other character to
  // something beyond ASCII, which no byte of the needle matches.
  if (s.find("\xC4\xB0") != std::string_view::npos || s.find("\xE2\x84\xAA") != std::string_view::npos) {
    return ToLower(s).find(lower) != std::string::npos;
  }
  if (lower.empty()) return true;
  if (lower.size() > s.size()) return false;
  // Candidates are found by the needle's least common letter in either case
  // (two memchr runs over the text) and then compared whole.
  constexpr std::string_view kByFrequency = "etaoinshrdlcumwfgypbvkjxqz";
  size_t anchor = 0;
  size_t rank = 0;
  for (size_t i = 0; i < lower.size(); ++i) {
    const size_t r = kByFrequency.find(lower[i]);
    if (r != std::string_view::npos && r + 1 > rank) {
      rank = r + 1;
      anchor = i;
    }
  }
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  auto matchesAt = [&](size_t start) {
    for (size_t k = 0; k < lower.size(); ++k) {
      if (fold(s[start + k]) != lower[k]) return false;
    }
    return true;
  };
  const char a = lower[anchor];
  const char upper = a >= 'a' && a <= 'z' ? static_cast<char>(a - ('a' - 'A')) : a;
  const size_t last = s.size() - lower.size() + anchor;  // the last place the anchor can be
  size_t nextLower = s.find(a, anchor);
  size_t nextUpper = upper == a ? std::string_view::npos : s.find(upper, anchor);
  while (true) {
    const size_t q = std::min(nextLower, nextUpper);
    if (q == std::string_view::npos || q > last) return false;
    if (matchesAt(q - anchor)) return true;
    if (q == nextLower) {
      nextLower = s.find(a, q + 1);
    } else {
      nextUpper = s.find(upper, q + 1);
    }
  }
}

std::string ToUpper(std::string_view s) {
  // ß has no simple upper-case mapping (utf8proc offers the capital ẞ).
  return MapRunes(s, [](int32_t r) {
    if (r < 0x80) return r >= 'a' && r <= 'z' ? r - ('a' - 'A') : r;
    return r == 0xDF ? r : static_cast<int32_t>(utf8proc_toupper(r));
  });
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb) {
        unsigned char folded = ca | 0x20;  // letters only differ in this bit
        if (folded != (cb | 0x20) || folded < 'a' || folded > 'z') return false;
      }
      ++i;
      ++j;
      continue;
    }
    size_t wa, wb;
    int32_t ra = DecodeRune(a, i, &wa);
    int32_t rb = DecodeRune(b, j, &wb);
    if (ra < 0) ra = 0xFFFD;
    if (rb < 0) rb = 0xFFFD;
    if (ra != rb && utf8proc_tolower(ra) != utf8proc_tolower(rb) &&
        utf8proc_toupper(ra) != utf8proc_toupper(rb)) {
      return false;
    }
    i += wa;
    j += wb;
  }
  return i == a.size() && j == b.size();
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t w;
    int32_t r = DecodeRune(s, i, &w);
    if (r < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t w;
    if (DecodeRune(s, i, &w) < 0) return false;
    i += w;
  }
  return true;
}

namespace {

// End of the last byte sequence in `s` that the pattern engine's "." does not
// take (0 when there is none). It takes ASCII and every lead byte C2-DF,
// E0-EF or F0-F4 followed by 1, 2 or 3 continuation bytes.
size_t LastUnmatchableEnd(std::string_view s) {
  size_t last = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      last = i + 1;
      ++i;
      continue;
    }
    i += n;
  }
  return last;
}

bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<TagBlock> FindTagBlock(std::string_view text, std::string_view open,
                                     std::string_view close, size_t from) {
  while (from <= text.size()) {
    size_t begin = text.find(open, from);
    if (begin == std::string_view::npos) return std::nullopt;
    size_t body = begin + open.size();
    size_t stop = text.find(close, body);
    // No close tag after this open tag means none after any later one either.
    if (stop == std::string_view::npos) return std::nullopt;
    std::string_view inner = text.substr(body, stop - body);
    if (size_t bad = LastUnmatchableEnd(inner); bad > 0) {
      // Every open tag before the bad bytes would have to span them.
      from = body + bad;
      continue;
    }
    while (!inner.empty() && IsPatternSpace(inner.front())) inner.remove_prefix(1);
    while (!inner.empty() && IsPatternSpace(inner.back())) inner.remove_suffix(1);
    return TagBlock{.begin = begin, .end = stop + close.size(), .inner = inner};
  }
  return std::nullopt;
}

size_t Utf8CutPoint(std::string_view s, size_t max) {
  if (max >= s.size()) return s.size();
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

namespace {

struct TabCell {
  std::string_view text;
  size_t width = 0;  // in characters
};

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The column widths of the block [line0, line1) for column widths.size(),
// recursing into the next column; writes the lines as their blocks close.
class ColumnFormatter {
 public:
  ColumnFormatter(std::vector<std::vector<TabCell>> lines, size_t padding)
      : lines_(std::move(lines)), padding_(padding) {}

  std::string Run(bool final_newline) {
    final_newline_ = final_newline;
    Format(0, lines_.size());
    return std::move(out_);
  }

 private:
  void Format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t i = line0; i < line1; ++i) {
      if (column + 1 >= lines_[i].size()) continue;
      // A cell in this column: the lines before it are done.
      WriteLines(line0, i);
      line0 = i;
      size_t width = 0;
      for (; i < line1 && column + 1 < lines_[i].size(); ++i) {
        width = std::max(width, lines_[i][column].width + padding_);
      }
      widths_.push_back(width);
      Format(line0, i);
      widths_.pop_back();
      line0 = i;
      if (i == line1) break;
    }
    WriteLines(line0, line1);
  }

  void WriteLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const auto& cells = lines_[i];
      for (size_t j = 0; j < cells.size(); ++j) {
        out_.append(cells[j].text);
        if (j < widths_.size() && widths_[j] > cells[j].width) {
          out_.append(widths_[j] - cells[j].width, ' ');
        }
      }
      if (i + 1 < lines_.size() || final_newline_) out_.push_back('\n');
    }
  }

  std::vector<std::vector<TabCell>> lines_;
  size_t padding_;
  std::vector<size_t> widths_;
  std::string out_;
  bool final_newline_ = false;
};

}  // namespace

std::string AlignColumns(std::string_view text, size_t padding) {
  const bool final_newline = !text.empty() && text.back() == '\n';
  if (final_newline) text.remove_suffix(1);
  std::vector<std::vector<TabCell>> lines;
  if (!text.empty() || final_newline) {
    for (std::string_view line : Split(text, "\n")) {
      std::vector<TabCell> cells;
      for (std::string_view cell : Split(line, "\t")) cells.push_back({cell, CharCount(cell)});
      lines.push_back(std::move(cells));
    }
  }
  return ColumnFormatter(std::move(lines), padding).Run(final_newline);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vornami::base
