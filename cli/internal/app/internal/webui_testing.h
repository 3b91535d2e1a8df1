// A dashboard on a free loopback port in front of a headless app with a
// private home, a fake relay and a fake Ollama; and a client that speaks to
// it as the page does (or as a foreign page would).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app.h"
#include "app/internal/webui.h"
#include "app/testing.h"
#include "base/json.h"
#include "testutil/fake_ollama.h"
#include "testutil/matchers.h"
#include "testutil/process.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami::app::testing {

struct WebAnswer {
  int status = 0;
  std::string body{};
  httplib::Headers headers{};
  // Header names match without regard to case, as httplib::Headers compares them that way. An
  // absent header and an empty one both come back as "".
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  // Parsing runs with exceptions off, so a body that is not JSON gives a discarded value instead
  // of throwing out of the test.
  nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Members are built in the order declared and destroyed in reverse, so the home and both fakes
// outlive the app that uses them. The ports are picked before the constructor body runs because
// BaseConfig reads them.
class WebEnv {
 public:
  testutil::TempHome home;
  testutil::FakeRelay relay{{.tls = false}};
  testutil::FakeOllama ollama;
  int proxyPort = testutil::FreeLoopbackPort();
  int port = testutil::FreeLoopbackPort();
  std::unique_ptr<App> app;
  std::shared_ptr<WebUI> web;
  std::thread serving;

  // Pass start=false to change the app or the dashboard before it listens, then call Start.
  explicit WebEnv(WebUIOptions options = {}, bool start = true) {
    relay.On("/v1/auth/register").Always(testutil::FakeReply::Json(R"({"api_key":"key-1","user_id":"user-1"})", 201));
    relay.On("/v1/nodes/register").Always(testutil::FakeReply::Json(R"({"node_id":"node-1","secret":"sec-1"})", 201));
    relay.On("/v1/status").Always(testutil::FakeReply::Json(R"({"status":"ok"})"));
    config::Config cfg = BaseConfig();
    // The same config goes to disk and into App, so OnDisk and the app agree until a test changes
    // something.
    EXPECT_THAT(config::Save(cfg), testutil::IsOk());
    Deps d;
    d.facts = std::make_shared<FakeFacts>();
    d.benchmarks = std::make_shared<FakeBenchmarks>();
    d.opener = std::make_shared<RecordingOpener>();
    d.settle = std::chrono::milliseconds(1);
    // These waits replace the ones startTunnelLocked would set, so reconnects happen within
    // milliseconds.
    d.tunnelConfig = relay::TunnelConfig{.ReconnectMinWait = std::chrono::milliseconds(10),
                                           .ReconnectMaxWait = std::chrono::milliseconds(50),
                                           .DialTimeout = std::chrono::milliseconds(1000),
                                           .AckTimeout = std::chrono::milliseconds(1000)};
    app = std::make_unique<App>("v-test", cfg, std::make_shared<LogBuffer>(50), RunOptions{}, std::move(d));
    options.stopTimeout = std::chrono::milliseconds(500);
    options.ollamaStatusTimeout = std::chrono::milliseconds(500);
    web = NewWebUI(*app, std::move(options));
    // Must be set before a mode starts: startLocalProxy copies this pointer into the proxy's
    // completion callback.
    app->webUI = web;
    if (start) Start();
  }

  // A separate method because ASSERT_TRUE returns from its function, which a constructor does not
  // allow.
  void Start() {
    serving = std::thread([this] { EXPECT_THAT(web->Start(), testutil::IsOk()); });
    ASSERT_TRUE(web->WaitListening(std::chrono::seconds(5)));
  }

  // The order matters: Stop lets the serving thread finish so that it can be joined, and the mode
  // goes idle last, while the fake relay and Ollama still exist.
  ~WebEnv() {
    if (web) web->Stop();  // also ends a hanging pull
    if (serving.joinable()) serving.join();
    if (!app) return;
    app->webUI.reset();
    web.reset();
    (void)app->SetMode("idle");
  }

  config::Config BaseConfig() const {
    config::Config cfg = config::DefaultConfig();
    cfg.RelayURL = relay.url();
    cfg.OllamaURL = ollama.url();
    cfg.ListenPort = proxyPort;
    cfg.DashboardPort = port;
    cfg.NiceOllama = false;
    cfg.PrivacyAccepted = true;
    return cfg;
  }

  config::Config OnDisk() {
    auto c = config::Load();
    EXPECT_TRUE(c.has_value());
    return c ? *c : config::Config{};
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // As the page sends it: its own Host, JSON for every body.
  WebAnswer Do(const std::string& method, const std::string& path, const std::string& body = "",
               httplib::Headers headers = {}, std::string contentType = "application/json") {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    // An empty contentType leaves the header out, which lets a test send a body the way a foreign
    // page might.
    if (method != "GET" && method != "HEAD" && !contentType.empty()) req.set_header("Content-Type", contentType);
    req.body = body;
    auto res = cli.send(req);
    if (!res) {
      // Only a transport failure fails the test here and returns status 0; an HTTP error status is
      // handed back for the test to judge.
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
      return {};
    }
    return {res->status, res->body, res->headers};
  }
  WebAnswer Get(const std::string& path) { return Do("GET", path); }
  WebAnswer Post(const std::string& path, const std::string& body) { return Do("POST", path, body); }
};

}  // namespace vornami::app::testing
