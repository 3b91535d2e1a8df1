// Groups: trust boundaries of the network's routing, whose members' nodes
// serve each other in group mode. A JSON client of the relay's group API
// (/api/groups and below) and the `group` command with its subcommands.
//
//   auto [client, cfg] = *group::loadClient();
//   auto groups = client.ListGroups();
//
// Ids typed by the user or sent by the relay go into request paths one
// escaped segment each; an id that is empty, "." or "..", or holds "/", is
// refused before any request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cmdline/command.h"
#include "config/config.h"

namespace vornami::httpclient {
class Client;
}

namespace vornami::group {

// Times are kept as the relay sent them (RFC 3339, checked when read); an
// absent time reads as Go's zero time.
struct Group {
  std::string group_id{};
  std::string name{};
  std::string created_by{};
  std::string created_at{};

  static base::Result<Group> FromJSON(std::string_view text);
};

struct GroupMember {
  std::string group_id{};
  std::string user_id{};
  std::string joined_at{};
  std::string invited_by{};  // may be absent

  static base::Result<GroupMember> FromJSON(std::string_view text);
};

struct GroupDetail {
  std::string group_id{};
  std::string name{};
  std::string created_by{};
  std::string created_at{};
  std::vector<GroupMember> members{};
  int64_t online_nodes = 0;
  int64_t active_invites = 0;

  static base::Result<GroupDetail> FromJSON(std::string_view text);
};

struct GroupInvite {
  std::string invite_id{};
  std::string group_id{};
  std::string token_hash{};
  std::string created_by{};
  std::string created_at{};
  std::string expires_at{};

  static base::Result<GroupInvite> FromJSON(std::string_view text);
};

struct InviteResponse {
  std::string token{};  // shown once
  GroupInvite invite{};

  static base::Result<InviteResponse> FromJSON(std::string_view text);
};

// A refusal of the relay (status 400 and above): its "error" text, or
// "HTTP <status>" when it sent none. The error's message is the text alone.
struct APIError {
  std::string Message{};
  int StatusCode = 0;

  base::Error ToError() const;
};

// Threads: one command's; the HTTP client inside may be shared.
class Client {
 public:
  static constexpr std::chrono::seconds kTimeout{15};

  Client(std::string base_url, std::string credential);

  base::Result<std::vector<Group>> ListGroups();
  base::Result<Group> CreateGroup(std::string_view name);
  base::Result<GroupDetail> GetGroup(std::string_view group_id);
  base::Result<InviteResponse> CreateInvite(std::string_view group_id, int64_t ttl_days);
  base::Result<std::vector<GroupInvite>> ListInvites(std::string_view group_id);
  base::Status RevokeInvite(std::string_view group_id, std::string_view invite_id);
  base::Result<Group> JoinGroup(std::string_view token);
  base::Status RemoveMember(std::string_view group_id, std::string_view user_id);
  base::Status DeleteGroup(std::string_view group_id);
  // The argument as a group id when one of the caller's groups has it, else
  // the id of the one group with exactly that name.
  base::Result<std::string> ResolveGroupID(std::string_view arg);

  // The one request routine: `body` (JSON text) is sent with its content
  // type when given; the answer's body is returned below status 400 (empty
  // for 204), an APIError's from 400 on.
  base::Result<std::string> doJSON(std::string_view method, std::string_view path,
                                   std::optional<std::string> body);

 private:
  std::string base_url_;
  std::string credential_;
  std::shared_ptr<httpclient::Client> http_;
};

// "invalid <what> %q" for an id that cannot be one path segment: empty, "."
// or "..", or holding "/".
base::Status CheckPathID(std::string_view what, std::string_view id);
// Every byte but letters, digits and "-._~" as %XX.
std::string escapeSegment(std::string_view segment);

// The client for the configured relay and credential, with the configuration.
base::Result<std::pair<Client, config::Config>> loadClient();

// "2026-03-01" of an RFC 3339 time, in the offset it was written with.
std::string dateOf(std::string_view rfc3339);
// The time in RFC 3339 with whole seconds, "Z" for a zero offset.
std::string rfc3339Seconds(std::string_view rfc3339);

// `group` with its ten subcommands; the caller adds the runner of group
// mode, its flags and the long help.
std::unique_ptr<cmdline::Command> NewGroupCommand();

}  // namespace vornami::group
