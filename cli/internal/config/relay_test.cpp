/*
 * Exercises relay account and node registration end to end against an in-process HTTP server,
 * checking the request sent, the config record filled in, the copy saved to disk and the log
 * lines. The fixture holds one config whose relay URL points at that server; a test scripts a
 * reply, calls a registration step and inspects both sides. Node registration needs an account
 * token, so node tests either preset one or script both endpoints. Failure tests also pin exact
 * error texts and check that a refused answer leaves the config untouched. The last tests cover
 * where credentials may travel and what survives a failed save.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/internal/test_env.h"
#include "httpclient/httpclient.h"
#include "testutil/http_server.h"

namespace vornami::config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer has room for the longest host name plus a terminator and starts zeroed, so the
  // returned string ends at a NUL even if the call writes nothing.
  gethostname(buf, sizeof(buf));
  return buf;
}

// A loopback port nobody listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves sin_port at 0, which makes bind pick a free port; getsockname then
  // reads the chosen number back. The socket never listens and is closed before returning, so a
  // connection to that port is refused unless another process takes it in the meantime.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class RelayTest : public testing::ConfigEnv {
 protected:
  void SetUp() override {
    ConfigEnv::SetUp();
    // The base SetUp runs first, then the config is rebuilt from defaults with the test server's
    // URL. That URL is plain HTTP on loopback, which registration accepts, unlike plain HTTP to
    // other hosts.
    cfg_ = DefaultConfig();
    cfg_.RelayURL = relay_.url();
  }

  base::Status EnsureToken() { return EnsureRelayToken(ctx_, cfg_); }
  base::Status EnsureNode() { return EnsureRelayNode(ctx_, cfg_); }
  // Substring search over the captured lines, so a fragment such as "key-" catches a token that
  // was logged in shortened form too.
  bool AnyLogHas(const std::string& s) const {
    for (const auto& l : logs_) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }

  base::Context ctx_ = base::Context::Background();
  testutil::TestServer relay_;
  Config cfg_;
};

TEST_F(RelayTest, RegistersAnAccountOnce) {
  relay_.Reply("POST", "/v1/auth/register", 201,
               R"({"api_key":"key-0123456789abcdef","user_id":"user-1","extra":1})");
  ASSERT_TRUE(EnsureToken().has_value());
  EXPECT_EQ(cfg_.RelayToken, "key-0123456789abcdef");
  EXPECT_EQ(cfg_.UserID, "user-1");

  auto reqs = relay_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/auth/register");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));

  // The log says what happened without any part of the token.
  EXPECT_EQ(logs_, std::vector<std::string>{"Registered relay account (token: ...)"});
  EXPECT_FALSE(AnyLogHas("key-"));

  // Load reads the saved record back, so this proves the credentials reached disk and not just
  // cfg_.
  Config saved = Load().value();
  EXPECT_EQ(saved.RelayToken, "key-0123456789abcdef");
  EXPECT_EQ(saved.UserID, "user-1");

  // With RelayToken already filled, the second call succeeds without contacting the relay: the
  // count stays at 1.
  ASSERT_TRUE(EnsureToken().has_value());
  EXPECT_EQ(relay_.request_count(), 1u);
}

TEST_F(RelayTest, AccessTokenIsCopiedWithoutARequest) {
  // With an access token present, it becomes the relay token directly. No reply is scripted, and
  // the zero request count shows the relay is not asked; the copied value is still saved.
  cfg_.Token = "abc_0011";
  ASSERT_TRUE(EnsureToken().has_value());
  EXPECT_EQ(cfg_.RelayToken, "abc_0011");
  EXPECT_EQ(relay_.request_count(), 0u);
  EXPECT_EQ(Load().value().RelayToken, "abc_0011");
}

TEST_F(RelayTest, NoRelayURL) {
  cfg_.RelayURL = "";
  auto st = EnsureToken();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no relay_url configured");
}

TEST_F(RelayTest, AccountRegistrationFailures) {
  const std::string prefix = "could not reach the relay to register an account: ";
  // Status is judged before the body: a 200 with a usable api_key still fails, because 201 is the
  // expected answer. An api_key that is empty and one that is absent give the same message, while
  // an empty body is reported as EOF.
  struct Case {
    int status;
    std::string body;
    std::string want;  // full message, or a prefix when it ends with "*"
  } cases[] = {
      {200, R"({"api_key":"k"})", prefix + "relay register: status 200"},
      {500, "oops", prefix + "relay register: status 500"},
      {201, R"({"api_key":"","user_id":"u"})", prefix + "relay register: empty api_key"},
      {201, R"({"user_id":"u"})", prefix + "relay register: empty api_key"},
      {201, "", prefix + "relay register decode: EOF"},
      {201, "not json", prefix + "relay register decode: *"},
      {201, R"(["api_key"])", prefix + "relay register decode: *"},
      {201, R"({"api_key":5})", prefix + "relay register decode: *"},
  };
  // cfg_ is not reset between cases. That works because a failed registration must leave it equal
  // to `before`, so every case starts with no token and really sends its request.
  for (const auto& c : cases) {
    relay_.Reply("POST", "/v1/auth/register", c.status, c.body);
    Config before = cfg_;
    auto st = EnsureToken();
    ASSERT_FALSE(st.has_value()) << c.body;
    if (c.want.ends_with("*")) {
      // Drops the trailing "*" and compares the rest as a prefix, since the decoder's own wording
      // after "decode: " is not pinned down.
      EXPECT_THAT(st.error().message(), StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(st.error().message(), c.want);
    }
    EXPECT_EQ(cfg_, before) << c.body;
    // Nothing may be written on failure: the config file must not exist even after several failed
    // attempts.
    EXPECT_FALSE(std::filesystem::exists(File())) << c.body;
  }
}

TEST_F(RelayTest, OnlyTheFirstJSONValueIsRead) {
  // The body holds two objects and then junk. Decoding stops after the first, so "k1" wins and the
  // rest raises no error; the absent user_id leaves UserID empty.
  relay_.Reply("POST", "/v1/auth/register", 201, R"({"api_key":"k1"} {"api_key":"k2"} junk)");
  ASSERT_TRUE(EnsureToken().has_value());
  EXPECT_EQ(cfg_.RelayToken, "k1");
  EXPECT_EQ(cfg_.UserID, "");
}

TEST_F(RelayTest, UnreachableRelay) {
  cfg_.RelayURL = "http://127.0.0.1:" + std::to_string(ClosedPort());
  auto st = EnsureToken();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(),
              StartsWith("could not reach the relay to register an account: relay register: "));
}

TEST_F(RelayTest, CallerDeadlineBoundsTheRequest) {
  // The handler holds its answer for 5 seconds while the caller allows 200 ms. Finishing in under
  // 4 seconds therefore proves the deadline ended the call and not the reply, with plenty of slack
  // for a slow machine.
  relay_.Post("/v1/auth/register", [&](const httplib::Request&, httplib::Response& res) {
    relay_.Sleep(5s);
    res.status = 201;
  });
  httpclient::Client client;
  auto start = std::chrono::steady_clock::now();
  // Calling the fetch function directly lets the test pass its own deadline, and its error lacks
  // the "could not reach the relay" prefix that EnsureRelayToken adds.
  auto r = fetchRelayAPIKey(ctx_.WithTimeout(200ms), client, relay_.url());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("relay register: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(RelayTest, TrailingSlashIsUsedAsWritten) {
  // The path is appended to the URL as it stands: a base ending in "/" followed by
  // "/v1/auth/register" gives "//v1/auth/register", so the reply has to be scripted under the
  // doubled slash.
  relay_.Reply("POST", "//v1/auth/register", 201, R"({"api_key":"k"})");
  cfg_.RelayURL = relay_.url() + "/";
  ASSERT_TRUE(EnsureToken().has_value());
  ASSERT_EQ(relay_.request_count(), 1u);
  EXPECT_EQ(relay_.requests()[0].path, "//v1/auth/register");
}

TEST_F(RelayTest, RegistersANodeOnce) {
  // A preset account token skips account registration, which is why exactly one request is
  // expected below.
  cfg_.RelayToken = "rt-1";
  relay_.Reply("POST", "/v1/nodes/register", 201, R"({"node_id":"node-7","secret":"s3cret"})");
  ASSERT_TRUE(EnsureNode().has_value());
  EXPECT_EQ(cfg_.RelayNodeID, "node-7");
  EXPECT_EQ(cfg_.RelaySecret, "s3cret");

  auto reqs = relay_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/nodes/register");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer rt-1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Compared byte for byte: on a host named "box" the body must be {"display_name":"box"}, with no
  // extra spaces or fields.
  EXPECT_EQ(reqs[0].body, R"({"display_name":")" + Hostname() + R"("})");
  EXPECT_EQ(logs_, std::vector<std::string>{"Registered relay node: node-7"});

  Config saved = Load().value();
  EXPECT_EQ(saved.RelayNodeID, "node-7");
  EXPECT_EQ(saved.RelaySecret, "s3cret");
  EXPECT_EQ(saved.RelayToken, "rt-1");

  // Now that both the node id and the secret are stored, a repeated call sends nothing.
  ASSERT_TRUE(EnsureNode().has_value());
  EXPECT_EQ(relay_.request_count(), 1u);
}

TEST_F(RelayTest, NodeRegistrationRegistersTheAccountFirst) {
  // No token is preset, so one EnsureNode call must make two requests in order. The bearer on the
  // second shows that the key just received is used at once.
  relay_.Reply("POST", "/v1/auth/register", 201, R"({"api_key":"fresh","user_id":"u"})");
  relay_.Reply("POST", "/v1/nodes/register", 201, R"({"node_id":"n","secret":"s"})");
  ASSERT_TRUE(EnsureNode().has_value());
  auto reqs = relay_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/auth/register");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer fresh");
}

TEST_F(RelayTest, NodeIdWithoutSecretIsReplaced) {
  cfg_.RelayToken = "rt";
  // An id without its secret counts as not registered. The relay's new pair replaces both fields,
  // so an old id is never kept beside a new secret.
  cfg_.RelayNodeID = "old-node";
  relay_.Reply("POST", "/v1/nodes/register", 201, R"({"node_id":"new-node","secret":"new"})");
  ASSERT_TRUE(EnsureNode().has_value());
  EXPECT_EQ(cfg_.RelayNodeID, "new-node");
  EXPECT_EQ(cfg_.RelaySecret, "new");
}

TEST_F(RelayTest, NodeRegistrationFailures) {
  const std::string prefix = "could not reach the relay to register a node: ";
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {200, R"({"node_id":"n","secret":"s"})", prefix + "relay node register: status 200"},
      {401, "", prefix + "relay node register: status 401"},
      {201, R"({"node_id":"n"})", prefix + "relay node register: empty node_id or secret"},
      {201, R"({"node_id":"","secret":"s"})", prefix + "relay node register: empty node_id or secret"},
      {201, "{", prefix + "relay node register decode: *"},
  };
  for (const auto& c : cases) {
    // Starts each case from a fresh record with a token already in place, so the failure comes
    // from the node endpoint and not from account registration.
    cfg_ = DefaultConfig();
    cfg_.RelayURL = relay_.url();
    cfg_.RelayToken = "rt";
    relay_.Reply("POST", "/v1/nodes/register", c.status, c.body);
    auto st = EnsureNode();
    ASSERT_FALSE(st.has_value()) << c.body;
    if (c.want.ends_with("*")) {
      EXPECT_THAT(st.error().message(), StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(st.error().message(), c.want);
    }
    // Half an answer must not be kept: for {"node_id":"n"} the id stays empty too, so the stored
    // pair is never partly filled.
    EXPECT_EQ(cfg_.RelayNodeID, "");
    EXPECT_EQ(cfg_.RelaySecret, "");
  }
}

TEST_F(RelayTest, CredentialsNeverGoOverPlainHTTPToOtherHosts) {
  // The rule is about the scheme: a private address, a public name and a URL with no scheme are
  // all refused, and the message quotes the URL as configured.
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://192.168.1.10:8080", "relay_url must use HTTPS: \"http://192.168.1.10:8080\""},
      {"http://relay.example.com", "relay_url must use HTTPS: \"http://relay.example.com\""},
      {"relay.example.com", "relay_url must use HTTPS: \"relay.example.com\""},
  };
  httpclient::Client client;
  for (const auto& c : cases) {
    // Account registration (it receives a credential).
    cfg_ = DefaultConfig();
    cfg_.RelayURL = c.url;
    auto st = EnsureToken();
    ASSERT_FALSE(st.has_value());
    // The refusal is reported bare, without the "could not reach the relay" prefix, because it is
    // a configuration error and not a network one.
    EXPECT_EQ(st.error().message(), c.want);

    // Node registration (it sends one).
    cfg_.RelayToken = "rt-secret";
    st = EnsureNode();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);

    // The fetch functions are also called directly, to show that they enforce the rule themselves
    // and do not depend on the Ensure functions having checked the URL.
    auto node = fetchRelayNode(ctx_, client, c.url, "rt-secret");
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().message(), c.want);
    auto key = fetchRelayAPIKey(ctx_, client, c.url);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), c.want);
  }
}

TEST_F(RelayTest, RedirectNeverCarriesTheToken) {
  testutil::TestServer elsewhere;
  // The other server would answer with a valid node, so if the redirect were followed and its
  // answer accepted, the failure checks below would catch it.
  elsewhere.Reply("POST", "/v1/nodes/register", 201, R"({"node_id":"n","secret":"s"})");
  // "localhost" is another host name than the relay's 127.0.0.1.
  std::string target = "http://localhost:" + std::to_string(elsewhere.port()) +
                       "/v1/nodes/register";
  // Covers both families of redirect: after 301 and 302 clients commonly turn a POST into a GET,
  // while 307 and 308 require the method and body to be repeated.
  for (int status : {301, 302, 307, 308}) {
    relay_.Post("/v1/nodes/register", [&](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", target);
    });
    cfg_ = DefaultConfig();
    cfg_.RelayURL = relay_.url();
    cfg_.RelayToken = "rt-secret";
    auto st = EnsureNode();
    EXPECT_FALSE(st.has_value()) << status;
    EXPECT_EQ(cfg_.RelayNodeID, "") << status;
    // Nor through a caller's client that follows redirects.
    httpclient::Client following;
    auto node = fetchRelayNode(ctx_, following, relay_.url(), "rt-secret");
    EXPECT_FALSE(node.has_value()) << status;
    // Having received no request at all passes as well; what matters is that no request that did
    // arrive holds the token in its header or body.
    for (const auto& req : elsewhere.requests()) {
      EXPECT_FALSE(req.HasHeader("Authorization")) << status;
      EXPECT_THAT(req.body, Not(HasSubstr("rt-secret")));
    }
  }
}

TEST_F(RelayTest, FailedSaveKeepsTheCredentialsInTheRecord) {
  // ~/.vornami is a file: the folder cannot be made.
  std::ofstream(home_ / ".vornami") << "x";
  relay_.Reply("POST", "/v1/auth/register", 201, R"({"api_key":"k","user_id":"u"})");
  auto st = EnsureToken();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("save relay credentials: "));
  // The account now exists at the relay, so the key stays in memory despite the save error;
  // dropping it would lose the credentials just issued.
  EXPECT_EQ(cfg_.RelayToken, "k");
  EXPECT_EQ(cfg_.UserID, "u");

  // Repeats the check for the path that copies the access token instead of registering: it saves
  // too, fails the same way and keeps the copied value.
  Config copy = DefaultConfig();
  copy.Token = "abc_1";
  st = EnsureRelayToken(ctx_, copy);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("save relay credentials: "));
  EXPECT_EQ(copy.RelayToken, "abc_1");
}

}  // namespace
}  // namespace vornami::config
