/*
 * Exercises the port helper and TestServer through a real httplib client over loopback: port
 * choice, route matching, recording, chunked bodies and shutdown during a stalled stream. Each
 * server test creates its own TestServer, so recorded requests do not carry over.
 */
#include "testutil/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "testutil/process.h"

namespace vornami::testutil {
namespace {

using namespace std::chrono_literals;

// A port handed to a server that binds it later must not be one the kernel
// gives to outgoing connections meanwhile.
TEST(FreeLoopbackPort, StaysBelowTheEphemeralRangeAndIsFree) {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  // If the file cannot be read, low stays 0 and the range check below is skipped.
  range >> low >> high;
  for (int i = 0; i < 20; ++i) {
    int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    if (low > 12000) EXPECT_LT(port, low);
    EXPECT_FALSE(LoopbackListening(port));
  }
}

TEST(TestServerTest, RoutesRecordsAndStreams) {
  TestServer server;
  ASSERT_GT(server.port(), 0);
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()));

  server.Reply("GET", "/api/version", 200, R"({"version":"1"})");
  server.Post(R"(/api/items/\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got " + req.path + " " + req.body, "text/plain");
  });
  server.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    server.StreamChunks(res, "application/x-ndjson", {"a\n", "b\n", "c"}, 5ms);
  });

  httplib::Client client(server.url());
  auto r1 = client.Get("/api/version");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, R"({"version":"1"})");

  auto r2 = client.Post("/api/items/42", {{"X-Test", "yes"}}, "payload", "text/plain");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "got /api/items/42 payload");

  // The pattern must match the whole path, so "x" fails \d+ and gets the 404. The request is still
  // recorded and counts among the four below.
  auto r3 = client.Post("/api/items/x", "", "text/plain");
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 404);

  auto r4 = client.Get("/stream?x=1");
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->body, "a\nb\nc");

  // The client sends one request at a time, so the indexes follow the calls: reqs[1] is r2 and
  // reqs[3] is r4.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].Header("x-test"), "yes");
  EXPECT_EQ(reqs[1].body, "payload");
  EXPECT_EQ(reqs[3].path, "/stream");
  EXPECT_EQ(reqs[3].query, "x=1");
}

TEST(TestServerTest, StopEndsStalledStreamsPromptly) {
  auto server = std::make_unique<TestServer>();
  // The handler may still run while the pointer below is being reset.
  TestServer* raw = server.get();
  server->Get("/stall", [raw](const httplib::Request&, httplib::Response& res) {
    raw->StreamBody(res, "text/plain", [](StreamWriter& w) {
      if (!w.Write("first\n")) return false;
      w.Stall();
      return false;
    });
  });
  // The URL is copied into the thread, which therefore never touches the pointer reset below.
  std::thread reader([url = server->url()] {
    httplib::Client client(url);
    // Well above the 2 s limit below, so a client time-out cannot pass for a prompt stop.
    client.set_read_timeout(10, 0);
    client.Get("/stall");
  });
  while (server->request_count() == 0) std::this_thread::sleep_for(5ms);
  // Dispatch records before it calls the handler, so the stall may not have begun yet. Either
  // order works: a Stall entered after the stop returns at once.
  auto start = std::chrono::steady_clock::now();
  server.reset();
  auto took = std::chrono::steady_clock::now() - start;
  reader.join();
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace vornami::testutil
