// The proxy against scripted fakes, for the end-to-end runs with the real
// coding agent (scripts/agent-e2e). Prints the proxy's port on the first
// line of its output and serves until its input closes.
//
//   vn_connect_e2e_rig <file>           local road, fake Ollama
//   vn_connect_e2e_rig --relay <file>   relay road, fake relay in bridge mode
//   vn_connect_e2e_rig --fakes <local-file> <relay-file>
//       no proxy: the fake Ollama and the fake relay (plain HTTP, bridge
//       mode) for a real instance, and a free port for its proxy; prints
//       "<ollama-url> <relay-url> <port>"
//   vn_connect_e2e_rig --node-fakes <file>
//       the same for an instance that also serves as the network's node:
//       the fake relay hands every post to the node connected on /ws/node
//       and the fake Ollama answers the node
//
// The fake model answers a prompt that names the file with a Read call of
// it, the Read result with the file's magic word, anything else with a
// greeting. On the relay road the Read result reaches the fake relay only as
// a content reference and the fake fetches it back through the tunnel; an
// answer that names the magic word proves the round trip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "connect/content_server.h"
#include "connect/proxy.h"
#include "connect/relay/relay_client.h"
#include "connect/relay/tunnel.h"
#include "testutil/fake_ollama.h"
#include "testutil/process.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/relay/node_bridge.h"
#include "testutil/temp_dir.h"

using namespace vornami;

namespace {

void WaitForInputEnd() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

// Serves `proxy` until standard input closes.
void Serve(connect::Proxy& proxy) {
  proxy.ListenAddr = "127.0.0.1:0";
  proxy.CLIVersion = "test";
  std::thread serve([&] { (void)proxy.ListenAndServe(); });
  std::string addr = proxy.BoundAddr();
  std::cout << addr.substr(addr.rfind(':') + 1) << std::endl;
  WaitForInputEnd();
  (void)proxy.Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  serve.join();
}

std::string Frame(std::string_view type, std::string payload, std::string metadata = "", bool final = false) {
  return testutil::RelayFrameSSE(type, std::move(payload), std::move(metadata), final, "req_e2e");
}

// A prompt that names the file gets a Read call of it; a request in which
// `magic` matches (the Read result) the word it captured, after `said`;
// anything else a greeting that ends with `greeting`.
void ScriptOllama(testutil::FakeOllama& ollama, const std::string& file, const std::string& magic = "(PELICAN)",
                  const std::string& said = "in the file is ", const std::string& greeting = "the local model.") {
  const std::string name = file.substr(file.rfind('/') + 1);
  ollama.On("/api/chat").Always(testutil::FakeReply::From([=](const testutil::RecordedRequest& r) {
    const std::string model = "qwen3:8b";
    testutil::DoneStats done{.eval_count = 20};
    std::smatch m;
    if (std::regex_search(r.body, m, std::regex(magic))) {
      return testutil::FakeReply::ChatStream({"The magic word ", said + m[1].str() + "."}, done);
    }
    if (r.body.find(name) != std::string::npos) {
      nlohmann::json args = {{"file_path", file}};
      return testutil::FakeReply::Stream()
          .Line(testutil::ChatChunkLine(model, "Let me read the file."))
          .Line(testutil::ChatToolCallLine(model, "Read", args.dump()))
          .Line(testutil::ChatDoneLine(model, done));
    }
    return testutil::FakeReply::ChatStream({"Hello from ", greeting}, done);
  }));
}

void ScriptRelay(testutil::FakeRelay& relay, const std::string& file) {
  const std::string name = file.substr(file.rfind('/') + 1);
  testutil::Bridge(relay, [file, name](const testutil::BridgedRequest& r) {
    bool tool_output = false, inline_output = false;
    for (const auto& ex : r.envelope.exchanges) {
      for (const auto& m : ex.messages) {
        if (m.role != "tool_output") continue;
        tool_output = true;
        for (const auto& b : m.content) inline_output = inline_output || !b.text.empty();
      }
    }
    if (tool_output) {
      if (inline_output) return testutil::RelayTextStream({"The tool output travelled inline (NOT OFFLOADED)."});
      std::smatch m;
      for (const auto& [ref, resp] : r.fetched) {
        const std::string data = resp.data.value_or("");
        if (std::regex_search(data, m, std::regex("magic word is ([A-Z]+)"))) {
          return testutil::RelayTextStream({"The magic word ", "fetched through the tunnel is " + m[1].str() + "."});
        }
      }
      return testutil::RelayTextStream({"The offloaded tool output could not be fetched."});
    }
    if (r.http.body.find(name) != std::string::npos) {
      nlohmann::json args = {{"file_path", file}};
      return testutil::FakeReply::Events()
          .Raw(Frame("text_delta", "Let me read the file."))
          .Raw(Frame("tool_call_start", R"({"tool_name":"Read","invocation_id":"ti_toolu_e2e1"})"))
          .Raw(Frame("tool_call_delta", args.dump()))
          .Raw(Frame("tool_call_end", ""))
          .Raw(Frame("done", "", R"({"stop_reason":"tool_use","output_tokens":20})", true));
    }
    return testutil::RelayTextStream({"Hello from ", "the network."});
  });
}

int RelayRig(const std::string& file) {
  testutil::TempDir store_dir("e2e-sessions");
  testutil::FakeRelay relay;
  ScriptRelay(relay, file);

  auto store = session::Store::New(store_dir.path().string());
  if (!store) {
    std::cerr << store.error().message() << "\n";
    return 1;
  }
  std::shared_ptr<session::Store> sessions(std::move(*store));
  auto tunnel = relay::TunnelClient::New(relay.url(), "e2e", "", relay::TunnelConfig{.TestCAPEM = relay.ca_pem()});
  auto server = connect::NewContentServer(sessions, tunnel, sessions);
  tunnel->SetHandler([server](const base::Context& ctx, const protocol::TunnelFrame& f) {
    return server->HandleTunnelFrame(ctx, f);
  });
  auto client = std::make_shared<relay::RelayClient>(relay::NewRelayClient(relay.url(), "e2e"));
  auto o = relay::RelayTransportOptions();
  o.test_ca_pem = relay.ca_pem();
  client->Transport = std::make_shared<httpclient::Client>(o);
  client->Tunnel = tunnel;

  connect::Proxy proxy;
  proxy.OllamaURL = "http://127.0.0.1:1";
  proxy.RelayClient = client;
  proxy.SessionStore = sessions;
  proxy.PathCheckView = connect::RepoView{.RepoRoot = file.substr(0, file.rfind('/')), .ToDisk = {}};
  Serve(proxy);
  tunnel->Close();
  return 0;
}

// The fakes a real instance of the program talks to.
int Fakes(const std::string& local_file, const std::string& relay_file) {
  testutil::FakeOllama ollama;
  ScriptOllama(ollama, local_file);
  testutil::FakeRelay relay(testutil::FakeRelay::Options{.tls = false});
  ScriptRelay(relay, relay_file);
  std::cout << ollama.url() << " " << relay.url() << " " << testutil::FreeLoopbackPort() << std::endl;
  WaitForInputEnd();
  return 0;
}

int NodeFakes(const std::string& file) {
  // The Read result reaches the node's model through the requester's tunnel.
  testutil::FakeOllama ollama;
  ollama.AddModel("qwen3:8b");
  ScriptOllama(ollama, file, "magic word is ([A-Z]+)", "our node read is ", "our own node.");
  testutil::FakeRelay relay(testutil::FakeRelay::Options{.tls = false});
  testutil::NodeBridge bridge(relay, {.owns_request = true, .node_wait = std::chrono::seconds(30)});
  std::cout << ollama.url() << " " << relay.url() << " " << testutil::FreeLoopbackPort() << std::endl;
  WaitForInputEnd();
  std::cerr << "node tasks: " << bridge.Tasks().size() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--relay") return RelayRig(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--fakes") return Fakes(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "--node-fakes") return NodeFakes(argv[2]);
  if (argc != 2) {
    std::cerr << "usage: vn_connect_e2e_rig [--relay] <file> | --fakes <local-file> <relay-file> | --node-fakes "
                 "<file>\n";
    return 2;
  }
  testutil::FakeOllama ollama;
  ScriptOllama(ollama, argv[1]);
  connect::Proxy proxy;
  proxy.OllamaURL = ollama.url();
  Serve(proxy);
  return 0;
}
