#include "base/json.h"

#include "base/base64.h"
#include "base/carried.h"
#include "base/internal/json_scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vornami::base::json {

// Raws of text our own reader has just found valid and compact.
struct CheckedRaw {
  static Raw Make(std::string text) {
    Raw r;
    r.Set(std::move(text));
    r.checked_ = true;
    return r;
  }
};

namespace {

constexpr int kMaxDepth = 10000;

// Room for the members of an object of this size, so that reading a small
// record grows no list step by step (a member takes at least 6 bytes).
size_t ExpectedMembers(std::string_view text) { return std::min<size_t>(16, text.size() / 6 + 1); }

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at p (1..4), or 0 if invalid.
inline size_t Utf8SeqLen(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t left = static_cast<size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) {
    return (left >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Bytes that the string writer cannot copy as they are.
constexpr std::array<bool, 256> MakeSpecial() {
  std::array<bool, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  for (int i = 0x80; i < 0x100; ++i) t[i] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = MakeSpecial();

// Bytes that end a plain run when copying a string literal into a Raw.
constexpr std::array<bool, 256> MakeRawStop() {
  std::array<bool, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = t[0xE2] = true;
  return t;
}
constexpr std::array<bool, 256> kRawStop = MakeRawStop();

// Bytes that end a plain run when decoding a string literal.
constexpr std::array<bool, 256> MakeDecodeStop() {
  std::array<bool, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = true;
  t['"'] = t['\\'] = true;
  for (int i = 0x80; i < 0x100; ++i) t[i] = true;
  return t;
}
constexpr std::array<bool, 256> kDecodeStop = MakeDecodeStop();

// Plain runs are skipped 16 bytes at a time: string scanning is most of the
// time spent reading a request, and every stage reads it again.
#if defined(__SSE2__)
// Bytes of v below 0x20 or from 0x80 on (a signed comparison).
inline __m128i ControlOrHigh(__m128i v) { return _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)); }
inline __m128i Is(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
inline __m128i Or(__m128i a, __m128i b) { return _mm_or_si128(a, b); }
inline uint32_t Bits(__m128i m) { return static_cast<uint32_t>(_mm_movemask_epi8(m)); }

// Which bytes of a block of W (16 or 32) a backslash escapes, given the
// bits of the backslashes among them and `carry` (1: the first byte is
// escaped by the block before): a byte is escaped when an odd run of
// backslashes comes before it (the carry-less method of simdjson).
// *next: the carry for the next block.
template <int W>
inline uint32_t EscapedBytes(uint32_t backslash, uint32_t carry, uint32_t* next) {
  if ((backslash | carry) == 0) {
    *next = 0;
    return 0;
  }
  constexpr uint64_t kMask = (uint64_t{1} << W) - 1;
  constexpr uint32_t kEven = static_cast<uint32_t>(0x5555555555555555ull & kMask);
  backslash &= ~carry;
  const auto follows = static_cast<uint32_t>((((uint64_t{backslash} << 1) | carry)) & kMask);
  const uint32_t odd_starts = backslash & ~kEven & ~follows;
  const uint64_t sum = uint64_t{odd_starts} + backslash;
  *next = static_cast<uint32_t>(sum >> W);
  return static_cast<uint32_t>((kEven ^ (sum << 1)) & follows & kMask);
}
#endif

// The first byte from p on that kDecodeStop names, or end.
inline const char* SkipDecodePlain(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    int mask = _mm_movemask_epi8(Or(ControlOrHigh(v), Or(Is(v, '"'), Is(v, '\\'))));
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !kDecodeStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The first byte from p on that kRawStop names, or end.
inline const char* SkipRawPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);  // v <= 0x1F
    __m128i m = Or(Or(control, Or(Is(v, '"'), Is(v, '\\'))),
                   Or(Or(Is(v, '<'), Is(v, '>')), Or(Is(v, '&'), Is(v, static_cast<char>(0xE2)))));
    int mask = _mm_movemask_epi8(m);
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !kRawStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The bytes that make a two-byte escape after a backslash.
constexpr std::array<bool, 256> kShortEscapeByte = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) t[c] = true;
  return t;
}();

// The hexadecimal digits, as 1.
constexpr std::array<unsigned char, 256> kHexByte = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : std::string_view("0123456789abcdefABCDEF")) t[c] = 1;
  return t;
}();

// The length of the valid escape at p (a backslash): 2, 6 for \uXXXX, or 0.
inline size_t EscapeLen(const char* p, const char* end) {
  if (end - p < 2) return 0;
  switch (p[1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return 2;
    case 'u': {
      if (end - p < 6) return 0;
      auto hex = [&](int i) { return kHexByte[static_cast<unsigned char>(p[i])]; };
      return (hex(2) & hex(3) & hex(4) & hex(5)) != 0 ? 6 : 0;
    }
    default:
      return 0;
  }
}

// Whether the bytes at p spell U+2028 or U+2029 (which the compact copy
// escapes).
inline bool IsLineSeparator(const char* p, const char* end) {
  return end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
         (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9);
}

// Whether each escaped byte of the block at p (the bits of `named`) makes a
// valid escape with the backslash before it.
inline bool EscapesValid(const char* p, const char* end, uint32_t named) {
  for (; named != 0; named &= named - 1) {
    const char* e = p + std::countr_zero(named);  // the byte after the backslash
    if (kShortEscapeByte[static_cast<unsigned char>(*e)]) continue;
    if (*e != 'u' || EscapeLen(e - 1, end) != 6) return false;
  }
  return true;
}

// Whether one of the 0xE2 bytes of the block at p (the bits of `lead`)
// begins U+2028 or U+2029.
inline bool AnyLineSeparator(const char* p, const char* end, uint32_t lead) {
  for (; lead != 0; lead &= lead - 1) {
    if (IsLineSeparator(p + std::countr_zero(lead), end)) return true;
  }
  return false;
}

// StringEnd for processors without AVX2, and for the rest after its blocks.
inline const char* StringEnd16(const char* p, const char* end, bool* rewrite) {
#if defined(__SSE2__)
  // Request text is full of escapes (one every ten bytes or so), so they are
  // found for 16 bytes at once; the few escaped bytes of a block are then
  // checked one by one, and the bytes the compact copy rewrites are looked
  // for only until one is found.
  uint32_t carry = 0;  // 1: the first byte of these 16 is escaped
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    uint32_t next_carry = 0;
    const uint32_t escaped = EscapedBytes<16>(Bits(Is(v, '\\')), carry, &next_carry);
    uint32_t closing = Bits(Is(v, '"')) & ~escaped;
    uint32_t before = closing != 0 ? (closing & (0u - closing)) - 1 : 0xFFFF;  // the body's bytes
    if (!EscapesValid(p, end, escaped & before)) return nullptr;
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);  // v <= 0x1F
    if ((Bits(control) & before) != 0) return nullptr;
    if (!*rewrite) {
      *rewrite = (Bits(Or(Is(v, '<'), Or(Is(v, '>'), Is(v, '&')))) & before) != 0 ||
                 AnyLineSeparator(p, end, Bits(Is(v, static_cast<char>(0xE2))) & before);
    }
    if (closing != 0) return p + std::countr_zero(closing);
    carry = next_carry;
    p += 16;
  }
  if (carry != 0) --p;  // the rest starts at the backslash whose escape crosses into it
#endif
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!kRawStop[c]) {
      ++p;
    } else if (c == '"') {
      return p;
    } else if (c == '\\') {
      size_t n = EscapeLen(p, end);
      if (n == 0) return nullptr;
      p += n;
    } else if (c < 0x20) {
      return nullptr;
    } else {
      if (c != 0xE2 || IsLineSeparator(p, end)) *rewrite = true;
      ++p;
    }
  }
  return nullptr;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VORNAMI_WIDE_SCAN 1
// The same on 32 bytes at once, where the processor has AVX2: half the steps
// for the string scan every request body goes through at the door.
__attribute__((target("avx2"))) inline __m256i Is32(__m256i v, char c) {
  return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}
__attribute__((target("avx2"))) inline uint32_t Bits32(__m256i m) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(m));
}

__attribute__((target("avx2"))) const char* StringEnd32(const char* p, const char* end, bool* rewrite) {
  uint32_t carry = 0;  // 1: the first byte of these 32 is escaped
  while (end - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    uint32_t next_carry = 0;
    const uint32_t escaped = EscapedBytes<32>(Bits32(Is32(v, '\\')), carry, &next_carry);
    const uint32_t closing = Bits32(Is32(v, '"')) & ~escaped;
    const uint32_t before = closing != 0 ? (closing & (0u - closing)) - 1 : 0xFFFFFFFFu;  // the body's bytes
    if (!EscapesValid(p, end, escaped & before)) return nullptr;
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);  // v <= 0x1F
    if ((Bits32(control) & before) != 0) return nullptr;
    if (!*rewrite) {
      const __m256i html = _mm256_or_si256(Is32(v, '<'), _mm256_or_si256(Is32(v, '>'), Is32(v, '&')));
      *rewrite = (Bits32(html) & before) != 0 ||
                 AnyLineSeparator(p, end, Bits32(Is32(v, static_cast<char>(0xE2))) & before);
    }
    if (closing != 0) return p + std::countr_zero(closing);
    carry = next_carry;
    p += 32;
  }
  // The rest starts at the backslash whose escape crosses into it: on its
  // own it makes a run of one, as odd as the run it ends.
  return StringEnd16(carry != 0 ? p - 1 : p, end, rewrite);
}

bool WideScanSupported() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}
std::atomic<bool>& WideScan() {
  static std::atomic<bool> on{WideScanSupported()};
  return on;
}
#endif

// The closing quote of a string literal whose body starts at p, or nullptr
// when the body holds a control byte or a bad escape, or does not close (the
// caller's slower loop then finds and words the fault). *rewrite is set when
// the body holds bytes that the compact copy escapes (<, >, &, U+2028/9).
inline const char* StringEnd(const char* p, const char* end, bool* rewrite) {
#ifdef VORNAMI_WIDE_SCAN
  if (WideScan().load(std::memory_order_relaxed)) return StringEnd32(p, end, rewrite);
#endif
  return StringEnd16(p, end, rewrite);
}

void AppendUnicodeEscape(std::string& out, unsigned c) {
  char buf[6] = {'\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF],
                 kHex[c & 0xF]};
  out.append(buf, 6);
}

// Writes cp as UTF-8 at w; returns the position after it.
char* PutUtf8(char* w, uint32_t cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

const char* KindName(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

// One-pass validator and compactor. With out == nullptr it only validates.
// Strings are copied with <, >, & and U+2028/U+2029 escaped, as the writer
// would produce them; everything else is kept byte for byte.
class Scanner {
 public:
  explicit Scanner(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  void SkipWS() {
    const char* start = p_;
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    if (p_ != start) dirty_ = true;
  }

  // Scans one value and appends its compact form to `out`. Input that is
  // already compact (the common case) is copied in one piece.
  bool CopyValue(std::string* out, int depth) {
    SkipWS();
    const char* start = p_;
    dirty_ = false;
    if (!Value(nullptr, depth)) return false;
    if (!dirty_) {
      out->append(start, p_);
      return true;
    }
    Scanner again(std::string_view(start, static_cast<size_t>(p_ - start)));
    out->reserve(out->size() + static_cast<size_t>(p_ - start));
    return again.Value(out, depth);
  }
  bool AtEnd() const { return p_ >= end_; }
  // Only white space may follow the top-level value.
  bool Finish() {
    SkipWS();
    if (AtEnd()) return true;
    return Fail("after top-level value");
  }
  char Peek() const { return p_ < end_ ? *p_ : '\0'; }
  size_t Offset(std::string_view in) const { return static_cast<size_t>(p_ - in.data()); }

  bool Fail(const char* what) {
    if (error_.empty()) {
      if (p_ >= end_) {
        error_ = "unexpected end of JSON input";
      } else {
        error_ = fmt::format("invalid character {} {}", DescribeChar(*p_), what);
      }
    }
    return false;
  }
  const std::string& error() const { return error_; }

  bool Expect(char c, const char* what) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return Fail(what);
  }

  bool Value(std::string* out, int depth) {
    SkipWS();
    if (p_ >= end_) return Fail("");
    if (depth > kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    switch (*p_) {
      case '{': return Object(out, depth);
      case '[': return Array(out, depth);
      case '"': return String(out);
      case 't': return Literal(out, "true");
      case 'f': return Literal(out, "false");
      case 'n': return Literal(out, "null");
      default: return Number(out);
    }
  }

  // Reads an object key at p_: a view of the text when it is written with
  // neither escapes nor bytes above ASCII (then it is its own decoded form),
  // else decoded into `scratch`.
  bool KeyLit(std::string_view* key, std::string* scratch, bool* decoded) {
    const char* start = p_ + 1;
    const char* q = SkipDecodePlain(start, end_);
    if (q < end_ && *q == '"') {
      *key = std::string_view(start, static_cast<size_t>(q - start));
      *decoded = false;
      p_ = q + 1;
      return true;
    }
    scratch->clear();
    if (!DecodeStringLit(scratch)) return false;
    *key = *scratch;
    *decoded = true;
    return true;
  }

  // Whether the text scanned since ClearDirty differs from its compact form.
  bool dirty() const { return dirty_; }
  void ClearDirty() { dirty_ = false; }

  // What the two-byte escape \<c> stands for, indexed by c; 0 when c does
  // not make one.
  static constexpr std::array<char, 256> kShortEscape = [] {
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = '\b';
    t['f'] = '\f';
    t['n'] = '\n';
    t['r'] = '\r';
    t['t'] = '\t';
    return t;
  }();
  // The value of a hexadecimal digit, -1 for other bytes.
  static constexpr std::array<int8_t, 256> kHexDigit = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) t['a' + i] = t['A' + i] = static_cast<int8_t>(10 + i);
    return t;
  }();
  // The four hexadecimal digits at p as a number, or -1.
  static int32_t HexAt(const char* p) {
    int32_t a = kHexDigit[static_cast<unsigned char>(p[0])], b = kHexDigit[static_cast<unsigned char>(p[1])],
            c = kHexDigit[static_cast<unsigned char>(p[2])], d = kHexDigit[static_cast<unsigned char>(p[3])];
    if ((a | b | c | d) < 0) return -1;
    return (a << 12) | (b << 8) | (c << 4) | d;
  }
  // Decodes the escapes that follow one another from p (a backslash) while
  // each is a common one (two bytes, \uXXXX, a surrogate pair) and there
  // are four bytes of room at w; returns where it stopped. What it leaves
  // (bad escapes, lone surrogates, the text's end) the checking steps read.
  static const char* DecodeEscapeRun(const char* p, const char* end, char*& w, const char* cap) {
    while (end - p >= 2 && p[0] == '\\' && cap - w >= 4) {
      if (char d = kShortEscape[static_cast<unsigned char>(p[1])]) {
        *w++ = d;
        p += 2;
        continue;
      }
      if (p[1] != 'u' || end - p < 6) break;
      int32_t cp = HexAt(p + 2);
      if (cp < 0 || (cp >= 0xDC00 && cp < 0xE000)) break;
      if (cp >= 0xD800 && cp < 0xDC00) {
        if (end - p < 12 || p[6] != '\\' || p[7] != 'u') break;
        int32_t lo = HexAt(p + 8);
        if (lo < 0xDC00 || lo >= 0xE000) break;
        w = PutUtf8(w, static_cast<uint32_t>(0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00)));
        p += 12;
        continue;
      }
      w = PutUtf8(w, static_cast<uint32_t>(cp));
      p += 6;
    }
    return p;
  }

  // Decodes a string literal at p_ into `decoded` (unescaped, invalid UTF-8
  // replaced by U+FFFD). `size_hint`: the room to make up front (the
  // literal's length when the caller knows it).
  bool DecodeStringLit(std::string* decoded, size_t size_hint = 0) {
    if (!Expect('"', "looking for beginning of value")) return false;
    // Texts run to hundreds of kilobytes with an escape every few bytes, so
    // bytes go straight into the string's buffer (plain runs 16 at a time),
    // which grows only when a step needs more room than is left: decoding
    // shrinks the text but for the three bytes of each U+FFFD standing for
    // one bad byte. The short ones stay within the string itself. The room
    // is not cleared first: every byte is written before the string is done.
    auto grow = [decoded](size_t size) { decoded->resize_and_overwrite(size, [](char*, size_t n) { return n; }); };
    const size_t start = decoded->size();
    grow(start + std::max<size_t>(size_hint, 15));
    char* w = decoded->data() + start;
    char* cap = decoded->data() + decoded->size();
    auto room = [&](size_t need) {
      if (static_cast<size_t>(cap - w) >= need) return;
      const size_t at = static_cast<size_t>(w - decoded->data());
      grow(std::max(decoded->size() * 2, at + need));
      w = decoded->data() + at;
      cap = decoded->data() + decoded->size();
    };
    auto done = [&] { decoded->resize(static_cast<size_t>(w - decoded->data())); };
    while (true) {
#if defined(__SSE2__)
      // Plain runs and the common escapes (tool results hold one every few
      // bytes: \n, \t, \", \u003c) stay in this loop; the rest (bytes above
      // ASCII, control bytes, faults, the end) go to the steps below.
      const char* p = p_;
      while (end_ - p >= 16) {
        room(16);
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        int mask = _mm_movemask_epi8(Or(ControlOrHigh(v), Or(Is(v, '"'), Is(v, '\\'))));
        if (mask == 0) {
          p += 16;
          w += 16;
          continue;
        }
        int k = std::countr_zero(static_cast<unsigned>(mask));
        p += k;
        w += k;
        if (*p != '\\') break;
        const char* at = p;
        p = DecodeEscapeRun(p, end_, w, cap);
        if (p == at) break;
      }
      p_ = p;
#endif
      while (p_ < end_ && !kDecodeStop[static_cast<unsigned char>(*p_)]) {
        room(1);
        *w++ = *p_++;
      }
      if (p_ >= end_) {
        done();
        return Fail("");
      }
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        done();
        return true;
      }
      if (c < 0x20) {
        done();
        return Fail("in string literal");
      }
      room(4);  // the most one step below writes
      if (c >= 0x80) {
        size_t n = Utf8SeqLen(reinterpret_cast<const unsigned char*>(p_),
                              reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) {
          *w++ = '\xEF';
          *w++ = '\xBF';
          *w++ = '\xBD';
          ++p_;
        } else {
          for (size_t i = 0; i < n; ++i) *w++ = *p_++;
        }
        continue;
      }
      // Escape.
      ++p_;
      if (p_ >= end_) {
        done();
        return Fail("");
      }
      char e = *p_++;
      switch (e) {
        case '"': *w++ = '"'; break;
        case '\\': *w++ = '\\'; break;
        case '/': *w++ = '/'; break;
        case 'b': *w++ = '\b'; break;
        case 'f': *w++ = '\f'; break;
        case 'n': *w++ = '\n'; break;
        case 'r': *w++ = '\r'; break;
        case 't': *w++ = '\t'; break;
        case 'u': {
          int32_t cp = Hex4();
          if (cp < 0) {
            done();
            return Fail("in \\u hexadecimal character escape");
          }
          if (cp >= 0xD800 && cp < 0xDC00) {
            // High surrogate: needs a low one right after, else U+FFFD.
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              const char* save = p_;
              p_ += 2;
              int32_t lo = Hex4();
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                p_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          // At most four bytes for the six (or twelve) read.
          w = PutUtf8(w, static_cast<uint32_t>(cp));
          break;
        }
        default:
          --p_;
          done();
          return Fail("in string escape code");
      }
    }
  }

 private:
  static std::string DescribeChar(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    if (static_cast<unsigned char>(c) < 0x20) return fmt::format("'\\x{:02x}'", c);
    return fmt::format("'{}'", c);
  }

  int32_t Hex4() {
    if (end_ - p_ < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = p_[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    p_ += 4;
    return v;
  }

  bool Literal(std::string* out, std::string_view lit) {
    if (static_cast<size_t>(end_ - p_) < lit.size() ||
        std::memcmp(p_, lit.data(), lit.size()) != 0) {
      // Find the first differing byte for the message.
      size_t i = 0;
      while (p_ + i < end_ && i < lit.size() && p_[i] == lit[i]) ++i;
      p_ += i;
      return Fail(fmt::format("in literal {} (expecting '{}')", lit, i < lit.size() ? lit[i] : ' ').c_str());
    }
    if (out) out->append(lit);
    p_ += lit.size();
    return true;
  }

  bool Number(std::string* out) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return Fail("in numeric literal");
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return Fail(p_ == start ? "looking for beginning of value" : "in numeric literal");
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return Fail("after decimal point in numeric literal");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return Fail("in exponent of numeric literal");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (out) out->append(start, p_);
    return true;
  }

  // Copies a string literal, validating escapes; applies the writer's
  // HTML-safe escapes.
  bool String(std::string* out) {
    if (out == nullptr) {  // checking only: the common case
      bool rewrite = false;
      if (const char* q = StringEnd(p_ + 1, end_, &rewrite)) {
        if (rewrite) dirty_ = true;
        p_ = q + 1;
        return true;
      }
    }
    const char* start = p_;
    ++p_;  // opening quote
    if (out) out->push_back('"');
    const char* run = p_;
    auto flush = [&](const char* upto) {
      if (out) out->append(run, upto);
    };
    while (true) {
      p_ = SkipRawPlain(p_, end_);
      if (p_ >= end_) {
        p_ = end_;
        return Fail("");
      }
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        flush(p_);
        ++p_;
        if (out) out->push_back('"');
        return true;
      }
      if (c < 0x20) return Fail("in string literal");
      if (c == '\\') {
        ++p_;
        if (p_ >= end_) return Fail("");
        char e = *p_;
        if (e == 'u') {
          ++p_;
          if (Hex4() < 0) return Fail("in \\u hexadecimal character escape");
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
          ++p_;
        } else {
          return Fail("in string escape code");
        }
        continue;
      }
      if (c == 0xE2) {
        if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[1]) == 0x80 &&
            (static_cast<unsigned char>(p_[2]) == 0xA8 || static_cast<unsigned char>(p_[2]) == 0xA9)) {
          flush(p_);
          dirty_ = true;
          if (out) AppendUnicodeEscape(*out, static_cast<unsigned char>(p_[2]) == 0xA8 ? 0x2028 : 0x2029);
          p_ += 3;
          run = p_;
        } else {
          ++p_;
        }
        continue;
      }
      // <, >, &
      flush(p_);
      dirty_ = true;
      if (out) AppendUnicodeEscape(*out, c);
      ++p_;
      run = p_;
    }
    (void)start;
  }

  bool Object(std::string* out, int depth) {
    ++p_;
    if (out) out->push_back('{');
    SkipWS();
    if (Peek() == '}') {
      ++p_;
      if (out) out->push_back('}');
      return true;
    }
    while (true) {
      SkipWS();
      if (Peek() != '"') return Fail("looking for beginning of object key string");
      if (!String(out)) return false;
      SkipWS();
      if (!Expect(':', "after object key")) return false;
      if (out) out->push_back(':');
      if (!Value(out, depth + 1)) return false;
      SkipWS();
      if (Peek() == ',') {
        ++p_;
        if (out) out->push_back(',');
        continue;
      }
      if (!Expect('}', "after object key:value pair")) return false;
      if (out) out->push_back('}');
      return true;
    }
  }

  bool Array(std::string* out, int depth) {
    ++p_;
    if (out) out->push_back('[');
    return ArrayItems(out, depth, true, [] {});
  }

 public:
  // The items of an array from p_ on, p_ being just past its '[' (`first`)
  // or just past an item; `item` is called after each one is read.
  template <class OnItem>
  bool ArrayItems(std::string* out, int depth, bool first, OnItem&& item) {
    SkipWS();
    if (first) {
      if (Peek() == ']') {
        ++p_;
        if (out) out->push_back(']');
        return true;
      }
    } else if (Peek() == ',') {
      ++p_;
      if (out) out->push_back(',');
    } else {
      if (!Expect(']', "after array element")) return false;
      if (out) out->push_back(']');
      return true;
    }
    while (true) {
      if (!Value(out, depth + 1)) return false;
      item();
      SkipWS();
      if (Peek() == ',') {
        ++p_;
        if (out) out->push_back(',');
        continue;
      }
      if (!Expect(']', "after array element")) return false;
      if (out) out->push_back(']');
      return true;
    }
  }

  // ArrayItems, appending the compact form to `out` (copied in one piece
  // when the input is compact already) and the end of each item read, as
  // an offset from `out_start` in `out`, to `ends`.
  bool CopyArrayItems(std::string* out, size_t out_start, int depth, bool first, std::vector<size_t>* ends) {
    const char* start = p_;
    const size_t base = out->size() - out_start;
    const size_t mark = ends->size();
    dirty_ = false;
    if (!ArrayItems(nullptr, depth, first,
                    [&] { ends->push_back(base + static_cast<size_t>(p_ - start)); })) {
      return false;
    }
    if (!dirty_) {
      out->append(start, p_);
      return true;
    }
    ends->resize(mark);
    Scanner again(std::string_view(start, static_cast<size_t>(p_ - start)));
    out->reserve(out->size() + static_cast<size_t>(p_ - start));
    return again.ArrayItems(out, depth, first, [&] { ends->push_back(out->size() - out_start); });
  }

 private:
  std::string error_;
  bool dirty_ = false;  // the scanned text differs from its compact form

 public:
  const char* p_;
  const char* end_;
};

Error SyntaxError(const std::string& msg) {
  return Error(msg, ErrorCode::kInvalidArgument);
}

Error TypeError(std::string_view raw, const char* want) {
  const char* kind = raw.empty() ? "empty value" : KindName(raw[0]);
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", kind, want),
               ErrorCode::kInvalidArgument);
}

}  // namespace

namespace internal {
bool SetWideScan(bool on) {
#ifdef VORNAMI_WIDE_SCAN
  return WideScan().exchange(on && WideScanSupported());
#else
  (void)on;
  return false;
#endif
}
}  // namespace internal

bool Raw::IsNumber() const {
  const std::string& t = text();
  return !t.empty() && (t[0] == '-' || (t[0] >= '0' && t[0] <= '9'));
}

Result<Raw> Raw::Parse(std::string_view text) {
  Scanner s(text);
  std::string out;
  if (!s.CopyValue(&out, 0)) return Fail(SyntaxError(s.error()));
  if (!s.Finish()) return Fail(SyntaxError(s.error()));
  return CheckedRaw::Make(std::move(out));
}

Result<std::string_view> FirstValue(std::string_view text) {
  Scanner s(text);
  s.SkipWS();
  const size_t start = s.Offset(text);
  if (!s.Value(nullptr, 0)) return Fail(SyntaxError(s.error()));
  return text.substr(start, s.Offset(text) - start);
}

namespace {

// The value of a member named in `known` (p_ at its first byte), when it
// is an array: the leading items that match the kept text are taken as
// they stand, the rest is read; the entry then holds the new array.
// False (with the scanner's error) when the value is not valid JSON;
// `*read` false when the value is no array (the caller reads it).
bool ScanKnownArray(Scanner& s, KnownArray& k, std::string* value, bool* read) {
  std::string_view rest(s.p_, static_cast<size_t>(s.end_ - s.p_));
  *read = !rest.empty() && rest.front() == '[';
  if (!*read) {
    k.text.clear();
    k.ends.clear();
    return true;
  }
  // Items equal byte for byte to the kept ones are valid as they stand;
  // each comparison takes in the comma before its item.
  size_t taken = 0, prev = 1;
  const size_t kept = k.text.starts_with('[') ? k.ends.size() : 0;
  while (taken < kept) {
    const size_t end = k.ends[taken];
    if (end <= prev || end > rest.size() || end > k.text.size() ||
        std::memcmp(rest.data() + prev, k.text.data() + prev, end - prev) != 0) {
      break;
    }
    prev = end;
    ++taken;
  }
  // A number (or a literal) is not closed by its last byte: "2" kept is
  // not the whole of "23" sent.
  if (taken > 0) {
    const size_t at = k.ends[taken - 1];
    const char next = at < rest.size() ? rest[at] : '\0';
    if (next != ',' && next != ']' && next != ' ' && next != '\t' && next != '\n' && next != '\r') --taken;
  }
  std::vector<size_t> ends;
  ends.reserve(k.ends.size() + 8);
  value->clear();
  bool ok;
  if (taken > 0) {
    const size_t len = k.ends[taken - 1];
    ends.assign(k.ends.begin(), k.ends.begin() + static_cast<std::ptrdiff_t>(taken));
    value->reserve(std::min(rest.size(), len + len / 4 + 4096));
    value->append(rest.data(), len);
    s.p_ += len;
    ok = s.CopyArrayItems(value, 0, 1, false, &ends);
  } else {
    ++s.p_;
    value->push_back('[');
    ok = s.CopyArrayItems(value, 0, 1, true, &ends);
  }
  if (!ok) return false;
  if (value->size() > kMaxCarriedBytes) {
    k.text.clear();
    k.ends.clear();
  } else {
    // The items taken are the kept text's own: only what follows is copied.
    const size_t same = taken > 0 ? k.ends[taken - 1] : 0;
    k.text.resize(same);
    k.text.append(*value, same);
    k.ends = std::move(ends);
  }
  return true;
}

// Reads the members of a top-level object in document order and hands each
// to the sink, which settles duplicate keys. The key is decoded: a view of the
// text when written plainly, else of a scratch string that lives until the
// next member. The sink gets
//   add(key, Raw value)                                    by default,
//   add(key, key_decoded, value as written, value_loose)   with kAsWritten,
// where a loose value is one whose text differs from its compact form. The
// members named in `known` (without kAsWritten) are read by ScanKnownArray.
template <bool kAsWritten = false, class Add>
Status ScanMembers(std::string_view text, Add&& add, std::vector<KnownArray>* known = nullptr) {
  Scanner s(text);
  s.SkipWS();
  if (s.Peek() != '{') {
    if (s.AtEnd()) return Fail(SyntaxError("unexpected end of JSON input"));
    // Validate so the message names a syntax error before a type error.
    Scanner v(text);
    if (!v.Value(nullptr, 0)) return Fail(SyntaxError(v.error()));
    return Fail(TypeError(std::string_view(s.p_, s.end_ - s.p_), "map[string]json.RawMessage"));
  }
  ++s.p_;
  s.SkipWS();
  std::string scratch;
  if (s.Peek() == '}') {
    ++s.p_;
  } else {
    while (true) {
      s.SkipWS();
      if (s.Peek() != '"') {
        s.Fail("looking for beginning of object key string");
        return Fail(SyntaxError(s.error()));
      }
      std::string_view key;
      bool decoded = false;
      if (!s.KeyLit(&key, &scratch, &decoded)) return Fail(SyntaxError(s.error()));
      s.SkipWS();
      if (!s.Expect(':', "after object key")) return Fail(SyntaxError(s.error()));
      if constexpr (kAsWritten) {
        s.SkipWS();
        const char* start = s.p_;
        s.ClearDirty();
        if (!s.Value(nullptr, 1)) return Fail(SyntaxError(s.error()));
        add(key, decoded, std::string_view(start, static_cast<size_t>(s.p_ - start)), s.dirty());
      } else {
        std::string value;
        KnownArray* k = nullptr;
        if (known != nullptr) {
          s.SkipWS();
          for (auto& entry : *known) {
            if (entry.key == key) k = &entry;
          }
        }
        bool read = false;
        if (k != nullptr && !ScanKnownArray(s, *k, &value, &read)) return Fail(SyntaxError(s.error()));
        if (!read && !s.CopyValue(&value, 1)) return Fail(SyntaxError(s.error()));
        add(key, CheckedRaw::Make(std::move(value)));
      }
      s.SkipWS();
      if (s.Peek() == ',') {
        ++s.p_;
        continue;
      }
      if (!s.Expect('}', "after object key:value pair")) return Fail(SyntaxError(s.error()));
      break;
    }
  }
  if (!s.Finish()) return Fail(SyntaxError(s.error()));
  return {};
}

// The compact form of a value that was validated as written.
Raw Compact(std::string_view written, bool loose) {
  if (!loose) return CheckedRaw::Make(std::string(written));
  std::string out;
  out.reserve(written.size());
  Scanner s(written);
  s.Value(&out, 1);
  return CheckedRaw::Make(std::move(out));
}

}  // namespace

Result<RawMembers> ScanObjectOrdered(std::string_view text) {
  RawMembers members;
  auto add = [&](std::string_view key, Raw value) { members.emplace_back(key, std::move(value)); };
  if (auto st = ScanMembers(text, add); !st) return Fail(st.error());
  // A repeated key gives its value to the first member with that key and
  // leaves.
  std::vector<bool> gone;
  KeyIndex index;
  index.Build(
      members.size(), [&](size_t i) -> std::string_view { return members[i].first; },
      [&](size_t first, size_t later) {
        members[first].second = std::move(members[later].second);
        if (gone.empty()) gone.resize(members.size());
        gone[later] = true;
      });
  if (!gone.empty()) {
    size_t kept = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      if (gone[i]) continue;
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.resize(kept);
  }
  return members;
}

Status VisitMembers(std::string_view text,
                    const std::function<void(std::string_view key, std::string_view value)>& visit) {
  return ScanMembers<true>(text, [&](std::string_view key, bool, std::string_view value, bool) {
    visit(key, value);
  });
}

namespace {

// The end of the string literal at p (just past its closing quote), found
// from the quotes alone; nullptr when it does not close before `end`.
const char* SkipCompactString(const char* p, const char* end) {
  ++p;
  while (p < end) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    if (q == nullptr) return nullptr;
    size_t backslashes = 0;
    for (const char* b = q; b > p && b[-1] == '\\'; --b) ++backslashes;
    p = q + 1;
    if (backslashes % 2 == 0) return p;
  }
  return nullptr;
}

// The end of the compact value at p, from its structure alone; nullptr when
// it does not read as one (white space outside strings included).
const char* SkipCompact(const char* p, const char* end) {
  if (p >= end) return nullptr;
  if (*p == '"') return SkipCompactString(p, end);
  if (*p != '{' && *p != '[') {
    const char* start = p;
    while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ':') {
      if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '"' || *p == '{' || *p == '[') return nullptr;
      ++p;
    }
    return p == start ? nullptr : p;
  }
  int depth = 0;
  while (p < end) {
    switch (*p) {
      case '"':
        p = SkipCompactString(p, end);
        if (p == nullptr) return nullptr;
        continue;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) return p + 1;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        return nullptr;
      default:
        break;
    }
    ++p;
  }
  return nullptr;
}

// The inside of `text` when it is `open` ... `close`.
std::optional<std::string_view> Inside(std::string_view text, char open, char close) {
  if (text.size() < 2 || text.front() != open || text.back() != close) return std::nullopt;
  return text.substr(1, text.size() - 2);
}

}  // namespace

namespace {

// A full check of text in compact form (as our scanner leaves it and our
// writer writes it) that copies nothing: the fast path for reading a Raw's
// text again. It accepts only what the Scanner accepts and would copy
// unchanged (no white space outside strings, no byte in a string that the
// copy escapes), so what is read from its findings equals what the Scanner
// would have made; on anything else it gives up, and the caller reads the
// text with the Scanner (same result, or the same error).
class CompactChecker {
 public:
  CompactChecker(const char* p, const char* end) : p_(p), end_(end) {}
  const char* pos() const { return p_; }

  // One value at the current position.
  bool Value(int depth) {
    if (p_ >= end_ || depth > kMaxDepth) return false;
    switch (*p_) {
      case '{': return Object(depth);
      case '[': return Array(depth);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  // A string literal at the current position.
  bool String() {
    bool rewrite = false;
    const char* q = StringEnd(p_ + 1, end_, &rewrite);
    if (q == nullptr || rewrite) return false;
    p_ = q + 1;
    return true;
  }

  // Expects `c` at the current position.
  bool Take(char c) {
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool At(char c) const { return p_ < end_ && *p_ == c; }

 private:
  static bool IsDigit(const char* p, const char* end) { return p < end && *p >= '0' && *p <= '9'; }

  bool Object(int depth) {
    ++p_;
    if (Take('}')) return true;
    while (true) {
      if (!At('"') || !String() || !Take(':') || !Value(depth + 1)) return false;
      if (Take(',')) continue;
      return Take('}');
    }
  }

  bool Array(int depth) {
    ++p_;
    if (Take(']')) return true;
    while (true) {
      if (!Value(depth + 1)) return false;
      if (Take(',')) continue;
      return Take(']');
    }
  }

  bool Literal(std::string_view lit) {
    if (static_cast<size_t>(end_ - p_) < lit.size() || std::memcmp(p_, lit.data(), lit.size()) != 0) return false;
    p_ += lit.size();
    return true;
  }

  bool Number() {
    const char* p = p_;
    if (p < end_ && *p == '-') ++p;
    if (!IsDigit(p, end_)) return false;
    if (*p == '0') {
      ++p;
    } else {
      while (IsDigit(p, end_)) ++p;
    }
    if (p < end_ && *p == '.') {
      ++p;
      if (!IsDigit(p, end_)) return false;
      while (IsDigit(p, end_)) ++p;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (!IsDigit(p, end_)) return false;
      while (IsDigit(p, end_)) ++p;
    }
    p_ = p;
    return true;
  }

  const char* p_;
  const char* end_;
};

// The members of `text`, a compact object, handed to
// add(key, key_decoded, value) in document order; false (after adding what
// came before) when the text is not a valid compact object. Keys decode as
// the Scanner decodes them: a view of the text when written plainly, else a
// scratch string that lives until the next member.
template <class Add>
bool CompactMembers(std::string_view text, Add&& add) {
  const char* end = text.data() + text.size();
  CompactChecker c(text.data(), end);
  if (!c.Take('{')) return false;
  if (c.Take('}')) return c.pos() == end;
  std::string scratch;
  while (true) {
    const char* k = c.pos();
    if (!c.At('"') || !c.String()) return false;
    std::string_view key(k + 1, static_cast<size_t>(c.pos() - k - 2));
    bool decoded = SkipDecodePlain(key.data(), key.data() + key.size()) != key.data() + key.size();
    if (decoded) {
      Scanner s(std::string_view(k, static_cast<size_t>(c.pos() - k)));
      scratch.clear();
      if (!s.DecodeStringLit(&scratch)) return false;
      key = scratch;
    }
    if (!c.Take(':')) return false;
    const char* v = c.pos();
    if (!c.Value(1)) return false;
    add(key, decoded, std::string_view(v, static_cast<size_t>(c.pos() - v)));
    if (c.Take(',')) continue;
    return c.Take('}') && c.pos() == end;
  }
}

}  // namespace

bool CompactItems(std::string_view text, std::vector<std::string_view>& items) {
  items.clear();
  const char* end = text.data() + text.size();
  CompactChecker c(text.data(), end);
  if (!c.Take('[')) return false;
  if (c.Take(']')) return c.pos() == end;
  while (true) {
    const char* v = c.pos();
    if (!c.Value(1)) return false;
    items.emplace_back(v, static_cast<size_t>(c.pos() - v));
    if (c.Take(',')) continue;
    return c.Take(']') && c.pos() == end;
  }
}

Result<std::vector<Raw>> ScanCompactArray(std::string_view text) {
  std::vector<std::string_view> views;
  if (!CompactItems(text, views)) return ScanArray(text);
  std::vector<Raw> items;
  items.reserve(views.size());
  for (std::string_view v : views) items.push_back(CheckedRaw::Make(std::string(v)));
  return items;
}

Result<RawObject> ScanCompactObject(std::string_view text) {
  RawObject obj;
  auto add = [&](std::string_view key, bool, std::string_view value) {
    obj.insert_or_assign(obj.end(), std::string(key), CheckedRaw::Make(std::string(value)));
  };
  if (!CompactMembers(text, add)) return ScanObject(text);
  return obj;
}

template <class Walk>
Result<ObjectView> ObjectView::ScanWith(std::string_view text, Walk walk,
                                        Result<ObjectView> (*fallback)(std::string_view)) {
  if (text.size() >= size_t{1} << 31) return Scan(text);
  ObjectView v;
  v.text_ = text;
  v.members_.reserve(ExpectedMembers(text));
  auto add = [&](std::string_view key, bool decoded, std::string_view value) {
    v.Add(key, decoded, value, false);
  };
  if (!walk(text, add)) return fallback(text);
  v.BuildIndex();
  return v;
}

Result<ObjectView> ObjectView::ScanCompact(std::string_view text) {
  return ScanWith(text, [](std::string_view t, auto& add) { return CompactMembers(t, add); }, &Scan);
}

namespace {

// The items of `text`, a compact array, handed to visit(item) from the
// structure alone; false (after visiting what came before) when it does
// not read as one.
template <class Visit>
bool WalkCompactItems(std::string_view text, Visit&& visit) {
  auto inside = Inside(text, '[', ']');
  if (!inside) return false;
  const char* p = inside->data();
  const char* end = p + inside->size();
  if (p == end) return true;
  while (true) {
    const char* q = SkipCompact(p, end);
    if (q == nullptr) return false;
    visit(std::string_view(p, static_cast<size_t>(q - p)));
    if (q == end) return true;
    if (*q != ',') return false;
    p = q + 1;
  }
}

// The members of `text`, a compact object, handed to
// visit(key, key_decoded, value) from the structure alone, keys decoded as
// ScanObject decodes them (a view of the text when written plainly, else a
// scratch string that lives until the next member); false (after visiting
// what came before) when it does not read as one.
template <class Visit>
bool WalkCompactMembers(std::string_view text, Visit&& visit) {
  auto inside = Inside(text, '{', '}');
  if (!inside) return false;
  const char* p = inside->data();
  const char* end = p + inside->size();
  if (p == end) return true;
  std::string decoded;
  while (true) {
    if (*p != '"') return false;
    const char* k = SkipCompactString(p, end);
    if (k == nullptr || k >= end || *k != ':') return false;
    std::string_view key(p + 1, static_cast<size_t>(k - p - 2));
    // A key with escapes or bytes beyond ASCII reads as ScanObject reads it.
    const bool plain = std::none_of(key.begin(), key.end(), [](char c) {
      return c == '\\' || static_cast<unsigned char>(c) >= 0x80;
    });
    if (!plain) {
      auto d = DecodeString(std::string_view(p, static_cast<size_t>(k - p)));
      if (!d) return false;
      decoded = std::move(*d);
      key = decoded;
    }
    const char* v = k + 1;
    const char* q = SkipCompact(v, end);
    if (q == nullptr) return false;
    visit(key, !plain, std::string_view(v, static_cast<size_t>(q - v)));
    if (q == end) return true;
    if (*q != ',' || q + 1 >= end) return false;
    p = q + 1;
  }
}

}  // namespace

bool VisitCompactItems(std::string_view text, const std::function<void(std::string_view item)>& visit) {
  return WalkCompactItems(text, visit);
}

bool VisitCompactMembers(std::string_view text,
                         const std::function<void(std::string_view key, std::string_view value)>& visit) {
  return WalkCompactMembers(text, [&](std::string_view key, bool, std::string_view value) { visit(key, value); });
}

namespace {

constexpr auto NoneTaken = [](std::string_view) -> size_t { return 0; };

// The items of `text`, a compact array of objects: member(key, value) for
// each member of an item, then item(text of the item), from the structure
// alone; false (after visiting what came before) when it does not read as
// one. `taken` claims items the caller knows (VisitCompactObjects).
template <class Member, class Item, class Taken>
bool WalkCompactObjects(std::string_view text, Member&& member, Item&& item, Taken&& taken) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  const char* p = text.data() + 1;
  const char* const end = text.data() + text.size() - 1;
  while (p != end) {
    if (*p != '{' || end - p < 2) return false;
    if (const size_t known = taken(std::string_view(p, static_cast<size_t>(end - p))); known > 0) {
      if (known > static_cast<size_t>(end - p) || p[known - 1] != '}') return false;
      const char* next = p + known;
      if (next != end && (*next != ',' || next + 1 == end)) return false;
      item(std::string_view(p, known));
      if (next == end) return true;
      p = next + 1;
      continue;
    }
    const char* close = p + 1;
    if (*close != '}') {
      // The members of the rest of the list from this brace: the walk
      // stops, failing, at the brace that closes the item, just after the
      // item's last value.
      const char* last = nullptr;
      WalkCompactMembers(std::string_view(p, static_cast<size_t>(end - p)),
                         [&](std::string_view key, bool, std::string_view value) {
                           member(key, value);
                           last = value.data() + value.size();
                         });
      if (last == nullptr || last >= end || *last != '}') return false;
      close = last;
    }
    item(std::string_view(p, static_cast<size_t>(close + 1 - p)));
    p = close + 1;
    if (p == end) return true;
    if (*p != ',' || ++p == end) return false;
  }
  return true;
}

}  // namespace

bool VisitCompactObjects(std::string_view text,
                         const std::function<void(std::string_view key, std::string_view value)>& member,
                         const std::function<void(std::string_view item)>& item) {
  return WalkCompactObjects(text, member, item, NoneTaken);
}

bool CheckedItems(std::string_view text, std::vector<std::string_view>& items) {
  items.clear();
  if (WalkCompactItems(text, [&](std::string_view item) { items.push_back(item); })) return true;
  return CompactItems(text, items);
}

Result<std::vector<Raw>> ScanArray(const Raw& raw) {
  if (raw.checked()) {
    std::vector<std::string_view> views;
    if (CheckedItems(raw.text(), views)) {
      std::vector<Raw> items;
      items.reserve(views.size());
      for (std::string_view v : views) items.push_back(CheckedRaw::Make(std::string(v)));
      return items;
    }
  }
  return ScanCompactArray(raw.text());
}

Result<RawObject> ScanObject(const Raw& raw) {
  if (raw.checked()) {
    RawObject obj;
    auto add = [&](std::string_view key, bool, std::string_view value) {
      obj.insert_or_assign(obj.end(), std::string(key), CheckedRaw::Make(std::string(value)));
    };
    if (WalkCompactMembers(raw.text(), add)) return obj;
  }
  return ScanCompactObject(raw.text());
}

Result<ObjectView> ObjectView::ScanChecked(std::string_view text) {
  return ScanWith(
      text, [](std::string_view t, auto& add) { return WalkCompactMembers(t, add); }, &ScanCompact);
}

Result<RawObject> ScanObject(std::string_view text) {
  RawObject obj;
  // The end as a hint: keys in byte order (as our writer puts them) are
  // placed without a search.
  auto add = [&](std::string_view key, Raw value) {
    obj.insert_or_assign(obj.end(), std::string(key), std::move(value));
  };
  if (auto st = ScanMembers(text, add); !st) return Fail(st.error());
  return obj;
}

Result<RawObject> ScanObject(std::string_view text, std::vector<KnownArray>& known) {
  // A member the object lacks keeps nothing.
  std::vector<bool> seen(known.size(), false);
  RawObject obj;
  auto add = [&](std::string_view key, Raw value) {
    for (size_t i = 0; i < known.size(); ++i) {
      if (known[i].key == key) seen[i] = true;
    }
    obj.insert_or_assign(obj.end(), std::string(key), std::move(value));
  };
  auto st = ScanMembers(text, add, &known);
  for (size_t i = 0; i < known.size(); ++i) {
    if (!st || !seen[i]) {
      known[i].text.clear();
      known[i].ends.clear();
    }
  }
  if (!st) return Fail(st.error());
  return obj;
}

Result<ObjectView> ObjectView::Scan(std::string_view text) {
  ObjectView v;
  // Offsets and sizes take 31 bits of a member's fields.
  if (text.size() >= size_t{1} << 31) {
    return Fail(Error(fmt::format("json: object of {} bytes is too large to read", text.size()),
                      ErrorCode::kInvalidArgument));
  }
  v.text_ = text;
  v.members_.reserve(ExpectedMembers(text));
  auto add = [&](std::string_view key, bool decoded, std::string_view value, bool loose) {
    v.Add(key, decoded, value, loose);
  };
  if (auto st = ScanMembers<true>(text, add); !st) return Fail(st.error());
  v.BuildIndex();
  return v;
}

void ObjectView::Add(std::string_view key, bool decoded, std::string_view value, bool loose) {
  Member m{};
  if (decoded) {
    m.key_begin = static_cast<uint32_t>(keys_.size()) | kDecoded;
    keys_.emplace_back(key);
  } else {
    m.key_begin = static_cast<uint32_t>(key.data() - text_.data());
    m.key_size = static_cast<uint32_t>(key.size());
  }
  m.value_begin = static_cast<uint32_t>(value.data() - text_.data()) | (loose ? kLoose : 0);
  m.value_size = static_cast<uint32_t>(value.size());
  members_.push_back(m);
}

void ObjectView::BuildIndex() {
  index_.Build(
      members_.size(), [&](size_t i) { return Key(i); },
      [&](size_t first, size_t later) {
        Member& m = members_[later];
        members_[first].value_begin = m.value_begin;
        members_[first].value_size = m.value_size;
        m.key_size |= kGone;
      });
}

std::string_view ObjectView::Key(size_t i) const {
  const Member& m = members_[i];
  if (m.key_begin & kDecoded) return keys_[m.key_begin & ~kDecoded];
  return text_.substr(m.key_begin, m.key_size & ~kGone);
}

std::optional<ObjectView> ObjectView::OfMembers(const RawObject& members, std::string_view leave_out) {
  ObjectView v;
  v.of_members_ = true;
  v.entries_.reserve(members.size());
  // The written text's size at most (a key's byte escaped takes 6): Scan
  // refuses an object from 2 GiB.
  size_t bound = 2;
  for (const auto& entry : members) {
    const auto& [key, value] = entry;
    if (key == leave_out) continue;
    // Plain ASCII reads back from the writer's text as it is.
    if (std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      return std::nullopt;
    }
    if (!value.empty() && !value.checked()) {
      const char* end = value.text().data() + value.text().size();
      CompactChecker c(value.text().data(), end);
      if (!c.Value(1) || c.pos() != end) return std::nullopt;
    }
    bound += 6 * key.size() + 4 + std::max<size_t>(value.text().size(), 4);
    v.entries_.push_back(&entry);
  }
  if (bound >= size_t{1} << 31) return std::nullopt;
  return v;
}

size_t ObjectView::Find(std::string_view key) const {
  if (of_members_) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i]->first == key) return i;
    }
    return npos;
  }
  return index_.Find(key, [&](size_t i) { return Key(i); });
}

std::string_view ObjectView::Written(size_t i) const {
  if (of_members_) {
    const Raw& value = entries_[i]->second;
    return value.empty() ? std::string_view("null") : std::string_view(value.text());
  }
  const Member& m = members_[i];
  return text_.substr(m.value_begin & ~kLoose, m.value_size);
}

bool ObjectView::IsCompact(size_t i) const {
  return of_members_ || (members_[i].value_begin & kLoose) == 0;
}

Raw ObjectView::Value(size_t i) const {
  if (of_members_) return CheckedRaw::Make(std::string(Written(i)));
  return Compact(Written(i), (members_[i].value_begin & kLoose) != 0);
}

RawObject ObjectView::ToObject(const std::vector<std::string_view>& leave_out) const {
  std::vector<size_t> skip;
  for (std::string_view key : leave_out) {
    if (size_t i = Find(key); i != npos) skip.push_back(i);
  }
  RawObject obj;
  if (of_members_) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (std::find(skip.begin(), skip.end(), i) == skip.end()) {
        obj.emplace_hint(obj.end(), entries_[i]->first, Value(i));
      }
    }
    return obj;
  }
  for (size_t i = 0; i < members_.size(); ++i) {
    if ((members_[i].key_size & kGone) ||
        std::find(skip.begin(), skip.end(), i) != skip.end()) {
      continue;
    }
    obj.emplace_hint(obj.end(), Key(i), Value(i));
  }
  return obj;
}

// --- VisitRecords: a list of records in one walk ---

// The walk of VisitRecords. kChecked: the text is known valid and compact,
// and is read from its structure alone (as CheckedItems and ScanChecked);
// else it is checked as CompactItems checks it.
struct RecordWalk {
  template <bool kChecked>
  static const char* EndOfString(const char* p, const char* end) {
    if constexpr (kChecked) {
      return SkipCompactString(p, end);
    } else {
      CompactChecker c(p, end);
      return c.String() ? c.pos() : nullptr;
    }
  }

  template <bool kChecked>
  static const char* EndOfValue(const char* p, const char* end, int depth) {
    if constexpr (kChecked) {
      return SkipCompact(p, end);
    } else {
      CompactChecker c(p, end);
      return c.Value(depth) ? c.pos() : nullptr;
    }
  }

  // The members of the object at p (an item at depth 1) added to `view` as
  // WalkCompactMembers finds them in the item's own text; the object's end
  // (just past its closing brace), or nullptr when it does not read as one.
  template <bool kChecked>
  static const char* Members(const char* p, const char* end, ObjectView& view, std::string& scratch) {
    ++p;
    if (p < end && *p == '}') return p + 1;
    while (true) {
      if (p >= end || *p != '"') return nullptr;
      const char* k = EndOfString<kChecked>(p, end);
      if (k == nullptr || k >= end || *k != ':') return nullptr;
      std::string_view key(p + 1, static_cast<size_t>(k - p - 2));
      // A key with escapes or bytes beyond ASCII reads as ScanObject reads it.
      const bool plain = std::none_of(key.begin(), key.end(), [](char c) {
        return c == '\\' || static_cast<unsigned char>(c) >= 0x80;
      });
      if (!plain) {
        auto d = DecodeString(std::string_view(p, static_cast<size_t>(k - p)));
        if (!d) return nullptr;
        scratch = std::move(*d);
        key = scratch;
      }
      const char* v = k + 1;
      const char* q = EndOfValue<kChecked>(v, end, 2);
      if (q == nullptr || q >= end) return nullptr;
      view.Add(key, !plain, std::string_view(v, static_cast<size_t>(q - v)), false);
      if (*q == '}') return q + 1;
      if (*q != ',') return nullptr;
      p = q + 1;
    }
  }

  template <bool kChecked>
  static bool List(std::string_view text, const RecordVisit& visit, std::vector<Raw>* items) {
    if (items != nullptr) items->clear();
    // An item's offsets take 31 bits of its members' fields.
    if (text.size() >= size_t{1} << 31) return false;
    auto inside = Inside(text, '[', ']');
    if (!inside) return false;
    const char* p = inside->data();
    const char* end = p + inside->size();
    if (p == end) return true;
    std::string scratch;
    while (true) {
      if (p >= end) return false;
      ObjectView view;
      const bool object = *p == '{';
      const char* q = nullptr;
      if (object) {
        view.text_ = std::string_view(p, static_cast<size_t>(end - p));
        view.members_.reserve(ExpectedMembers(view.text_));
        q = Members<kChecked>(p, end, view, scratch);
        if (q == nullptr) return false;
        view.text_ = std::string_view(p, static_cast<size_t>(q - p));
        view.BuildIndex();
      } else {
        q = EndOfValue<kChecked>(p, end, 1);
        if (q == nullptr) return false;
      }
      const std::string_view item(p, static_cast<size_t>(q - p));
      if (items != nullptr) items->push_back(CheckedRaw::Make(std::string(item)));
      if (!visit(item, object ? &view : nullptr)) return false;
      if (q == end) return true;
      if (*q != ',') return false;
      p = q + 1;
    }
  }
};

bool VisitRecords(std::string_view text, bool checked, const RecordVisit& visit, std::vector<Raw>* items) {
  return checked ? RecordWalk::List<true>(text, visit, items) : RecordWalk::List<false>(text, visit, items);
}

Result<std::vector<Raw>> ScanArray(std::string_view text) {
  Scanner s(text);
  s.SkipWS();
  if (s.Peek() != '[') {
    if (s.AtEnd()) return Fail(SyntaxError("unexpected end of JSON input"));
    Scanner v(text);
    if (!v.Value(nullptr, 0)) return Fail(SyntaxError(v.error()));
    return Fail(TypeError(std::string_view(s.p_, s.end_ - s.p_), "[]json.RawMessage"));
  }
  ++s.p_;
  std::vector<Raw> items;
  s.SkipWS();
  if (s.Peek() == ']') {
    ++s.p_;
  } else {
    while (true) {
      std::string value;
      if (!s.CopyValue(&value, 1)) return Fail(SyntaxError(s.error()));
      items.push_back(CheckedRaw::Make(std::move(value)));
      s.SkipWS();
      if (s.Peek() == ',') {
        ++s.p_;
        continue;
      }
      if (!s.Expect(']', "after array element")) return Fail(SyntaxError(s.error()));
      break;
    }
  }
  if (!s.Finish()) return Fail(SyntaxError(s.error()));
  return items;
}

Result<std::string> DecodeString(std::string_view raw) {
  // Ids, names and paths are mostly short printable ASCII with no escape:
  // such a string reads as it is written.
  constexpr size_t kPlainMax = 64;
  if (raw.size() >= 2 && raw.size() <= kPlainMax + 2 && raw.front() == '"' && raw.back() == '"') {
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    if (std::all_of(inner.begin(), inner.end(), [](char c) {
          const auto u = static_cast<unsigned char>(c);
          return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
        })) {
      return std::string(inner);
    }
  }
  Scanner s(raw);
  s.SkipWS();
  if (s.Peek() != '"') {
    Scanner v(raw);
    if (!v.Value(nullptr, 0)) return Fail(SyntaxError(v.error()));
    return Fail(TypeError(raw.substr(s.Offset(raw)), "string"));
  }
  std::string out;
  if (!s.DecodeStringLit(&out, raw.size())) return Fail(SyntaxError(s.error()));
  if (!s.Finish()) return Fail(SyntaxError(s.error()));
  return out;
}

namespace {
std::string_view TrimWS(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\n' || v.front() == '\t' || v.front() == '\r')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\n' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}
}  // namespace

Result<double> DecodeDouble(std::string_view raw) {
  std::string_view v = TrimWS(raw);
  Scanner s(v);
  if (!s.Value(nullptr, 0) || !s.AtEnd()) return Fail(SyntaxError(s.error().empty() ? "invalid number" : s.error()));
  if (v.empty() || !(v[0] == '-' || (v[0] >= '0' && v[0] <= '9'))) return Fail(TypeError(v, "float64"));
  double d = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec == std::errc::result_out_of_range) {
    return Fail(Error(fmt::format("json: cannot unmarshal number {} into Go value of type float64", v),
                      ErrorCode::kInvalidArgument));
  }
  if (ec != std::errc() || ptr != v.data() + v.size()) return Fail(SyntaxError("invalid number"));
  return d;
}

Result<int64_t> DecodeInt(std::string_view raw) {
  std::string_view v = TrimWS(raw);
  Scanner s(v);
  if (!s.Value(nullptr, 0) || !s.AtEnd()) return Fail(SyntaxError(s.error().empty() ? "invalid number" : s.error()));
  if (v.empty() || !(v[0] == '-' || (v[0] >= '0' && v[0] <= '9'))) return Fail(TypeError(v, "int"));
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size()) {
    return Fail(Error(fmt::format("json: cannot unmarshal number {} into Go value of type int", v),
                      ErrorCode::kInvalidArgument));
  }
  return n;
}

Result<bool> DecodeBool(std::string_view raw) {
  std::string_view v = TrimWS(raw);
  if (v == "true") return true;
  if (v == "false") return false;
  Scanner s(v);
  if (!s.Value(nullptr, 0) || !s.AtEnd()) return Fail(SyntaxError(s.error()));
  return Fail(TypeError(v, "bool"));
}

Result<nlohmann::json> DecodeValue(std::string_view raw) {
  // Our own scan first: its messages are ours, and its depth limit holds
  // for generic values too (the writer recurses once per level).
  Scanner s(raw);
  if (!s.Value(nullptr, 0)) return Fail(SyntaxError(s.error()));
  if (!s.Finish()) return Fail(SyntaxError(s.error()));
  try {
    return nlohmann::json::parse(raw.begin(), raw.end());
  } catch (const nlohmann::json::exception&) {
    return Fail(SyntaxError("invalid JSON"));
  }
}

namespace {
#if defined(__SSE2__)
// Which of the 16 bytes at p kSpecial names, one bit each.
inline unsigned SpecialBits(const unsigned char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = Or(Or(ControlOrHigh(v), Or(Is(v, '"'), Is(v, '\\'))), Or(Is(v, '<'), Or(Is(v, '>'), Is(v, '&'))));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif
// The first byte at or after p that AppendString must look at (kSpecial),
// or end.
const unsigned char* FirstSpecial(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    if (unsigned mask = SpecialBits(p); mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p < end && !kSpecial[*p]) ++p;
  return p;
}
}  // namespace

void AppendString(std::string& out, std::string_view s) {
  const auto* start = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = start + s.size();
  const auto* p = FirstSpecial(start, end);
  // Most strings (keys, names, a model's words) have nothing to escape: one
  // copy between their quotes.
  if (p == end) {
    // The size is our own: GCC 12's library may hand the callback the
    // grown capacity instead of the size asked for.
    const size_t at = out.size(), size = at + s.size() + 2;
    out.resize_and_overwrite(size, [&](char* buf, size_t) {
      buf[at] = '"';
      std::memcpy(buf + at + 1, s.data(), s.size());
      buf[size - 1] = '"';
      return size;
    });
    return;
  }
  out.push_back('"');
  const auto* run = start;  // the bytes from run on are copied as they are
  auto flush = [&](const unsigned char* upto) { out.append(reinterpret_cast<const char*>(run), upto - run); };
  // Writes the byte (or sequence) at q that kSpecial names; returns the
  // position after it.
  auto special = [&](const unsigned char* q) -> const unsigned char* {
    unsigned char c = *q;
    if (c >= 0x80) {
      size_t n = Utf8SeqLen(q, end);
      if (n == 0) {
        flush(q);
        out.append("\\ufffd");
        run = q + 1;
        return run;
      }
      if (n == 3 && c == 0xE2 && q[1] == 0x80 && (q[2] == 0xA8 || q[2] == 0xA9)) {
        flush(q);
        AppendUnicodeEscape(out, q[2] == 0xA8 ? 0x2028 : 0x2029);
        run = q + 3;
        return run;
      }
      return q + n;
    }
    flush(q);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default: AppendUnicodeEscape(out, c); break;
    }
    run = q + 1;
    return run;
  };
#if defined(__SSE2__)
  // Text is full of newlines and quotes: the special bytes within each 16
  // are taken from one mask, not by loading again after each.
  while (end - p >= 16) {
    unsigned mask = SpecialBits(p);
    const unsigned char* next = p + 16;
    while (mask != 0) {
      const unsigned char* after = special(p + std::countr_zero(mask));
      if (after >= next) {
        next = after;
        break;
      }
      mask &= ~0u << (after - p);  // the special bytes after this one
    }
    p = next;
  }
#endif
  while (p < end) p = kSpecial[*p] ? special(p) : p + 1;
  flush(end);
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    size_t n = static_cast<size_t>(ptr - buf);
    // "1e-07" -> "1e-7", as Go writes it.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  if (a >= 1e16) {
    // The fixed form would spell out every digit of the binary value
    // (123456789012345683968); write the shortest digits and pad with zeros
    // (123456789012345680000). Doubles this large are integers.
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(ptr - buf));
    size_t e = sci.find('e');
    int exp10 = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    size_t digits = 0;
    for (char c : sci.substr(0, e)) {
      if (c == '-' || (c >= '0' && c <= '9')) {
        out.push_back(c);
        digits += c != '-';
      }
    }
    out.append(static_cast<size_t>(exp10) + 1 - digits, '0');
    return;
  }
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, ptr);
}

std::string FormatDouble(double v) {
  std::string s;
  AppendDouble(s, v);
  return s;
}

void Writer::Sep() {
  if (need_comma_) out_.push_back(',');
}

Writer& Writer::BeginObject() {
  Sep();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}
Writer& Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}
Writer& Writer::BeginArray() {
  Sep();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}
Writer& Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}
Writer& Writer::Key(std::string_view key) {
  Sep();
  AppendString(out_, key);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}
Writer& Writer::String(std::string_view v) {
  Sep();
  AppendString(out_, v);
  need_comma_ = true;
  return *this;
}
// Base64's alphabet needs no escaping: the text goes in as it is made.
Writer& Writer::Base64String(std::string_view bytes) {
  Sep();
  out_.push_back('"');
  AppendBase64(out_, bytes);
  out_.push_back('"');
  need_comma_ = true;
  return *this;
}
namespace {
template <class I>
void AppendInteger(std::string& out, I v) {
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ptr);
}
}  // namespace

Writer& Writer::Int(int64_t v) {
  Sep();
  AppendInteger(out_, v);
  need_comma_ = true;
  return *this;
}
Writer& Writer::Uint(uint64_t v) {
  Sep();
  AppendInteger(out_, v);
  need_comma_ = true;
  return *this;
}
Writer& Writer::Double(double v) {
  Sep();
  AppendDouble(out_, v);
  need_comma_ = true;
  return *this;
}
Writer& Writer::Bool(bool v) {
  Sep();
  out_.append(v ? "true" : "false");
  need_comma_ = true;
  return *this;
}
Writer& Writer::Null() {
  Sep();
  out_.append("null");
  need_comma_ = true;
  return *this;
}
Writer& Writer::RawValue(const Raw& v) {
  return RawText(v.empty() ? std::string_view("null") : std::string_view(v.text()));
}
Writer& Writer::RawText(std::string_view v) {
  Sep();
  out_.append(v);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {  // std::map: byte order
        Key(it.key());
        Value(it.value());
      }
      return EndObject();
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      return EndArray();
    case nlohmann::json::value_t::string:
      return String(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return Bool(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Int(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Uint(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return Double(v.get<double>());
    default:
      return Null();
  }
}

Writer& Writer::Object(const RawObject& obj) {
  // One allocation for the whole object: request bodies run to megabytes.
  size_t size = 2;
  for (const auto& [k, v] : obj) size += k.size() + v.text().size() + 8;
  out_.reserve(out_.size() + size);
  BeginObject();
  for (const auto& [k, v] : obj) Key(k).RawValue(v);
  return EndObject();
}

// Lists built anew from pieces, marked checked.

struct ListItemOf {
  static ListItem Make(std::string_view text, bool checked) {
    ListItem item(text);
    item.checked_ = checked;
    return item;
  }
};

namespace {

// Whether a checked value may hold a value kMaxDepth levels down, which one
// level more around it would put beyond what the Scanner reads. Each level
// takes an opening bracket, so counting them (in strings too) bounds the
// depth without walking the structure.
bool MayNestTooDeep(std::string_view text) {
  if (text.size() < 2 * size_t{kMaxDepth}) return false;
  size_t opens = 0;
  for (char c : text) opens += static_cast<size_t>(c == '[') + static_cast<size_t>(c == '{');
  return opens >= size_t{kMaxDepth};
}

}  // namespace

Raw ListItem::ToRaw() const {
  return checked_ ? CheckedRaw::Make(std::string(text_)) : Raw::Trusted(std::string(text_));
}

bool VisitCompactObjects(const Raw& list,
                         const std::function<void(std::string_view key, std::string_view value)>& member,
                         const std::function<void(const ListItem& item)>& item) {
  // In checked text the structure alone finds the items exactly, and each
  // sat one level down, as it will in a list written of them.
  const bool checked = list.checked();
  return WalkCompactObjects(list.text(), member,
                            [&](std::string_view text) { item(ListItemOf::Make(text, checked)); }, NoneTaken);
}

bool VisitCompactObjects(const Raw& list,
                         const std::function<void(std::string_view key, std::string_view value)>& member,
                         const std::function<void(const ListItem& item)>& item,
                         const std::function<size_t(std::string_view rest)>& taken) {
  const bool checked = list.checked();
  return WalkCompactObjects(list.text(), member,
                            [&](std::string_view text) { item(ListItemOf::Make(text, checked)); }, taken);
}

CheckedListWriter& CheckedListWriter::Add(const Raw& item) {
  if (item.empty()) {
    Append("null", true);
  } else {
    Append(item.text(), item.checked() && !MayNestTooDeep(item.text()));
  }
  return *this;
}

CheckedListWriter& CheckedListWriter::Add(const ListItem& item) {
  Append(item.text(), item.checked());
  return *this;
}

void CheckedListWriter::Append(std::string_view text, bool vouched) {
  if (!first_) out_.push_back(',');
  first_ = false;
  if (checked_ && !vouched) {
    const char* end = text.data() + text.size();
    CompactChecker c(text.data(), end);
    checked_ = c.Value(1) && c.pos() == end;
  }
  out_.append(text);
}

Raw CheckedListWriter::Take() {
  out_.push_back(']');
  Raw list = checked_ ? CheckedRaw::Make(std::move(out_)) : Raw::Trusted(std::move(out_));
  out_.clear();
  out_.push_back('[');
  first_ = true;
  checked_ = true;
  return list;
}

std::string Marshal(const nlohmann::json& v) {
  Writer w;
  w.Value(v);
  return w.Take();
}

std::string Indent(std::string_view src, std::string_view indent) {
  std::string out;
  out.reserve(src.size() + src.size() / 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    for (int i = 0; i < d; ++i) out.append(indent);
  };
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < src.size()) {
        out.push_back(src[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case ' ': case '\t': case '\n': case '\r':
        break;  // compact input; stray blanks dropped
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        out.push_back(c);
        size_t j = i + 1;
        while (j < src.size() && (src[j] == ' ' || src[j] == '\n' || src[j] == '\t' || src[j] == '\r')) ++j;
        if (j < src.size() && (src[j] == '}' || src[j] == ']')) {
          out.push_back(src[j]);
          i = j;
        } else {
          newline(++depth);
        }
        break;
      }
      case '}':
      case ']':
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace vornami::base::json
