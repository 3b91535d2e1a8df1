// Go-style text forms. Many user-visible texts of the system are written
// with Go's format verbs; these helpers give the same output so callers can
// compose them with fmt::format:
//   %q -> Quote(s)          %v of a list -> FormatList(items)
//   %g / %v of a float -> FormatG(x)    %d -> fmt "{}"
//   durations -> FormatDuration(d)      times -> FormatRFC3339(t)
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vornami::base {

// Go's strconv.Quote: double quotes; \a \b \f \n \r \t \v \\ \" escapes;
// non-printable runes as \u/\U escapes and invalid bytes as \xNN.
std::string Quote(std::string_view s);
// Go's %v of a list of strings: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);
// Go's %g / %v of a float64: shortest digits, exponent form when the decimal
// exponent is below -4 or at least 6 ("1e+06", "1e-05", "0.5", "10").
std::string FormatG(double v);
// Go's %e with shortest digits: "1.5e+06".
std::string FormatE(double v);
// Go's strconv.FormatFloat(v, 'f', prec, 64); prec -1 is shortest.
std::string FormatF(double v, int prec = -1);

// Go's strconv.Atoi: one optional sign, decimal digits, no blanks, no
// overflow (64 bits).
std::optional<int64_t> ParseInt(std::string_view s);
// Go's strconv.ParseFloat(s, 64) for decimal and exponent forms ("24564",
// "-1.5", "2e3", "inf"): one optional sign, no blanks, nothing after.
std::optional<double> ParseFloat(std::string_view s);

// Go's time.Duration.String: "1h2m3s", "1m30s", "5m0s", "1.87s", "250ms",
// "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses Go's duration syntax ("300ms", "1.5h", "2h45m"); fails with Go's
// texts ("time: invalid duration \"x\"", "time: missing unit in duration
// \"5\"", "time: unknown unit \"q\" in duration \"5q\"").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// RFC 3339 with seconds: "2026-12-14T13:15:29Z" in UTC, or with the local
// offset ("+01:00") when local is true.
std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool local = false);
// RFC 3339 with nanoseconds, trailing zeros trimmed (Go's RFC3339Nano).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool local = false);
// Parses RFC 3339 (with or without fraction, "Z" or an offset); fails with
// "parsing time %q: not RFC 3339", or "...: out of range" for a time the
// clock cannot hold.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

// Go's strings.Split: the parts of `s` around every `sep` (one empty part for
// an empty `s`). The views point into `s`.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// Go's strings.Fields: the parts of `s` between runs of Unicode white space.
std::vector<std::string_view> Fields(std::string_view s);

// Decodes the character at s[i] and sets its width in bytes; an invalid byte
// gives -1 and width 1 (Go reads it as U+FFFD).
int32_t DecodeRune(std::string_view s, size_t i, size_t* width);

// Go's url.QueryEscape: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);

// Whether `text` holds `needle` (as text.find(needle) would say), fast on
// long JSON texts and needles that begin with a common byte such as a quote.
bool Contains(std::string_view text, std::string_view needle);

// Unicode-aware helpers used by the Go-style texts.
std::string TrimSpace(std::string_view s);  // Unicode white space, both ends
std::string_view TrimSpaceView(std::string_view s);  // the same, as a view into `s`
std::string ToLower(std::string_view s);    // Unicode simple case mapping
// Whether ToLower(s) contains `lower`, a needle of lower-case ASCII, without
// building the lowered copy (for long texts searched for a phrase).
bool LowerContains(std::string_view s, std::string_view lower);
std::string ToUpper(std::string_view s);
// Go's strings.EqualFold: equal under simple Unicode case folding (header
// names, schemes, model names); invalid bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);
// Largest n <= max such that s[0, n) ends on a UTF-8 character boundary.
size_t Utf8CutPoint(std::string_view s, size_t max);

// One block "<open> inner <close>" of a text: [begin, end) spans both tags;
// `inner` is the text between them without ASCII white space ([\t\n\f\r ])
// at either end.
struct TagBlock {
  size_t begin = 0;
  size_t end = 0;
  std::string_view inner;
};
// The first block at or after `from`, exactly as the lazy pattern
// (?s)<open>\s*(.*?)\s*<close> finds it: the earliest open tag that is
// followed by a close tag, up to the first such close tag. Like the pattern,
// a block never spans bytes that are not UTF-8 characters. One pass over the
// text, so finding every block of a text costs linear time.
std::optional<TagBlock> FindTagBlock(std::string_view text, std::string_view open,
                                     std::string_view close, size_t from = 0);

// Go's text/tabwriter with padding characters ' ' and no flags: each
// tab-terminated cell is padded with spaces to the widest cell of its column
// block (widths in characters) plus `padding`; the last cell of a line is
// not aligned. A column block is a run of adjacent lines that have a
// terminated cell in that column.
std::string AlignColumns(std::string_view text, size_t padding = 2);

}  // namespace vornami::base
