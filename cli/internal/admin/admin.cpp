/*
 * Sends operator requests to the relay over HTTP and turns its JSON answers into records, which
 * can be written back as JSON or laid out as a text table. GetNodes and SetNickname both go
 * through doJSON, which adds the bearer token, checks the address, sends the request and maps a
 * status of 400 or more to a failure. The roster body then goes to AdminNodesResponse::FromJSON,
 * and the resulting node list is what printNodesTable takes. Between calls the client holds
 * nothing but the address, token and options it was built with.
 */
#include "admin/admin.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"
#include "config/config.h"
#include "httpclient/httpclient.h"

namespace vornami::admin {

namespace json = base::json;

namespace {

constexpr json::RecordErrors kAdminDecodeErrors{};
// Rosters of large networks are still far below this.
constexpr size_t kMaxAnswer = 32 << 20;

// One path segment, every byte outside the unreserved set escaped.
std::string escapeSegment(std::string_view s) {
  std::string out;
  // The byte is unsigned because isalnum is undefined for negative values, and so that 0x80 and
  // above give exactly two hex digits. "n?x#y" becomes "n%3Fx%23y".
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

void AdminNodeBench::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("model", model).Field("tps", tps);
  json::OmitEmpty(w, "prompt_tps", prompt_tps);
  json::OmitEmpty(w, "max_ctx", max_ctx);
  json::OmitEmpty(w, "survival_ctx", survival_ctx);
  w.EndObject();
}

// No read is checked on its own: a malformed document surfaces in the Result of Done. An absent
// key leaves the member's default, which is how optional keys come back as empty or 0.
base::Result<AdminNodeBench> AdminNodeBench::FromJSON(std::string_view text) {
  json::RecordReader r("AdminNodeBench", text, kAdminDecodeErrors);
  AdminNodeBench v;
  r.Str("model", v.model);
  r.Real("tps", v.tps);
  r.Real("prompt_tps", v.prompt_tps);
  r.Int("max_ctx", v.max_ctx);
  r.Int("survival_ctx", v.survival_ctx);
  return r.Done(std::move(v));
}

// The order of these calls is the key order of the output, so the place of a new field here
// decides where it appears under --json.
void AdminNodeInfo::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("node_id", node_id).Field("short_id", short_id).Field("nickname", nickname);
  json::OmitEmpty(w, "display_name", display_name);
  w.Field("owner", owner).Field("owner_user_id", owner_user_id).Field("assigned_role", assigned_role);
  json::OmitEmpty(w, "assigned_model", assigned_model);
  w.Field("practical_role", practical_role);
  json::OmitEmpty(w, "practical_model", practical_model);
  w.Field("state", state).Field("online", online);
  json::OmitEmpty(w, "region", region);
  w.Field("banned", banned);
  json::OmitEmptyList(w, "benchmarks", benchmarks);
  w.EndObject();
}

base::Result<AdminNodeInfo> AdminNodeInfo::FromJSON(std::string_view text) {
  json::RecordReader r("AdminNodeInfo", text, kAdminDecodeErrors);
  AdminNodeInfo v;
  r.Str("node_id", v.node_id);
  r.Str("short_id", v.short_id);
  r.Str("nickname", v.nickname);
  r.Str("display_name", v.display_name);
  r.Str("owner", v.owner);
  r.Str("owner_user_id", v.owner_user_id);
  r.Str("assigned_role", v.assigned_role);
  r.Str("assigned_model", v.assigned_model);
  r.Str("practical_role", v.practical_role);
  r.Str("practical_model", v.practical_model);
  r.Str("state", v.state);
  r.Bool("online", v.online);
  r.Str("region", v.region);
  r.Bool("banned", v.banned);
  r.List("benchmarks", v.benchmarks);
  return r.Done(std::move(v));
}

// List, unlike OmitEmptyList, keeps the key when there are no nodes. The two counts are the
// relay's own figures and are never derived from the list.
void AdminNodesResponse::ToJSON(json::Writer& w) const {
  w.BeginObject();
  json::List(w, "nodes", nodes);
  w.Field("total", total).Field("online_count", online_count).Field("generated_at", generated_at);
  w.EndObject();
}

std::string AdminNodesResponse::ToJSON() const { return json::Encode(*this); }

base::Result<AdminNodesResponse> AdminNodesResponse::FromJSON(std::string_view text) {
  json::RecordReader r("AdminNodesResponse", text, kAdminDecodeErrors);
  AdminNodesResponse v;
  r.List("nodes", v.nodes);
  r.Int("total", v.total);
  r.Int("online_count", v.online_count);
  r.Str("generated_at", v.generated_at);
  return r.Done(std::move(v));
}

std::string APIError::Text() const { return fmt::format("relay error (HTTP {}): {}", StatusCode, Message); }

Client::Client(std::string base_url, std::string token, Options options)
    : base_url_(std::move(base_url)), token_(std::move(token)), options_(std::move(options)) {}

base::Result<std::string> Client::doJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                                         const std::string* body, bool want_answer) {
  // The path is appended as it stands, so callers pass one that starts with "/" and is already
  // escaped.
  httpclient::Request req{.method = std::string(method), .url = base_url_ + std::string(path)};
  req.headers.emplace_back("Authorization", "Bearer " + token_);
  // A null body means no body and no Content-Type; the GET of the roster relies on that.
  if (body != nullptr) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // The operator token goes only where a relay credential may.
  if (auto st = config::CheckRelayURL(base_url_); !st) return base::WrapFail("create request", st.error());
  // A refused address has returned by now, so neither the request nor its Authorization header
  // goes out. The same timeout, 15 s by default, is given to the client and to the context of the
  // call.
  httpclient::Client http({.total_timeout = options_.timeout, .test_ca_pem = options_.test_ca_pem});
  auto resp = http.Do(ctx.WithTimeout(options_.timeout), req, kMaxAnswer);
  if (!resp) return base::WrapFail("request failed", resp.error());
  // Anything below 400 counts as an answer. For a caller that wants none, as SetNickname does, the
  // body is dropped.
  if (resp->status < 400) {
    if (!want_answer || resp->status == 204) return std::string();
    return std::move(resp->body);
  }
  // The fallback text is set first and replaced only by a non-empty "error" string. A 502 with a
  // plain text body therefore reads "relay error (HTTP 502): HTTP 502".
  APIError api{.Message = fmt::format("HTTP {}", resp->status), .StatusCode = resp->status};
  json::RecordReader r("error", resp->body, kAdminDecodeErrors);
  std::string text;
  r.Str("error", text);
  // ok() is consulted instead of Done(), since a body that isn't JSON must not hide the HTTP
  // status behind a decoding error.
  if (r.ok() && !text.empty()) api.Message = text;
  return base::Fail(api.Text());
}

base::Result<AdminNodesResponse> Client::GetNodes(const base::Context& ctx) {
  auto body = doJSON(ctx, "GET", "/v1/admin/nodes", nullptr, true);
  if (!body) return base::Fail(body.error());
  // A 204 arrives here as an empty string, which is no JSON document; it is taken as an empty
  // roster before the decoder sees it.
  if (body->empty()) return AdminNodesResponse{};
  auto nodes = AdminNodesResponse::FromJSON(*body);
  if (!nodes) return base::WrapFail("decode response", nodes.error());
  return nodes;
}

base::Status Client::SetNickname(const base::Context& ctx, std::string_view node_id, std::string_view nickname) {
  // Escaping can't help with dots, which are unreserved and pass unchanged:
  // "/v1/admin/nodes/../nickname" would resolve to "/v1/admin/nickname". An empty id would leave
  // no segment at all.
  if (node_id.empty() || node_id == "." || node_id == ".." || node_id.find('/') != std::string_view::npos) {
    return base::Fail(fmt::format("invalid node id {}", base::Quote(node_id)), base::ErrorCode::kInvalidArgument);
  }
  json::Writer w;
  // The key is written even for an empty nickname, because {"nickname":""} is the request that
  // clears the override.
  w.BeginObject().Field("nickname", nickname).EndObject();
  const std::string body = w.Take();
  auto done = doJSON(ctx, "POST", fmt::format("/v1/admin/nodes/{}/nickname", escapeSegment(node_id)), &body, false);
  if (!done) return base::Fail(done.error());
  return {};
}

std::string formatBenchmarks(const std::vector<AdminNodeBench>& benchmarks) {
  if (benchmarks.empty()) return "-";
  std::vector<std::string> items;
  items.reserve(benchmarks.size());
  // Sorting comes after formatting, so it compares the finished text: "m:10t/s" goes before
  // "m:9t/s". Ties round to even, 12.5 to 12 and 13.5 to 14.
  for (const auto& b : benchmarks) items.push_back(fmt::format("{}:{:.0f}t/s", b.model, b.tps));
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The two counts are printed as given, so the footer may show more nodes than there are rows once
// the caller has filtered the list.
void printNodesTable(std::ostream& out, const std::vector<AdminNodeInfo>& nodes, int64_t online_count,
                     int64_t total) {
  // Only the list decides this: with no rows left, the footer is skipped too, even if total is
  // above 0.
  if (nodes.empty()) {
    out << "No nodes on the network.\n";
    return;
  }
  // The nine headings and the nine cells of each row must stay in step, as tabs alone mark the
  // columns.
  std::string table = "NICKNAME\tSHORT\tOWNER\tASSIGNED\tPRACTICAL\tSTATE\tONLINE\tREGION\tBENCHMARKS\n";
  for (const auto& n : nodes) {
    // The limit counts bytes. An owner of 18 stays whole, while one of 19 keeps 17 and gets the
    // ellipsis, which again fills 18 columns for ASCII names.
    std::string owner = n.owner.size() > 18 ? n.owner.substr(0, 17) + "…" : n.owner;
    std::string assigned = "-";
    // A model is shown only together with a role; without a role the cell stays "-" whatever the
    // model says.
    if (!n.assigned_role.empty()) {
      assigned = n.assigned_role;
      if (!n.assigned_model.empty()) assigned += "/" + n.assigned_model;
    }
    // The first cell takes two arguments, the nickname and the banned mark, which is why there are
    // ten placeholders for nine columns.
    table += fmt::format("{}{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", n.nickname, n.banned ? " (banned)" : "",
                         n.short_id, owner, assigned, n.practical_role.empty() ? "consumer" : n.practical_role,
                         n.state, n.online ? "yes" : "no", n.region.empty() ? "??" : n.region,
                         formatBenchmarks(n.benchmarks));
  }
  out << base::AlignColumns(table, 2);
  out << fmt::format("\n{} node(s), {} online.\n", total, online_count);
}

}  // namespace vornami::admin
