// The dashboard over a headless app in a private home, for the page's browser
// tests: binds 127.0.0.1 on a free port, prints "PORT <n>" and serves until
// its standard input closes. The tests answer /api/* themselves, so nothing
// behind the routes is faked beyond what the app needs to start.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/internal/webui.h"
#include "app/testing.h"
#include "config/config.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

using namespace vornami;

int main() {
  testutil::TempHome home("pagetest");
  config::Config cfg = config::DefaultConfig();
  cfg.RelayURL = "http://127.0.0.1:9";  // discard port: nothing leaves the machine
  cfg.OllamaURL = "http://127.0.0.1:9";
  cfg.ListenPort = testutil::FreeLoopbackPort();
  cfg.DashboardPort = testutil::FreeLoopbackPort();
  if (auto saved = config::Save(cfg); !saved) {
    std::cerr << "page_server: save config: " << saved.error().message() << "\n";
    return 1;
  }
  app::Deps d;
  d.facts = std::make_shared<app::testing::FakeFacts>();
  d.benchmarks = std::make_shared<app::testing::FakeBenchmarks>();
  d.opener = std::make_shared<app::testing::RecordingOpener>();
  auto a = std::make_unique<app::App>("v-pagetest", cfg, std::make_shared<app::LogBuffer>(50), app::RunOptions{},
                                      std::move(d));
  auto web = app::NewWebUI(*a, {.stopTimeout = std::chrono::milliseconds(500)});
  std::thread serving([&] {
    if (auto started = web->Start(); !started) std::cerr << "page_server: " << started.error().message() << "\n";
  });
  if (!web->WaitListening(std::chrono::seconds(10))) {
    std::cerr << "page_server: not listening\n";
    web->Stop();
    serving.join();
    return 1;
  }
  std::cout << "PORT " << cfg.DashboardPort << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  web->Stop();
  serving.join();
  return 0;
}
