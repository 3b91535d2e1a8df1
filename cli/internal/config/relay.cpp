// Account and node registration at the relay.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "config/config.h"
#include "config/internal/parse.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"

namespace vornami::config {
namespace {

using namespace std::chrono_literals;

constexpr auto kRegisterTimeout = 10s;
constexpr size_t kMaxRegisterBody = 1 << 20;

// Registration answers are small; one request, no retry. Redirects are not
// followed at all: the registration endpoints never redirect, and a
// redirect must not carry the token anywhere.
std::unique_ptr<httpclient::Client> RegistrationClient() {
  httpclient::Options opts;
  opts.total_timeout = kRegisterTimeout;
  opts.response_header_timeout = kRegisterTimeout;
  opts.max_redirects = 0;
  return std::make_unique<httpclient::Client>(opts);
}

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf)) != 0) return "";
  buf[HOST_NAME_MAX] = '\0';
  return buf;
}

// Reads the first JSON value of `body` as an object and takes the named
// string members (absent or null: empty).
base::Result<std::vector<std::string>> DecodeStrings(const std::string& body,
                                                     std::initializer_list<const char*> keys) {
  nlohmann::json doc;
  std::istringstream in(body);
  in >> std::ws;
  if (in.eof()) return base::Fail("EOF", base::ErrorCode::kInvalidArgument);
  try {
    in >> doc;  // stops after the first value
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    if (auto close = msg.find("] "); msg.starts_with("[json.exception") && close != std::string::npos) {
      msg = msg.substr(close + 2);
    }
    return base::Fail(msg, base::ErrorCode::kInvalidArgument);
  }
  if (!doc.is_object()) {
    return base::Fail(fmt::format("cannot unmarshal {} into an object", doc.type_name()),
                      base::ErrorCode::kInvalidArgument);
  }
  std::vector<std::string> out;
  for (const char* key : keys) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) {
      out.emplace_back();
    } else if (it->is_string()) {
      out.push_back(it->get<std::string>());
    } else {
      return base::Fail(fmt::format("cannot unmarshal {} into field {} of type string",
                                    it->type_name(), key),
                        base::ErrorCode::kInvalidArgument);
    }
  }
  return out;
}

}  // namespace

base::Result<std::pair<std::string, std::string>> fetchRelayAPIKey(
    const base::Context& ctx, httpclient::Client& client, const std::string& base_url) {
  if (auto st = CheckRelayURL(base_url); !st) return base::Fail(st.error());
  httpclient::Request req;
  req.method = "POST";
  req.url = base_url + "/v1/auth/register";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = "{}";
  auto resp = client.Do(ctx.WithTimeout(kRegisterTimeout), req, kMaxRegisterBody);
  if (!resp) return base::WrapFail("relay register", resp.error());
  if (resp->status != 201) return base::Fail(fmt::format("relay register: status {}", resp->status));
  auto fields = DecodeStrings(resp->body, {"api_key", "user_id"});
  if (!fields) return base::WrapFail("relay register decode", fields.error());
  if ((*fields)[0].empty()) return base::Fail("relay register: empty api_key");
  return std::pair{(*fields)[0], (*fields)[1]};
}

base::Result<std::pair<std::string, std::string>> fetchRelayNode(
    const base::Context& ctx, httpclient::Client& client, const std::string& base_url,
    const std::string& relay_token) {
  base::json::Writer body;
  body.BeginObject().Field("display_name", Hostname()).EndObject();
  if (auto st = CheckRelayURL(base_url); !st) return base::Fail(st.error());
  httpclient::Request req;
  req.method = "POST";
  req.url = base_url + "/v1/nodes/register";
  req.headers = {{"Authorization", "Bearer " + relay_token},
                 {"Content-Type", "application/json"}};
  req.body = body.Take();
  auto resp = client.Do(ctx.WithTimeout(kRegisterTimeout), req, kMaxRegisterBody);
  if (!resp) return base::WrapFail("relay node register", resp.error());
  if (resp->status != 201) {
    return base::Fail(fmt::format("relay node register: status {}", resp->status));
  }
  auto fields = DecodeStrings(resp->body, {"node_id", "secret"});
  if (!fields) return base::WrapFail("relay node register decode", fields.error());
  if ((*fields)[0].empty() || (*fields)[1].empty()) {
    return base::Fail("relay node register: empty node_id or secret");
  }
  return std::pair{(*fields)[0], (*fields)[1]};
}

base::Status EnsureRelayToken(const base::Context& ctx, Config& cfg) {
  if (!cfg.RelayToken.empty()) return {};
  if (!cfg.Token.empty()) {
    cfg.RelayToken = cfg.Token;
    if (auto st = Save(cfg); !st) return base::WrapFail("save relay credentials", st.error());
    return {};
  }
  if (cfg.RelayURL.empty()) return base::Fail("no relay_url configured");
  // The answer is a credential: never fetch it over plain http to a
  // non-local host.
  if (auto st = CheckRelayURL(cfg.RelayURL); !st) return st;

  auto client = RegistrationClient();
  auto account = fetchRelayAPIKey(ctx, *client, cfg.RelayURL);
  if (!account) {
    return base::WrapFail("could not reach the relay to register an account", account.error());
  }
  cfg.RelayToken = account->first;
  cfg.UserID = account->second;
  // No part of the token goes into the log.
  logx::Print("Registered relay account (token: ...)");
  if (auto st = Save(cfg); !st) return base::WrapFail("save relay credentials", st.error());
  return {};
}

base::Status EnsureRelayNode(const base::Context& ctx, Config& cfg) {
  if (auto st = EnsureRelayToken(ctx, cfg); !st) return st;
  if (!cfg.RelayNodeID.empty() && !cfg.RelaySecret.empty()) return {};
  // The request carries the account token.
  if (auto st = CheckRelayURL(cfg.RelayURL); !st) return st;

  auto client = RegistrationClient();
  auto node = fetchRelayNode(ctx, *client, cfg.RelayURL, cfg.RelayToken);
  if (!node) return base::WrapFail("could not reach the relay to register a node", node.error());
  cfg.RelayNodeID = node->first;
  cfg.RelaySecret = node->second;
  logx::Print(fmt::format("Registered relay node: {}", cfg.RelayNodeID));
  if (auto st = Save(cfg); !st) return base::WrapFail("save relay credentials", st.error());
  return {};
}

}  // namespace vornami::config
