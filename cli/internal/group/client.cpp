/*
 * Talks to the group HTTP API and turns its answers into typed records or errors. A call checks
 * and escapes its ids into a path, sends it through doJSON with the bearer credential, and hands
 * the body to a decoder that runs the record's FromJSON. Failures travel back as error results, so
 * callers test each one before using the value. loadClient builds a ready client from the config,
 * and ResolveGroupID maps what a user typed to a group ID. The helpers at the end shorten
 * timestamps for printing.
 */
#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"
#include "group/group.h"
#include "httpclient/httpclient.h"

namespace vornami::group {

namespace {

namespace json = base::json;

constexpr json::RecordErrors kGroupDecodeErrors{.field = "{0}.{1}"};
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
// Answers of the group API are small; anything larger is not one.
constexpr size_t kMaxAnswer = 8 << 20;

// An absent time is Go's zero time; a present one must be RFC 3339.
base::Status checkTime(std::string_view record, std::string_view key, std::string& value) {
  // The zero time is written back into the record, so code that prints it later finds a
  // well-formed timestamp and not an empty string.
  if (value.empty()) {
    value = kZeroTime;
    return {};
  }
  // Parsing only validates: the parsed time is dropped and the record keeps the text as it was
  // sent, offset and fraction included.
  if (auto t = base::ParseRFC3339(value); !t) {
    return base::Fail(fmt::format("{}.{}: {}", record, key, t.error().message()));
  }
  return {};
}

// All or nothing: the first element that fails to decode fails the whole list, so callers never
// see a partial one.
template <class T>
base::Result<std::vector<T>> decodeList(std::string_view text) {
  auto items = json::ScanArray(text);
  if (!items) return std::unexpected(items.error());
  std::vector<T> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    auto v = json::FromRaw<T>(item);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Takes the Result of doJSON directly so calls can be nested. A request error passes through
// unchanged, while a decoding error gains the "decode response" prefix. An empty body, which
// doJSON returns for a 204, becomes a default T without going through FromJSON.
template <class T>
base::Result<T> decodeAnswer(base::Result<std::string> body) {
  if (!body) return std::unexpected(body.error());
  auto v = body->empty() ? base::Result<T>(T{}) : T::FromJSON(*body);
  if (!v) return base::WrapFail("decode response", v.error());
  return v;
}

// Same contract as decodeAnswer, except that an empty body means an empty list.
template <class T>
base::Result<std::vector<T>> decodeListAnswer(base::Result<std::string> body) {
  if (!body) return std::unexpected(body.error());
  if (body->empty()) return std::vector<T>{};
  auto v = decodeList<T>(*body);
  if (!v) return base::WrapFail("decode response", v.error());
  return v;
}

std::string jsonObject(std::string_view key, std::string_view value) {
  json::Writer w;
  w.BeginObject().Field(key, value).EndObject();
  return w.Take();
}

}  // namespace

// ---- Records ----

base::Result<Group> Group::FromJSON(std::string_view text) {
  json::RecordReader r("Group", text, kGroupDecodeErrors);
  Group v;
  r.Str("group_id", v.group_id);
  r.Str("name", v.name);
  r.Str("created_by", v.created_by);
  r.Str("created_at", v.created_at);
  auto out = r.Done(std::move(v));
  // Times are checked only once Done has accepted the record, so a decoding error is reported
  // ahead of a bad time. The check works on out, because v has been moved from by then.
  if (out) {
    if (auto st = checkTime("Group", "created_at", out->created_at); !st) return std::unexpected(st.error());
  }
  return out;
}

base::Result<GroupMember> GroupMember::FromJSON(std::string_view text) {
  json::RecordReader r("GroupMember", text, kGroupDecodeErrors);
  GroupMember v;
  r.Str("group_id", v.group_id);
  r.Str("user_id", v.user_id);
  r.Str("joined_at", v.joined_at);
  r.Str("invited_by", v.invited_by);
  auto out = r.Done(std::move(v));
  if (out) {
    if (auto st = checkTime("GroupMember", "joined_at", out->joined_at); !st) return std::unexpected(st.error());
  }
  return out;
}

base::Result<GroupDetail> GroupDetail::FromJSON(std::string_view text) {
  json::RecordReader r("GroupDetail", text, kGroupDecodeErrors);
  GroupDetail v;
  r.Str("group_id", v.group_id);
  r.Str("name", v.name);
  r.Str("created_by", v.created_by);
  r.Str("created_at", v.created_at);
  r.List("members", v.members);
  r.Int("online_nodes", v.online_nodes);
  r.Int("active_invites", v.active_invites);
  auto out = r.Done(std::move(v));
  if (out) {
    if (auto st = checkTime("GroupDetail", "created_at", out->created_at); !st) return std::unexpected(st.error());
  }
  return out;
}

base::Result<GroupInvite> GroupInvite::FromJSON(std::string_view text) {
  json::RecordReader r("GroupInvite", text, kGroupDecodeErrors);
  GroupInvite v;
  r.Str("invite_id", v.invite_id);
  r.Str("group_id", v.group_id);
  r.Str("token_hash", v.token_hash);
  r.Str("created_by", v.created_by);
  r.Str("created_at", v.created_at);
  r.Str("expires_at", v.expires_at);
  auto out = r.Done(std::move(v));
  if (out) {
    // created_at goes first, so when both times are malformed the error names created_at.
    if (auto st = checkTime("GroupInvite", "created_at", out->created_at); !st) return std::unexpected(st.error());
    if (auto st = checkTime("GroupInvite", "expires_at", out->expires_at); !st) return std::unexpected(st.error());
  }
  return out;
}

base::Result<InviteResponse> InviteResponse::FromJSON(std::string_view text) {
  json::RecordReader r("InviteResponse", text, kGroupDecodeErrors);
  InviteResponse v;
  r.Str("token", v.token);
  r.Record("invite", v.invite);
  return r.Done(std::move(v));
}

// Only the message and a coarse code survive the conversion. Statuses without a line here, such as
// 409 or 500, stay kUnknown.
base::Error APIError::ToError() const {
  base::ErrorCode code = base::ErrorCode::kUnknown;
  if (StatusCode == 404) code = base::ErrorCode::kNotFound;
  if (StatusCode == 401 || StatusCode == 403) code = base::ErrorCode::kPermissionDenied;
  if (StatusCode == 400) code = base::ErrorCode::kInvalidArgument;
  return base::Error(Message, code);
}

// ---- Paths ----

base::Status CheckPathID(std::string_view what, std::string_view id) {
  // escapeSegment leaves dots as they are, so "." and ".." would reach the URL as dot segments and
  // could change which resource is addressed. An empty id would shorten the path to that of the
  // parent collection.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos) {
    return base::Fail(fmt::format("invalid {} {}", what, base::Quote(id)), base::ErrorCode::kInvalidArgument);
  }
  return {};
}

// Percent-encodes everything outside the unreserved URL characters, byte by byte: "a b" becomes
// "a%20b", and a two-byte UTF-8 letter becomes two escapes.
std::string escapeSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  // The unsigned type matters: a byte above 0x7F held in a signed char would be negative and would
  // not format as two hex digits.
  for (unsigned char c : segment) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace {

// "/api/groups/<id>[/<sub>/<id2>]" with each id checked and escaped.
base::Result<std::string> groupPath(std::string_view group_id, std::string_view sub = "",
                                    std::string_view what2 = "", std::string_view id2 = "") {
  if (auto st = CheckPathID("group id", group_id); !st) return std::unexpected(st.error());
  std::string path = "/api/groups/" + escapeSegment(group_id);
  // sub is appended unescaped, so it must be a fixed word from the caller and not user input.
  if (!sub.empty()) path += "/" + std::string(sub);
  // what2 only labels the error and switches the second id on; it never enters the path. With
  // "g1", "invites", "invite id" and "i 2" the result is "/api/groups/g1/invites/i%202".
  if (!what2.empty()) {
    if (auto st = CheckPathID(what2, id2); !st) return std::unexpected(st.error());
    path += "/" + escapeSegment(id2);
  }
  return path;
}

}  // namespace

// ---- Client ----

Client::Client(std::string base_url, std::string credential)
    : base_url_(std::move(base_url)), credential_(std::move(credential)),
      http_(httpclient::ShortRequestWithTimeout(kTimeout)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// Sends one request and returns the raw body. path must start with '/', since the constructor has
// stripped all trailing slashes from base_url_ and the two are simply joined.
base::Result<std::string> Client::doJSON(std::string_view method, std::string_view path,
                                         std::optional<std::string> body) {
  httpclient::Request req{.method = std::string(method), .url = base_url_ + std::string(path)};
  if (body) {
    req.body = std::move(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.headers.emplace_back("Authorization", "Bearer " + credential_);
  // A malformed base URL is reported here as its own error, before any request is attempted. The
  // message quotes the URL only; the credential sits in a header.
  if (!httpclient::ParseURL(req.url)) {
    return base::WrapFail("create request", base::Error(fmt::format("parse {}: invalid URL", base::Quote(req.url))));
  }
  // The cap handed over here is 8 << 20, or 8388608 bytes.
  auto resp = http_->Do(base::Context::Background().WithTimeout(kTimeout), req, kMaxAnswer);
  if (!resp) return base::WrapFail("request failed", resp.error());
  if (resp->status >= 400) {
    APIError api{.Message = "", .StatusCode = resp->status};
    std::string text;
    json::RecordReader r("error", resp->body, kGroupDecodeErrors);
    r.Str("error", text);
    // An error body need not be JSON; a proxy may answer with a page of its own. If it can't be
    // read, or its "error" text is missing or empty, the message falls back to the status, such as
    // "HTTP 502".
    api.Message = r.ok() && !text.empty() ? text : fmt::format("HTTP {}", resp->status);
    return std::unexpected(api.ToError());
  }
  // The empty string is the signal decodeAnswer and decodeListAnswer recognise as "no content".
  if (resp->status == 204) return std::string();
  // The move is needed to avoid a copy, as body is a member of resp and not a local variable.
  return std::move(resp->body);
}

base::Result<std::vector<Group>> Client::ListGroups() {
  return decodeListAnswer<Group>(doJSON("GET", "/api/groups", std::nullopt));
}

// The name travels in the JSON body, so it needs neither CheckPathID nor escaping for a path.
base::Result<Group> Client::CreateGroup(std::string_view name) {
  return decodeAnswer<Group>(doJSON("POST", "/api/groups", jsonObject("name", name)));
}

base::Result<GroupDetail> Client::GetGroup(std::string_view group_id) {
  auto path = groupPath(group_id);
  if (!path) return std::unexpected(path.error());
  return decodeAnswer<GroupDetail>(doJSON("GET", *path, std::nullopt));
}

// ttl_days is passed on without a range check; the server's refusal, if there is one, comes back
// as the error.
base::Result<InviteResponse> Client::CreateInvite(std::string_view group_id, int64_t ttl_days) {
  auto path = groupPath(group_id, "invites");
  if (!path) return std::unexpected(path.error());
  json::Writer w;
  w.BeginObject().Field("ttl_days", static_cast<long long>(ttl_days)).EndObject();
  return decodeAnswer<InviteResponse>(doJSON("POST", *path, w.Take()));
}

base::Result<std::vector<GroupInvite>> Client::ListInvites(std::string_view group_id) {
  auto path = groupPath(group_id, "invites");
  if (!path) return std::unexpected(path.error());
  return decodeListAnswer<GroupInvite>(doJSON("GET", *path, std::nullopt));
}

// Any body in the answer is ignored: a status below 400 counts as success.
base::Status Client::RevokeInvite(std::string_view group_id, std::string_view invite_id) {
  auto path = groupPath(group_id, "invites", "invite id", invite_id);
  if (!path) return std::unexpected(path.error());
  auto r = doJSON("DELETE", *path, std::nullopt);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<Group> Client::JoinGroup(std::string_view token) {
  return decodeAnswer<Group>(doJSON("POST", "/api/groups/join", jsonObject("token", token)));
}

base::Status Client::RemoveMember(std::string_view group_id, std::string_view user_id) {
  auto path = groupPath(group_id, "members", "user id", user_id);
  if (!path) return std::unexpected(path.error());
  auto r = doJSON("DELETE", *path, std::nullopt);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Uses the same path as GetGroup; only the method tells the two apart.
base::Status Client::DeleteGroup(std::string_view group_id) {
  auto path = groupPath(group_id);
  if (!path) return std::unexpected(path.error());
  auto r = doJSON("DELETE", *path, std::nullopt);
  if (!r) return std::unexpected(r.error());
  return {};
}

// An exact ID match beats a name match. If one group is named "g2" and another has the ID "g2",
// the argument "g2" picks the latter. Each call fetches the list anew, and matching is
// case-sensitive.
base::Result<std::string> Client::ResolveGroupID(std::string_view arg) {
  auto groups = ListGroups();
  if (!groups) return std::unexpected(groups.error());
  for (const auto& g : *groups) {
    if (g.group_id == arg) return g.group_id;
  }
  // These pointers refer to elements of groups, which must stay unmodified until the ID has been
  // copied out.
  std::vector<const Group*> named;
  for (const auto& g : *groups) {
    if (g.name == arg) named.push_back(&g);
  }
  if (named.size() == 1) return named.front()->group_id;
  // Names need not be unique. Guessing would be dangerous, because callers go on to delete groups
  // or remove members with the result.
  if (named.size() > 1) {
    return base::Fail(
        fmt::format("ambiguous group name {} — multiple groups match. Use group ID directly", base::Quote(arg)));
  }
  return base::Fail(fmt::format("no group named {} found in your groups", base::Quote(arg)),
                    base::ErrorCode::kNotFound);
}

// Every check comes before the Client is constructed, so a caller holding one has a relay address
// and a non-empty credential. The config is returned too, for callers that need more than the
// connection.
base::Result<std::pair<Client, config::Config>> loadClient() {
  auto cfg = config::Load();
  if (!cfg) return base::WrapFail("load config", cfg.error());
  if (cfg->RelayURL.empty()) {
    return base::Fail("group commands require a network connection. Run `vornami network` first");
  }
  // RelayToken wins when both are set; Token is only the fallback.
  std::string credential = !cfg->RelayToken.empty() ? cfg->RelayToken : cfg->Token;
  if (credential.empty()) return base::Fail("not authenticated. Run `vornami login` first");
  // The credential goes only to a relay address that may carry one.
  if (auto st = config::CheckRelayURL(cfg->RelayURL); !st) return std::unexpected(st.error());
  // The URL is copied, not moved, because cfg is handed to the caller on the next line.
  Client client(cfg->RelayURL, std::move(credential));
  return std::pair<Client, config::Config>(std::move(client), std::move(*cfg));
}

// ---- Times as printed ----

std::string dateOf(std::string_view rfc3339) { return std::string(rfc3339.substr(0, 10)); }

// Relies on "YYYY-MM-DDTHH:MM:SS" being 19 characters, so index 19 is where a fraction or the zone
// begins. Shorter text comes back unchanged.
std::string rfc3339Seconds(std::string_view t) {
  std::string out(t);
  // Drop a fraction of a second: "…:SS.123+02:00" -> "…:SS+02:00".
  if (out.size() > 19 && out[19] == '.') {
    // For ".123+00:00" end stops at 23, and erasing 4 characters from 19 moves the zone up to
    // index 19, where the next step expects it.
    size_t end = 20;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    out.erase(19, end - 19);
  }
  if (out.size() > 19) {
    // Spellings of UTC are unified to "Z"; other offsets are kept, not converted. zone is a view
    // into out, so it must not be read after the replace.
    std::string_view zone = std::string_view(out).substr(19);
    if (zone == "z" || zone == "+00:00" || zone == "-00:00") out.replace(19, std::string::npos, "Z");
  }
  return out;
}

}  // namespace vornami::group
