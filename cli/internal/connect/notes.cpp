/*
 * Turns web search, web fetch and planning metadata into short text notes, and converts the two
 * record types to and from JSON. appendWebRecoveries merges the records of a JSON meta object into
 * a list, and formatWebActivity renders that list; formatPlanning renders a separate optional
 * record. No state is kept between calls, so the caller carries the accumulated list.
 */
#include "connect/internal/notes.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"

namespace vornami::connect {
namespace json = base::json;
namespace {

constexpr json::RecordErrors kErrors{.object = "connect: unmarshal {0}",
                                     .field = "connect: unmarshal {0}.{1}"};

std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

// Type and key are written even when empty, while the other fields drop out at their empty, zero
// or false value: a bare fetch of u gives {"type":"web_fetch","key":"u"}.
std::string metaRecovery::ToJSON() const {
  json::Writer w;
  w.BeginObject().Field("type", type).Field("key", key);
  json::OmitEmpty(w, "results", results);
  json::OmitEmpty(w, "bytes", bytes);
  json::OmitEmpty(w, "low_quality", low_quality);
  json::OmitEmpty(w, "detail", detail);
  w.EndObject();
  return w.Take();
}

base::Result<metaRecovery> metaRecovery::FromJSON(std::string_view text) {
  metaRecovery v;
  json::RecordReader r("metaRecovery", text, kErrors);
  r.Str("type", v.type);
  r.Str("key", v.key);
  r.StrList("results", v.results);
  r.Int("bytes", v.bytes);
  r.Bool("low_quality", v.low_quality);
  r.Str("detail", v.detail);
  return r.Done(std::move(v));
}

std::string metaPlanning::ToJSON() const {
  json::Writer w;
  w.BeginObject()
      .Field("mode", mode)
      .Field("model", model)
      .Field("elapsed_ms", elapsed_ms)
      .Field("decomposition_text", decomposition_text)
      .EndObject();
  return w.Take();
}

base::Result<metaPlanning> metaPlanning::FromJSON(std::string_view text) {
  metaPlanning v;
  json::RecordReader r("metaPlanning", text, kErrors);
  r.Str("mode", v.mode);
  r.Str("model", v.model);
  r.Int("elapsed_ms", v.elapsed_ms);
  r.Str("decomposition_text", v.decomposition_text);
  return r.Done(std::move(v));
}

std::vector<metaRecovery> appendWebRecoveries(std::vector<metaRecovery> list,
                                              std::string_view meta) {
  json::RecordReader r("meta", meta, kErrors);
  std::vector<metaRecovery> found;
  r.List("recoveries", found);
  // Nothing has been merged yet, so input that fails to parse returns the caller's list as it
  // came, and no error is reported.
  if (!r.ok()) return list;
  std::set<std::pair<std::string, std::string>> seen;
  // Seeding with the entries already held makes a second merge of the same meta add nothing. Type
  // is part of the identity, so a search and a fetch with the same key both stay.
  for (const auto& rec : list) seen.emplace(rec.type, rec.key);
  for (auto& rec : found) {
    if (rec.type != "web_search" && rec.type != "web_fetch") continue;
    // The first record of a pair wins; a later one is dropped whole, its results included.
    if (!seen.emplace(rec.type, rec.key).second) continue;
    list.push_back(std::move(rec));
  }
  return list;
}

std::string formatWebActivity(const std::vector<metaRecovery>& list) {
  if (list.empty()) return "";
  std::string out = "web activity this turn:\n";
  for (const auto& rec : list) {
    if (rec.type == "web_fetch") {
      out += fmt::format("📄 fetch {}", rec.key);
      if (rec.bytes > 0) out += fmt::format(" ({})", humanizeBytes(rec.bytes));
      if (rec.low_quality) {
        out += " — low quality";
        if (!rec.detail.empty()) out += ": " + rec.detail;
      }
      out += '\n';
    } else if (rec.type == "web_search") {
      out += fmt::format("🔍 search {}\n", base::Quote(rec.key));
      for (const auto& url : rec.results) out += fmt::format("   → {}\n", url);
    }
  }
  return TrimTrailingNewlines(std::move(out));
}

std::string formatPlanning(const std::optional<metaPlanning>& planning) {
  if (!planning) return "";
  std::string out = "planned (" + (planning->mode.empty() ? std::string("guidance") : planning->mode);
  std::vector<std::string> details;
  if (!planning->model.empty()) details.push_back(planning->model);
  if (planning->elapsed_ms > 0) details.push_back(fmt::format("{}ms", planning->elapsed_ms));
  for (const auto& d : details) out += ", " + d;
  out += ")";
  // The trimmed view only decides whether there is any text. What gets appended keeps its leading
  // whitespace and loses just the trailing newlines.
  if (!base::TrimSpaceView(planning->decomposition_text).empty()) {
    out += ":\n" + TrimTrailingNewlines(planning->decomposition_text);
  }
  return out;
}

std::string humanizeBytes(int64_t bytes) {
  // The unit is chosen before rounding, so 1048575 stays in KB and prints as "1024.0 KB".
  if (bytes >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
}

}  // namespace vornami::connect
