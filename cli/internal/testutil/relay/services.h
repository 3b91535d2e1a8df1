// Stateful relay routes for the fake relay (fake_relay.h): the group API,
// the operator API, node registration, /health/deep and /metrics. Each
// keeps what it was told in memory, checks the bearer credential the way
// the relay does, and records nothing beyond the fake's own request log.
//
//   testutil::FakeRelay relay({.tls = false});
//   testutil::FakeGroups groups;
//   groups.AddUser("tok-alice", "alice");
//   groups.Install(relay);
//   std::string id = groups.AddGroup("team", "alice");
//
// Every service shares its state with the relay's threads, so it may be
// destroyed before the relay stops.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testutil/relay/fake_relay.h"

namespace vornami::testutil {

// /api/groups and below. Callers are known by their bearer credential (401
// without a known one); a group is visible to its members only (404 to
// anyone else); invites, member removal by others and deletion are the
// creator's (403). Path segments are read escaped, as sent, and decoded
// one by one. Times: every record is stamped "2026-03-01T10:00:00Z";
// an invite expires ttl_days later.
class FakeGroups {
 public:
  FakeGroups();
  void Install(FakeRelay& relay);

  void AddUser(std::string bearer, std::string user_id);
  // A group created by `created_by` (a member) with the other members; an
  // empty id gets a generated one. Returns the id.
  std::string AddGroup(std::string name, std::string created_by, std::vector<std::string> members = {},
                       std::string id = "");
  void SetOnlineNodes(const std::string& group_id, int64_t n);
  struct Invite {
    std::string invite_id;
    std::string token;
  };
  Invite AddInvite(const std::string& group_id, int64_t ttl_days = 7);

  bool HasGroup(const std::string& group_id) const;
  // Members in the order they joined; empty for an unknown group.
  std::vector<std::string> Members(const std::string& group_id) const;
  // Invite ids still active in the group.
  std::vector<std::string> Invites(const std::string& group_id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// POST /v1/nodes/register: a bearer credential is required (401); with
// tokens allowed, only those. Answers 201 {"node_id": "node-<n>",
// "secret": "secret-<n>"}.
class FakeNodeRegistry {
 public:
  FakeNodeRegistry();
  void Install(FakeRelay& relay);
  void AllowToken(std::string bearer);
  // The ids handed out so far.
  std::vector<std::string> NodeIDs() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// GET /health/deep (no credentials). The operator API and /metrics are
// FakeRelay::SetAdminRoster and SetMetricsPage.
class FakeRelayHealth {
 public:
  FakeRelayHealth();
  void Install(FakeRelay& relay);
  // Components of /health/deep beside nodes_connected, status and version
  // ("ok" when healthy); status is "ok" only while all are.
  void SetComponent(std::string name, std::string state);
  void SetNodesConnected(int64_t n);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vornami::testutil
