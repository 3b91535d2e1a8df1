#include <fmt/format.h>

#include "base/text.h"
#include "session.h"

namespace vornami::session {

namespace json = base::json;

namespace {

std::string FormatTime(Time t) { return base::FormatRFC3339Nano(t, /*local=*/false); }

Result<Time> DecodeTime(const json::Raw& raw) {
  auto s = json::DecodeString(raw.text());
  if (!s) return std::unexpected(s.error());
  Time t{};
  if (!base::ParseRFC3339(*s, &t)) {
    return base::Fail(fmt::format("parsing time {}: not RFC 3339", base::Quote(*s)));
  }
  return t;
}

Result<std::vector<std::string>> DecodeStrings(const json::Raw& raw) {
  std::vector<std::string> out;
  if (raw.IsNull()) return out;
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

// Decodes one member into `out`; a JSON null leaves it untouched.
template <class T, class F>
base::Status DecodeInto(const json::Raw& raw, T& out, F decode) {
  if (raw.IsNull()) return {};
  auto v = decode(raw);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

auto AsString = [](const json::Raw& r) { return json::DecodeString(r.text()); };
auto AsInt = [](const json::Raw& r) { return json::DecodeInt(r.text()); };

}  // namespace

void LedgerEntry::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("seq", static_cast<long long>(seq));
  w.Field("ts", FormatTime(ts));
  w.Field("kind", kind);
  if (!request_id.empty()) w.Field("request_id", request_id);
  if (!content_refs.empty()) {
    w.Key("content_refs").BeginArray();
    for (const auto& r : content_refs) w.String(r);
    w.EndArray();
  }
  if (!data.empty()) w.Key("data").RawText(data.text());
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
  auto members = json::ScanObject(text);
  if (!members) return std::unexpected(members.error());
  LedgerEntry e;
  for (const auto& [key, raw] : *members) {
    base::Status st;
    if (key == "seq") {
      st = DecodeInto(raw, e.seq, AsInt);
    } else if (key == "ts") {
      st = DecodeInto(raw, e.ts, DecodeTime);
    } else if (key == "kind") {
      st = DecodeInto(raw, e.kind, AsString);
    } else if (key == "request_id") {
      st = DecodeInto(raw, e.request_id, AsString);
    } else if (key == "content_refs") {
      st = DecodeInto(raw, e.content_refs, DecodeStrings);
    } else if (key == "data") {
      e.data = raw;
    }
    if (!st) return std::unexpected(st.error());
  }
  return e;
}

std::string SessionMeta::ToJSON() const {
  json::Writer w(256);
  w.BeginObject();
  w.Field("session_id", session_id);
  w.Field("created_at", FormatTime(created_at));
  w.Field("last_active_at", FormatTime(last_active_at));
  if (!model.empty()) w.Field("model", model);
  w.EndObject();
  return json::Indent(w.str());
}

Result<SessionMeta> SessionMeta::FromJSON(std::string_view text) {
  auto members = json::ScanObject(text);
  if (!members) return std::unexpected(members.error());
  SessionMeta m;
  for (const auto& [key, raw] : *members) {
    base::Status st;
    if (key == "session_id") {
      st = DecodeInto(raw, m.session_id, AsString);
    } else if (key == "created_at") {
      st = DecodeInto(raw, m.created_at, DecodeTime);
    } else if (key == "last_active_at") {
      st = DecodeInto(raw, m.last_active_at, DecodeTime);
    } else if (key == "model") {
      st = DecodeInto(raw, m.model, AsString);
    }
    if (!st) return std::unexpected(st.error());
  }
  return m;
}

std::string Snapshot::ToJSON() const {
  json::Writer w(256 + entries.size() * 160);
  w.BeginObject();
  w.Field("version", version);
  w.Field("session_id", session_id);
  w.Field("through_seq", static_cast<long long>(through_seq));
  w.Field("entry_count", static_cast<long long>(entry_count));
  w.Field("created_at", FormatTime(created_at));
  w.Key("entries").BeginArray();
  for (const auto& e : entries) e.ToJSON(w);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

Result<Snapshot> Snapshot::FromJSON(std::string_view text) {
  auto members = json::ScanObject(text);
  if (!members) return std::unexpected(members.error());
  Snapshot s;
  s.version = 0;
  for (const auto& [key, raw] : *members) {
    base::Status st;
    if (key == "version") {
      int64_t v = 0;
      st = DecodeInto(raw, v, AsInt);
      s.version = static_cast<int>(v);
      if (st && v != s.version) st = base::Fail("snapshot version out of range");
    } else if (key == "session_id") {
      st = DecodeInto(raw, s.session_id, AsString);
    } else if (key == "through_seq") {
      st = DecodeInto(raw, s.through_seq, AsInt);
    } else if (key == "entry_count") {
      st = DecodeInto(raw, s.entry_count, AsInt);
    } else if (key == "created_at") {
      st = DecodeInto(raw, s.created_at, DecodeTime);
    } else if (key == "entries" && !raw.IsNull()) {
      auto items = json::ScanArray(raw.text());
      if (!items) return std::unexpected(items.error());
      s.entries.reserve(items->size());
      for (const auto& item : *items) {
        auto e = LedgerEntry::FromJSON(item.text());
        if (!e) return std::unexpected(e.error());
        s.entries.push_back(std::move(*e));
      }
    }
    if (!st) return std::unexpected(st.error());
  }
  return s;
}

}  // namespace vornami::session
