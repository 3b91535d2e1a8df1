// The relay's operator-only API: the node roster and nickname overrides,
// authenticated with the relay's operator token (never stored or logged),
// and the `admin` command over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmdline/command.h"

namespace vornami::admin {

struct AdminNodeBench {
  std::string model{};
  double tps = 0;
  double prompt_tps = 0;     // left out when 0
  int64_t max_ctx = 0;       // left out when 0
  int64_t survival_ctx = 0;  // left out when 0

  void ToJSON(base::json::Writer& w) const;
  static base::Result<AdminNodeBench> FromJSON(std::string_view text);
};

struct AdminNodeInfo {
  std::string node_id{};
  std::string short_id{};
  std::string nickname{};
  std::string display_name{};  // left out when empty
  std::string owner{};
  std::string owner_user_id{};
  std::string assigned_role{};
  std::string assigned_model{};  // left out when empty
  std::string practical_role{};
  std::string practical_model{};  // left out when empty
  std::string state{};
  bool online = false;
  std::string region{};  // left out when empty
  bool banned = false;
  std::vector<AdminNodeBench> benchmarks{};  // left out when empty

  void ToJSON(base::json::Writer& w) const;
  static base::Result<AdminNodeInfo> FromJSON(std::string_view text);
};

struct AdminNodesResponse {
  std::vector<AdminNodeInfo> nodes{};
  int64_t total = 0;
  int64_t online_count = 0;
  std::string generated_at{};

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<AdminNodesResponse> FromJSON(std::string_view text);
};

// A refusal of the relay: "relay error (HTTP %d): %s".
struct APIError {
  std::string Message{};
  int StatusCode = 0;
  std::string Text() const;
};

// Threads: one command's; not shared.
class Client {
 public:
  struct Options {
    std::chrono::milliseconds timeout{15000};
    std::string test_ca_pem{};  // tests only
  };
  Client(std::string base_url, std::string token, Options options);
  Client(std::string base_url, std::string token) : Client(std::move(base_url), std::move(token), Options{}) {}

  base::Result<AdminNodesResponse> GetNodes(const base::Context& ctx);
  // An empty nickname clears the override. The id becomes one path segment:
  // ids that are empty, "." or "..", or hold a "/", are refused.
  base::Status SetNickname(const base::Context& ctx, std::string_view node_id, std::string_view nickname);

 private:
  // The one request routine: the answer's body when `want_answer` and the
  // status is neither an error nor 204, else "".
  base::Result<std::string> doJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                                   const std::string* body, bool want_answer);

  std::string base_url_;
  std::string token_;
  Options options_;
};

// "%s:%.0ft/s" per benchmark, in byte order, joined with ", "; "-" for none.
std::string formatBenchmarks(const std::vector<AdminNodeBench>& benchmarks);
void printNodesTable(std::ostream& out, const std::vector<AdminNodeInfo>& nodes, int64_t online_count,
                     int64_t total);

struct CommandOptions {
  Client::Options client{};
};
std::unique_ptr<cmdline::Command> NewAdminCommand(CommandOptions options = {});

}  // namespace vornami::admin
