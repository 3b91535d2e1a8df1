/*
 * Runs the `group` command in process against a fake relay and checks what it prints, the error it
 * ends with and the exact requests it sends. The fixture points a fresh home directory's
 * configuration at that relay; each Run notes how many requests the relay had already seen, so
 * that Sent gives just those of the latest command. Within a test the relay's groups, invites and
 * members carry over from one command to the next, so the steps depend on their order. Two tests
 * at the end leave the command out and call the client and the time helpers directly.
 */
#include "group/group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "testutil/matchers.h"
#include "testutil/relay/services.h"
#include "testutil/temp_dir.h"

namespace vornami::group {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::FakeReply;
using testutil::RecordedRequest;

// Widens to a column and never cuts: the 24 letters of "a-rather-long-group-name" stay whole in a
// column of 20, which is why the expected list has its date pushed to the right.
std::string Pad(std::string s, size_t n) {
  if (s.size() < n) s.append(n - s.size(), ' ');
  return s;
}

// The group commands against the fake relay's group API, configured as a
// logged-in user of a fresh HOME.
class GroupCommandTest : public ::testing::Test {
 protected:
  // The token sent is what tells the relay who is calling, while `user_id` in the configuration is
  // what the command takes as the own id; both must name the same user.
  GroupCommandTest() {
    groups_.AddUser("tok-alice", "alice");
    groups_.AddUser("tok-bob", "bob");
    groups_.Install(relay_);
    WriteConfig("relay_token = \"tok-alice\"\nuser_id = \"alice\"\n");
  }

  // `extra` is all that follows the relay_url line, so a call that leaves out user_id gives a
  // configuration without one, which the `leave` refusal below relies on.
  void WriteConfig(std::string_view extra) {
    testutil::WriteText(home_.path() / ".vornami" / "config.toml",
                        fmt::format("relay_url = \"{}\"\n{}", relay_.url(), extra));
  }

  // Runs `vornami group <args>`; the error text (after "Error: ") or "".
  std::string Run(cmdline::Args args) {
    // Emptied first, so that out_ holds the output of this run alone when a test compares it
    // whole.
    out_.str("");
    std::ostringstream err;
    auto cmd = NewGroupCommand();
    cmd->SetOut(out_);
    cmd->SetErr(err);
    // Must be taken before Execute: it is the index of the first request this run will make.
    seen_ = relay_.Requests().size();
    // Exit code 0 counts as success and gives "", so text on the error stream of a successful run
    // is not seen by the tests.
    if (cmd->Execute(args) == 0) return "";
    std::string e = err.str();
    auto nl = e.find('\n');
    // 7 is the length of "Error: ", and the cut is at the first line end. For "Error: x\n" the
    // line end is at 8, so one character is taken.
    return e.substr(7, nl == std::string::npos ? std::string::npos : nl - 7);
  }
  // The requests the last Run made.
  std::vector<RecordedRequest> Sent() const {
    // The relay's list holds the requests of the whole test; skipping the first seen_ leaves those
    // of the last run.
    auto all = relay_.Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end()};
  }
  static std::string Line(const RecordedRequest& r) { return r.method + " " + r.target; }
  std::vector<std::string> SentLines() const {
    std::vector<std::string> out;
    for (const auto& r : Sent()) out.push_back(Line(r));
    return out;
  }

  testutil::TempHome home_{"group"};
  // Plain http is accepted for this relay, while the same scheme with relay.example.com as host is
  // refused in a test below.
  testutil::FakeRelay relay_{{.tls = false}};
  testutil::FakeGroups groups_;
  std::ostringstream out_;
  size_t seen_ = 0;
};

// One story in order: a group is created, listed, given an invite, joined by a second user, shown,
// reduced to one member, and deleted. The id, the token and the member counts of later steps come
// from earlier ones.
TEST_F(GroupCommandTest, EveryRouteWithItsBodyAndBearer) {
  ASSERT_EQ(Run({"list"}), "");
  EXPECT_EQ(out_.str(),
            "You are not a member of any groups.\n"
            "Create one with `vornami group create <name>` or join with `vornami group join <token>`.\n");

  ASSERT_EQ(Run({"create", "team"}), "");
  // The id the fake relay gives the first group created, so no other create may come before this
  // one.
  const std::string id = "6f1c2d3e-0000-4000-8000-000000000001";
  EXPECT_EQ(out_.str(), "Group created: team (" + id + ")\n\nNext: invite members with `vornami group invite team`\n");
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Line(sent[0]), "POST /api/groups");
  EXPECT_EQ(sent[0].body, R"({"name":"team"})");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok-alice");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");

  // Made by bob with alice as a member, so that alice sees it in her list and can leave it further
  // down.
  groups_.AddGroup("a-rather-long-group-name", "bob", {"alice"}, "g2");
  ASSERT_EQ(Run({"list"}), "");
  EXPECT_EQ(out_.str(),
            Pad("ID", 36) + "  " + Pad("NAME", 20) + "  CREATED   \n" + id + "  " + Pad("team", 20) +
                "  2026-03-01\n" + Pad("g2", 36) + "  a-rather-long-group-name  2026-03-01\n");
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Line(sent[0]), "GET /api/groups");
  // A request without a body carries no content type.
  EXPECT_FALSE(sent[0].HasHeader("Content-Type"));
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok-alice");

  // The ttl goes out as given; the relay refuses and its text is the error.
  ASSERT_EQ(Run({"invite", "team", "--ttl", "90"}), "create invite: ttl_days must be between 1 and 30");
  // The refused request is looked at too: 90 went out unchanged, so the limit of 30 days is
  // enforced by the relay and not by the command.
  EXPECT_EQ(Sent().back().body, R"({"ttl_days":90})");
  ASSERT_EQ(Run({"invite", "team"}), "");
  auto tokens = groups_.Invites(id);
  // One invite, not two: the refused request for 90 days left none behind.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_THAT(out_.str(), testing::MatchesRegex("Invite token \\(single-use, shown once\\):\n\n"
                                                "  ginv_[0-9a-f]{32}\n\n"
                                                "Expires: 2026-03-08T10:00:00Z\n"
                                                "Share this token with the person you want to invite.\n"
                                                "They can join with: vornami group join <token>\n"));
  // A name costs two requests: the list, to turn it into an id, then the call itself with the id
  // in its path.
  EXPECT_THAT(SentLines(), ElementsAre("GET /api/groups", "POST /api/groups/" + id + "/invites"));
  // Without --ttl seven days are asked for, which fits the expiry of 2026-03-08 printed above for
  // a relay whose records are dated 2026-03-01.
  EXPECT_EQ(Sent().back().body, R"({"ttl_days":7})");
  // 37 is the 5 letters of "ginv_" and the 32 hex digits after them.
  const std::string token = out_.str().substr(out_.str().find("ginv_"), 37);

  ASSERT_EQ(Run({"invites", id}), "");
  EXPECT_EQ(out_.str(), "#     " + Pad("ID", 36) + "  " + Pad("EXPIRES", 20) + "\n1     " + Pad(tokens[0], 36) +
                            "  2026-03-08T10:00:00Z\n");

  // Bob joins with a token pasted with blanks around it.
  WriteConfig("relay_token = \"tok-bob\"\nuser_id = \"bob\"\n");
  ASSERT_EQ(Run({"join", "  " + token + "\n"}), "");
  EXPECT_EQ(out_.str(), "Joined group: team (" + id + ")\n");
  // The blanks and the line end typed around the token are gone from the body.
  EXPECT_EQ(Sent().back().body, R"({"token":")" + token + "\"}");
  EXPECT_EQ(Sent().back().Header("Authorization"), "Bearer tok-bob");

  // Alice is the creator; bob is not.
  WriteConfig("relay_token = \"tok-alice\"\nuser_id = \"alice\"\n");
  groups_.SetOnlineNodes(id, 2);
  ASSERT_EQ(Run({"show", "team"}), "");
  // No active invite is left because bob's join used up the single one. The "(creator)" mark goes
  // to the member who made the group.
  EXPECT_EQ(out_.str(), "Group: team (" + id + ")\nCreated by: alice\nOnline nodes: 2\nActive invites: 0\n\n"
                        "Members (2):\n  alice  joined 2026-03-01 (creator)\n  bob  joined 2026-03-01\n");
  EXPECT_THAT(SentLines(), ElementsAre("GET /api/groups", "GET /api/groups/" + id));

  ASSERT_EQ(Run({"remove", "team", "--user", "bob"}), "");
  EXPECT_EQ(out_.str(), "Removed bob from team\n");
  EXPECT_THAT(SentLines(), ElementsAre("GET /api/groups", "DELETE /api/groups/" + id + "/members/bob"));
  EXPECT_THAT(groups_.Members(id), ElementsAre("alice"));

  ASSERT_EQ(Run({"leave", "a-rather-long-group-name"}), "");
  EXPECT_EQ(out_.str(), "Left group: a-rather-long-group-name\n");
  // Leaving is the removal of a member whose id is the own user_id of the configuration.
  EXPECT_THAT(SentLines(), ElementsAre("GET /api/groups", "DELETE /api/groups/g2/members/alice"));

  ASSERT_EQ(Run({"delete", "team", "--yes"}), "");
  EXPECT_EQ(out_.str(), "Group team deleted.\n");
  EXPECT_THAT(SentLines(), ElementsAre("GET /api/groups", "DELETE /api/groups/" + id));
  EXPECT_FALSE(groups_.HasGroup(id));
}

// The command is given an invite id without its group, so it asks group by group in the order of
// the list. g1 refuses, g2 accepts, and g3 is not asked.
TEST_F(GroupCommandTest, RevokeTriesEachGroupUntilOneAccepts) {
  groups_.AddGroup("one", "alice", {}, "g1");
  groups_.AddGroup("two", "alice", {}, "g2");
  groups_.AddGroup("three", "alice", {}, "g3");
  auto invite = groups_.AddInvite("g2");
  ASSERT_EQ(Run({"revoke-invite", invite.invite_id}), "");
  EXPECT_EQ(out_.str(), "Invite " + invite.invite_id + " revoked.\n");
  EXPECT_THAT(SentLines(), ElementsAre("GET /api/groups", "DELETE /api/groups/g1/invites/" + invite.invite_id,
                                       "DELETE /api/groups/g2/invites/" + invite.invite_id));
  EXPECT_EQ(Run({"revoke-invite", invite.invite_id}),
            "invite \"" + invite.invite_id + "\" not found in any of your groups");
  // The invite is gone now, so all three groups are tried: one list and three deletes make 4
  // requests.
  EXPECT_EQ(Sent().size(), 4u);
}

// An empty `error` stands for a run that succeeds, and an empty `sent` for a refusal before the
// relay was asked anything.
struct RefusalCase {
  std::string name;
  cmdline::Args args;
  std::string error;
  std::vector<std::string> sent;  // requests made before the refusal
};

// Refusals: argument rules, missing flags, names that do not resolve, the
// relay's own errors, and ids that must not become a path.
TEST_F(GroupCommandTest, Refusals) {
  // Two groups of one name make that name ambiguous, "Team" differs from "team" by case alone, and
  // ".." is an id that may not become a path segment.
  groups_.AddGroup("twin", "alice", {}, "t1");
  groups_.AddGroup("twin", "bob", {"alice"}, "t2");
  groups_.AddGroup("Team", "alice", {}, "t3");
  groups_.AddGroup("dots", "alice", {}, "..");
  const std::vector<RefusalCase> cases = {
      {"no argument", {"show"}, "accepts 1 arg(s), received 0", {}},
      {"two arguments", {"create", "a", "b"}, "accepts 1 arg(s), received 2", {}},
      {"ambiguous", {"show", "twin"}, "ambiguous group name \"twin\" — multiple groups match. Use group ID directly",
       {"GET /api/groups"}},
      {"the id of one twin works", {"invites", "t1"}, "", {"GET /api/groups", "GET /api/groups/t1/invites"}},
      {"case differs", {"show", "team"}, "no group named \"team\" found in your groups", {"GET /api/groups"}},
      {"remove without --user", {"remove", "twin"}, "--user flag is required", {}},
      {"delete without --yes", {"delete", "twin"}, "deleting a group is permanent. Use --yes to confirm", {}},
      {"not the creator", {"invite", "t2"}, "create invite: only the group creator can manage invites",
       {"GET /api/groups", "POST /api/groups/t2/invites"}},
      {"bad token", {"join", "nope"}, "join group: invite not found or expired", {"POST /api/groups/join"}},
      {"user id with a slash", {"remove", "t1", "--user", "../admin"}, "invalid user id \"../admin\"", {}},
      {"user id of dots", {"remove", "t1", "--user", ".."}, "invalid user id \"..\"", {}},
      {"invite id with a slash", {"revoke-invite", "x/../../y"}, "invalid invite id \"x/../../y\"", {}},
      {"invite id empty", {"revoke-invite", ""}, "invalid invite id \"\"", {}},
      // A group id from the relay is checked as well.
      {"relay-sent id of dots", {"show", "dots"}, "show group: invalid group id \"..\"", {"GET /api/groups"}},
      {"odd user id escaped", {"remove", "t1", "--user", "a b?c"}, "remove member: member not found",
       {"GET /api/groups", "DELETE /api/groups/t1/members/a%20b%3Fc"}},
  };
  // The cases share one relay, so a case that changed a group would show in those after it; the
  // name tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), c.error) << c.name;
    EXPECT_EQ(SentLines(), c.sent) << c.name;
  }

  // leave: the own id is looked up after the group was resolved.
  WriteConfig("relay_token = \"tok-alice\"\n");
  EXPECT_EQ(Run({"leave", "Team"}), "user ID not found in config. Run `vornami login` first");
  // The list was fetched to resolve "Team", but no DELETE followed.
  EXPECT_THAT(SentLines(), ElementsAre("GET /api/groups"));
}

TEST_F(GroupCommandTest, ConfigurationAndAnswerFaults) {
  WriteConfig("");
  EXPECT_EQ(Run({"list"}), "not authenticated. Run `vornami login` first");
  // A token is present, so the missing relay_url is the one thing left to complain about.
  testutil::WriteText(home_.path() / ".vornami" / "config.toml", "relay_url = \"\"\ntoken = \"t\"\n");
  EXPECT_EQ(Run({"delete", "x"}), "group commands require a network connection. Run `vornami network` first");
  // The legacy token serves when relay_token is empty.
  WriteConfig("token = \"tok-bob\"\n");
  EXPECT_EQ(Run({"list"}), "");
  EXPECT_EQ(Sent().at(0).Header("Authorization"), "Bearer tok-bob");
  // A credential is never sent to a plain-http relay elsewhere.
  testutil::WriteText(home_.path() / ".vornami" / "config.toml",
                      "relay_url = \"http://relay.example.com\"\nrelay_token = \"tok-alice\"\n");
  EXPECT_THAT(Run({"list"}), HasSubstr("relay_url must use HTTPS"));
  EXPECT_THAT(Sent(), IsEmpty());

  WriteConfig("relay_token = \"tok-alice\"\n");
  relay_.On("/api/groups").Reply(FakeReply::Text(502, "bad gateway"));
  // The body holds no "error" text in JSON, so the status stands in for it.
  EXPECT_EQ(Run({"list"}), "list groups: HTTP 502");
  relay_.On("/api/groups").Reply(FakeReply::Json(R"({"error":""})", 500));
  // An "error" that is there but empty counts as none.
  EXPECT_EQ(Run({"list"}), "list groups: HTTP 500");
  // Well-formed JSON with a time that is not RFC 3339: the record is refused when read, not when
  // its date is printed.
  relay_.On("/api/groups").Reply(FakeReply::Json(R"([{"group_id":"x","created_at":"yesterday"}])"));
  EXPECT_THAT(Run({"list"}), HasSubstr("list groups: decode response: "));
  // 204 to a call that expects a record: nothing is read.
  relay_.On("/api/groups").Reply(FakeReply::Text(204, ""));
  EXPECT_EQ(Run({"create", "x"}), "");
  EXPECT_EQ(out_.str(), "Group created:  ()\n\nNext: invite members with `vornami group invite `\n");
}

// Calls the client without the command, so the message has no "show group: " before it, and the
// 404 is kept as the kind of the error.
TEST(GroupClient, ErrorsCarryTheStatusKind) {
  testutil::FakeRelay relay({.tls = false});
  relay.On("/api/groups/g").Reply(FakeReply::Json(R"({"error":"group not found"})", 404));
  // The slash at the end of the base address must not be doubled in the target, which is checked
  // last.
  Client client(relay.url() + "/", "tok");
  auto got = client.GetGroup("g");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "group not found");
  EXPECT_TRUE(got.error().Is(base::ErrorCode::kNotFound));
  EXPECT_EQ(relay.Requests().at(0).target, "/api/groups/g");
}

// The date is left out of the rows because it comes to 2026-03-08 for every one of them.
struct TimeCase {
  std::string in;
  std::string seconds;
};

// Nothing is converted to UTC: 23:30 at -05:00 is already 9 March there, yet the date printed
// stays the 8th. A fraction of a second is dropped, and +00:00 is written as "Z".
TEST(GroupTimes, PrintedWithWholeSecondsAndTheirOwnOffset) {
  for (const auto& c : std::vector<TimeCase>{
           {"2026-03-08T10:00:00Z", "2026-03-08T10:00:00Z"},
           {"2026-03-08T10:00:00.123456+02:00", "2026-03-08T10:00:00+02:00"},
           {"2026-03-08T23:30:00-05:00", "2026-03-08T23:30:00-05:00"},
           {"2026-03-08T10:00:00+00:00", "2026-03-08T10:00:00Z"},
       }) {
    EXPECT_EQ(rfc3339Seconds(c.in), c.seconds) << c.in;
    EXPECT_EQ(dateOf(c.in), "2026-03-08") << c.in;
  }
}

}  // namespace
}  // namespace vornami::group
