// The proxy against a scripted fake Ollama, for the end-to-end run with the
// real coding agent (scripts/agent-e2e). Prints the proxy's port on the
// first line of its output and serves until its input closes.
//
//   vn_connect_e2e_rig <file>
//
// The fake model answers a prompt that names the file with a Read call of
// it, the Read result with the file's last word, anything else with a
// greeting.
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "connect/proxy.h"
#include "testutil/fake_ollama.h"

using namespace vornami;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vn_connect_e2e_rig <file>\n";
    return 2;
  }
  const std::string file = argv[1];
  const std::string name = file.substr(file.rfind('/') + 1);
  testutil::FakeOllama ollama;
  ollama.On("/api/chat").Always(testutil::FakeReply::From([&](const testutil::RecordedRequest& r) {
    const std::string model = "qwen3:8b";
    testutil::DoneStats done{.eval_count = 20};
    if (r.body.find("PELICAN") != std::string::npos) {
      return testutil::FakeReply::ChatStream({"The magic word ", "in the file is PELICAN."}, done);
    }
    if (r.body.find(name) != std::string::npos) {
      nlohmann::json args = {{"file_path", file}};
      return testutil::FakeReply::Stream()
          .Line(testutil::ChatChunkLine(model, "Let me read the file."))
          .Line(testutil::ChatToolCallLine(model, "Read", args.dump()))
          .Line(testutil::ChatDoneLine(model, done));
    }
    return testutil::FakeReply::ChatStream({"Hello from ", "the local model."}, done);
  }));
  connect::Proxy proxy;
  proxy.OllamaURL = ollama.url();
  proxy.ListenAddr = "127.0.0.1:0";
  proxy.CLIVersion = "test";
  std::thread serve([&] { (void)proxy.ListenAndServe(); });
  std::string addr = proxy.BoundAddr();
  std::cout << addr.substr(addr.rfind(':') + 1) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)proxy.Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  serve.join();
  return 0;
}
