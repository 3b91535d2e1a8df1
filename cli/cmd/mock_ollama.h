// A stand-in for the local Ollama server, for trying the chat path without a
// model: every request to /api/chat gets the same short greeting streamed as
// NDJSON; every other path is not found.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace vornami::cmd {

// Threads: Listen and Serve on the owner's thread; Shutdown from any thread.
// Each connection is served on a thread of its own.
class MockOllama {
 public:
  // `addr` is "host:port"; port 0 picks a free one.
  explicit MockOllama(std::string addr);
  ~MockOllama();
  MockOllama(const MockOllama&) = delete;
  MockOllama& operator=(const MockOllama&) = delete;

  const std::string& Addr() const { return addr_; }

  // Binds the address; returns the bound port.
  base::Result<int> Listen();
  // Serves until Shutdown(); call Listen() first.
  base::Status Serve();
  // Listen() then Serve(); the listen error ends it at once.
  base::Status ListenAndServe();
  // Stops serving; Serve() returns. Safe from any thread.
  void Shutdown();

 private:
  struct Impl;
  std::string addr_;
  std::unique_ptr<Impl> impl_;
};

// The `mock-ollama` command: binds 127.0.0.1:port (0: a free port), logs
// the address it really listens on, then serves until the server is shut
// down. A port outside 0..65535 fails before anything is logged.
// `listening` (tests) gets the server once it is bound.
base::Status RunMockOllama(int port, const std::function<void(MockOllama&)>& listening = {});

}  // namespace vornami::cmd
