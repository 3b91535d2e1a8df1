/*
 * Checks with two tables which hosts count as loopback and which requests are refused. The second
 * table builds each request in memory and hands it to RefuseForeign with a RecordingResponse, so
 * no server or socket is needed. The recorded status, body and type then show what a client would
 * get.
 */
#include "httpserve/local_only.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace vornami::httpserve {
namespace {

TEST(IsLoopbackHostTest, LoopbackNamesAndAddressesOnly) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true},          {"LOCALHOST:11435", true},  {"127.0.0.1", true},
      {"127.0.0.1:11435", true},    {"127.8.9.10:1", true},     {"[::1]:11435", true},
      {"[::1]", true},              {"::1", true},              {"[::ffff:127.0.0.1]:80", true},
      {"evil.example", false},      {"evil.example:11435", false},
      {"localhost.evil.example", false},
      {"128.0.0.1", false},         {"0.0.0.0:11435", false},   {"[::2]:80", false},
      {"192.168.1.5:11435", false}, {"", false},                {"[::1", false},
      {"[::1]x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

TEST(RefuseForeignTest, OriginForeignHostOrRemotePeerGet403) {
  struct Case {
    const char* name;
    const char* origin;  // nullptr: none
    const char* host;    // nullptr: none
    const char* peer;
    bool refused;
  } cases[] = {
      {"agent on this machine", nullptr, "127.0.0.1:11435", "127.0.0.1", false},
      {"no Host header", nullptr, nullptr, "127.0.0.1", false},
      {"any Origin, even a local one", "http://127.0.0.1:11436", "127.0.0.1:11435", "127.0.0.1", true},
      {"rebound name", nullptr, "attacker.example:11435", "127.0.0.1", true},
      {"remote peer", nullptr, "127.0.0.1:11435", "10.0.0.7", true},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = "POST";
    req.path = "/debug";
    if (c.origin) req.headers.emplace("Origin", c.origin);
    if (c.host) req.headers.emplace("Host", c.host);
    req.remote_addr = c.peer;
    // A new writer for each case, since the first status sent to a RecordingResponse sticks.
    RecordingResponse w;
    EXPECT_EQ(RefuseForeign(req, w), c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(w.status(), 403) << c.name;
      EXPECT_EQ(w.body(), "forbidden\n") << c.name;
      EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    } else {
      // Status 0 means nothing was sent, so the caller can still write its own answer.
      EXPECT_EQ(w.status(), 0) << c.name;
    }
  }
}

}  // namespace
}  // namespace vornami::httpserve
