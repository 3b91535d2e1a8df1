/*
 * Runs the command built by NewAdminCommand against a fake relay and checks exit codes, output and
 * the requests the relay recorded. The fixture writes a config file into a temporary home, empties
 * the token variable and loads a three-node roster; Run then executes one command line and
 * captures both streams. Requests pile up in the relay over a whole test, so counts and indexes
 * such as reqs[1] depend on the order of the Run calls. The last test calls formatBenchmarks
 * directly, without the fixture.
 */
#include "admin/admin.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The nodes cover the edge cases: owners of 18 and 19 bytes, markup characters in a nickname, a
// banned node without role or region, and an id with URL characters. The totals of 7 and 5 differ
// on purpose from the 3 nodes and 2 online listed, so a footer counted from the rows would fail.
constexpr std::string_view kRoster = R"({"nodes":[
  {"node_id":"node-aaaa","short_id":"aaaa","nickname":"Alpha <x&y>","owner":"exactly-18-bytes!!","owner_user_id":"u1",
   "assigned_role":"coder","assigned_model":"qwen3.5:9b","practical_role":"coder","state":"serving","online":true,
   "region":"eu","banned":false,"benchmarks":[{"model":"b","tps":12.5},{"model":"a","tps":30.2,"max_ctx":8192}]},
  {"node_id":"node-bbbb","short_id":"bbbb","nickname":"Beta","display_name":"beta-box","owner":"nineteen-bytes-long","owner_user_id":"u2",
   "assigned_role":"","practical_role":"","state":"idle","online":false,"banned":true},
  {"node_id":"n?x#y","short_id":"cccc","nickname":"Gamma","owner":"c","owner_user_id":"u3","assigned_role":"helper",
   "practical_role":"helper","state":"serving","online":true,"region":"us","banned":false}
 ],"total":7,"online_count":5,"generated_at":"2026-12-16T10:00:00Z"})";

struct AdminRun {
  int code = 0;
  std::string out;
  std::string err;
};

class AdminCommandTest : public ::testing::Test {
 protected:
  // The fake relay speaks plain HTTP, which the address check lets through for it, unlike the
  // plain HTTP host in TokenAndAddressChecks.
  AdminCommandTest() : relay_({.tls = false}) {
    // loadClient treats an empty variable as no token, so one set in the developer's shell can't
    // decide a test.
    env_.Set("VORNAMI_ADMIN_TOKEN", "");
    SetRelayURL(relay_.url());
    relay_.SetAdminRoster("op-token", std::string(kRoster));
  }

  // The config is loaded anew by each nodes or set-nickname run, so a new address takes effect
  // from the next Run.
  void SetRelayURL(const std::string& url) {
    testutil::WriteText(home_.path() / ".vornami" / "config.toml", "relay_url = \"" + url + "\"\n");
  }

  // A fresh command per call keeps flag values of one run out of the next. The arguments start at
  // the subcommand, without a program name.
  AdminRun Run(std::vector<std::string> args) {
    auto cmd = NewAdminCommand();
    std::ostringstream out, err;
    cmd->SetOut(out);
    cmd->SetErr(err);
    AdminRun r;
    r.code = cmd->Execute(args);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // Members are built in this order and destroyed in reverse, so the temporary home outlives the
  // other two.
  testutil::TempHome home_{"admin"};
  testutil::ScopedEnv env_;
  testutil::FakeRelay relay_;
};

TEST_F(AdminCommandTest, NodesTable) {
  AdminRun r = Run({"nodes", "--admin-token", "op-token"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The whole text is compared, padding included: NICKNAME is as wide as "Beta (banned)", 13
  // characters, plus a gap of 2. The cut owner lines up only because the ellipsis counts as one
  // column, not as its three bytes.
  EXPECT_EQ(r.out,
            "NICKNAME       SHORT  OWNER               ASSIGNED          PRACTICAL  STATE    ONLINE  REGION  BENCHMARKS\n"
            "Alpha <x&y>    aaaa   exactly-18-bytes!!  coder/qwen3.5:9b  coder      serving  yes     eu      a:30t/s, b:12t/s\n"
            "Beta (banned)  bbbb   nineteen-bytes-lo…  -                 consumer   idle     no      ??      -\n"
            "Gamma          cccc   c                   helper            helper     serving  yes     us      -\n"
            "\n7 node(s), 5 online.\n");
  auto reqs = relay_.Requests("/v1/admin/nodes");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer op-token");
}

TEST_F(AdminCommandTest, BannedNodesLeftOutKeepTheRelaysTotals) {
  AdminRun r = Run({"nodes", "--admin-token", "op-token", "--include-banned=false"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Beta")));
  EXPECT_THAT(r.out, HasSubstr("Gamma"));
  EXPECT_TRUE(r.out.ends_with("\n7 node(s), 5 online.\n")) << r.out;

  // The only node is banned, so the filter empties the list and the message replaces table and
  // footer although total is 1.
  relay_.SetAdminRoster("op-token", R"({"nodes":[{"node_id":"x","nickname":"X","banned":true}],"total":1,"online_count":0})");
  r = Run({"nodes", "--admin-token", "op-token", "--include-banned=false"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No nodes on the network.\n");
}

TEST_F(AdminCommandTest, NodesJSON) {
  AdminRun r = Run({"nodes", "--admin-token", "op-token", "--json", "--include-banned=false"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"nodes\": [\n    {\n      \"node_id\": \"node-aaaa\",\n")) << r.out;
  EXPECT_THAT(r.out, HasSubstr(R"("nickname": "Alpha \u003cx\u0026y\u003e",)"));
  EXPECT_THAT(r.out, Not(HasSubstr("Beta")));
  // Keys that may be absent are left out when empty or zero.
  EXPECT_THAT(r.out, Not(HasSubstr("display_name")));
  EXPECT_THAT(r.out, Not(HasSubstr("prompt_tps")));
  EXPECT_THAT(r.out, HasSubstr("\"max_ctx\": 8192"));
  // Gamma has a role but no model, so practical_role must follow assigned_role directly; this pins
  // both the key order and the omission.
  EXPECT_THAT(r.out, HasSubstr("\"assigned_role\": \"helper\",\n      \"practical_role\""));
  EXPECT_TRUE(r.out.ends_with("  ],\n  \"total\": 7,\n  \"online_count\": 5,\n  \"generated_at\": "
                              "\"2026-12-16T10:00:00Z\"\n}\n"))
      << r.out;
}

TEST_F(AdminCommandTest, TokenAndAddressChecks) {
  // The variable serves when the flag is empty; a flag wins over it.
  env_.Set("VORNAMI_ADMIN_TOKEN", "op-token");
  EXPECT_EQ(Run({"nodes"}).code, 0);
  AdminRun r = Run({"nodes", "--admin-token", "other"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: relay error (HTTP 401): unauthorized\n")) << r.err;
  auto reqs = relay_.Requests("/v1/admin/nodes");
  // One request came from the run with the variable and one from the run with the flag, so index 1
  // is the flag's.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer other");

  env_.Set("VORNAMI_ADMIN_TOKEN", "");
  r = Run({"nodes"});
  EXPECT_TRUE(r.err.starts_with("Error: no admin token: pass --admin-token or set VORNAMI_ADMIN_TOKEN\n")) << r.err;

  // An empty address is reported before a missing token.
  SetRelayURL("");
  r = Run({"nodes"});
  EXPECT_TRUE(r.err.starts_with("Error: no relay_url in config\n")) << r.err;

  // The operator token is never sent over plain HTTP to another host.
  SetRelayURL("http://relay.example.net");
  r = Run({"nodes", "--admin-token", "op-token"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: create request: "));
  // Still the two requests from the start of the test: none of the three runs since then reached
  // this relay.
  EXPECT_EQ(relay_.Requests("/v1/admin/nodes").size(), 2u);
}

TEST_F(AdminCommandTest, RelayErrorsCarryTheRelaysText) {
  struct Case {
    testutil::FakeReply reply;
    std::string err;
  };
  std::vector<Case> cases;
  // The first three fail on the status in doJSON: with a usable error text, with a body that isn't
  // JSON, and with an empty error text. The fourth has status 200 and fails later, when GetNodes
  // decodes the body. Only its prefix is pinned, not the parser's own wording.
  cases.push_back({testutil::FakeReply::Error(403, "operator only"), "Error: relay error (HTTP 403): operator only\n"});
  cases.push_back({testutil::FakeReply::Text(502, "bad gateway"), "Error: relay error (HTTP 502): HTTP 502\n"});
  cases.push_back({testutil::FakeReply::Json(R"({"error":""})", 500), "Error: relay error (HTTP 500): HTTP 500\n"});
  cases.push_back({testutil::FakeReply::Json("{not json", 200), "Error: decode response: "});
  // The reference is not const because each reply is moved into the relay.
  for (auto& c : cases) {
    relay_.On("/v1/admin/nodes").Reply(std::move(c.reply));
    AdminRun r = Run({"nodes", "--admin-token", "op-token"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // 204 leaves the answer empty.
  relay_.On("/v1/admin/nodes").Reply(testutil::FakeReply::Text(204, ""));
  AdminRun r = Run({"nodes", "--admin-token", "op-token"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No nodes on the network.\n");
}

TEST_F(AdminCommandTest, SetNickname) {
  AdminRun r = Run({"set-nickname", "node-aaaa", "Speedy", "--admin-token", "op-token"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Set nickname for node-aaaa to \"Speedy\"\n");
  auto reqs = relay_.Requests("/v1/admin/nodes/node-aaaa/nickname");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"nickname":"Speedy"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The space after the name is column padding. The run also shows that the fake relay stored the
  // new nickname.
  EXPECT_THAT(Run({"nodes", "--admin-token", "op-token"}).out, HasSubstr("Speedy "));

  // --clear ignores a second argument; an empty one clears as well.
  r = Run({"set-nickname", "node-aaaa", "Ignored", "--clear", "--admin-token", "op-token"});
  EXPECT_EQ(r.out, "Cleared nickname for node-aaaa (reverts to auto-derived)\n");
  r = Run({"set-nickname", "node-aaaa", "", "--admin-token", "op-token"});
  EXPECT_EQ(r.out, "Cleared nickname for node-aaaa (reverts to auto-derived)\n");
  reqs = relay_.Requests("/v1/admin/nodes/node-aaaa/nickname");
  // The count includes the first "Speedy" request, so the two clearing runs are at index 1 and 2
  // and must have sent the same body.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].body, R"({"nickname":""})");
  EXPECT_EQ(reqs[2].body, R"({"nickname":""})");

  // An id with URL characters stays one segment and reaches its node.
  r = Run({"set-nickname", "n?x#y", "G2", "--admin-token", "op-token"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The relay records the decoded path. Sent unescaped, the "?" would have ended the path after
  // "n" and begun a query.
  EXPECT_EQ(relay_.Requests("/v1/admin/nodes/n?x#y/nickname").size(), 1u);

  r = Run({"set-nickname", "node-zzzz", "Nope", "--admin-token", "op-token"});
  EXPECT_TRUE(r.err.starts_with("Error: relay error (HTTP 404): node not found\n")) << r.err;
}

TEST_F(AdminCommandTest, SetNicknameRefusalsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The refusals come from three places: the argument range of the command, the missing nickname
  // check in runSetNickname, and the id check in Client::SetNickname.
  const std::vector<Case> cases = {
      {{"set-nickname", "node-aaaa"}, "Error: provide a nickname, or pass --clear to remove it\n"},
      {{"set-nickname", "a", "b", "c"}, "Error: accepts between 1 and 2 arg(s), received 3\n"},
      {{"set-nickname"}, "Error: accepts between 1 and 2 arg(s), received 0\n"},
      {{"set-nickname", "..", "x"}, "Error: invalid node id \"..\"\n"},
      {{"set-nickname", ".", "x"}, "Error: invalid node id \".\"\n"},
      {{"set-nickname", "", "x"}, "Error: invalid node id \"\"\n"},
      {{"set-nickname", "../../v1/admin/ban", "x"}, "Error: invalid node id \"../../v1/admin/ban\"\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The token is needed because loadClient runs before the nickname and id checks; without it,
    // those cases would all report a missing token.
    args.insert(args.end(), {"--admin-token", "op-token"});
    AdminRun r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // Without a path the query covers every request, so one sent to an unexpected address would show
  // up as well.
  EXPECT_TRUE(relay_.Requests().empty());
}

TEST(FormatBenchmarks, SortedAndRoundedHalfToEven) {
  EXPECT_EQ(formatBenchmarks({}), "-");
  // 12.5 and 13.5 are exact in binary and thus true ties. Both are needed: rounding half up would
  // also give 14 for 13.5, but 13 for 12.5.
  EXPECT_EQ(formatBenchmarks({{.model = "b", .tps = 12.5}, {.model = "a", .tps = 30.2}}), "a:30t/s, b:12t/s");
  EXPECT_EQ(formatBenchmarks({{.model = "m", .tps = 13.5}}), "m:14t/s");
}

}  // namespace
}  // namespace vornami::admin
