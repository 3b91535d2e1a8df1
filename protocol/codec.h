// Shared reading and writing helpers of the wire records (package-internal).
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

namespace vornami::protocol::codec {

namespace json = base::json;
using base::Error;
using base::Result;

// Reads the declared members of one JSON object. The first failure is kept
// and later reads become no-ops, so a FromJSON is a flat list of reads. A JSON
// null leaves a member empty (absent for optionals; kept as null in a Raw).
class Fields {
 public:
  Fields(std::string_view record, std::string_view text);

  bool ok() const { return !err_; }
  const json::RawObject& object() const { return obj_; }

  void Str(std::string_view key, std::string& out);
  void Int(std::string_view key, int64_t& out);
  void Real(std::string_view key, double& out);
  void Bool(std::string_view key, bool& out);
  void Opt(std::string_view key, std::optional<int64_t>& out);
  void Opt(std::string_view key, std::optional<bool>& out);
  void Raw(std::string_view key, json::Raw& out);
  // An optional raw value: null reads as absent.
  void OptRaw(std::string_view key, std::optional<json::Raw>& out);
  // Base64 bytes; null reads as absent.
  void Bytes(std::string_view key, std::optional<std::string>& out);
  void StrList(std::string_view key, std::vector<std::string>& out);
  void IntList(std::string_view key, std::vector<int64_t>& out);
  void RawMap(std::string_view key, json::RawObject& out);
  void OptRawMap(std::string_view key, std::optional<json::RawObject>& out);
  void IntMap(std::string_view key, std::map<std::string, int64_t>& out);

  // A nested record's own error is passed on as it is: it already names its
  // record and field (and a ContentBlock's carries its fixed prefix).
  template <class T>
  void Record(std::string_view key, T& out) {
    if (const json::Raw* r = Get(key)) SetRecord(T::FromJSON(r->text()), out);
  }
  template <class T>
  void Opt(std::string_view key, std::optional<T>& out) {
    if (const json::Raw* r = Get(key)) SetRecord(T::FromJSON(r->text()), out);
  }
  template <class T>
  void List(std::string_view key, std::vector<T>& out) {
    const json::Raw* r = Get(key);
    if (!r) return;
    auto items = json::ScanArray(r->text());
    if (!items) return Fail(key, items.error());
    out.clear();
    out.reserve(items->size());
    for (const json::Raw& item : *items) {
      auto v = T::FromJSON(item.text());
      if (!v) return FailAsIs(v.error());
      out.push_back(std::move(*v));
    }
  }
  template <class T>
  void Map(std::string_view key, std::map<std::string, T>& out) {
    json::RawObject raw;
    RawMap(key, raw);
    if (!ok()) return;
    out.clear();
    for (const auto& [k, v] : raw) {
      auto rec = T::FromJSON(v.text());
      if (!rec) return FailAsIs(rec.error());
      out.emplace(k, std::move(*rec));
    }
  }

  // The keys of the object that `declared` does not name (exact match).
  json::RawObject Extra(const std::vector<std::string_view>& declared) const;

  template <class T>
  Result<T> Done(T value) {
    if (err_) return std::unexpected(*err_);
    return value;
  }

 private:
  // The member's raw value; nullptr when absent, null, or after a failure.
  const json::Raw* Get(std::string_view key);
  template <class V, class T>
  void Set(std::string_view key, Result<V> v, T& out) {
    if (!v) return Fail(key, v.error());
    out = std::move(*v);
  }
  template <class V, class T>
  void SetRecord(Result<V> v, T& out) {
    if (!v) return FailAsIs(v.error());
    out = std::move(*v);
  }
  void Fail(std::string_view key, const Error& cause);
  void FailAsIs(const Error& err) {
    if (!err_) err_ = err;
  }

  std::string_view record_;
  json::RawObject obj_;
  std::optional<Error> err_;
};

// Writers of omit-when-empty members.
void OmitEmpty(json::Writer& w, std::string_view key, const std::string& v);
void OmitEmpty(json::Writer& w, std::string_view key, int64_t v);
void OmitEmpty(json::Writer& w, std::string_view key, double v);
void OmitEmpty(json::Writer& w, std::string_view key, bool v);
void OmitEmpty(json::Writer& w, std::string_view key, const json::Raw& v);
void OmitEmpty(json::Writer& w, std::string_view key, const std::vector<std::string>& v);
void OmitAbsent(json::Writer& w, std::string_view key, const std::optional<int64_t>& v);
void OmitAbsent(json::Writer& w, std::string_view key, const std::optional<bool>& v);
void StrList(json::Writer& w, std::string_view key, const std::vector<std::string>& v);
void IntList(json::Writer& w, std::string_view key, const std::vector<int64_t>& v);

// An always-written list of records ([] when empty).
template <class T>
void List(json::Writer& w, std::string_view key, const std::vector<T>& v) {
  w.Key(key).BeginArray();
  for (const auto& item : v) item.ToJSON(w);
  w.EndArray();
}
template <class T>
void OmitEmptyList(json::Writer& w, std::string_view key, const std::vector<T>& v) {
  if (!v.empty()) List(w, key, v);
}

template <class T>
std::string Encode(const T& rec) {
  json::Writer w;
  rec.ToJSON(w);
  return w.Take();
}

// The encoded declared members with the extra keys added (a declared key
// wins); with extras the keys come out in byte order.
std::string MergeExtra(std::string encoded, const json::RawObject& extra);

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace vornami::protocol::codec
