// The agent's side of the relay road for the package's end-to-end tests: a
// proxy whose relay client talks to the fake relay, and the agent's answers
// read through the strict stream checker.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <httplib.h>

#include "base/context.h"
#include "connect/proxy.h"
#include "connect/relay/relay_client.h"
#include "httpserve/response.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/stream_check.h"

namespace vornami::serve::testing {

class AgentSide {
 public:
  explicit AgentSide(testutil::FakeRelay& relay) {
    auto o = relay::RelayTransportOptions();
    o.test_ca_pem = relay.ca_pem();
    client = std::make_shared<relay::RelayClient>(relay::NewRelayClient(relay.url(), "key"));
    client->Transport = std::make_shared<httpclient::Client>(o);
    proxy.Quiet = true;
    proxy.OllamaURL = "http://127.0.0.1:1";  // every model takes the relay road
    proxy.RelayClient = client;
  }

  // The agent's whole answer to `body`.
  std::string Post(const std::string& body, const base::Context& ctx = base::Context::Background()) {
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/messages";
    req.remote_addr = "127.0.0.1";
    req.body = body;
    httpserve::RecordingResponse w;
    proxy.HandleMessages(ctx, req, w);
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(testutil::IsValidMessagesStream(w.body()));
    return w.body();
  }

  std::shared_ptr<relay::RelayClient> client;
  connect::Proxy proxy;
};

}  // namespace vornami::serve::testing
