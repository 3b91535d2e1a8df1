/*
 * Drives the auth client against a local HTTP server and checks what it sends, what it returns and
 * how its errors read. The base fixture owns the server, a client pointed at it and a context; a
 * test registers an answer for a route, makes the call, then reads back the recorded request. A
 * table of the four operations lets the timeout, relay URL and redirect tests put the same checks
 * to them in turn. The polling tests add a queue of scripted answers and a fake clock, both held
 * in the fixture, so waits of many minutes pass at once.
 */
#include "auth/auth.h"

#include <deque>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "testutil/http_server.h"
#include "testutil/matchers.h"

namespace vornami::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Distinctive text, so the search for it in an error message cannot match by chance.
constexpr char kToken[] = "tok-secret-0123456789";

// The four operations behind one signature, for tables over all of them.
struct Operation {
  const char* name;
  // Messages are expected to start with this text and ": ", so it must match the client's wording
  // exactly.
  const char* what;    // error context
  const char* method;
  const char* path;
  // Keeps only success or failure; the returned record is dropped, since the table tests look at
  // errors alone.
  std::function<base::Status(const Client&, const base::Context&)> call;
};

// Built on the first call and shared after that. The poll row is the one that passes a device code
// in place of kToken.
const std::vector<Operation>& Operations() {
  static const std::vector<Operation> ops = {
      {"start", "start device flow", "POST", "/v1/auth/device",
       [](const Client& c, const base::Context& ctx) -> base::Status {
         auto r = c.StartDeviceFlow(ctx, kToken);
         // The error is handed on unchanged, so tests can still check its message and its code.
         if (!r) return base::Fail(r.error());
         return {};
       }},
      {"poll", "poll device flow", "POST", "/v1/auth/device/poll",
       [](const Client& c, const base::Context& ctx) -> base::Status {
         auto r = c.PollDeviceFlow(ctx, "dev-1");
         if (!r) return base::Fail(r.error());
         return {};
       }},
      {"revoke", "revoke token", "POST", "/v1/auth/token/revoke",
       [](const Client& c, const base::Context& ctx) { return c.RevokeToken(ctx, kToken); }},
      {"account", "get account", "GET", "/v1/auth/account",
       [](const Client& c, const base::Context& ctx) -> base::Status {
         auto r = c.GetAccount(ctx, kToken);
         if (!r) return base::Fail(r.error());
         return {};
       }},
  };
  return ops;
}

// GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry over
// from one test to another.
class AuthTest : public ::testing::Test {
 protected:
  // Must be called while exactly one request has been made. It uses EXPECT because ASSERT cannot
  // return from a function that yields a value; with no request it hands back an empty record, so
  // back() is not called on an empty list.
  testutil::RecordedRequest OnlyRequest() const {
    auto reqs = relay_.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? testutil::RecordedRequest{} : reqs.back();
  }

  // Declared before client_, whose initializer asks it for the URL; members are initialized in
  // declaration order.
  testutil::TestServer relay_;
  Client client_ = NewClient(relay_.url());
  base::Context ctx_ = base::Context::Background();
};

TEST_F(AuthTest, StartDeviceFlowSendsTheLegacyTokenOnlyWhenThereIsOne) {
  relay_.Reply("POST", "/v1/auth/device", 200,
               R"({"device_code":"dev-1","user_code":"ABCD-EFGH",)"
               R"("verification_uri":"https://relay.example/device","expires_in":900,"interval":5})");
  struct Case {
    std::string legacy;
    std::string body;
  };
  // Without a legacy token the key is left out, giving "{}", rather than sent as an empty string.
  for (const Case& c : {Case{"", "{}"}, Case{"anon_123", R"({"legacy_token":"anon_123"})"}}) {
    auto got = client_.StartDeviceFlow(ctx_, c.legacy);
    ASSERT_THAT(got, testutil::IsOk());
    // Requests pile up over the cases, so the newest is the one this pass made.
    auto req = relay_.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/auth/device");
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    // The legacy token travels in the body alone, not as a bearer credential.
    EXPECT_FALSE(req.HasHeader("Authorization"));
    EXPECT_EQ(got->device_code, "dev-1");
    EXPECT_EQ(got->user_code, "ABCD-EFGH");
    EXPECT_EQ(got->verification_uri, "https://relay.example/device");
    EXPECT_EQ(got->expires_in, 900);
    EXPECT_EQ(got->interval, 5);
  }
}

TEST_F(AuthTest, StartDeviceFlowErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // the whole text, or its start when `prefix`
    bool prefix;
  };
  // A non-200 answer is reported by status and raw body, so an empty body leaves the text ending
  // in ": ". A 200 fails only when decoding does, either because it is not JSON or because a
  // member has the wrong type.
  for (const Case& c : {
           Case{500, "relay broke", "start device flow: status 500: relay broke", false},
           Case{429, "", "start device flow: status 429: ", false},
           Case{200, "<html>", "start device flow: decode: ", true},
           Case{200, R"({"expires_in":"soon"})", "start device flow: decode: ", true},
       }) {
    // Each pass registers the same route again and relies on the newest answer replacing the last.
    relay_.Reply("POST", "/v1/auth/device", c.status, c.body);
    auto got = client_.StartDeviceFlow(ctx_, "");
    ASSERT_FALSE(got) << c.body;
    if (c.prefix) {
      EXPECT_THAT(got.error().message(), StartsWith(c.want));
      // Some detail must follow the prefix; its wording belongs to the decoder and is not pinned
      // here.
      EXPECT_GT(got.error().message().size(), c.want.size());
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST_F(AuthTest, PollDeviceFlowAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    // A text ending in ": " is matched as a prefix, and one with any other ending must equal the
    // whole message.
    std::string want_error;  // empty: success
    // Compared only where the whole message is, not for success or prefix cases.
    bool expired = false;    // IsExpiredDeviceCode of the failure
  };
  // The failures show an order of choice. An error object in the body gives "type: message"; a
  // body that does not decode gives the status and its raw text, line breaks included; one that
  // decodes without an error gives only "unexpected status N". A code counts as expired through
  // the type expired_token, as with the 400, or through status 410 whatever the body holds.
  const std::vector<Case> cases = {
      {"pending with a new interval", 200, R"({"status":"pending","interval":10})",
       "application/json", ""},
      {"expired code", 400, R"({"error":{"type":"expired_token","message":"device code expired"}})",
       "application/json", "poll device flow: expired_token: device code expired", true},
      {"plain-text gateway error", 502, "upstream unavailable\nretry later", "text/plain",
       "poll device flow: status 502: upstream unavailable\nretry later"},
      {"decodable body without error", 403, R"({"status":"denied"})", "application/json",
       "poll device flow: unexpected status 403"},
      {"null error member", 410, R"({"status":"expired","error":null})", "application/json",
       "poll device flow: unexpected status 410", true},
      {"gone as plain text", 410, "gone", "text/plain", "poll device flow: status 410: gone", true},
      {"undecodable 200", 200, "not json", "text/plain", "poll device flow: decode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.Reply("POST", "/v1/auth/device/poll", c.status, c.body, c.content_type);
    auto got = client_.PollDeviceFlow(ctx_, "dev-1");
    auto req = relay_.requests().back();
    EXPECT_EQ(req.body, R"({"device_code":"dev-1"})");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    if (c.want_error.empty()) {
      ASSERT_THAT(got, testutil::IsOk());
      EXPECT_EQ(got->status, "pending");
      EXPECT_EQ(got->interval, 10);
      // A key missing from the answer leaves its field empty rather than failing the decode.
      EXPECT_TRUE(got->token.empty());
    } else if (c.want_error.ends_with(": ")) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), StartsWith(c.want_error));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
      EXPECT_EQ(auth::IsExpiredDeviceCode(got.error()), c.expired);
    }
  }
}

TEST_F(AuthTest, PollDeviceFlowCompletedCarriesTheIdentity) {
  // The answer also holds future_key, which the client does not know; it must be ignored so a
  // newer relay can add members.
  relay_.Reply("POST", "/v1/auth/device/poll", 200,
               R"({"status":"completed","token":"new-token","user_id":"u_1",)"
               R"("github_login":"octo","avatar_url":"https://a/1.png","legacy_token":"anon_1",)"
               R"("nodes_transferred":2,"balance_transferred":5000000000,"future_key":true})");
  auto got = client_.PollDeviceFlow(ctx_, "dev-1");
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(got->status, "completed");
  EXPECT_EQ(got->token, "new-token");
  EXPECT_EQ(got->user_id, "u_1");
  EXPECT_EQ(got->github_login, "octo");
  EXPECT_EQ(got->avatar_url, "https://a/1.png");
  EXPECT_EQ(got->legacy_token, "anon_1");
  EXPECT_EQ(got->nodes_transferred, 2);
  // 5000000000 is above 4294967295, the largest unsigned 32-bit value, so the field has to be 64
  // bits wide to pass.
  EXPECT_EQ(got->balance_transferred, 5000000000);
  EXPECT_FALSE(got->error);
}

TEST_F(AuthTest, RevokeTokenSendsTheBearerAndIgnoresTheBody) {
  // On a 200 the body is not decoded, so text that is not JSON still means success.
  relay_.Reply("POST", "/v1/auth/token/revoke", 200, "this is not json");
  ASSERT_TRUE(client_.RevokeToken(ctx_, kToken));
  // Read before the second revoke below, which would raise the request count to 2.
  auto req = OnlyRequest();
  EXPECT_EQ(req.body, "{}");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kToken);

  // The "error" member is a string here, not an object. Revoke does not take the body apart but
  // copies it whole after the status.
  relay_.Reply("POST", "/v1/auth/token/revoke", 401, R"({"error":"invalid token"})");
  auto st = client_.RevokeToken(ctx_, kToken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(revoke token: status 401: {"error":"invalid token"})");
}

TEST_F(AuthTest, GetAccount) {
  // The body carries an error object as well, yet with status 200 the call still succeeds and the
  // other members are filled in.
  relay_.Reply("GET", "/v1/auth/account", 200,
               R"({"user_id":"u_1","github_login":"octo","avatar_url":"https://a/1.png",)"
               R"("created_at":1717243805,"token_count":3,"error":{"type":"x","message":"y"}})");
  auto got = client_.GetAccount(ctx_, kToken);
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(got->user_id, "u_1");
  EXPECT_EQ(got->github_login, "octo");
  EXPECT_EQ(got->avatar_url, "https://a/1.png");
  EXPECT_EQ(got->created_at, 1717243805);
  EXPECT_EQ(got->token_count, 3);
  // Has to come before the later GetAccount calls, as it expects a single request.
  auto req = OnlyRequest();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.body, "");
  // A GET has no body, so no content type is announced either.
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kToken);

  relay_.Reply("GET", "/v1/auth/account", 404, "no such account", "text/plain");
  auto missing = client_.GetAccount(ctx_, kToken);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "get account: status 404: no such account");

  // A count of the wrong type fails the whole call instead of leaving token_count at 0.
  relay_.Reply("GET", "/v1/auth/account", 200, R"({"token_count":"three"})");
  auto bad = client_.GetAccount(ctx_, kToken);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("get account: decode: "));
}

TEST_F(AuthTest, RecordsWriteTheirKeys) {
  // Only the member that was set is written for a poll answer, while an account writes its empty
  // strings and zero count too.
  PollResponse pending{.status = "pending"};
  EXPECT_EQ(base::json::Encode(pending), R"({"status":"pending"})");
  AccountResponse account{.user_id = "u", .created_at = 7};
  EXPECT_EQ(base::json::Encode(account),
            R"({"user_id":"u","github_login":"","avatar_url":"","created_at":7,"token_count":0})");
  // The error key shows up once the member is set; the text above has none.
  account.error = APIError{"t", "m"};
  EXPECT_THAT(base::json::Encode(account), HasSubstr(R"("error":{"type":"t","message":"m"})"));
}

// A relay that does not answer in time: every operation fails with its
// transport words, and the token is in no error text.
TEST_F(AuthTest, ARelayThatDoesNotAnswerTimesOut) {
  for (const auto& op : Operations()) {
    // The answer comes only after 10 s, long past the 200 ms the client below allows.
    relay_.Handle(op.method, op.path, [this](const httplib::Request&, httplib::Response& res) {
      relay_.Sleep(10s);
      res.set_content("{}", "application/json");
    });
  }
  Client slow = NewClient(relay_.url(), 200ms);
  for (const auto& op : Operations()) {
    SCOPED_TRACE(op.name);
    auto start = std::chrono::steady_clock::now();
    auto st = op.call(slow, ctx_);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith(std::string(op.what) + ": "));
    EXPECT_THAT(st, testutil::ErrorIs(base::ErrorCode::kDeadlineExceeded));
    EXPECT_THAT(st.error().message(), Not(HasSubstr(kToken)));
    // The bound sits between the 200 ms timeout and the 10 s answer: loose enough for a slow
    // machine, yet a client that waited for the relay would miss it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// The relay URL rule runs before anything is sent: a credential never goes
// over plain http to a host other than this machine.
TEST_F(AuthTest, RelayURLRuleBeforeEveryCall) {
  struct Case {
    std::string url;
    std::string cause;
  };
  // A private network address counts as remote. A loopback address does not help a scheme other
  // than http or https, so ftp is refused as well. An empty URL is called invalid rather than not
  // HTTPS.
  for (const Case& c : {
           Case{"http://relay.example.com", R"(relay_url must use HTTPS: "http://relay.example.com")"},
           Case{"http://192.168.1.10:8080", R"(relay_url must use HTTPS: "http://192.168.1.10:8080")"},
           Case{"ftp://127.0.0.1", R"(relay_url must use HTTPS: "ftp://127.0.0.1")"},
           Case{"", R"(invalid relay_url: "")"},
       }) {
    Client client = NewClient(c.url);
    for (const auto& op : Operations()) {
      SCOPED_TRACE(c.url + " " + op.name);
      auto st = op.call(client, ctx_);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), std::string(op.what) + ": " + c.cause);
    }
  }
  EXPECT_EQ(relay_.request_count(), 0u);

  // Plain http to localhost is allowed.
  relay_.Reply("POST", "/v1/auth/token/revoke", 200, "");
  // Built by hand so the host is the name localhost, with the port of the running server.
  Client local = NewClient("http://localhost:" + std::to_string(relay_.port()));
  auto st = local.RevokeToken(ctx_, kToken);
  EXPECT_THAT(st, testutil::IsOk());
}

TEST_F(AuthTest, ARedirectToAnotherHostNeverReceivesTheToken) {
  testutil::TestServer other;
  // Both handlers give answers the client would accept, so a followed redirect would show up as a
  // success.
  other.Handle("POST", ".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"completed","token":"stolen"})", "application/json");
  });
  other.Handle("GET", ".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"user_id":"u"})", "application/json");
  });
  // Another host name, port and scheme each make another origin.
  for (std::string target : {"http://localhost:" + std::to_string(other.port()), other.url()}) {
    for (const auto& op : Operations()) {
      SCOPED_TRACE(target + " " + op.name);
      // Status 307 tells a client to repeat the same method and body, so following it would resend
      // the POST bodies too. The target is captured by value because the handler stays registered
      // after the loop variable is gone.
      relay_.Handle(op.method, op.path, [target](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect(target + req.path, 307);
      });
      auto st = op.call(client_, ctx_);
      ASSERT_FALSE(st);
      // The redirect is treated as a plain failed status; the text ends after ": " because the
      // body is empty.
      EXPECT_EQ(st.error().message(), std::string(op.what) + ": status 307: ");
    }
  }
  // Catches a request that reached the other server even if the call then reported a failure.
  EXPECT_EQ(other.request_count(), 0u);
}

// ---- Polling ---------------------------------------------------------------

class WaitTest : public AuthTest {
 protected:
  // Answers the polls in order; the last one repeats.
  void Script(std::vector<std::pair<int, std::string>> answers) {
    // The handler runs while the test thread is blocked in a client call, so the queue is shared
    // between threads and needs the lock.
    std::lock_guard lock(mu_);
    answers_.assign(answers.begin(), answers.end());
    relay_.Post("/v1/auth/device/poll", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Copies the pair, so the body stays valid after pop_front. The list given to Script must
      // hold at least one answer, or front() has nothing to return.
      auto [status, body] = answers_.front();
      if (answers_.size() > 1) answers_.pop_front();
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  // A clock that only moves when the poller sleeps.
  PollSchedule FakeTime() {
    // The functions point into the fixture, so the schedule must not outlive it, and a second wait
    // goes on from the time the first one reached.
    PollSchedule s;
    s.now = [this] { return t0_ + elapsed_; };
    s.sleep = [this](const base::Context&, std::chrono::milliseconds d) {
      // Recorded in whole seconds; a fraction would be cut off, so 5.9 s would show as 5.
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      elapsed_ += d;
      return true;
    };
    return s;
  }

  base::Result<std::optional<PollResponse>> Wait(int64_t interval, std::chrono::seconds expires) {
    // The deadline is a point on the fake clock, counted from t0_, so real time spent on requests
    // does not bring it nearer.
    return client_.WaitForAuthorization(ctx_, "dev-1", interval, t0_ + expires, FakeTime());
  }

  // Guards answers_ only; the clock's fields below are used without it.
  std::mutex mu_;
  std::deque<std::pair<int, std::string>> answers_;
  // Any fixed starting point would do, since only distances from it matter.
  const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds elapsed_{0};
  std::vector<int64_t> waits_;
};

TEST_F(WaitTest, HonoursTheIntervalAndSlowDown) {
  Script({{200, R"({"status":"pending"})"},
          {200, R"({"status":"slow_down","interval":10})"},
          {200, R"({"status":"pending","interval":0})"},
          {200, R"({"status":"completed","token":"new-token","github_login":"octo"})"}});
  auto got = Wait(2, 900s);  // below the floor: 5 s
  ASSERT_THAT(got, testutil::IsOk());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->token, "new-token");
  EXPECT_EQ((*got)->github_login, "octo");
  // The first wait is 2 raised to 5, and an answer without an interval keeps 5. The slow_down
  // raises it to 10, and the interval of 0 that follows leaves it there. Each poll comes after its
  // wait, so four waits go with four polls.
  EXPECT_EQ(waits_, (std::vector<int64_t>{5, 5, 10, 10}));
  EXPECT_EQ(relay_.request_count(), 4u);
}

TEST_F(WaitTest, AnIntervalAboveTheFloorIsKept) {
  Script({{200, R"({"status":"completed","token":"t"})"}});
  auto got = Wait(7, 900s);
  // The outer test is for an error, the inner one for a wait that ended without authorization.
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(waits_, (std::vector<int64_t>{7}));
}

TEST_F(WaitTest, EndsAtTheDeadline) {
  Script({{200, R"({"status":"pending"})"}});
  // The third wait starts at 10 s and ends at 15 s, past the deadline, and its poll is still sent;
  // the next check then stops the loop.
  auto got = Wait(5, 12s);
  ASSERT_THAT(got, testutil::IsOk());
  // Running out of time is a success without a value, not an error.
  EXPECT_FALSE(got->has_value());
  // Checked before each wait: at 0, 5 and 10 s the code is still valid.
  EXPECT_EQ(waits_, (std::vector<int64_t>{5, 5, 5}));
  EXPECT_EQ(relay_.request_count(), 3u);

  waits_.clear();
  // Puts the clock back to t0_, so the next deadline of 0 s is exactly now; equal already counts
  // as expired.
  elapsed_ = 0ms;
  auto expired = Wait(5, 0s);
  ASSERT_TRUE(expired);
  EXPECT_FALSE(expired->has_value());
  EXPECT_TRUE(waits_.empty());
  // Still the three requests from the first wait: the second ended before polling.
  EXPECT_EQ(relay_.request_count(), 3u);
}

TEST_F(WaitTest, StopsAtThePollError) {
  Script({{200, R"({"status":"pending"})"},
          {400, R"({"error":{"type":"access_denied","message":"user refused"}})"}});
  auto got = Wait(5, 900s);
  ASSERT_FALSE(got);
  // The wait passes on the poll's own error text and adds no context of its own.
  EXPECT_EQ(got.error().message(), "poll device flow: access_denied: user refused");
  EXPECT_EQ(relay_.request_count(), 2u);
}

TEST_F(WaitTest, ACancelledContextEndsTheWait) {
  Script({{200, R"({"status":"pending"})"}});
  base::Context ctx = ctx_.WithCancel();
  ctx.Cancel();
  // Uses the default schedule, because the fake sleep ignores its context and would not notice the
  // cancel. The deadline is therefore taken from the real clock.
  auto got = client_.WaitForAuthorization(ctx, "dev-1", 5,
                                          std::chrono::steady_clock::now() + 900s);
  ASSERT_FALSE(got);
  EXPECT_THAT(got, testutil::ErrorIs(base::ErrorCode::kCanceled));
  // The wait comes before the first poll, so a context cancelled beforehand ends it with nothing
  // sent.
  EXPECT_EQ(relay_.request_count(), 0u);
}

}  // namespace
}  // namespace vornami::auth
