/*
 * Drives the fake relay's services over real HTTP, with tables of calls that are sent in order and
 * checked for status and a piece of the body. The fixture installs all three services on one
 * relay, so the tables also show that each service leaves the others' paths alone. Rows build on
 * each other: a join or delete in one row changes what later rows see. After a table, the tests
 * read the services' own getters to confirm the state left behind.
 */
#include "testutil/relay/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpclient/httpclient.h"

namespace vornami::testutil {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One request and the answer expected. An empty bearer sends no Authorization header, and an empty
// has matches any body, as the 204 rows need.
struct Call {
  std::string method;
  std::string path;
  std::string bearer;
  std::string body;
  int status;
  std::string has;  // a piece of the answer
};

class RelayServicesTest : public ::testing::Test {
 protected:
  RelayServicesTest() {
    groups_.AddUser("tok-alice", "alice");
    groups_.AddUser("tok-bob", "bob");
    groups_.AddUser("tok-carol", "carol");
    groups_.Install(relay_);
    registry_.Install(relay_);
    health_.Install(relay_);
  }

  // A failed transport ends this table at once, because ASSERT returns from the helper, though the
  // calling test goes on. A wrong status or body is only recorded and the next row still runs.
  void Check(const std::vector<Call>& calls) {
    httpclient::Client client(httpclient::Options{.response_header_timeout = 5s});
    for (const auto& c : calls) {
      httpclient::Request req{.method = c.method, .url = relay_.url() + c.path, .body = c.body};
      if (!c.bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + c.bearer);
      auto resp = client.Do(base::Context::Background(), req);
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, c.status) << c.method << " " << c.path << ": " << resp->body;
      EXPECT_THAT(resp->body, HasSubstr(c.has)) << c.method << " " << c.path;
    }
  }

  // Declared first, so it is destroyed last: the services go away while the relay still holds
  // their callbacks, which is fine because the callbacks share the state.
  FakeRelay relay_{{.tls = false}};
  FakeGroups groups_;
  FakeNodeRegistry registry_;
  FakeRelayHealth health_;
};

// Who may see and change a group, and that ids are read segment by segment
// from the escaped path.
TEST_F(RelayServicesTest, GroupsCheckTheCallerAndTheEscapedPath) {
  const std::string team = groups_.AddGroup("team", "alice", {"bob"});
  const std::string slash = groups_.AddGroup("a/b", "alice", {}, "id/with/slash");
  // This one invite accounts for the "active_invites":1 row and is then used up by carol's join.
  auto invite = groups_.AddInvite(team, 3);
  // Carol's empty list and 404 must come before she joins. Her second join fails because the first
  // consumed the invite. The unescaped id/with/slash is read as group "id" with two more segments,
  // hence 404.
  Check({
      {"GET", "/api/groups", "", "", 401, "missing or invalid authorization"},
      {"GET", "/api/groups", "nobody", "", 401, "\"error\""},
      {"GET", "/api/groups", "tok-carol", "", 200, "[]"},
      {"GET", "/api/groups/" + team, "tok-carol", "", 404, "group not found"},
      {"GET", "/api/groups/" + team, "tok-bob", "", 200, "\"active_invites\":1"},
      {"GET", "/api/groups/id%2Fwith%2Fslash", "tok-alice", "", 200, "\"name\":\"a/b\""},
      {"GET", "/api/groups/id/with/slash", "tok-alice", "", 404, "group not found"},
      {"POST", "/api/groups/" + team + "/invites", "tok-bob", R"({"ttl_days":7})", 403, "creator"},
      {"POST", "/api/groups/" + team + "/invites", "tok-alice", R"({"ttl_days":31})", 400, "between 1 and 30"},
      {"DELETE", "/api/groups/" + team + "/members/alice", "tok-bob", "", 403, "creator"},
      {"POST", "/api/groups/join", "tok-carol", R"({"token":")" + invite.token + "\"}", 200, "\"name\":\"team\""},
      {"POST", "/api/groups/join", "tok-carol", R"({"token":")" + invite.token + "\"}", 404, "invite"},
      {"DELETE", "/api/groups/" + team + "/members/carol", "tok-carol", "", 204, ""},
      {"DELETE", "/api/groups/id%2Fwith%2Fslash", "tok-alice", "", 204, ""},
  });
  // Carol joined and then left, so the first members remain in their order. No invites are left,
  // since both attempts to create one were refused.
  EXPECT_THAT(groups_.Members(team), ElementsAre("alice", "bob"));
  EXPECT_FALSE(groups_.HasGroup(slash));
  EXPECT_TRUE(groups_.Invites(team).empty());
}

TEST_F(RelayServicesTest, OperatorRegistrationHealthAndMetrics) {
  relay_.SetAdminRoster("op-secret", R"({"nodes":[{"node_id":"n1"}],"total":1})");
  relay_.SetMetricsPage("vornami_node_pause_events_total{reason=\"user_active\"} 3\n");
  health_.SetNodesConnected(2);
  // Set before the table so that "other" is refused. The same token gets 401 on the admin route,
  // which accepts just the operator's credential.
  registry_.AllowToken("user-tok");
  Check({
      {"GET", "/v1/admin/nodes", "", "", 401, "unauthorized"},
      {"GET", "/v1/admin/nodes", "user-tok", "", 401, "unauthorized"},
      {"GET", "/v1/admin/nodes", "op-secret", "", 200, "\"node_id\":\"n1\""},
      {"POST", "/v1/admin/nodes/n1/nickname", "op-secret", R"({"nickname":"Blue"})", 200, "\"ok\":true"},
      {"POST", "/v1/nodes/register", "", "{}", 401, "unauthorized"},
      {"POST", "/v1/nodes/register", "other", "{}", 401, "unauthorized"},
      {"POST", "/v1/nodes/register", "user-tok", R"({"display_name":"box"})", 201, R"("secret":"secret-1")"},
      {"GET", "/health/deep", "", "", 200, R"({"nodes_connected":2,"status":"ok","version":"fake","database":"ok")"},
      {"GET", "/metrics", "", "", 200, "vornami_node_pause_events_total{reason=\"user_active\"} 3\n"},
      {"GET", "/v1/status", "", "", 200, "online_nodes"},  // the built-in replies still answer
  });
  // The two refused registrations took no number, so the accepted one is node-1.
  EXPECT_THAT(registry_.NodeIDs(), ElementsAre("node-1"));
  // Overwrites the "ok" that redis starts with; one bad component is enough to change the overall
  // status.
  health_.SetComponent("redis", "down");
  Check({{"GET", "/health/deep", "", "", 200, R"("status":"degraded")"}});
}

}  // namespace
}  // namespace vornami::testutil
