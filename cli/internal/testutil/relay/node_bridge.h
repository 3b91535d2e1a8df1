// Node bridge: the fake relay hands each POST to /v1/messages to a node
// connected on /ws/node, as the network would. The post's body (the
// envelope) becomes a "task" message; the node's "frame" messages go back
// to the poster as the relay's event stream, in order, until the done
// frame (an "error" message becomes a final error frame); a poster that
// goes away gets its task cancelled ("cancel"). A "subagent_request" of the
// node is answered with a scripted "subagent_result". The node's content
// requests ("tunnel_frame") travel down the requester's tunnel (the latest
// /ws/cli connection) and the answers back; while one is on its way the
// bridge reads that connection's messages itself.
//
//   testutil::FakeRelay relay;
//   testutil::NodeBridge bridge(relay, {.owns_request = true});
//   ... a node runs against relay's /ws/node, a proxy posts to relay ...
//   EXPECT_EQ(bridge.Tasks().size(), 1u);
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testutil/relay/fake_relay.h"

namespace vornami::testutil {

struct NodeBridgeOptions {
  bool owns_request = false;
  // The task's "model"; the envelope's model when empty.
  std::string model{};
  // The payload (JSON) of the "subagent_result" for one "subagent_request"
  // (its JSON); empty: a short summary from the requested model.
  std::function<std::string(std::string_view request)> subagent{};
  // How long a post waits for a node to be connected.
  std::chrono::milliseconds node_wait{5000};
};

// Threads: the fake's I/O thread delivers the node's messages, the HTTP
// side's threads serve the posts, one pump thread (from the first content
// request on) carries tunnel answers back, the test thread reads the
// records; mu_ guards the waiting answers, the fetches and the records.
class NodeBridge {
 public:
  NodeBridge(FakeRelay& relay, NodeBridgeOptions options = {});
  ~NodeBridge();
  NodeBridge(const NodeBridge&) = delete;
  NodeBridge& operator=(const NodeBridge&) = delete;

  // Every "task" message sent, every message the node wrote for a task
  // (in order, as JSON) and every "subagent_request", "cancel" sent.
  std::vector<std::string> Tasks() const;
  std::vector<std::string> NodeMessages(const std::string& request_id) const;
  std::vector<std::string> SubAgentRequests() const;
  std::vector<std::string> Cancels() const;
  // Waits until the node has written `n` messages for the request.
  bool WaitNodeMessages(const std::string& request_id, size_t n, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vornami::testutil
