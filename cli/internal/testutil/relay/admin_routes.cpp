#include "testutil/relay/internal/admin_routes.h"

#include <nlohmann/json.hpp>

namespace vornami::testutil {

namespace {

constexpr std::string_view kNodesPath = "/v1/admin/nodes";
constexpr std::string_view kNicknameSuffix = "/nickname";

}  // namespace

void FakeAdminRoutes::SetRoster(std::string admin_token, std::string roster_json) {
  std::lock_guard lock(mu_);
  admin_token_ = std::move(admin_token);
  roster_ = std::move(roster_json);
}

void FakeAdminRoutes::SetMetrics(std::string page) {
  std::lock_guard lock(mu_);
  metrics_ = std::move(page);
}

std::optional<FakeReply> FakeAdminRoutes::Serve(const RecordedRequest& rec) {
  std::lock_guard lock(mu_);
  if (rec.path == "/metrics" && rec.method == "GET") {
    if (!metrics_) return std::nullopt;
    return FakeReply::Text(200, *metrics_, "text/plain; version=0.0.4; charset=utf-8");
  }
  if (!rec.path.starts_with(kNodesPath) || roster_.empty()) return std::nullopt;
  if (rec.Header("Authorization") != "Bearer " + admin_token_) return FakeReply::Error(401, "unauthorized");

  if (rec.path == kNodesPath && rec.method == "GET") return FakeReply::Json(roster_);

  // POST /v1/admin/nodes/<id>/nickname, the id as the server decoded it.
  const std::string prefix = std::string(kNodesPath) + "/";
  if (rec.method != "POST" || !rec.path.starts_with(prefix) || !rec.path.ends_with(kNicknameSuffix) ||
      rec.path.size() <= prefix.size() + kNicknameSuffix.size()) {
    return FakeReply::Error(404, "not found");
  }
  const std::string id = rec.path.substr(prefix.size(), rec.path.size() - prefix.size() - kNicknameSuffix.size());
  nlohmann::json body = nlohmann::json::parse(rec.body, nullptr, false);
  if (!body.is_object() || !body.contains("nickname") || !body["nickname"].is_string()) {
    return FakeReply::Error(400, "invalid body");
  }
  nlohmann::json roster = nlohmann::json::parse(roster_, nullptr, false);
  if (roster.is_object() && roster.contains("nodes") && roster["nodes"].is_array()) {
    for (auto& node : roster["nodes"]) {
      if (node.value("node_id", "") != id) continue;
      std::string nickname = body["nickname"];
      node["nickname"] = nickname.empty() ? node.value("short_id", "") : nickname;
      roster_ = roster.dump();
      return FakeReply::Json(R"({"ok":true})");
    }
  }
  return FakeReply::Error(404, "node not found");
}

}  // namespace vornami::testutil
