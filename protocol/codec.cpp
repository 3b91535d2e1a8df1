#include "protocol/codec.h"

#include <algorithm>

#include <fmt/format.h>

namespace vornami::protocol::codec {

Fields::Fields(std::string_view record, std::string_view text) : record_(record) {
  if (text == "null") return;  // null decodes to the empty record
  auto obj = json::ScanObject(text);
  if (!obj) {
    err_ = Error::Wrap(fmt::format("decode {}", record_), obj.error());
    return;
  }
  obj_ = std::move(*obj);
}

const json::Raw* Fields::Get(std::string_view key) {
  if (!ok()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->second.IsNull()) return nullptr;
  return &it->second;
}

void Fields::Fail(std::string_view key, const Error& cause) {
  if (err_) return;
  err_ = Error::Wrap(fmt::format("field {}.{}", record_, key), cause);
}

void Fields::Str(std::string_view key, std::string& out) {
  if (const json::Raw* r = Get(key)) Set(key, json::DecodeString(r->text()), out);
}
void Fields::Int(std::string_view key, int64_t& out) {
  if (const json::Raw* r = Get(key)) Set(key, json::DecodeInt(r->text()), out);
}
void Fields::Real(std::string_view key, double& out) {
  if (const json::Raw* r = Get(key)) Set(key, json::DecodeDouble(r->text()), out);
}
void Fields::Bool(std::string_view key, bool& out) {
  if (const json::Raw* r = Get(key)) Set(key, json::DecodeBool(r->text()), out);
}
void Fields::Opt(std::string_view key, std::optional<int64_t>& out) {
  if (const json::Raw* r = Get(key)) Set(key, json::DecodeInt(r->text()), out);
}
void Fields::Opt(std::string_view key, std::optional<bool>& out) {
  if (const json::Raw* r = Get(key)) Set(key, json::DecodeBool(r->text()), out);
}
void Fields::Raw(std::string_view key, json::Raw& out) {
  if (!ok()) return;
  auto it = obj_.find(key);
  if (it != obj_.end()) out = it->second;
}
void Fields::OptRaw(std::string_view key, std::optional<json::Raw>& out) {
  if (const json::Raw* r = Get(key)) out = *r;
}
void Fields::Bytes(std::string_view key, std::optional<std::string>& out) {
  const json::Raw* r = Get(key);
  if (!r) return;
  auto s = json::DecodeString(r->text());
  if (!s) return Fail(key, s.error());
  Set(key, Base64Decode(*s), out);
}
void Fields::StrList(std::string_view key, std::vector<std::string>& out) {
  const json::Raw* r = Get(key);
  if (!r) return;
  auto items = json::ScanArray(r->text());
  if (!items) return Fail(key, items.error());
  out.clear();
  for (const json::Raw& item : *items) {
    std::string s;
    if (!item.IsNull()) {
      auto v = json::DecodeString(item.text());
      if (!v) return Fail(key, v.error());
      s = std::move(*v);
    }
    out.push_back(std::move(s));
  }
}
void Fields::IntList(std::string_view key, std::vector<int64_t>& out) {
  const json::Raw* r = Get(key);
  if (!r) return;
  auto items = json::ScanArray(r->text());
  if (!items) return Fail(key, items.error());
  out.clear();
  for (const json::Raw& item : *items) {
    int64_t n = 0;
    if (!item.IsNull()) {
      auto v = json::DecodeInt(item.text());
      if (!v) return Fail(key, v.error());
      n = *v;
    }
    out.push_back(n);
  }
}
void Fields::RawMap(std::string_view key, json::RawObject& out) {
  const json::Raw* r = Get(key);
  if (!r) return;
  auto obj = json::ScanObject(r->text());
  if (!obj) return Fail(key, obj.error());
  out = std::move(*obj);
}
void Fields::OptRawMap(std::string_view key, std::optional<json::RawObject>& out) {
  const json::Raw* r = Get(key);
  if (!r) return;
  auto obj = json::ScanObject(r->text());
  if (!obj) return Fail(key, obj.error());
  out = std::move(*obj);
}
void Fields::IntMap(std::string_view key, std::map<std::string, int64_t>& out) {
  json::RawObject raw;
  RawMap(key, raw);
  if (!ok()) return;
  out.clear();
  for (const auto& [k, v] : raw) {
    int64_t n = 0;
    if (!v.IsNull()) {
      auto d = json::DecodeInt(v.text());
      if (!d) return Fail(key, d.error());
      n = *d;
    }
    out.emplace(k, n);
  }
}

json::RawObject Fields::Extra(const std::vector<std::string_view>& declared) const {
  json::RawObject extra;
  for (const auto& [k, v] : obj_) {
    if (std::find(declared.begin(), declared.end(), k) == declared.end()) extra.emplace(k, v);
  }
  return extra;
}

void OmitEmpty(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, v);
}
void OmitEmpty(json::Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
void OmitEmpty(json::Writer& w, std::string_view key, double v) {
  if (v != 0) w.Key(key).Double(v);
}
void OmitEmpty(json::Writer& w, std::string_view key, bool v) {
  if (v) w.Key(key).Bool(true);
}
void OmitEmpty(json::Writer& w, std::string_view key, const json::Raw& v) {
  if (!v.empty()) w.Key(key).RawValue(v);
}
void OmitEmpty(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) StrList(w, key, v);
}
void OmitAbsent(json::Writer& w, std::string_view key, const std::optional<int64_t>& v) {
  if (v) w.Key(key).Int(*v);
}
void OmitAbsent(json::Writer& w, std::string_view key, const std::optional<bool>& v) {
  if (v) w.Key(key).Bool(*v);
}
void StrList(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  w.Key(key).BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}
void IntList(json::Writer& w, std::string_view key, const std::vector<int64_t>& v) {
  w.Key(key).BeginArray();
  for (int64_t n : v) w.Int(n);
  w.EndArray();
}

std::string MergeExtra(std::string encoded, const json::RawObject& extra) {
  if (extra.empty()) return encoded;
  auto obj = json::ScanObject(encoded);
  if (!obj) return encoded;  // our own writer's output always scans
  for (const auto& [k, v] : extra) obj->try_emplace(k, v);
  json::Writer w(encoded.size() + 64);
  w.Object(*obj);
  return w.Take();
}

namespace {
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t n = uint8_t(data[i]) << 16;
    if (rest == 2) n |= uint8_t(data[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict like Go's StdEncoding: padding required, line ends skipped.
Result<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  auto illegal = [](size_t at) {
    return base::Fail(fmt::format("illegal base64 data at input byte {}", at),
                      base::ErrorCode::kInvalidArgument);
  };
  if (clean.size() % 4 != 0) return illegal(clean.size() / 4 * 4);
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=' && i + 4 == clean.size() && j >= 2) {
        if (j == 2 && clean[i + 3] != '=') return illegal(i + j);
        v[j] = 0;
        ++pad;
        continue;
      }
      v[j] = Sextet(c);
      if (v[j] < 0) return illegal(i + j);
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += char((n >> 16) & 0xff);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

}  // namespace vornami::protocol::codec
