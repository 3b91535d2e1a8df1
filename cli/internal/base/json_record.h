// Records to and from JSON objects: a reader of the declared members and the
// writers of members that are left out when empty or absent.
//
// RecordReader keeps the first failure and turns later reads into no-ops, so
// a FromJSON is a flat list of reads ending in Done. A JSON null leaves a
// member as it was (absent for optionals; kept as the literal null in a Raw).
// How failures are worded is the caller's choice (RecordErrors): the texts
// belong to each package and are compared by its callers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vornami::base::json {

// How a RecordReader words its failures. A context goes before the cause
// ("context: cause", as Error::Wrap); an empty one passes the cause on as it
// is. Contexts are fmt formats: {0} is the record's name, {1} the member's key.
struct RecordErrors {
  // The text is not an object.
  std::string_view object{};
  // Member `key` does not decode.
  std::string_view field{};
  // A nested record's own failure (Record, Opt, List and Map of records) is
  // wrapped like a member's; when false it is passed on unchanged, as it
  // already names its record and member.
  bool wrap_nested = false;
  // The literal null reads as the empty record; when false it fails like
  // any other text that is not an object.
  bool null_is_empty = true;
};

class RecordReader;

// While one lives, RecordReader reads `text` (this very view) expecting it in
// compact form: nested records are read from their parents' checked text,
// and ObjectView::ScanCompact spares them a second full scan. Only a hint:
// text that is not compact is read as any other.
// `checked` says more: the text is a member or item of a value our own
// reader found valid and compact, so it is split without checking again
// (ObjectView::ScanChecked).
class CompactHint {
 public:
  explicit CompactHint(std::string_view text, bool checked = false);
  // The members of `text`, checked text, already found (an item's, as
  // VisitRecords hands them over): the reader of this very text takes them
  // instead of splitting it again. `members` must outlive the hint.
  CompactHint(std::string_view text, ObjectView& members);
  ~CompactHint();
  CompactHint(const CompactHint&) = delete;
  CompactHint& operator=(const CompactHint&) = delete;

 private:
  friend class RecordReader;
  enum class Kind { kNone, kCompact, kChecked, kMembers };
  static Kind Covers(std::string_view text);
  // kMembers: the members, taken once; a later reader of the same text
  // splits it as checked text.
  static ObjectView TakeMembers();
  std::string_view saved_;
  bool saved_checked_;
  ObjectView* saved_members_;
};

// Reads record T from compact text: T::FromJSON(text) under a CompactHint.
template <class T>
Result<T> FromCompact(std::string_view text) {
  CompactHint hint(text);
  return T::FromJSON(text);
}
// Reads record T from text our own reader has already checked: a member or
// item of a value found valid and compact (as CheckedItems gives them).
template <class T>
Result<T> FromChecked(std::string_view text) {
  CompactHint hint(text, /*checked=*/true);
  return T::FromJSON(text);
}
// A Raw's text is compact; a checked one's is also valid.
template <class T>
Result<T> FromRaw(const json::Raw& raw) {
  CompactHint hint(raw.text(), raw.checked());
  return T::FromJSON(raw.text());
}
// Reads record T from an item whose members VisitRecords found: as
// FromChecked<T>(text), the members read as found.
template <class T>
Result<T> FromView(std::string_view text, ObjectView& members) {
  CompactHint hint(text, members);
  return T::FromJSON(text);
}

// The records of a list read in one walk (VisitRecords, `checked` as there),
// each as FromChecked<T> reads it, with the items kept in `items` when
// asked. False when the walk or a record fails, `out` and `items` left as
// they were: the caller then reads the list as before, for the same result
// or the same error.
template <class T>
bool ReadRecords(std::string_view list, bool checked, std::vector<T>& out,
                 std::vector<json::Raw>* items = nullptr) {
  std::vector<T> got;
  std::vector<json::Raw> kept;
  const bool read = VisitRecords(
      list, checked,
      [&](std::string_view item, ObjectView* members) {
        auto v = members != nullptr ? FromView<T>(item, *members) : FromChecked<T>(item);
        if (!v) return false;
        got.push_back(std::move(*v));
        return true;
      },
      items != nullptr ? &kept : nullptr);
  if (!read) return false;
  out = std::move(got);
  if (items != nullptr) *items = std::move(kept);
  return true;
}

class RecordReader {
 public:
  // `record`, `text` and `errors` must outlive the reader (a literal, the
  // text being read and a constant): members are read from views of the
  // text, so an object with very many members costs no map of them all.
  RecordReader(std::string_view record, std::string_view text, const RecordErrors& errors);
  // Reads the members of `view` (ObjectView::OfMembers), which must outlive
  // the reader.
  RecordReader(std::string_view record, ObjectView view, const RecordErrors& errors)
      : record_(record), errors_(&errors), view_(std::move(view)) {}

  bool ok() const { return !err_; }
  // The kept failure; an empty Error while ok().
  Error error() const { return err_ ? *err_ : Error(); }
  // Every member (made when first asked for).
  const RawObject& object() const;

  void Str(std::string_view key, std::string& out);
  void Int(std::string_view key, int64_t& out);
  void Real(std::string_view key, double& out);
  void Bool(std::string_view key, bool& out);
  void Opt(std::string_view key, std::optional<int64_t>& out);
  void Opt(std::string_view key, std::optional<double>& out);
  void Opt(std::string_view key, std::optional<bool>& out);
  void Opt(std::string_view key, std::optional<std::string>& out);
  // Keeps a null as the literal null.
  void Raw(std::string_view key, json::Raw& out);
  // Null reads as absent.
  void OptRaw(std::string_view key, std::optional<json::Raw>& out);
  // Null items read as "" and 0.
  void StrList(std::string_view key, std::vector<std::string>& out);
  void IntList(std::string_view key, std::vector<int64_t>& out);
  void RawList(std::string_view key, std::vector<json::Raw>& out);
  void RawMap(std::string_view key, RawObject& out);
  void OptRawMap(std::string_view key, std::optional<RawObject>& out);
  // Null values read as 0.
  void IntMap(std::string_view key, std::map<std::string, int64_t>& out);

  // A member read by `decode(const Raw&) -> Result<V>`; its failure is the
  // member's.
  template <class T, class F>
  void Value(std::string_view key, T& out, F&& decode) {
    if (const json::Raw* r = Get(key)) Set(key, decode(*r), out);
  }

  template <class T>
  void Record(std::string_view key, T& out) {
    if (std::string_view t = GetCompact(key); !t.empty()) SetNested(key, FromChecked<T>(t), out);
  }
  template <class T>
  void Opt(std::string_view key, std::optional<T>& out) {
    if (std::string_view t = GetCompact(key); !t.empty()) SetNested(key, FromChecked<T>(t), out);
  }
  template <class T>
  void List(std::string_view key, std::vector<T>& out) {
    std::string_view list = GetCompact(key);
    if (list.empty()) return;
    // The items and their members in one walk; a list it does not vouch for,
    // or an item that fails, is read as before for the failure's words.
    if (ReadRecords(list, /*checked=*/true, out)) return;
    std::vector<std::string_view> items;
    if (!Items(key, list, items)) return;
    out.clear();
    out.reserve(items.size());
    for (std::string_view item : items) {
      auto v = FromChecked<T>(item);
      if (!v) return FailNested(key, v.error());
      out.push_back(std::move(*v));
    }
  }
  template <class T>
  void Map(std::string_view key, std::map<std::string, T>& out) {
    RawObject raw;
    RawMap(key, raw);
    if (!ok()) return;
    out.clear();
    for (const auto& [k, v] : raw) {
      auto rec = T::FromJSON(v.text());
      if (!rec) return FailNested(key, rec.error());
      out.emplace(k, std::move(*rec));
    }
  }

  // The members that `declared` does not name (exact match).
  RawObject Extra(const std::vector<std::string_view>& declared) const;

  template <class T>
  Result<T> Done(T value) {
    if (err_) return std::unexpected(*err_);
    return value;
  }

 private:
  // The member's raw value, valid until the next Get; nullptr when absent,
  // null, or after a failure.
  const json::Raw* Get(std::string_view key);
  // The member's text in compact form: a view of the object's text when it
  // is written so (no copy), else of a compacted copy valid until the next
  // read; empty when absent, null, or after a failure. Either way it was
  // checked with the object, so what is read from it need not be again.
  std::string_view GetCompact(std::string_view key);
  // The items of `list`, the member's text as GetCompact gave it, as views
  // in compact form, valid until the next read; false when it fails (the
  // failure is kept).
  bool Items(std::string_view key, std::string_view list, std::vector<std::string_view>& items);
  template <class V, class T>
  void Set(std::string_view key, Result<V> v, T& out) {
    if (!v) return Fail(key, v.error());
    out = std::move(*v);
  }
  template <class V, class T>
  void SetNested(std::string_view key, Result<V> v, T& out) {
    if (!v) return FailNested(key, v.error());
    out = std::move(*v);
  }
  void Fail(std::string_view key, const Error& cause);
  void FailNested(std::string_view key, const Error& err);

  std::string_view record_;
  const RecordErrors* errors_;
  ObjectView view_;
  json::Raw got_;  // what Get returned last
  std::vector<json::Raw> got_items_;  // what Items returned last, when copied
  mutable std::optional<RawObject> obj_;
  std::optional<Error> err_;
};

// Writers of members left out when empty (zero, false, "", no items) or
// absent.
void OmitEmpty(Writer& w, std::string_view key, const std::string& v);
void OmitEmpty(Writer& w, std::string_view key, int64_t v);
void OmitEmpty(Writer& w, std::string_view key, double v);
void OmitEmpty(Writer& w, std::string_view key, bool v);
void OmitEmpty(Writer& w, std::string_view key, const Raw& v);
void OmitEmpty(Writer& w, std::string_view key, const std::vector<std::string>& v);
void OmitAbsent(Writer& w, std::string_view key, const std::optional<int64_t>& v);
void OmitAbsent(Writer& w, std::string_view key, const std::optional<double>& v);
void OmitAbsent(Writer& w, std::string_view key, const std::optional<bool>& v);
void OmitAbsent(Writer& w, std::string_view key, const std::optional<std::string>& v);
// Always-written lists ([] when empty).
void StrList(Writer& w, std::string_view key, const std::vector<std::string>& v);
void IntList(Writer& w, std::string_view key, const std::vector<int64_t>& v);
template <class T>
void List(Writer& w, std::string_view key, const std::vector<T>& v) {
  w.Key(key).BeginArray();
  for (const auto& item : v) item.ToJSON(w);
  w.EndArray();
}
template <class T>
void OmitEmptyList(Writer& w, std::string_view key, const std::vector<T>& v) {
  if (!v.empty()) List(w, key, v);
}

// A record's text through its Writer form.
template <class T>
std::string Encode(const T& rec) {
  Writer w;
  rec.ToJSON(w);
  return w.Take();
}

// The encoded declared members with the extra keys added (a declared key
// wins); with extras the keys come out in byte order.
std::string MergeExtra(std::string encoded, const RawObject& extra);

}  // namespace vornami::base::json
