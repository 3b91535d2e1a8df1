/*
 * Turns the members of a JSON object into a caller's variables and writes members back out. A
 * RecordReader splits its text once, in the constructor, into an ObjectView; later reads look
 * their member up there, decode it and either store the result or keep the first failure. How much
 * of the text is checked depends on a per-thread hint that CompactHint sets and restores, so the
 * hint must be in place before the reader of that text is built. The writers append to a Writer
 * whose object is already open, while MergeExtra works on finished text.
 */
#include "base/json_record.h"

#include <algorithm>

#include <fmt/format.h>

namespace vornami::base::json {

namespace {
// These three variables are one state, that of the innermost living CompactHint on this thread,
// and must be saved, set and restored together.
thread_local std::string_view compact_hint;
thread_local bool compact_hint_checked = false;
thread_local ObjectView* compact_hint_members = nullptr;
}  // namespace

// The initializers save the outer hint before the body replaces it, so hints nest like a stack and
// must be destroyed in reverse order of creation.
CompactHint::CompactHint(std::string_view text, bool checked)
    : saved_(compact_hint), saved_checked_(compact_hint_checked), saved_members_(compact_hint_members) {
  compact_hint = text;
  compact_hint_checked = checked;
  compact_hint_members = nullptr;
}
CompactHint::CompactHint(std::string_view text, ObjectView& members) : CompactHint(text, true) {
  // Must come after the delegated constructor, which resets this pointer to null.
  compact_hint_members = &members;
}
CompactHint::~CompactHint() {
  compact_hint = saved_;
  compact_hint_checked = saved_checked_;
  compact_hint_members = saved_members_;
}
CompactHint::Kind CompactHint::Covers(std::string_view text) {
  // Compares address and length, not content: an equal text in another buffer gets kNone and a
  // full scan. This keeps a nested record from using its parent's hint.
  if (text.empty() || text.data() != compact_hint.data() || text.size() != compact_hint.size()) {
    return Kind::kNone;
  }
  if (compact_hint_members != nullptr) return Kind::kMembers;
  return compact_hint_checked ? Kind::kChecked : Kind::kCompact;
}
ObjectView CompactHint::TakeMembers() {
  // Call only after Covers returned kMembers, as the pointer is dereferenced unchecked. Clearing
  // it while the checked flag stays true makes a second reader of the same item get kChecked
  // instead of a moved-from view.
  return std::move(*std::exchange(compact_hint_members, nullptr));
}

RecordReader::RecordReader(std::string_view record, std::string_view text,
                           const RecordErrors& errors)
    : record_(record), errors_(&errors) {
  // Returns with view_ empty and no error, so each later read finds its member absent.
  if (errors.null_is_empty && text == "null") return;
  Result<ObjectView> view;
  switch (CompactHint::Covers(text)) {
    case CompactHint::Kind::kMembers: view_ = CompactHint::TakeMembers(); return;
    case CompactHint::Kind::kChecked: view = ObjectView::ScanChecked(text); break;
    case CompactHint::Kind::kCompact: view = ObjectView::ScanCompact(text); break;
    case CompactHint::Kind::kNone: view = ObjectView::Scan(text); break;
  }
  if (!view) {
    err_ = errors.object.empty()
               ? view.error()
               : Error::Wrap(fmt::format(fmt::runtime(errors.object), record_), view.error());
    return;
  }
  view_ = std::move(*view);
}

const RawObject& RecordReader::object() const {
  // Built on the first call and cached, so this const method does write to the reader.
  if (!obj_) obj_ = view_.ToObject();
  return *obj_;
}

const json::Raw* RecordReader::Get(std::string_view key) {
  if (!ok()) return nullptr;
  size_t i = view_.Find(key);
  // Absent and null both give nullptr here; a caller that must tell them apart, as Raw does, uses
  // view_ directly.
  if (i == ObjectView::npos || view_.Written(i) == "null") return nullptr;
  got_ = view_.Value(i);
  return &got_;
}

// An empty result can stand for "nothing to read" because a JSON value has at least one character:
// even the empty string is written as two quotes.
std::string_view RecordReader::GetCompact(std::string_view key) {
  if (!ok()) return {};
  size_t i = view_.Find(key);
  if (i == ObjectView::npos) return {};
  std::string_view written = view_.Written(i);
  if (written == "null") return {};
  if (view_.IsCompact(i)) return written;
  got_ = view_.Value(i);
  return got_.text();
}

bool RecordReader::Items(std::string_view key, std::string_view list, std::vector<std::string_view>& items) {
  if (CheckedItems(list, items)) return true;
  // Not an array (or not a valid one): the checking scan words the failure.
  auto scanned = ScanArray(list);
  if (!scanned) {
    Fail(key, scanned.error());
    return false;
  }
  // The views filled in below point into these Raws, so they have to live in the reader, and be
  // moved there before the views are taken.
  got_items_ = std::move(*scanned);
  items.clear();
  for (const json::Raw& r : got_items_) items.push_back(r.text());
  return true;
}

void RecordReader::Fail(std::string_view key, const Error& cause) {
  if (err_) return;
  err_ = errors_->field.empty()
             ? cause
             : Error::Wrap(fmt::format(fmt::runtime(errors_->field), record_, key), cause);
}

void RecordReader::FailNested(std::string_view key, const Error& err) {
  // With wrapping, a bad name inside inner reads "field Outer.inner: field Inner.name: ...";
  // without it, just "field Inner.name: ...".
  if (errors_->wrap_nested) return Fail(key, err);
  if (!err_) err_ = err;
}

// The scalar reads below share this pattern: empty text skips the decode, leaving out untouched,
// and Set assigns only on success.
void RecordReader::Str(std::string_view key, std::string& out) {
  if (std::string_view t = GetCompact(key); !t.empty()) Set(key, DecodeString(t), out);
}
void RecordReader::Int(std::string_view key, int64_t& out) {
  if (std::string_view t = GetCompact(key); !t.empty()) Set(key, DecodeInt(t), out);
}
void RecordReader::Real(std::string_view key, double& out) {
  if (std::string_view t = GetCompact(key); !t.empty()) Set(key, DecodeDouble(t), out);
}
void RecordReader::Bool(std::string_view key, bool& out) {
  if (std::string_view t = GetCompact(key); !t.empty()) Set(key, DecodeBool(t), out);
}
void RecordReader::Opt(std::string_view key, std::optional<int64_t>& out) {
  if (std::string_view t = GetCompact(key); !t.empty()) Set(key, DecodeInt(t), out);
}
void RecordReader::Opt(std::string_view key, std::optional<double>& out) {
  if (std::string_view t = GetCompact(key); !t.empty()) Set(key, DecodeDouble(t), out);
}
void RecordReader::Opt(std::string_view key, std::optional<bool>& out) {
  if (std::string_view t = GetCompact(key); !t.empty()) Set(key, DecodeBool(t), out);
}
void RecordReader::Opt(std::string_view key, std::optional<std::string>& out) {
  if (std::string_view t = GetCompact(key); !t.empty()) Set(key, DecodeString(t), out);
}
void RecordReader::Raw(std::string_view key, json::Raw& out) {
  if (!ok()) return;
  if (size_t i = view_.Find(key); i != ObjectView::npos) out = view_.Value(i);
}
void RecordReader::OptRaw(std::string_view key, std::optional<json::Raw>& out) {
  // Moving from got_ is fine, since the next Get assigns it anew before use.
  if (Get(key)) out = std::move(got_);
}

namespace {
// The items of a list of scalars; a null item reads as T{}.
template <class T>
Result<std::vector<T>> ScalarItems(const json::Raw& list, Result<T> (*decode)(std::string_view)) {
  auto items = ScanArray(list);
  if (!items) return std::unexpected(items.error());
  std::vector<T> out;
  out.reserve(items->size());
  for (const json::Raw& item : *items) {
    T v{};
    if (!item.IsNull()) {
      auto d = decode(item.text());
      // One bad item fails the whole list, and the caller's vector keeps its old content.
      if (!d) return std::unexpected(d.error());
      v = std::move(*d);
    }
    out.push_back(std::move(v));
  }
  return out;
}
Result<RawObject> ScanMember(const json::Raw& r) { return ScanObject(r); }
}  // namespace

void RecordReader::StrList(std::string_view key, std::vector<std::string>& out) {
  Value(key, out, [](const json::Raw& r) { return ScalarItems<std::string>(r, DecodeString); });
}
void RecordReader::IntList(std::string_view key, std::vector<int64_t>& out) {
  Value(key, out, [](const json::Raw& r) { return ScalarItems<int64_t>(r, DecodeInt); });
}
void RecordReader::RawList(std::string_view key, std::vector<json::Raw>& out) {
  Value(key, out, [](const json::Raw& r) { return ScanArray(r); });
}
void RecordReader::RawMap(std::string_view key, RawObject& out) { Value(key, out, ScanMember); }
void RecordReader::OptRawMap(std::string_view key, std::optional<RawObject>& out) {
  Value(key, out, ScanMember);
}
void RecordReader::IntMap(std::string_view key, std::map<std::string, int64_t>& out) {
  RawObject raw;
  RawMap(key, raw);
  // Tells a failed read from an empty map, so a failure leaves out uncleared.
  if (!ok()) return;
  out.clear();
  for (const auto& [k, v] : raw) {
    int64_t n = 0;
    if (!v.IsNull()) {
      auto d = DecodeInt(v.text());
      // The failure names the map's member, not the entry k inside it.
      if (!d) return Fail(key, d.error());
      n = *d;
    }
    out.emplace(k, n);
  }
}

RawObject RecordReader::Extra(const std::vector<std::string_view>& declared) const {
  return view_.ToObject(declared);
}

void OmitEmpty(Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, v);
}
void OmitEmpty(Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
void OmitEmpty(Writer& w, std::string_view key, double v) {
  if (v != 0) w.Key(key).Double(v);
}
// A string literal passed as v would pick this overload, since pointer to bool beats a conversion
// to std::string; pass a std::string.
void OmitEmpty(Writer& w, std::string_view key, bool v) {
  if (v) w.Key(key).Bool(true);
}
void OmitEmpty(Writer& w, std::string_view key, const Raw& v) {
  // Only a Raw without text is left out; one holding the literal null is written.
  if (!v.empty()) w.Key(key).RawValue(v);
}
void OmitEmpty(Writer& w, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) StrList(w, key, v);
}
void OmitAbsent(Writer& w, std::string_view key, const std::optional<int64_t>& v) {
  // Presence decides, not value: an optional holding 0 is written.
  if (v) w.Key(key).Int(*v);
}
void OmitAbsent(Writer& w, std::string_view key, const std::optional<double>& v) {
  if (v) w.Key(key).Double(*v);
}
void OmitAbsent(Writer& w, std::string_view key, const std::optional<bool>& v) {
  if (v) w.Key(key).Bool(*v);
}
void OmitAbsent(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.Key(key).String(*v);
}
void StrList(Writer& w, std::string_view key, const std::vector<std::string>& v) {
  w.Key(key).BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}
void IntList(Writer& w, std::string_view key, const std::vector<int64_t>& v) {
  w.Key(key).BeginArray();
  for (int64_t n : v) w.Int(n);
  w.EndArray();
}

std::string MergeExtra(std::string encoded, const RawObject& extra) {
  if (extra.empty()) return encoded;
  auto obj = ScanObject(encoded);
  if (!obj) return encoded;  // our own writer's output always scans
  // try_emplace keeps an existing key: {"z":1,"b":2} with extras a=0 and b=9 becomes
  // {"a":0,"b":2,"z":1}.
  for (const auto& [k, v] : extra) obj->try_emplace(k, v);
  Writer w(encoded.size() + 64);
  w.Object(*obj);
  return w.Take();
}

}  // namespace vornami::base::json
