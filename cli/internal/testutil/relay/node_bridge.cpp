// The node side of the fake relay's bridge mode (node_bridge.h).
#include "testutil/relay/node_bridge.h"

#include <atomic>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace vornami::testutil {

// Shared between the bridge, its handlers and running response bodies. The handlers hold it
// weakly, while a body being streamed holds it strongly and can finish after the bridge is gone.
struct NodeBridge::State : std::enable_shared_from_this<NodeBridge::State> {
  // Borrowed, not owned: the pump thread and the handlers use it, so the relay has to outlive the
  // bridge.
  FakeRelay* relay = nullptr;
  NodeBridgeOptions options;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Serve takes messages out of here as it streams them; `seen` keeps its own copy of each, so
  // what a test reads does not depend on how far the stream got.
  std::map<std::string, std::deque<std::string>> inbox;  // per request id, not yet streamed
  std::map<std::string, std::vector<std::string>> seen;  // per request id, all
  std::vector<std::string> tasks, subagents, cancels;
  // Numbers both posts and binding announcements. With a live tunnel the first post becomes
  // req_bridge_1 and its announcement takes 2, so the second post is req_bridge_3.
  std::atomic<int64_t> next{1};
  bool stopped = false;
  // Content requests of nodes on their way through the requester's tunnel,
  // by the sequence they carry there.
  struct forwarded {
    std::weak_ptr<RelayPeer> node;
    int64_t sequence = 0;
  };
  std::map<int64_t, forwarded> fetches;
  // Starts far above `next`, which keeps forwarded requests apart from the announcements sent on
  // the same tunnel.
  std::atomic<int64_t> tunnelSeq{1'000'000};
  std::thread pump;

  // Polls every 5 ms until `node_wait` has passed, looking at least once even if the wait is zero.
  // The newest connection wins, and one that has not sent its hello yet is passed over.
  std::shared_ptr<RelayPeer> LiveNode() {
    const auto until = std::chrono::steady_clock::now() + options.node_wait;
    while (true) {
      auto peers = relay->Peers("/ws/node");
      for (auto it = peers.rbegin(); it != peers.rend(); ++it) {
        if (!(*it)->ended() && !(*it)->handshake().empty()) return *it;
      }
      if (std::chrono::steady_clock::now() >= until) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // A node message: a task's messages go to its waiting post, sub-agent
  // requests are answered here; others stay for the test (Next).
  bool OnNodeMessage(RelayPeer& peer, const std::string& msg) {
    auto j = nlohmann::json::parse(msg, nullptr, false);
    // Text that does not parse gives a discarded value instead of an exception, and that is not an
    // object either, so it stays queued for the test.
    if (!j.is_object()) return false;
    const std::string type = j.value("type", "");
    if (type == "subagent_request") {
      std::string reply;
      if (options.subagent) {
        // Runs without `mu` held, so the script may call the bridge's accessors. It must return
        // JSON text, because the parse below throws on anything else.
        reply = options.subagent(msg);
      } else {
        nlohmann::json r = {{"type", "subagent_result"},
                            {"task_id", j.value("task_id", "")},
                            {"summary", "scripted sub-agent summary"},
                            {"turns_used", 1},
                            {"model", j.value("model", "")}};
        reply = r.dump();
      }
      {
        // Recorded before the answer goes out, so whoever has seen the answer also finds the
        // request in SubAgentRequests.
        std::lock_guard lock(mu);
        subagents.push_back(msg);
      }
      nlohmann::json out = {{"type", "subagent_result"}, {"request_id", j.value("parent_request_id", "")}};
      out["payload"] = nlohmann::json::parse(reply);
      peer.Send(out.dump());
      return true;
    }
    if (type == "tunnel_frame") return ForwardContentRequest(peer, j);
    const std::string id = j.value("request_id", "");
    if (type != "frame" && type != "result_start" && type != "error") return false;
    {
      std::lock_guard lock(mu);
      // Only ids that Serve registered are taken; a message for an unknown id is left for the test
      // to read with Next.
      if (!seen.count(id)) return false;
      seen[id].push_back(msg);
      inbox[id].push_back(msg);
    }
    cv.notify_all();
    return true;
  }

  // Hands one post to the node and streams its frames back.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    auto env = protocol::RequestEnvelope::FromJSON(req.body);
    if (!env) {
      res.status = 400;
      res.set_content("bridge: envelope does not decode", "text/plain");
      return;
    }
    auto node = LiveNode();
    if (!node) {
      res.status = 503;
      res.set_content(R"({"error":"no node connected"})", "application/json");
      return;
    }
    const std::string id = fmt::format("req_bridge_{}", next++);
    // The node fetches content under a bearer bound to the envelope on the
    // requester's tunnel.
    const std::string bearer = fmt::format("bridge-bearer-{}", id);
    // The announcement goes out before the task, so the client has been sent the bearer before a
    // node can use it. It names the envelope's own request id, whereas the task carries the
    // bridge's id. Without a live tunnel the task is still sent, with a bearer nobody was told
    // about.
    if (auto cli = LiveTunnel()) {
      protocol::TunnelBindingAnnounce a{
          .bearer_token = bearer,
          .session_id = env->session_id,
          .request_id = env->request_id,
          .worker_id = "bridge-node",
          .expires_at_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    (std::chrono::system_clock::now() + std::chrono::minutes(5)).time_since_epoch())
                                    .count()};
      cli->Send(TunnelFrameJSON(protocol::kTunnelBindingAnnounce, bearer, next++, a.ToJSON()));
    }
    nlohmann::json task = {{"type", "task"},
                           {"request_id", id},
                           {"model", options.model.empty() ? env->model : options.model},
                           {"payload", nlohmann::json::parse(req.body, nullptr, false)},
                           {"timeout_s", 150},
                           {"tunnel_token", bearer}};
    if (options.owns_request) task["owns_request"] = true;
    {
      std::lock_guard lock(mu);
      // Creates the empty entry that marks the id as known. It has to exist before the task is
      // sent, or a fast node's first frames would be turned away by OnNodeMessage.
      seen[id];
      tasks.push_back(task.dump());
    }
    node->Send(task.dump());
    std::weak_ptr<RelayPeer> weakNode = node;
    // Capturing `self` keeps the state alive for as long as the body callback exists; `this` alone
    // would not.
    relay->http().StreamBody(res, "text/event-stream", [self = shared_from_this(), this, id, weakNode](StreamWriter& w) {
      while (true) {
        std::string msg;
        {
          std::unique_lock lock(mu);
          // The wait ends after 250 ms even without a message, because a poster that left is
          // noticed only when a write fails.
          cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopped || !inbox[id].empty(); });
          if (stopped) return false;
          if (inbox[id].empty()) {
            // A poster that left: the relay cancels the task.
            lock.unlock();
            if (!w.Write(": keepalive\n\n")) return Cancel(weakNode, id);
            continue;
          }
          msg = std::move(inbox[id].front());
          inbox[id].pop_front();
        }
        auto j = nlohmann::json::parse(msg, nullptr, false);
        const std::string type = j.value("type", "");
        // Not streamed to the poster, though NodeMessages still lists it.
        if (type == "result_start") continue;
        // A node's error becomes one final error event under the bridge's id and ends the stream;
        // no done frame follows.
        if (type == "error") {
          protocol::StreamingFrame f{.protocol_version = protocol::kProtocolVersion,
                                     .frame_type = std::string(protocol::kFrameError),
                                     .request_id = id,
                                     .payload = j.value("error", ""),
                                     .is_final = true};
          w.Write(RelaySSE(f));
          return true;
        }
        auto frame = protocol::StreamingFrame::FromJSON(j["frame"].dump());
        if (!frame) continue;
        if (!w.Write(RelaySSE(*frame))) return Cancel(weakNode, id);
        if (frame->frame_type == protocol::kFrameDone) return true;
      }
    });
  }

  // Returns false so that the streaming callback can pass it straight on as its own result. The
  // cancel is recorded even if the node is gone, and only after the send, so a node may receive it
  // slightly before Cancels shows it.
  bool Cancel(const std::weak_ptr<RelayPeer>& weakNode, const std::string& id) {
    nlohmann::json c = {{"type", "cancel"}, {"request_id", id}};
    if (auto n = weakNode.lock()) n->Send(c.dump());
    std::lock_guard lock(mu);
    cancels.push_back(c.dump());
    return false;
  }

  // A node's content request goes down the requester's tunnel under a
  // sequence of its own; the answer comes back to the node (Pump).
  bool ForwardContentRequest(RelayPeer& node, const nlohmann::json& msg) {
    if (!msg.contains("tunnel_frame")) return false;
    auto frame = protocol::TunnelFrame::FromJSON(msg["tunnel_frame"].dump());
    if (!frame || frame->frame_type != protocol::kTunnelContentRequest) return false;
    auto cli = LiveTunnel();
    const int64_t seq = tunnelSeq++;
    const int64_t nodeSeq = frame->sequence;
    // Answered at once so the node does not wait in vain. The frame still carries the node's own
    // sequence here, which lets the node match the error to its request.
    if (!cli) {
      protocol::ContentResponse err;
      err.error = "requester tunnel not connected";
      frame->frame_type = std::string(protocol::kTunnelContentResponse);
      frame->payload = base::json::Raw::Trusted(err.ToJSON());
      node.Send(R"({"type":"tunnel_frame","tunnel_frame":)" + frame->ToJSON() + "}");
      return true;
    }
    {
      // Registered before the request is sent, since Pump drops an answer whose sequence it does
      // not find. For example, a node's sequence 4 travels as 1000000, and Pump puts the 4 back on
      // the answer. The pump thread starts with the first forwarded request.
      std::lock_guard lock(mu);
      fetches[seq] = {.node = NodePeer(node), .sequence = nodeSeq};
      if (!pump.joinable()) pump = std::thread([this] { Pump(); });
    }
    cv.notify_all();
    frame->sequence = seq;
    cli->Send(frame->ToJSON());
    return true;
  }

  // Finds the shared pointer behind a reference by comparing addresses. If the peer is not listed
  // the result is null, and the answer is later dropped.
  std::shared_ptr<RelayPeer> NodePeer(RelayPeer& node) {
    for (auto& p : relay->Peers("/ws/node")) {
      if (p.get() == &node) return p;
    }
    return nullptr;
  }

  // Carries the requester's content answers back to the nodes that asked.
  void Pump() {
    while (true) {
      {
        std::unique_lock lock(mu);
        // Sleeps while no fetch is open, which leaves the tunnel's messages to the test. While one
        // is open, Pump takes messages off the same queue that Next reads, and drops those that
        // are not awaited content answers.
        cv.wait(lock, [&] { return stopped || !fetches.empty(); });
        if (stopped) return;
      }
      auto cli = LiveTunnel();
      // The short wait lets the loop notice a stop or a newer tunnel soon; the sleep below keeps
      // it from spinning when there is no tunnel.
      auto msg = cli ? cli->Next(std::chrono::milliseconds(20)) : std::nullopt;
      if (!cli) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!msg) continue;
      auto frame = protocol::TunnelFrame::FromJSON(*msg);
      if (!frame || frame->frame_type != protocol::kTunnelContentResponse) continue;
      forwarded to;
      {
        std::lock_guard lock(mu);
        auto it = fetches.find(frame->sequence);
        if (it == fetches.end()) continue;
        to = it->second;
        // Each forwarded request gets one answer; a repeated one finds no entry and is dropped.
        fetches.erase(it);
      }
      frame->sequence = to.sequence;
      if (auto n = to.node.lock()) n->Send(R"({"type":"tunnel_frame","tunnel_frame":)" + frame->ToJSON() + "}");
    }
  }

  // The newest connection that has not ended, so a client that reconnects takes over. Unlike
  // LiveNode it neither waits nor asks for a handshake.
  std::shared_ptr<RelayPeer> LiveTunnel() {
    auto peers = relay->Peers("/ws/cli");
    for (auto it = peers.rbegin(); it != peers.rend(); ++it) {
      if (!(*it)->ended()) return *it;
    }
    return nullptr;
  }
};

NodeBridge::NodeBridge(FakeRelay& relay, NodeBridgeOptions options) : state_(std::make_shared<State>()) {
  state_->relay = &relay;
  state_->options = std::move(options);
  std::weak_ptr<State> weak = state_;
  relay.SetEndpoint("/ws/node", [weak](RelayPeer& peer, const std::string& msg, bool first) {
    // The hello gets the fixed welcome and is not consumed. This needs no state, so nodes are
    // still welcomed after the bridge is destroyed, and their later messages then stay queued.
    if (first) {
      peer.Send(kNodeWelcome);
      return false;
    }
    auto st = weak.lock();
    return st && st->OnNodeMessage(peer, msg);
  });
  relay.http().Post("/v1/messages", [weak](const httplib::Request& req, httplib::Response& res) {
    if (auto st = weak.lock()) st->Serve(req, res);
  });
}

NodeBridge::~NodeBridge() {
  std::thread pump;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    // The thread is moved out under the lock but joined after it is released, because Pump needs
    // `mu` to see `stopped`. The notify wakes streaming posts too, and they end on the same flag.
    pump = std::move(state_->pump);
  }
  state_->cv.notify_all();
  if (pump.joinable()) pump.join();
}

std::vector<std::string> NodeBridge::Tasks() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks;
}

std::vector<std::string> NodeBridge::NodeMessages(const std::string& request_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->seen.find(request_id);
  return it == state_->seen.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> NodeBridge::SubAgentRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->subagents;
}

std::vector<std::string> NodeBridge::Cancels() const {
  std::lock_guard lock(state_->mu);
  return state_->cancels;
}

// Counts the messages taken for the id, including result_start and error, whether streamed yet or
// not. An id that no post has registered fails even for n = 0.
bool NodeBridge::WaitNodeMessages(const std::string& request_id, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    auto it = state_->seen.find(request_id);
    return it != state_->seen.end() && it->second.size() >= n;
  });
}

}  // namespace vornami::testutil
