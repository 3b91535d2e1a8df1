/*
 * Drives the dashboard's HTTP server over loopback and checks its answers, its request guard, and
 * how it starts and stops. Most tests build a WebEnv, send requests through Get, Post or Do, and
 * then compare the answer with the running app's config and with the file as OnDisk reads it.
 * Plain-text answers go through expectPlain and JSON ones through expectJSON, so the two shapes
 * are pinned in one place each. Tests that set app->cfg directly hold app->mu while doing so,
 * because the server works on another thread.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/internal/webui.h"
#include "app/internal/webui_testing.h"
#include "logx/logx.h"
#include "testutil/log_capture.h"

namespace vornami::app {
namespace {

using namespace std::chrono_literals;
using testing::WebAnswer;
using testing::WebEnv;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

bool webListening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port goes out in network byte order: 8080, which is 0x1F90, must be stored as the bytes 1F
  // 90 whatever the machine's own order.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Makes up to 500 tries with 10 ms between them, so it gives up after about five seconds. Needed
// where the listener may come up later than the call that asked for it.
bool waitWebListening(int port) {
  for (int i = 0; i < 500; ++i) {
    if (webListening(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Callers pass the text without its line end; the server's plain answers close with exactly one
// newline. The body is compared whole, so added detail or changed letter case fails too.
void expectPlain(const WebAnswer& a, int status, const std::string& text) {
  EXPECT_EQ(a.status, status);
  EXPECT_EQ(a.body, text + "\n");
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
}

// The suffix check wants an object or array followed by a newline; the parse after it catches a
// body that merely ends that way. The body is printed on failure because it usually holds the
// server's reason.
void expectJSON(const WebAnswer& a, int status) {
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_TRUE(a.body.ends_with("}\n") || a.body.ends_with("]\n")) << a.body;
  EXPECT_FALSE(a.JSON().is_discarded()) << a.body;
}

// Spelled as in the config file, and used by both status tests: one requires these keys to be
// absent from the page, the other exempts them from the keys that must be present. A new secret
// setting has to be added here, or the second test will demand that the page show it.
constexpr std::string_view kSecretKeys[] = {"token", "relay_token", "relay_secret", "web_search_brave_api_key",
                                            "web_search_tinyfish_api_key"};

// Each secret gets its own marker value, so the raw body can be searched for it. That finds a
// value leaking under some other key, which checking the known key names alone would miss.
TEST(WebUIStatus, ConfigUnderFileKeysWithoutAnySecret) {
  WebEnv env;
  {
    // The inner block releases the mutex before the request goes out; holding it across Get would
    // hang the test as soon as a handler needs the same lock.
    std::lock_guard lock(env.app->mu);
    env.app->cfg->Token = "tok-S1";
    env.app->cfg->RelayToken = "rt-S2";
    env.app->cfg->RelaySecret = "rs-S3";
    env.app->cfg->WebSearchBraveAPIKey = "brave-S4";
    env.app->cfg->WebSearchTinyFishAPIKey = "fish-S5";
  }
  WebAnswer a = env.Get("/api/status");
  expectJSON(a, 200);
  auto j = a.JSON();
  EXPECT_EQ(j["version"], "v-test");
  EXPECT_EQ(j["mode"], "idle");
  EXPECT_EQ(j["config"]["listen_port"], env.proxyPort);
  EXPECT_EQ(j["config"]["battery_mode"], "pause_serve");
  // The key itself is withheld, so the page learns that one is stored from this flag, which sits
  // outside "config".
  EXPECT_EQ(j["web_search_tinyfish_key_set"], true);
  EXPECT_EQ(j["battery"]["percent"], -1);
  for (std::string_view key : kSecretKeys) EXPECT_FALSE(j["config"].contains(key)) << key;
  for (const char* value : {"tok-S1", "rt-S2", "rs-S3", "brave-S4", "fish-S5"}) {
    EXPECT_THAT(a.body, Not(HasSubstr(value)));
  }
}

// Every key the file can hold reaches the page, except the secrets: a
// setting added to the file and forgotten here shows up as missing.
TEST(WebUIStatus, AllowListCoversEveryFileKeyButTheSecrets) {
  // The scan below sees only keys that Render writes. Secrets and some other settings are given
  // values here, so a key that is left out while empty still takes part.
  config::Config c = config::DefaultConfig();
  c.Token = "t";
  c.RelayToken = "r";
  c.RelaySecret = "s";
  c.WebSearchBraveAPIKey = "b";
  c.WebSearchTinyFishAPIKey = "f";
  c.Model = "m";
  c.StartMode = "idle";
  c.WebSearchProviders = {"brave"};
  std::set<std::string> fileKeys;
  // Captures the name at the start of a line: "listen_port = 1" yields listen_port. The match ends
  // at the equals sign and its space, which leaves the line's own newline for the next key's match
  // to begin with.
  const std::regex line(R"((?:^|\n)([a-z_0-9]+) = )");
  const std::string text = config::Render(c);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
       it != std::sregex_iterator(); ++it) {
    fileKeys.insert((*it)[1]);
  }
  // Keeps the test from passing on nothing: if the file format changed and the pattern stopped
  // matching, the loop below would have no keys to check.
  ASSERT_GT(fileKeys.size(), 10u);
  base::json::Writer w;
  writeConfigJSON(w, c);
  auto j = nlohmann::json::parse(w.str());
  for (const auto& key : fileKeys) {
    bool secret = std::find(std::begin(kSecretKeys), std::end(kSecretKeys), key) != std::end(kSecretKeys);
    // Checks both directions at once: listen_port is not secret, so it must be present; token is,
    // so it must be absent.
    EXPECT_EQ(j.contains(key), !secret) << key;
  }
}

// The wording differs in its first letter between endpoints, and expectPlain compares exactly, so
// the table fixes the text for each route. An unknown path is a 404, while a known path with the
// wrong method is a 405, even for a page file such as /index.html.
TEST(WebUIRoutes, MethodRulesFilesAndUnknownPaths) {
  WebEnv env;
  struct Case {
    std::string method, path;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"PUT", "/api/status", 405, "Method not allowed"},
      {"GET", "/api/config", 405, "Method not allowed"},
      {"DELETE", "/api/mode", 405, "Method not allowed"},
      {"POST", "/api/logs", 405, "Method not allowed"},
      {"PATCH", "/api/benchmark", 405, "Method not allowed"},
      {"GET", "/api/open-captures", 405, "method not allowed"},
      {"PUT", "/api/capture", 405, "method not allowed"},
      {"GET", "/api/nothing-here", 404, "404 page not found"},
      {"GET", "/missing.js", 404, "404 page not found"},
      {"POST", "/index.html", 405, "Method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    expectPlain(env.Do(c.method, c.path, c.method == "GET" ? "" : "{}"), c.status, c.text);
  }
  for (const char* path : {"/", "/index.html"}) {
    WebAnswer page = env.Get(path);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(page.body, HasSubstr("<html"));
  }
}

// Calls the lookup functions directly, without a server. The type follows the extension, and a
// name without one falls back to a generic binary type.
TEST(WebUIRoutes, AssetTypesByName) {
  EXPECT_EQ(assetContentType("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(assetContentType("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(assetContentType("icon.png"), "image/png");
  EXPECT_EQ(assetContentType("blob"), "application/octet-stream");
  EXPECT_TRUE(webAsset("index.html").has_value());
  // Assets are found by exact name: a path that would resolve to index.html is not reduced to it.
  EXPECT_FALSE(webAsset("../index.html").has_value());
}

// What a foreign web page can send is refused, and changes nothing; the
// page's own requests pass.
TEST(WebUIGuard, ForeignRequestsAreRefusedThePagesOwnPass) {
  WebEnv env;
  const std::string own = std::to_string(env.port);
  // Any valid port other than the server's own will do. Adding one to 65535 would leave the port
  // range, so that case uses 1 instead.
  const std::string other = std::to_string(env.port == 65535 ? 1 : env.port + 1);
  struct Case {
    std::string name;
    httplib::Headers headers;
    std::string contentType;
    int status;
  };
  // Each row breaks one rule. The first six have the right content type but a wrong Host or Origin
  // and get 403; the last three leave those headers alone and get 415 for the content type.
  const Case cases[] = {
      {"foreign Host", {{"Host", "evil.example:" + own}}, "application/json", 403},
      {"rebound name without port", {{"Host", "evil.example"}}, "application/json", 403},
      {"another local port as Host", {{"Host", "127.0.0.1:" + other}}, "application/json", 403},
      {"foreign Origin", {{"Origin", "http://evil.example"}}, "application/json", 403},
      {"another local port as Origin", {{"Origin", "http://127.0.0.1:" + other}}, "application/json", 403},
      {"null Origin", {{"Origin", "null"}}, "application/json", 403},
      {"form post", {}, "application/x-www-form-urlencoded", 415},
      {"text post", {}, "text/plain", 415},
      {"no content type", {}, "", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is valid and would change two settings if it got through. That is what gives the
    // OnDisk checks after the loop their meaning.
    WebAnswer a = env.Do("POST", "/api/config", R"({"listen_port":12345,"start_mode":"network"})", c.headers,
                         c.contentType);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "");
    // The same headers go to a second endpoint that also writes, showing that the guard is not
    // tied to one route.
    WebAnswer m = env.Do("POST", "/api/privacy", R"({"accept":true,"mode":"network"})", c.headers, c.contentType);
    EXPECT_EQ(m.status, c.status);
  }
  // Runs once after all eighteen refused posts, nine rows with two endpoints each; a change saved
  // by an earlier one would still be visible here.
  EXPECT_EQ(env.OnDisk().ListenPort, env.proxyPort);
  EXPECT_FALSE(env.OnDisk().TermsAcceptedGive);
  // A foreign page cannot read either.
  EXPECT_EQ(env.Do("GET", "/api/status", "", {{"Host", "evil.example:" + own}}).status, 403);
  EXPECT_EQ(env.Do("GET", "/api/status", "", {{"Origin", "http://evil.example"}}).status, 403);

  // The page itself: its origin (either name), JSON.
  EXPECT_EQ(env.Do("POST", "/api/privacy", R"({"accept":true,"mode":"group"})", {{"Origin", env.Origin()}}).status,
            200);
  // Both loopback names are accepted, here with Host and Origin agreeing on localhost and on the
  // server's own port.
  EXPECT_EQ(env.Do("GET", "/api/status", "", {{"Host", "localhost:" + own}, {"Origin", "http://localhost:" + own}})
                .status,
            200);
  // The content type check has to accept parameters after the media type; comparing the whole
  // header with "application/json" would refuse this request.
  EXPECT_EQ(env.Do("POST", "/api/check-update", "", {}, "application/json; charset=utf-8").status, 200);
  // The same flag was false after the refused posts, so it was the accepted "group" post above
  // that set it.
  EXPECT_TRUE(env.OnDisk().TermsAcceptedGive);
}

// A browser asks with OPTIONS before it sends a cross-origin JSON post, and holds the post back
// unless the answer carries Access-Control headers. The loop matches the prefix, so it covers the
// whole family of those headers and not just the best-known one.
TEST(WebUIGuard, PreflightGetsNoCORSHeaders) {
  WebEnv env;
  WebAnswer a = env.Do("OPTIONS", "/api/config", "",
                       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}}, "");
  EXPECT_EQ(a.status, 403);
  for (const auto& [name, value] : a.headers) EXPECT_FALSE(name.starts_with("Access-Control")) << name;
}

// Each row's check runs twice, on the saved file and on the running app's copy, since a change
// that reaches only one of them would be lost on restart or ignored until then.
TEST(WebUIConfig, ChangesAppliedAndSaved) {
  struct Case {
    std::string name, body;
    std::function<void(const config::Config&)> check;
  };
  // Zero, an empty address and null mean "leave as it is", but a blank search key means "clear
  // it". In the trimming row the \n is a JSON escape inside a raw string, so the server receives a
  // real newline and must strip it along with the spaces to get k-1.
  const Case cases[] = {
      {"zero port and empty url change nothing", R"({"listen_port":0,"ollama_url":""})",
       [](const config::Config&) {}},
      {"blank key clears it", R"({"web_search_tinyfish_api_key":"  "})",
       [](const config::Config& c) { EXPECT_EQ(c.WebSearchTinyFishAPIKey, ""); }},
      {"key trimmed", R"({"web_search_tinyfish_api_key":" k-1 \n"})",
       [](const config::Config& c) { EXPECT_EQ(c.WebSearchTinyFishAPIKey, "k-1"); }},
      {"auto update off", R"({"auto_update":false})", [](const config::Config& c) { EXPECT_FALSE(c.AutoUpdate); }},
      {"null leaves it", R"({"auto_update":null,"nice_ollama":null})",
       [](const config::Config& c) {
         EXPECT_TRUE(c.AutoUpdate);
         EXPECT_FALSE(c.NiceOllama);
       }},
      {"modes and words", R"({"battery_mode":"stop_all","load_mode":"keep_running","gpu_mode":"keep_running","swap_mode":"keep_running","start_mode":"idle"})",
       [](const config::Config& c) {
         EXPECT_EQ(c.BatteryMode, "stop_all");
         EXPECT_EQ(c.LoadMode, "keep_running");
         EXPECT_EQ(c.GPUMode, "keep_running");
         EXPECT_EQ(c.SwapMode, "keep_running");
         EXPECT_EQ(c.StartMode, "idle");
       }},
      {"ports", R"({"dashboard_port":23456,"listen_port":23457})",
       [](const config::Config& c) {
         EXPECT_EQ(c.DashboardPort, 23456);
         EXPECT_EQ(c.ListenPort, 23457);
       }},
      {"unknown keys ignored", R"({"relay_token":"x","web_search_enabled":false})",
       [](const config::Config& c) {
         EXPECT_EQ(c.RelayToken, "");
         EXPECT_FALSE(c.WebSearchEnabled);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app for each row, so that one row's saved settings cannot satisfy or upset the next.
    WebEnv env;
    config::Config before = env.OnDisk();
    WebAnswer a = env.Post("/api/config", c.body);
    expectJSON(a, 200);
    EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
    c.check(env.OnDisk());
    c.check(env.app->ConfigCopy());
    EXPECT_EQ(env.app->Mode(), "idle");  // idle stays idle: nothing started
    // Picked by the row's name, because that row's own check is empty. Renaming it so that it no
    // longer starts with "zero" would drop this comparison without any test failing.
    if (c.name.starts_with("zero")) {
      EXPECT_EQ(env.OnDisk(), before);
    }
  }
}

// Two kinds of refusal: a body that does not parse, or has a value of the wrong type, gets the
// same short text; a well-formed value outside its range or word list gets a message naming the
// key and the value.
TEST(WebUIConfig, BadBodiesAndValuesSaveNothing) {
  struct Case {
    std::string body;
    std::string text;
  };
  // 65536 is one past the highest port. Zero is not listed because it counts as "no change" and is
  // accepted. Word lists belong to their key: stop_all is valid for battery_mode but refused for
  // gpu_mode. An address without http or https in front is refused even when host and port look
  // right.
  const Case cases[] = {
      {"", "Invalid JSON"},
      {"not json", "Invalid JSON"},
      {"[1]", "Invalid JSON"},
      {R"({"listen_port":"11435"})", "Invalid JSON"},
      {R"({"auto_update":"yes"})", "Invalid JSON"},
      {R"({"listen_port":70000})", "invalid listen_port: 70000 (must be 1-65535)"},
      {R"({"listen_port":-1})", "invalid listen_port: -1 (must be 1-65535)"},
      {R"({"dashboard_port":65536})", "invalid dashboard_port: 65536 (must be 1-65535)"},
      {R"({"battery_mode":"sometimes"})",
       R"(invalid battery_mode: "sometimes" (must be one of [pause_serve keep_running stop_all]))"},
      {R"({"gpu_mode":"stop_all"})", R"(invalid gpu_mode: "stop_all" (must be one of [pause_serve keep_running]))"},
      {R"({"start_mode":"turbo"})",
       R"(invalid start_mode: "turbo" (must be one of [idle private group network serve both connect]))"},
      {R"({"ollama_url":"file:///etc/passwd"})",
       R"(invalid ollama_url: "file:///etc/passwd" (must be an http or https address))"},
      {R"({"ollama_url":"localhost:11434"})",
       R"(invalid ollama_url: "localhost:11434" (must be an http or https address))"},
  };
  WebEnv env;
  config::Config before = env.OnDisk();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expectPlain(env.Post("/api/config", c.body), 400, c.text);
  }
  // All rows share one app, so a single comparison of the whole config at the end shows whether
  // any of them saved something.
  EXPECT_EQ(env.OnDisk(), before);
}

TEST(WebUIConfig, ChangeRestartsTheRunningModeOnTheNewPort) {
  WebEnv env;
  ASSERT_THAT(env.app->SetMode("private"), testutil::IsOk());
  // The old port must be seen open first; otherwise finding it closed at the end would prove
  // nothing about the restart.
  ASSERT_TRUE(waitWebListening(env.proxyPort));
  const int next = testutil::FreeLoopbackPort();
  // Doubled braces are fmt's way of writing literal ones: with next = 23457 the body is
  // {"listen_port":23457}.
  expectJSON(env.Post("/api/config", fmt::format(R"({{"listen_port":{}}})", next)), 200);
  EXPECT_EQ(env.app->Mode(), "private");
  EXPECT_TRUE(waitWebListening(next));
  // Checked once, without waiting, after the new port answers: by then the old listener has to be
  // gone.
  EXPECT_FALSE(webListening(env.proxyPort));
  EXPECT_EQ(env.OnDisk().ListenPort, next);
  EXPECT_EQ(env.Get("/api/status").JSON()["config"]["listen_port"], next);
}

// One app passes through refusal, failed start, running and stopped, each step building on the
// state the last one left, so the order of the blocks matters.
TEST(WebUIMode, SwitchesAndGates) {
  WebEnv env;
  {
    std::lock_guard lock(env.app->mu);
    env.app->cfg->PrivacyAccepted = false;
  }
  WebAnswer refused = env.Post("/api/mode", R"({"mode":"network"})");
  expectJSON(refused, 403);
  EXPECT_EQ(refused.JSON()["code"], "privacy_required");
  EXPECT_EQ(refused.JSON()["error"], "privacy notice must be accepted");
  EXPECT_EQ(env.app->Mode(), "idle");
  expectPlain(env.Post("/api/mode", R"({"mode":7})"), 400, "Invalid JSON");

  // A start that fails for another reason: a 500 with its text.
  {
    std::lock_guard lock(env.app->mu);
    env.app->cfg->PrivacyAccepted = true;
    // Plain http is allowed by the relay URL rule only for loopback hosts, so this address makes
    // the start fail with an error naming relay_url.
    env.app->cfg->RelayURL = "http://relay.example";
  }
  WebAnswer failed = env.Post("/api/mode", R"({"mode":"private"})");
  expectJSON(failed, 500);
  EXPECT_THAT(failed.JSON()["error"].get<std::string>(), HasSubstr("relay_url"));

  {
    std::lock_guard lock(env.app->mu);
    env.app->cfg->RelayURL = env.relay.url();
  }
  // "connect" is taken as another word for "private", which is the name the app then reports; an
  // empty mode stops it and returns to idle.
  expectJSON(env.Post("/api/mode", R"({"mode":"connect"})"), 200);
  EXPECT_EQ(env.app->Mode(), "private");
  expectJSON(env.Post("/api/mode", R"({"mode":""})"), 200);
  EXPECT_EQ(env.app->Mode(), "idle");
}

TEST(WebUIPrivacy, NoticesPerModeAndAcceptance) {
  WebEnv env;
  {
    std::lock_guard lock(env.app->mu);
    env.app->cfg->PrivacyAccepted = false;
    // Accepted in advance to show that the choice of texts follows the requested mode: the private
    // row still expects the terms for use.
    env.app->cfg->TermsAcceptedUse = true;
  }
  struct Case {
    std::string query;
    bool use, give, shortNotice;
  };
  // No mode at all is treated like connect and gives the short notice. When the parameter is
  // repeated the first one counts, so network followed by private shows both sets of terms.
  const Case cases[] = {
      {"?mode=connect", false, false, true},
      {"", false, false, true},
      {"?mode=private", true, false, false},
      {"?mode=group", true, true, false},
      {"?mode=network&mode=private", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    WebAnswer a = env.Get("/api/privacy" + c.query);
    expectJSON(a, 200);
    auto j = a.JSON();
    EXPECT_EQ(j["accepted"], false);
    EXPECT_EQ(j["terms_accepted_use"], true);
    EXPECT_EQ(j["terms_accepted_give"], false);
    EXPECT_EQ(j["notice"], config::PrivacyNoticeText());
    std::string html = j["notice_html"];
    // One phrase from each text serves as its marker, so rewording those phrases in the notices
    // means changing them here as well.
    EXPECT_EQ(html.find("Terms for Using the Network") != std::string::npos, c.use);
    EXPECT_EQ(html.find("Terms for Contributing Compute") != std::string::npos, c.give);
    EXPECT_EQ(html.find("Here's what this means for you:") != std::string::npos, c.shortNotice);
  }

  WebAnswer no = env.Post("/api/privacy", R"({"accept":false,"mode":"network"})");
  expectJSON(no, 400);
  EXPECT_EQ(no.JSON()["error"], "must accept terms");
  // A missing "accept" counts as not accepted and gets the JSON error; a value of the wrong type
  // fails earlier, in decoding, and gets plain text.
  expectJSON(env.Post("/api/privacy", R"({"mode":"network"})"), 400);
  EXPECT_FALSE(env.OnDisk().TermsAcceptedGive);
  expectPlain(env.Post("/api/privacy", R"({"accept":"yes"})"), 400, "Invalid JSON");

  expectJSON(env.Post("/api/privacy", R"({"accept":true,"mode":"network"})"), 200);
  EXPECT_TRUE(env.OnDisk().TermsAcceptedGive);
  EXPECT_EQ(env.Get("/api/privacy").JSON()["terms_accepted_give"], true);
}

TEST(WebUIUpdate, CheckRunsOnceAndAnswersTheRecord) {
  // Both callbacks hold a reference to this counter, so it is declared before env and outlives the
  // server that calls them.
  std::atomic<int> checks{0};
  WebUIOptions options;
  options.updates.checkNow = [&] { ++checks; };
  // Reports v9 only once a check has run. An answer with "available":true therefore proves that
  // the handler ran the check first and read the record afterwards.
  options.updates.info = [&] {
    return UpdateInfo{.Available = checks > 0, .Latest = checks > 0 ? "v9" : "", .Current = "v-test"};
  };
  WebEnv env(std::move(options));
  WebAnswer a = env.Post("/api/check-update", "");
  expectJSON(a, 200);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(a.body, R"({"available":true,"latest":"v9","current":"v-test","can_auto_update":false})"
                    "\n");
  EXPECT_EQ(env.Get("/api/status").JSON()["update"], nullptr);  // no updater in this app
}

TEST(WebUILogs, EntriesInRingOrder) {
  WebEnv env;
  // One write holding two lines and a blank one between them: it is split at the newlines and the
  // blank line makes no entry, so two are expected, not three.
  env.app->logBuf->Write("first line\n\nsecond line\n");
  WebAnswer a = env.Get("/api/logs");
  expectJSON(a, 200);
  auto j = a.JSON();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["message"], "first line");
  EXPECT_EQ(j[1]["message"], "second line");
  EXPECT_TRUE(j[0].contains("time"));
}

TEST(WebUIServer, TakenPortFailsAtOnceAndStopEndsServing) {
  WebEnv first;
  // A second dashboard on the same port.
  WebUI second(*first.app, {});
  // Start normally blocks while it serves, so the fact that it returns here is part of the test.
  // Both dashboards are built on the same app and so want the same port.
  auto st = second.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("bind"));

  auto begun = std::chrono::steady_clock::now();
  first.web->Stop();
  // The join returns once the serving thread has ended, so the time measured covers both the stop
  // request and the loop winding down.
  first.serving.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_FALSE(webListening(first.port));
}

// A stop is remembered: a later Start must return success without serving. If it did serve, the
// call would block the test at that line.
TEST(WebUIServer, StopBeforeStartLeavesNothingListening) {
  WebEnv env({}, /*start=*/false);
  env.web->Stop();
  EXPECT_THAT(env.web->Start(), testutil::IsOk());
  EXPECT_FALSE(webListening(env.port));
}

// Stop may come while Start is between publishing the server and entering
// its loop, where the library ignores a stop.
TEST(WebUIServer, StopRightAfterStartAlwaysEndsServing) {
  WebEnv env({}, /*start=*/false);
  for (int i = 0; i < 20; ++i) {
    // A new dashboard each round, because one that has been stopped will not serve again.
    auto web = NewWebUI(*env.app, {});
    // The task uses web by reference. The future is declared after web and so destroyed before it,
    // and its destructor waits for the task to finish.
    auto serving = std::async(std::launch::async, [&] { return web->Start(); });
    // The pause grows from 0 to 19 × 150 = 2850 microseconds, moving the stop step by step across
    // the start-up.
    std::this_thread::sleep_for(std::chrono::microseconds(i * 150));
    web->Stop();
    if (serving.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "still serving after Stop (iteration " << i << ")";
      // After a recorded failure, a second stop gives the loop another chance to end, since get()
      // below waits without a limit.
      web->Stop();
    }
    EXPECT_THAT(serving.get(), testutil::IsOk());
  }
}

TEST(WebUIServer, StartLogsTheAddress) {
  // Must exist before env, whose start writes the line looked for. Contains lets other log lines
  // stand beside it.
  testutil::LogCapture log;
  WebEnv env;
  EXPECT_THAT(log.Lines(), Contains(fmt::format("Dashboard available at http://127.0.0.1:{}", env.port)));
}

}  // namespace
}  // namespace vornami::app
