#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"
#include "session/session.h"

namespace vornami::session {

namespace json = base::json;

namespace {

std::string FormatTime(Time t) { return base::FormatRFC3339Nano(t, /*local=*/false); }

// The clock counts nanoseconds in 64 bits; years outside this span would
// overflow it.
constexpr int kMinYear = 1678;
constexpr int kMaxYear = 2261;

bool YearInRange(std::string_view s) {
  if (s.size() < 4) return true;  // too short for a time: the parser refuses it
  int year = 0;
  for (char c : s.substr(0, 4)) {
    if (c < '0' || c > '9') return true;
    year = year * 10 + (c - '0');
  }
  return year >= kMinYear && year <= kMaxYear;
}

Result<Time> DecodeTime(const json::Raw& raw) {
  auto s = json::DecodeString(raw.text());
  if (!s) return std::unexpected(s.error());
  if (!YearInRange(*s)) {
    return base::Fail(fmt::format("parsing time {}: year out of range", base::Quote(*s)));
  }
  auto t = base::ParseRFC3339(*s);
  if (!t) return base::Fail(fmt::format("parsing time {}: not RFC 3339", base::Quote(*s)));
  return *t;
}

// Null items are an error here, unlike the shared reader's StrList.
Result<std::vector<std::string>> DecodeStrings(const json::Raw& raw) {
  std::vector<std::string> out;
  auto items = json::ScanArray(raw.text());
  if (!items) return std::unexpected(items.error());
  out.reserve(items->size());
  for (const auto& item : *items) {
    auto s = json::DecodeString(item.text());
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Decode failures are passed on as they are and a null text is no record.
// FromJSON reads the members in byte order of their keys, so of several bad
// members the first in that order is the one reported.
constexpr json::RecordErrors kDecodeErrors{.null_is_empty = false};

}  // namespace

void LedgerEntry::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("seq", static_cast<long long>(seq));
  w.Field("ts", FormatTime(ts));
  w.Field("kind", kind);
  json::OmitEmpty(w, "request_id", request_id);
  json::OmitEmpty(w, "content_refs", content_refs);
  json::OmitEmpty(w, "data", data);
  w.EndObject();
}

Result<std::string> LedgerEntry::ToJSON() const {
  if (data.empty()) {
    json::Writer w(128);
    ToJSON(w);
    return w.Take();
  }
  // Raw data is checked (and compacted) before it goes into a ledger line.
  auto compact = json::Raw::Parse(data.text());
  if (!compact) return std::unexpected(compact.error());
  LedgerEntry copy = *this;
  copy.data = std::move(*compact);
  json::Writer w(128 + copy.data.text().size());
  copy.ToJSON(w);
  return w.Take();
}

Result<LedgerEntry> LedgerEntry::FromJSON(std::string_view text) {
  LedgerEntry e;
  json::RecordReader f("LedgerEntry", text, kDecodeErrors);
  f.Value("content_refs", e.content_refs, DecodeStrings);
  f.Raw("data", e.data);
  f.Str("kind", e.kind);
  f.Str("request_id", e.request_id);
  f.Int("seq", e.seq);
  f.Value("ts", e.ts, DecodeTime);
  return f.Done(std::move(e));
}

std::string SessionMeta::ToJSON() const {
  json::Writer w(256);
  w.BeginObject();
  w.Field("session_id", session_id);
  w.Field("created_at", FormatTime(created_at));
  w.Field("last_active_at", FormatTime(last_active_at));
  json::OmitEmpty(w, "model", model);
  w.EndObject();
  return json::Indent(w.str());
}

Result<SessionMeta> SessionMeta::FromJSON(std::string_view text) {
  SessionMeta m;
  json::RecordReader f("SessionMeta", text, kDecodeErrors);
  f.Value("created_at", m.created_at, DecodeTime);
  f.Value("last_active_at", m.last_active_at, DecodeTime);
  f.Str("model", m.model);
  f.Str("session_id", m.session_id);
  return f.Done(std::move(m));
}

std::string Snapshot::ToJSON() const {
  json::Writer w(256 + entries.size() * 160);
  w.BeginObject();
  w.Field("version", version);
  w.Field("session_id", session_id);
  w.Field("through_seq", static_cast<long long>(through_seq));
  w.Field("entry_count", static_cast<long long>(entry_count));
  w.Field("created_at", FormatTime(created_at));
  json::List(w, "entries", entries);
  w.EndObject();
  return w.Take();
}

Result<Snapshot> Snapshot::FromJSON(std::string_view text) {
  Snapshot s;
  int64_t version = 0;
  json::RecordReader f("Snapshot", text, kDecodeErrors);
  f.Value("created_at", s.created_at, DecodeTime);
  f.List("entries", s.entries);
  f.Int("entry_count", s.entry_count);
  f.Str("session_id", s.session_id);
  f.Int("through_seq", s.through_seq);
  f.Int("version", version);
  s.version = static_cast<int>(version);
  if (f.ok() && version != s.version) return base::Fail("snapshot version out of range");
  return f.Done(std::move(s));
}

}  // namespace vornami::session
