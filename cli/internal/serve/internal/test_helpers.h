// A node session against the fake relay's /ws/node, with every interval
// shrunk, for the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "serve/wsconn.h"
#include "testutil/relay/fake_relay.h"

namespace vornami::serve::testing {

using namespace std::chrono_literals;

// Runs a real WSConn session against the fake relay and lets a test steer it from both ends.
// NodeFixture fills in the connection's settings but starts nothing: a test sets what else it
// needs, calls Start, then takes the relay's end with Peer and talks through it. Status reports
// reach StatusLog through a callback, and HeldTasks supplies a task runner that a test must
// install itself. Both are shared between the session's threads and the test's, so each guards its
// lists with a mutex and wakes waiters through a condition variable.
inline std::string NodeURL(const testutil::FakeRelay& relay) {
  std::string url = relay.url();
  url.replace(0, url.find("://"), url.rfind("https", 0) == 0 ? "wss" : "ws");
  return url + "/ws/node";
}

inline WSConnTimings FastTimings() {
  WSConnTimings t;
  t.WelcomeTimeout = 2s;
  t.HandshakeTimeout = 5s;
  t.WriteTimeout = 5s;
  t.ReconnectPause = 20ms;
  t.InitialRetry = 20ms;
  t.MaxRetry = 200ms;
  t.AuthRetry = 20ms;
  t.RetryAfterUnit = 50ms;
  t.PauseDrain = 2s;
  t.WindDown = 60s;
  t.ListModelsTimeout = 2s;
  return t;
}

// Status reports in order, with waits.
class StatusLog {
 public:
  void Add(const std::string& status, const std::string& detail) {
    {
      std::lock_guard lock(mu_);
      items_.emplace_back(status, detail);
    }
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  // Waits for a report with this status and detail (a prefix of it).
  bool WaitFor(const std::string& status, const std::string& detail_prefix,
               std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(mu_);
    // The predicate scans the whole history, so a report that came before the call counts too. To
    // wait for a repeat of the same report, use WaitCount with the higher total.
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& [s, d] : items_) {
        if (s == status && d.rfind(detail_prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  size_t Count(const std::string& status, const std::string& detail_prefix) const {
    std::lock_guard lock(mu_);
    return CountLocked(status, detail_prefix);
  }
  bool WaitCount(const std::string& status, const std::string& detail_prefix, size_t n,
                 std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(status, detail_prefix) >= n; });
  }

 private:
  // The caller holds mu_. Locking here would deadlock, as std::mutex is not recursive.
  size_t CountLocked(const std::string& status, const std::string& detail_prefix) const {
    size_t n = 0;
    for (const auto& [s, d] : items_) n += (s == status && d.rfind(detail_prefix, 0) == 0) ? 1 : 0;
    return n;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> items_;
};

// Tasks that run until the test releases them (or they are cancelled).
class HeldTasks {
 public:
  TaskRunner Runner() {
    return [this](const base::Context& ctx, const WSInboundMsg& task) -> base::Status {
      // Cancelling does not signal cv_ by itself, so this hook wakes the wait below. It takes mu_
      // first, so that a cancel cannot fall unnoticed between the predicate's check and the sleep.
      // It is declared outside the locked block and so is destroyed after the lock is released.
      auto hook = ctx.OnCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      {
        std::unique_lock lock(mu_);
        started_.push_back(task.request_id);
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_.count(task.request_id) > 0 || ctx.Done(); });
        // Cancellation wins over release: a task that is both counts as cancelled and fails.
        if (ctx.Done()) {
          cancelled_.push_back(task.request_id);
          cv_.notify_all();
          return base::Fail("context canceled");
        }
      }
      return {};
    };
  }
  // Counts every task started so far, finished ones included, so n is a running total.
  bool WaitStarted(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return started_.size() >= n; });
  }
  // The tasks that have started, in the order they did.
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  bool WaitCancelled(const std::string& id, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] { return std::find(cancelled_.begin(), cancelled_.end(), id) != cancelled_.end(); });
  }
  void Release(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      // The id stays released, so releasing a task before it starts lets it pass straight through.
      released_[id] = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::vector<std::string> cancelled_;
  std::map<std::string, bool> released_;
};

// The session running against a fake relay on its own thread.
class NodeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    conn.RelayURL = NodeURL(relay);
    conn.TestCAPEM = relay.ca_pem();
    conn.NodeID = "node-1";
    conn.Secret = "s3cret-node-key";
    conn.Timings = FastTimings();
    conn.OnStatusChange = [this](const std::string& s, const std::string& d) { statuses.Add(s, d); };
  }
  void TearDown() override { Stop(); }

  void Start() {
    // run_result is written on this thread; read it only after Stop has joined.
    runner = std::thread([this] { run_result = conn.Run(ctx); });
  }
  void Stop() {
    // The context stays cancelled, so a fixture serves one run. TearDown's call after a test's own
    // Stop finds nothing to join.
    ctx.Cancel();
    if (runner.joinable()) runner.join();
  }
  // The n-th node connection, once its hello arrived.
  std::shared_ptr<testutil::RelayPeer> Peer(size_t n) {
    auto peer = relay.WaitPeer("/ws/node", n, 5s);
    if (peer) {
      EXPECT_TRUE(peer->WaitHandshake(5s));
    }
    return peer;
  }
  // The next message the node wrote of `type`, skipping heartbeats.
  std::optional<std::string> NextOf(testutil::RelayPeer& peer, std::string_view type,
                                    std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Matches the start of the text, so "type" must be the message's first key. The closing quote
    // keeps "frame" from matching a longer type name. Every message skipped on the way is
    // consumed, and a later call cannot find it.
    const std::string key = std::string(R"({"type":")") + std::string(type) + "\"";
    while (std::chrono::steady_clock::now() < until) {
      // The wait is what remains of the whole timeout, so a steady flow of other messages cannot
      // extend it.
      auto m = peer.Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (m->rfind(key, 0) == 0) return m;
    }
    return std::nullopt;
  }
  bool WaitActive(size_t n, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (conn.ActiveTaskCount() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // The id goes in unescaped, so it must need no JSON escaping.
  static std::string TaskJSON(const std::string& id, bool owns = false) {
    return std::string(R"({"type":"task","request_id":")") + id + R"(","model":"m","payload":{})" +
           (owns ? R"(,"owns_request":true)" : "") + "}";
  }

  // Members are destroyed in reverse order, so the relay and the status log outlive conn, whose
  // callback writes to that log.
  testutil::FakeRelay relay;
  StatusLog statuses;
  HeldTasks held;  // outlives conn, whose task threads use it
  WSConn conn;
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread runner;
  base::Status run_result;
};

// A search engine's results page with one hit, as the HTML backend reads it.
inline std::string SearchResultsPage(std::string_view url, std::string_view title) {
  // The url and title are inserted as they are, so markup characters in them change the page.
  std::string page =
      "<html><body><div id=links><div class=\"result results_links\"><h2 class=\"result__title\">"
      "<a class=\"result__a\" href=\"";
  page.append(url).append("\">").append(title);
  page += "</a></h2><a class=\"result__snippet\" href=\"#\">snippet</a></div></div></body></html>";
  return page;
}

}  // namespace vornami::serve::testing
